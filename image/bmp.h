// BMP bytes: the sizes and headers of an uncompressed BMP file.
//
// A BMP file here is the 14-byte file header, the 40-byte information
// header, for 1, 4 and 8 bits per pixel the 2^bpp colour table entries
// (blue, green, red, 0), and the height pixel rows (stride = width x bpp
// bits rounded up to 32 bits) bottom row first.
//
// bmp_size checks a picture for such a file: bpp 1, 4, 8 or 24; a colour
// table for the palette depths; pixels; width and height above 0; a file
// whose size the 32-bit size field can hold. It fills *out and returns 0,
// or ERR_BAD_ARG. bmp_headers writes the 54 header bytes of a file of
// that size into h. Neither does any I/O; the file writer is app's. Both
// are inline: the writer calls them once per picture, thousands of times
// for the sprite sets.
#ifndef HALVORN_IMAGE_BMP_H
#define HALVORN_IMAGE_BMP_H

#include <cstdint>
#include <cstring>

#include "base/status.h"
#include "base/bytes.h"

constexpr uint32_t kBmpHeaderBytes = 54;

struct BmpSize {
    uint64_t stride;       // bytes per row
    uint32_t pal_bytes;    // bytes of the colour table
    uint32_t image_bytes;  // bytes of all rows
    uint32_t file_bytes;   // the whole file
};

// Little-endian fields of the headers.
inline void bmp_le16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void bmp_le32(uint8_t *p, uint32_t v)
{
    bmp_le16(p, v);
    bmp_le16(p + 2, v >> 16);
}

inline int bmp_size(int32_t width, int32_t height, uint16_t bpp, bool has_palette, bool has_pixels,
                    BmpSize *out)
{
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) return ERR_BAD_ARG;
    if (bpp != 24 && !has_palette) return ERR_BAD_ARG;
    if (!has_pixels || width <= 0 || height <= 0) return ERR_BAD_ARG;
    uint64_t stride = (uint64_t(width) * bpp + 31) / 32 * 4;
    uint32_t pal_bytes = bpp == 24 ? 0 : 4u << bpp;
    uint64_t image_bytes;
    // The file size field is 32 bits; a picture that it cannot describe
    // is refused before anything is created.
    if (mulofl(stride, uint64_t(height), &image_bytes) ||
        image_bytes > UINT32_MAX - kBmpHeaderBytes - pal_bytes)
        return ERR_BAD_ARG;
    out->stride = stride;
    out->pal_bytes = pal_bytes;
    out->image_bytes = uint32_t(image_bytes);
    out->file_bytes = kBmpHeaderBytes + pal_bytes + uint32_t(image_bytes);
    return 0;
}

// All numbers little-endian: 0 "BM", 2 file size, 6 and 8 reserved, 10
// offset of the pixel rows, 14 info header size 40, 18 width, 22 height
// (positive: bottom row first), 26 planes 1, 28 bpp, 30 compression 0,
// 34 size of the pixel rows, 38 and 42 resolution 0, 46 colours used 0,
// 50 important 0.
inline void bmp_headers(uint8_t *h, int32_t width, int32_t height, uint16_t bpp, const BmpSize &size)
{
    memset(h, 0, kBmpHeaderBytes);
    h[0] = 'B';
    h[1] = 'M';
    bmp_le32(h + 2, size.file_bytes);
    bmp_le32(h + 10, kBmpHeaderBytes + size.pal_bytes);
    bmp_le32(h + 14, 40);
    bmp_le32(h + 18, uint32_t(width));
    bmp_le32(h + 22, uint32_t(height));
    bmp_le16(h + 26, 1);
    bmp_le16(h + 28, bpp);
    bmp_le32(h + 34, size.image_bytes);
}

#endif
