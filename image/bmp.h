// BMP output.
//
// bmp_out writes path (in the current folder) as an uncompressed BMP: the
// 14-byte file header, the 40-byte information header, for 1, 4 and 8 bits
// per pixel the 2^bpp palette entries of palette, and the height rows of
// pixels (row stride = width x bpp bits rounded up to 32 bits; buffer rows
// top first) bottom row first, straight from the caller's buffer. On
// success it prints "done > %s\n" with path and returns 0. ERR_BAD_ARG
// (bpp not 1, 4, 8 or 24; no palette for a palette picture; no pixels;
// width or height not above 0): nothing created. ERR_WRITE: the file could
// not be created, or could not be written or closed in full, in which case
// it is removed and not announced. Prints nothing on failure.
//
// With out_format OUT_FORMAT_PNG, bmp_out hands the same picture to
// png_out (image/png_out.h) instead, which writes it as NAME.png later and
// in order; its argument checks stay as above, and out_transparent asks
// for palette entry 0 to be transparent. The front end sets both before it
// runs an extractor and, in PNG mode, calls png_finish when the extractor
// returns.
//
// palbmp_out writes a palette image record (2^bpp colour words, then the
// packed pixels, rows top first) as a BMP of width x height pixels and bpp
// (1, 4 or 8) bits, decoding the palette with dec_ss_pal. It reports its
// own failures (labels "dec_ss_pal", "bmp_out") and then returns null;
// otherwise it returns the first byte after the record. The caller
// guarantees that the whole record lies in its buffer, and that
// width x bpp is a multiple of 32 (rows of the record are BMP rows).
#ifndef HALVORN_IMAGE_BMP_H
#define HALVORN_IMAGE_BMP_H

#include <cstdint>

enum { OUT_FORMAT_BMP, OUT_FORMAT_PNG };
extern uint8_t out_format;      // OUT_FORMAT_BMP unless the front end says otherwise
extern uint8_t out_transparent; // PNG only: a tRNS making palette entry 0 transparent

int bmp_out(const char *path, const uint8_t *palette, const uint8_t *pixels, int32_t width,
            int32_t height, uint16_t bpp);
const uint8_t *palbmp_out(const char *path, const uint8_t *record, int32_t width, int32_t height,
                          uint16_t bpp);

#endif
