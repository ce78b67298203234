#include "app/picture_out.h"

#include <cstring>

#include "app/file_out.h"
#include "app/fread_chk.h"
#include "app/manifest.h"
#include "app/png_out.h"
#include "app/report.h"
#include "app/errormes.h"
#include "base/status.h"
#include "image/bmp.h"
#include "base/bytes.h"
#include "image/png.h"
#include "platform/outfile.h"

namespace {

// Row slices handed to one gathered write, the header and palette included.
constexpr size_t kSlices = 1024;

// A file of up to kStageBytes (every picture of the disc's sets: the event
// pictures are 230,454 bytes) is copied whole into the staging buffer,
// header, colour table and rows bottom row first, and goes out as one
// write: a gathered write of a slice per row costs the kernel more than
// the copy. Larger files go out in slices straight from the caller's rows
// when the rows are kCopyRow bytes or longer, else (sprite-sized rows,
// 4 to 64 bytes) staged a buffer at a time. The buffer is page-aligned,
// where the kernel's copy from it is fastest; one file is written at a
// time, from the main thread, so one buffer serves the run.
constexpr uint64_t kCopyRow = 256;
constexpr size_t kStageBytes = 256 * 1024;
alignas(4096) uint8_t g_stage[kStageBytes];

// The staging buffer's room for a picture's rows: behind its headers and
// colour table, for a file that fits.
uint8_t *stage_rows(const Picture *pic)
{
    BmpSize size;
    if (bmp_size(pic->width, pic->height, pic->bpp, pic->bpp != 24, true, &size) != 0 ||
        size.file_bytes > kStageBytes)
        return nullptr;
    return g_stage + kBmpHeaderBytes + size.pal_bytes;
}

uint8_t *room_bmp(void *, const Picture *pic) { return stage_rows(pic); }

// With a manifest the file is composed in the manifest's room (whose bytes
// its workers hash): the rows' room is there, behind the headers.
size_t rows_at(const Picture *pic, uint64_t *file_bytes)
{
    BmpSize size;
    if (bmp_size(pic->width, pic->height, pic->bpp, pic->bpp != 24, true, &size) != 0) return 0;
    *file_bytes = size.file_bytes;
    return kBmpHeaderBytes + size.pal_bytes;
}

uint8_t *room_bmp_manifest(void *ctx, const Picture *pic)
{
    uint64_t file_bytes;
    const size_t at = rows_at(pic, &file_bytes);
    if (!at) return nullptr;
    uint8_t *room = manifest_file_room(static_cast<const OutOptions *>(ctx)->manifest, file_bytes);
    return room ? room + at : nullptr;
}

int bmp_write(const char *path, const uint8_t *palette, const uint8_t *pixels, int32_t width, int32_t height,
              uint16_t bpp, Manifest *m, bool in_room = false);

// One put per format, chosen once per sink: the sprite sets put thousands
// of records.
int put_bmp(void *, const Picture *pic)
{
    // Rows made in the room are taken only where the room is.
    if (pic->rows_in_room && (!pic->pixels || pic->pixels != stage_rows(pic))) return ERR_BAD_ARG;
    return bmp_write(pic->name, pic->palette, pic->pixels, pic->width, pic->height, pic->bpp, nullptr,
                     pic->rows_in_room);
}

int put_png(void *ctx, const Picture *pic)
{
    if (pic->rows_in_room) return ERR_BAD_ARG; // these sinks give no room
    const OutOptions *o = static_cast<const OutOptions *>(ctx);
    BmpSize size;
    int st = bmp_size(pic->width, pic->height, pic->bpp, pic->palette != nullptr,
                      pic->pixels != nullptr, &size);
    if (st != 0 || !pic->name) return ERR_BAD_ARG;
    PngPicture png{pic->palette, pic->pixels, pic->width, pic->height, pic->bpp, o->transparent};
    return png_out(pic->name, &png);
}

// The manifest's puts: the record staged, the file written with its bytes
// handed over, the record committed under the name written.

int put_bmp_manifest(void *ctx, const Picture *pic)
{
    Manifest *m = static_cast<const OutOptions *>(ctx)->manifest;
    if (pic->rows_in_room) {
        uint64_t file_bytes;
        const size_t at = rows_at(pic, &file_bytes);
        const uint8_t *room = manifest_room_ahead(m);
        if (!at || !room || pic->pixels != room + at) return ERR_BAD_ARG;
    }
    BmpSize size;
    if (bmp_size(pic->width, pic->height, pic->bpp, pic->palette != nullptr, pic->pixels != nullptr, &size) != 0 ||
        !pic->name)
        return ERR_BAD_ARG;
    int st = manifest_stage(m, pic, size.file_bytes);
    if (st != 0) return st;
    st = bmp_write(pic->name, pic->palette, pic->pixels, pic->width, pic->height, pic->bpp, m, pic->rows_in_room);
    if (st == 0)
        manifest_commit(m, pic->name);
    else
        manifest_cancel(m);
    return st;
}

void png_written(void *ctx, const char *name, const uint8_t *bytes, size_t len)
{
    Manifest *m = static_cast<Manifest *>(ctx);
    Slice whole{bytes, len};
    manifest_file_bytes(m, &whole, 1);
    manifest_commit(m, name);
}

int put_png_manifest(void *ctx, const Picture *pic)
{
    if (pic->rows_in_room) return ERR_BAD_ARG; // these sinks give no room
    const OutOptions *o = static_cast<const OutOptions *>(ctx);
    BmpSize size;
    int st = bmp_size(pic->width, pic->height, pic->bpp, pic->palette != nullptr, pic->pixels != nullptr, &size);
    if (st != 0 || !pic->name) return ERR_BAD_ARG;
    st = manifest_stage(o->manifest, pic, 0);
    if (st != 0) return st;
    PngPicture png{pic->palette, pic->pixels, pic->width, pic->height, pic->bpp, o->transparent};
    st = png_out(pic->name, &png, PngWritten{png_written, o->manifest});
    // Not queued: the record staged last goes; one queued earlier that
    // fails is dropped with the rest by manifest_cancel after png_finish.
    if (st != 0) manifest_cancel(o->manifest);
    return st;
}

int sink_read_manifest(void *ctx, const char *path, uint8_t *buffer, bool allow_short, int32_t size,
                       int32_t offset)
{
    int r = fread_chk(path, buffer, allow_short, size, offset);
    if (allow_short ? r >= 0 : r == 0)
        manifest_note_read(static_cast<const OutOptions *>(ctx)->manifest, path, buffer, allow_short ? r : size,
                           offset);
    return r;
}

int sink_error(void *, int code, const char *label) { return errormes(code, label); }

int sink_read(void *, const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset)
{
    return fread_chk(path, buffer, allow_short, size, offset);
}

void sink_bound(void *, uint64_t bound, uint32_t game_files) { report_file_bound(bound, game_files); }

} // namespace

PicSink out_sink(const OutOptions *opts)
{
    const bool png = opts->format == OUT_FORMAT_PNG;
    if (opts->manifest)
        return PicSink{const_cast<OutOptions *>(opts), png ? put_png_manifest : put_bmp_manifest, sink_error,
                       sink_read_manifest, sink_bound, opts->pal0, opts->full_range,
                       png ? nullptr : room_bmp_manifest};
    return PicSink{const_cast<OutOptions *>(opts), png ? put_png : put_bmp, sink_error, sink_read, sink_bound,
                   opts->pal0, opts->full_range, png ? nullptr : room_bmp};
}

int bmp_out(const char *path, const uint8_t *palette, const uint8_t *pixels, int32_t width,
            int32_t height, uint16_t bpp)
{
    return bmp_write(path, palette, pixels, width, height, bpp, nullptr);
}

namespace {

// in_room: pixels are the rows' room, the rows in place: the staging
// buffer's, or with a manifest the room it handed out ahead.
int bmp_write(const char *path, const uint8_t *palette, const uint8_t *pixels, int32_t width, int32_t height,
              uint16_t bpp, Manifest *m, bool in_room)
{
    BmpSize size;
    if (bmp_size(width, height, bpp, palette != nullptr, pixels != nullptr, &size) != 0 || !path)
        return ERR_BAD_ARG;
    const uint64_t stride = size.stride;
    const uint32_t pal_bytes = size.pal_bytes;

    // The whole file composed in one buffer and written from there: with a
    // manifest, the room it hands out (it hashes those very bytes later, on
    // its workers, with no copy of them); rows made in the staging buffer's
    // room, the staging buffer, where only the headers are missing.
    uint8_t *whole_at = m ? manifest_file_room(m, size.file_bytes) : in_room ? g_stage : nullptr;
    if (in_room && (!whole_at || whole_at + kBmpHeaderBytes + pal_bytes != pixels)) return ERR_BAD_ARG;

    int fd = file_create(path);
    if (fd == OUT_FAILED) return ERR_WRITE;

    uint8_t header[kBmpHeaderBytes];
    bmp_headers(header, width, height, bpp, size);
    // Else header, palette and the rows bottom row first, in as few writes
    // as the staging buffer or the slice table allows.
    bool ok = true;
    if (whole_at) {
        memcpy(whole_at, header, kBmpHeaderBytes);
        if (pal_bytes) memcpy(whole_at + kBmpHeaderBytes, palette, pal_bytes);
        uint8_t *row = whole_at + kBmpHeaderBytes + pal_bytes;
        for (int64_t r = height - 1; r >= 0 && !in_room; r--, row += stride)
            memcpy(row, pixels + uint64_t(r) * stride, size_t(stride));
        Slice whole = {whole_at, size_t(size.file_bytes)};
        ok = out_write(fd, &whole, 1) == 0;
    } else if (stride < kCopyRow || size.file_bytes <= kStageBytes) {
        uint8_t *stage = g_stage;
        memcpy(stage, header, kBmpHeaderBytes);
        if (pal_bytes) memcpy(stage + kBmpHeaderBytes, palette, pal_bytes);
        size_t used = kBmpHeaderBytes + pal_bytes; // at most 54 + 1,024 bytes
        for (int64_t r = height - 1; r >= 0 && ok; r--) {
            memcpy(stage + used, pixels + uint64_t(r) * stride, size_t(stride));
            used += size_t(stride);
            if (r == 0 || used + stride > kStageBytes) {
                Slice whole = {stage, used};
                ok = out_write(fd, &whole, 1) == 0;
                if (ok && m) manifest_file_bytes(m, &whole, 1);
                used = 0;
            }
        }
    } else {
        Slice parts[kSlices];
        size_t n = 0;
        parts[n++] = Slice{header, kBmpHeaderBytes};
        if (pal_bytes) parts[n++] = Slice{palette, pal_bytes};
        for (int64_t r = height - 1; r >= 0 && ok; r--) {
            parts[n++] = Slice{pixels + uint64_t(r) * stride, size_t(stride)};
            if (n == kSlices || r == 0) {
                ok = out_write(fd, parts, n) == 0;
                if (ok && m) manifest_file_bytes(m, parts, n);
                n = 0;
            }
        }
    }
    if (file_finish(fd, path, ok) != 0) return ERR_WRITE;
    report_done(path, size.file_bytes);
    return 0;
}

} // namespace
