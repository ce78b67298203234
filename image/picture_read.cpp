#include "image/picture_read.h"

#include <cstring>
#include <new>

#ifndef HALVORN_NO_PNG_READ
#include <spng.h>
#endif

namespace {

uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

int damaged(std::string *why, const char *text)
{
    if (why) *why = text;
    return PIC_READ_DAMAGED;
}

// A bit-field mask of a 32-bit BMP as the shift of a byte-wide channel;
// masks that are not one whole byte are refused (-1), no mask is 32.
int mask_shift(uint32_t mask)
{
    if (mask == 0) return 32;
    for (int s = 0; s <= 24; s += 8)
        if (mask == 0xFFu << s) return s;
    return -1;
}

// The information header sizes that BMP writers use: the first form (40)
// and its successors with masks, colour space and profile fields.
bool known_info_size(uint32_t n) { return n == 40 || n == 52 || n == 56 || n == 108 || n == 124; }

// The index of pixel x of a row of bpp-bit indices, leftmost pixel in the
// high bits of a byte.
uint8_t packed_index(const uint8_t *row, uint32_t x, uint32_t bpp)
{
    uint64_t bit = uint64_t(x) * bpp;
    uint32_t shift = 8 - bpp - uint32_t(bit % 8);
    return uint8_t((row[bit / 8] >> shift) & ((1u << bpp) - 1));
}

int read_bmp(const uint8_t *d, size_t size, FilePicture *out, std::string *why)
{
    if (size < 14 + 40 || d[0] != 'B' || d[1] != 'M') return damaged(why, "not a BMP file (no BM header)");
    const uint32_t pix_at = le32(d + 10), info = le32(d + 14);
    if (!known_info_size(info) || uint64_t(14) + info > size)
        return damaged(why, "BMP information header of an unknown size");
    const int32_t w = int32_t(le32(d + 18)), h = int32_t(le32(d + 22));
    const uint32_t planes = le16(d + 26), bpp = le16(d + 28), comp = le32(d + 30), used = le32(d + 46);
    if (planes != 1) return damaged(why, "BMP planes field is not 1");
    if (w <= 0 || h == 0 || h == INT32_MIN) return damaged(why, "BMP width or height is not a picture's");
    const uint64_t width = uint32_t(w), height = h < 0 ? uint64_t(-int64_t(h)) : uint64_t(h);
    if (width * height > kPicReadMaxPixels) return damaged(why, "BMP picture too large");
    const bool palette_depth = bpp == 1 || bpp == 4 || bpp == 8;
    if (!palette_depth && bpp != 24 && bpp != 32) return damaged(why, "BMP depth not 1, 4, 8, 24 or 32 bits");
    // Bit fields: only for 32 bits, each colour one whole byte; the masks
    // follow a 40-byte header or lie inside the longer ones.
    int shifts[4] = {16, 8, 0, 32}; // red, green, blue, alpha
    if (comp == 3 && bpp == 32) {
        const uint64_t masks_at = 14 + 40;
        const bool in_header = info >= 56;
        if (masks_at + (in_header ? 16 : 12) > size) return damaged(why, "BMP bit-field masks cut short");
        for (int k = 0; k < (in_header ? 4 : 3); k++) {
            shifts[k] = mask_shift(le32(d + masks_at + 4 * k));
            if (shifts[k] < 0) return damaged(why, "BMP bit-field masks that are not whole bytes");
        }
    } else if (comp != 0) {
        return damaged(why, "compressed BMP (only uncompressed rows are read)");
    }
    const uint64_t stride = (width * bpp + 31) / 32 * 4;
    if (uint64_t(pix_at) + stride * height > size) return damaged(why, "BMP pixel rows cut short");
    out->width = uint32_t(width);
    out->height = uint32_t(height);
    out->indexed = palette_depth;
    out->file_bpp = uint16_t(bpp);
    if (palette_depth) {
        const uint64_t count = used == 0 ? (1u << bpp) : used;
        const uint64_t pal_at = 14 + uint64_t(info);
        if (count > (1u << bpp)) return damaged(why, "BMP colour table longer than its depth allows");
        if (pal_at + 4 * count > size) return damaged(why, "BMP colour table cut short");
        out->palette.resize(4 * count);
        for (uint64_t k = 0; k < count; k++) {
            const uint8_t *e = d + pal_at + 4 * k;
            uint8_t *p = &out->palette[4 * k];
            p[0] = e[2];
            p[1] = e[1];
            p[2] = e[0];
            p[3] = 255;
        }
    }
    out->pixels.resize(width * height * (palette_depth ? 1 : 4));
    for (uint64_t y = 0; y < height; y++) {
        const uint8_t *row = d + pix_at + stride * (h < 0 ? y : height - 1 - y);
        uint8_t *to = &out->pixels[y * width * (palette_depth ? 1 : 4)];
        // Whole bytes and nibbles, the depths our writer writes, a row at a
        // time; the other depths a pixel at a time.
        if (bpp == 8) {
            memcpy(to, row, width);
            continue;
        }
        if (bpp == 4) {
            for (uint64_t x = 0; x + 1 < width; x += 2) {
                to[x] = row[x / 2] >> 4;
                to[x + 1] = row[x / 2] & 0x0F;
            }
            if (width % 2) to[width - 1] = row[width / 2] >> 4;
            continue;
        }
        for (uint64_t x = 0; x < width; x++) {
            if (palette_depth) {
                to[x] = packed_index(row, uint32_t(x), bpp);
            } else if (bpp == 24) {
                const uint8_t *s = row + 3 * x;
                uint8_t *t = to + 4 * x;
                t[0] = s[2], t[1] = s[1], t[2] = s[0], t[3] = 255;
            } else {
                const uint32_t v = le32(row + 4 * x);
                uint8_t *t = to + 4 * x;
                for (int k = 0; k < 4; k++) t[k] = shifts[k] == 32 ? 255 : uint8_t(v >> shifts[k]);
            }
        }
    }
    return PIC_READ_OK;
}

#ifndef HALVORN_NO_PNG_READ
// libspng's own limits: chunks (and the cache of ancillary ones) no larger
// than a picture of the largest size could need.
constexpr size_t kPngChunkLimit = size_t(64) << 20;

int read_png(const uint8_t *d, size_t size, FilePicture *out, std::string *why)
{
    spng_ctx *ctx = spng_ctx_new(0);
    if (!ctx) return PIC_READ_NO_MEMORY;
    struct Free {
        spng_ctx *c;
        ~Free() { spng_ctx_free(c); }
    } hold{ctx};
    auto fail = [&](int err) {
        if (why) *why = std::string("PNG: ") + spng_strerror(err);
        return PIC_READ_DAMAGED;
    };
    spng_set_image_limits(ctx, 1u << 16, 1u << 16);
    spng_set_chunk_limits(ctx, kPngChunkLimit, kPngChunkLimit);
    int err = spng_set_png_buffer(ctx, d, size);
    struct spng_ihdr ihdr;
    if (err == 0) err = spng_get_ihdr(ctx, &ihdr);
    if (err != 0) return fail(err);
    if (uint64_t(ihdr.width) * ihdr.height > kPicReadMaxPixels) return damaged(why, "PNG picture too large");
    out->width = ihdr.width;
    out->height = ihdr.height;
    out->indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    out->file_bpp = ihdr.bit_depth;
    const uint64_t pixels = uint64_t(ihdr.width) * ihdr.height;
    if (!out->indexed) {
        out->pixels.resize(pixels * 4);
        err = spng_decode_image(ctx, out->pixels.data(), out->pixels.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        return err == 0 ? PIC_READ_OK : fail(err);
    }
    // A palette file: the indices as stored (packed at the file's depth),
    // unpacked here; the colour table with tRNS as its alpha.
    struct spng_plte plte;
    err = spng_get_plte(ctx, &plte);
    if (err != 0) return fail(err);
    struct spng_trns trns;
    const bool has_trns = spng_get_trns(ctx, &trns) == 0;
    out->palette.resize(4 * size_t(plte.n_entries));
    for (uint32_t k = 0; k < plte.n_entries; k++) {
        uint8_t *p = &out->palette[4 * k];
        p[0] = plte.entries[k].red;
        p[1] = plte.entries[k].green;
        p[2] = plte.entries[k].blue;
        p[3] = has_trns && k < trns.n_type3_entries ? trns.type3_alpha[k] : 255;
    }
    size_t raw_size = 0;
    err = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &raw_size);
    if (err != 0) return fail(err);
    std::vector<uint8_t> raw(raw_size);
    err = spng_decode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, 0);
    if (err != 0) return fail(err);
    const uint64_t stride = (uint64_t(ihdr.width) * ihdr.bit_depth + 7) / 8;
    if (stride * ihdr.height > raw.size()) return damaged(why, "PNG rows shorter than the header says");
    out->pixels.resize(pixels);
    for (uint32_t y = 0; y < ihdr.height; y++)
        for (uint32_t x = 0; x < ihdr.width; x++)
            out->pixels[uint64_t(y) * ihdr.width + x] = packed_index(&raw[stride * y], x, ihdr.bit_depth);
    return PIC_READ_OK;
}
#endif

// A reader that fills *out from scratch: nothing of an earlier picture
// or of a failed read stays behind.
int guarded(int (*reader)(const uint8_t *, size_t, FilePicture *, std::string *), const uint8_t *data,
            size_t size, FilePicture *out, std::string *why)
{
    *out = FilePicture();
    if (!data) return damaged(why, "no bytes");
    try {
        int r = reader(data, size, out, why);
        if (r != PIC_READ_OK) *out = FilePicture();
        return r;
    } catch (const std::bad_alloc &) {
        *out = FilePicture();
        return PIC_READ_NO_MEMORY;
    }
}

} // namespace

int pic_read_bmp(const uint8_t *data, size_t size, FilePicture *out, std::string *why)
{
    return guarded(read_bmp, data, size, out, why);
}

int pic_read_png(const uint8_t *data, size_t size, FilePicture *out, std::string *why)
{
#ifdef HALVORN_NO_PNG_READ
    (void)data, (void)size;
    *out = FilePicture();
    if (why) *why = "this build reads no PNG files (save the picture as BMP)";
    return PIC_READ_NO_PNG;
#else
    return guarded(read_png, data, size, out, why);
#endif
}

int pic_read_file(const uint8_t *data, size_t size, FilePicture *out, std::string *why)
{
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (data && size >= 8 && memcmp(data, kPngSignature, 8) == 0) return pic_read_png(data, size, out, why);
    if (data && size >= 2 && data[0] == 'B' && data[1] == 'M') return pic_read_bmp(data, size, out, why);
    *out = FilePicture();
    return damaged(why, "neither a BMP nor a PNG file");
}
