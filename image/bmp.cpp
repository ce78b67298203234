#include "image/bmp.h"

#include <cerrno>
#include <cstring>

#include "app/report.h"
#include "app/status.h"
#include "image/bytes.h"
#include "image/colour.h"
#include "image/png_out.h"
#include "platform/outfile.h"

namespace {

constexpr uint32_t kHeaderBytes = 54; // 14-byte file header + 40-byte info header

// Row slices handed to one gathered write, the header and palette included.
constexpr size_t kSlices = 1024;

// Rows shorter than kCopyRow bytes (sprites and icons: 4 to 64 bytes) are
// copied behind the headers into a staging buffer of kStageBytes and go out
// as one piece: a slice of its own per row costs the system more than the
// copy. Longer rows go out as slices straight from the caller's buffer.
constexpr uint64_t kCopyRow = 256;
constexpr size_t kStageBytes = 16384;

void le16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void le32(uint8_t *p, uint32_t v)
{
    le16(p, v);
    le16(p + 2, v >> 16);
}

// The BMP headers, all numbers little-endian:
//   0 "BM", 2 file size, 6 and 8 reserved, 10 offset of the pixel rows,
//   14 info header size 40, 18 width, 22 height (positive: bottom row
//   first), 26 planes 1, 28 bpp, 30 compression 0, 34 size of the pixel
//   rows, 38 and 42 resolution 0, 46 colours used 0, 50 important 0.
void put_headers(uint8_t *h, uint32_t width, uint32_t height, uint32_t bpp, uint32_t pal_bytes,
                 uint32_t image_bytes)
{
    memset(h, 0, kHeaderBytes);
    h[0] = 'B';
    h[1] = 'M';
    le32(h + 2, kHeaderBytes + pal_bytes + image_bytes);
    le32(h + 10, kHeaderBytes + pal_bytes);
    le32(h + 14, 40);
    le32(h + 18, width);
    le32(h + 22, height);
    le16(h + 26, 1);
    le16(h + 28, bpp);
    le32(h + 34, image_bytes);
}

} // namespace

uint8_t out_format = OUT_FORMAT_BMP;
uint8_t out_transparent = 0;

int bmp_out(const char *path, const uint8_t *palette, const uint8_t *pixels, int32_t width,
            int32_t height, uint16_t bpp)
{
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return ERR_BAD_ARG;
    if (bpp != 24 && !palette) return ERR_BAD_ARG;
    if (!pixels || !path || width <= 0 || height <= 0) return ERR_BAD_ARG;

    // Row stride: width x bpp bits rounded up to a multiple of 32 bits.
    uint64_t stride = (uint64_t(width) * bpp + 31) / 32 * 4;
    uint32_t pal_bytes = bpp == 24 ? 0 : 4u << bpp;
    uint64_t image_bytes;
    // The file size field is 32 bits; a picture that cannot be described
    // by it is refused before anything is created.
    if (mulofl(stride, uint64_t(height), &image_bytes) ||
        image_bytes > UINT32_MAX - kHeaderBytes - pal_bytes)
        return ERR_BAD_ARG;
    if (out_format == OUT_FORMAT_PNG) {
        PngPicture pic{palette, pixels, width, height, bpp, out_transparent != 0};
        return png_out(path, &pic);
    }

    report_writing(path);
    int fd = out_create(path);
    if (fd < 0) {
        report_write_failed(errno);
        return ERR_WRITE;
    }

    uint8_t header[kHeaderBytes];
    put_headers(header, uint32_t(width), uint32_t(height), bpp, pal_bytes, uint32_t(image_bytes));

    // Header, palette and the rows bottom row first, gathered into as few
    // writes as the slice table allows; long rows are never copied.
    bool ok = true;
    if (stride < kCopyRow) {
        uint8_t stage[kStageBytes];
        memcpy(stage, header, kHeaderBytes);
        if (pal_bytes) memcpy(stage + kHeaderBytes, palette, pal_bytes);
        size_t used = kHeaderBytes + pal_bytes; // at most 54 + 1,024 bytes
        for (int64_t r = height - 1; r >= 0 && ok; r--) {
            memcpy(stage + used, pixels + uint64_t(r) * stride, size_t(stride));
            used += size_t(stride);
            if (r == 0 || used + stride > kStageBytes) {
                Slice whole = {stage, used};
                ok = out_write(fd, &whole, 1) == 0;
                used = 0;
            }
        }
    } else {
        Slice parts[kSlices];
        size_t n = 0;
        parts[n++] = Slice{header, kHeaderBytes};
        if (pal_bytes) parts[n++] = Slice{palette, pal_bytes};
        for (int64_t r = height - 1; r >= 0 && ok; r--) {
            parts[n++] = Slice{pixels + uint64_t(r) * stride, size_t(stride)};
            if (n == kSlices || r == 0) {
                ok = out_write(fd, parts, n) == 0;
                n = 0;
            }
        }
    }
    if (!ok) {
        report_write_failed(errno);
        out_discard(fd, path);
        return ERR_WRITE;
    }
    if (out_close(fd) != 0) {
        report_write_failed(errno);
        out_discard(OUT_FAILED, path);
        return ERR_WRITE;
    }
    report_done(path, kHeaderBytes + pal_bytes + image_bytes);
    return 0;
}

const uint8_t *palbmp_out(const char *path, const uint8_t *record, int32_t width, int32_t height,
                          uint16_t bpp)
{
    // The record's palette must fit the 256 entries below, and its rows
    // must be whole BMP rows, or bmp_out would read past the record.
    if (bpp > 8 || (int64_t(width) * bpp) % 32 != 0) {
        errormes(ERR_BAD_ARG, "palbmp_out");
        return nullptr;
    }
    uint32_t n = 1u << bpp;
    uint8_t palette[256 * 4];
    if (errormes(dec_ss_pal(record, palette, n), "dec_ss_pal")) return nullptr;
    const uint8_t *pixels = record + 2 * n;
    if (errormes(bmp_out(path, palette, pixels, width, height, bpp), "bmp_out")) return nullptr;
    return pixels + (uint32_t(width) * uint32_t(height) * bpp) / 8;
}
