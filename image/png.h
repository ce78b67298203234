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
// deflate libraries the build uses (libdeflate with zlib, or zlib alone
// where the build found no libdeflate; png_deflater says which), not on
// the platform, the thread or the pictures encoded before.
//
// png_bound gives the most bytes that png_encode can write for pic, or 0
// when pic is refused (bpp not 1, 4, 8 or 24; no palette for a palette
// picture; no pixels; width or height not above 0; rows whose zlib stream
// could exceed one chunk's 2^31 - 1 bytes).
//
// A PngEncoder holds what encoding needs between pictures: the compressor
// and the buffer of filtered rows, so that a run of small pictures does
// not pay for setting them up each time. png_encoder_new makes one for a
// method (nullptr: kPngMethod), or returns nullptr when memory is short or
// the method is refused (a level the library does not know, a filter
// outside the list). One encoder serves one thread at a time; encoders on
// different threads are independent. png_encoder_free takes nullptr.
//
// png_encode_by writes the PNG of pic into out (cap bytes; png_bound's
// figure is always enough), sets *len and returns 0; or ERR_BAD_ARG
// (refused, or cap too small), ERR_NO_MEMORY (a buffer or a zlib stream
// could not be allocated). png_encode does the same with an encoder of its own for the one
// call.
//
// How the rows are compressed (kPngMethod), chosen by measurement with
// bench/png_methods.cpp and bench/png_sizes.sh over the 6,834 pictures of
// the full-size sample disc and of its noise version: RGB rows with the
// Paeth filter, deflate at level 6 over the whole picture at once, by
// libdeflate. RGB art goes at level 1, which after the Paeth filter comes
// within 9% of level 6 in 40% less time. Palette pictures of more than
// 2,400 bytes of rows go with the Paeth filter on their indices at level
// 1: on drawn art the residues leave half the bytes of the unfiltered
// rows, in less time than level 6 takes over those. Where the residues
// are zero at under 10% or over 90% of the positions (dithered indices,
// or flat areas and repeated runs that a match search finds as well
// unfiltered), and on smaller pictures, where the filter costs more than
// it saves, palette rows go unfiltered at level 6. Pictures of at most
// 1 KB of rows go to zlib, whose stream, kept between pictures, is as fast
// there and a few bytes shorter; and unfiltered palette pictures that
// libdeflate shrinks more than 16 times to at most 4 KB are deflated by
// zlib as well and the shorter stream kept: on such pictures libdeflate's
// stream is up to 17% longer. Noise, pictures of any size whose first
// 4 KB of rows repeat 4 bytes seen before at under 5% of their positions,
// goes unfiltered and with literals only: a match search finds next to
// nothing there and costs more than half the time, and one Huffman code
// over the picture (or stored or fixed-code blocks, where shorter) comes
// out no longer than level 6. Filtered art whose rows split into at most
// one literal or run per 64 bytes (the smooth event pictures, whose Paeth
// residues are nearly all zero) goes to a run coder of the program's own:
// literals and matches at distance 1 in one dynamic Huffman block, found
// by a scan for the next other byte instead of a match search, a quarter
// of libdeflate's time at level 1 there and a few percent shorter.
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

// The row filters of PNG filter method 0, and PNG_FILTER_ADAPTIVE (RGB
// rows only): for each row the filter with the least sum of absolute
// differences.
enum { PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVERAGE, PNG_FILTER_PAETH,
       PNG_FILTER_ADAPTIVE };

// A way of compressing the rows: the deflate level (0 to 12 with
// libdeflate, 0 to 9 with zlib), the filter of palette rows and of RGB
// rows, and where zlib takes over from libdeflate (zlib builds use zlib
// throughout): filtered rows of at most zlib_upto bytes go to zlib alone;
// when libdeflate shrinks the rows more than zlib_ratio times (0: never)
// to at most zlib_len bytes, zlib tries too and the shorter stream is
// kept. zlib runs at the level, or 9 above it. RGB pictures whose first
// rows repeat themselves (drawn art, not noise) are deflated by libdeflate
// at art_level instead (-1: no such choice; zlib builds ignore it).
// Pictures whose first rows repeat themselves at less than literal_below
// percent of their positions (noise), of any size, are coded unfiltered
// with literals only (0: never; zlib builds ignore it). Palette rows are
// filtered only in pictures of more than palette_filter_from bytes of
// rows, and only where the filter leaves a share of zeros that pays (see
// image/png.cpp); filtered palette rows are deflated by libdeflate at
// palette_level (-1: at level; zlib builds ignore it), without the zlib
// trial. Filtered rows of RGB art and of palette pictures that split into
// at most one literal or run (a byte repeating the one before it) per
// run_tokens bytes go to the run coder instead of libdeflate (0: never;
// zlib builds ignore it).
struct PngMethod {
    int level;
    int palette_filter, rgb_filter;
    int zlib_upto, zlib_ratio, zlib_len;
    int art_level;
    int literal_below;
    int palette_level;
    int palette_filter_from;
    int run_tokens;
};

// The method png_encode uses.
extern const PngMethod kPngMethod;

struct PngEncoder;

uint64_t png_bound(const PngPicture *pic);
PngEncoder *png_encoder_new(const PngMethod *method);
void png_encoder_free(PngEncoder *enc);
int png_encode_by(PngEncoder *enc, const PngPicture *pic, uint8_t *out, size_t cap, size_t *len);
int png_encode(const PngPicture *pic, uint8_t *out, size_t cap, size_t *len);

// "libdeflate" (with zlib for some pictures) or "zlib": the deflater of
// this build.
const char *png_deflater();

#endif
