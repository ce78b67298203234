// PNG encoding into memory.
//
// A PngPicture is exactly what bmp_out takes: for 1, 4 and 8 bits per
// pixel a BMP colour table of 2^bpp entries (blue, green, red, 0), the
// pixels as BMP rows (stride = width x bpp bits rounded up to 32 bits;
// rows top first in the buffer; within a byte the leftmost pixel in the
// high bits), and for 24 bits rows of blue, green, red. The encoding has
// the signature, IHDR, for palette pictures PLTE (the 2^bpp entries in
// order, as red, green, blue) and, with transparent, a one-byte tRNS that
// makes entry 0 fully transparent and leaves the others opaque; then one
// IDAT holding the zlib stream of the rows, and IEND. Palette pictures
// are colour type 3 at their own bit depth, 24-bit ones colour type 2 at
// 8 bits. No other chunk: the bytes depend only on the picture and on the
// zlib build, which is the same on every platform we ship.
//
// png_bound gives the most bytes that png_encode can write for pic, or 0
// when pic is refused (bpp not 1, 4, 8 or 24; no palette for a palette
// picture; no pixels; width or height not above 0; rows whose zlib stream
// could exceed one chunk's 2^31 - 1 bytes). png_encode writes the PNG into
// out (cap bytes; png_bound's figure is always enough), sets *len and
// returns 0; or ERR_BAD_ARG (refused, or cap too small), ERR_NO_MEMORY
// (zlib could not allocate its state). It keeps no state between calls and
// may run on several threads at once.
//
// How the rows are compressed (kPngMethod), chosen by measurement with
// bench/png_methods.cpp over the 6,834 pictures of the full-size sample
// disc and of its noise version (bench/png.sh runs it): palette rows
// unfiltered, RGB rows with the Up filter, deflate at level 6 with a
// window no larger than the rows. A probe of the first 4 KB of rows counts
// the positions whose next 4 bytes occurred before: below 10% (noise) the
// picture gets Huffman codes alone (Z_HUFFMAN_ONLY), or is stored (level
// 0) when its bytes are also spread evenly over all 256 values, since a
// search for matches would find none worth its time and Huffman codes
// would save nothing.
#ifndef HALVORN_IMAGE_PNG_H
#define HALVORN_IMAGE_PNG_H

#include <cstddef>
#include <cstdint>

struct PngPicture {
    const uint8_t *palette;    // 2^bpp BMP entries; unused for 24 bits
    const uint8_t *pixels;     // height BMP rows, top row first
    int32_t width, height;
    uint16_t bpp;              // 1, 4, 8 or 24
    bool transparent;          // tRNS: palette entry 0 transparent
};

uint64_t png_bound(const PngPicture *pic);
int png_encode(const PngPicture *pic, uint8_t *out, size_t cap, size_t *len);

// The row filters of PNG filter method 0, and PNG_FILTER_ADAPTIVE (RGB
// rows only): for each row the filter with the least sum of absolute
// differences.
enum { PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVERAGE, PNG_FILTER_PAETH,
       PNG_FILTER_ADAPTIVE };

// A way of compressing the rows: zlib level and strategy, the filter of
// palette rows and of RGB rows, and the probe: over the first
// probe_bytes bytes of rows, the share of positions whose next 4 bytes
// occurred before; below probe_match_pct percent the picture is coded with
// Z_HUFFMAN_ONLY, or with store_flat, when its bytes are also spread
// evenly over all 256 values, stored at level 0. probe_bytes 0: no probe.
struct PngMethod {
    int level, strategy;
    int palette_filter, rgb_filter;
    int probe_bytes, probe_match_pct;
    bool store_flat;
};

// The method png_encode uses.
extern const PngMethod kPngMethod;

// png_encode with another method, for the benchmark's survey of methods;
// ERR_BAD_ARG also for a level outside 0 to 9 or a filter outside the list.
int png_encode_with(const PngPicture *pic, const PngMethod *method, uint8_t *out, size_t cap,
                    size_t *len);

#endif
