// Saturn colour decoding.
//
// A colour word is the console's 16-bit colour, stored big-endian: red in
// bits 0-4, green 5-9, blue 10-14, bit 15 not used. Each 5-bit channel c
// becomes 8 bits by a shift of 3, so channels run 0, 8, ... 248; with
// full_range (the full-range option, which the extractors take from their
// sink as they take pal0) as (c << 3) | (c >> 2): 0, 8, 16, ... 247, 255,
// so that white is #FFFFFF.
//
// dec_ss_level gives the 8-bit value of the 5-bit level c (c mod 32) in
// either range. dec_ss_rgb writes one word as blue, green, red (the
// default range).
// dec_ss_pal writes count words as BMP palette entries (blue, green, red,
// 0), and with pal0 (the palette-0 option) makes entry 0 the colour
// 01 01 01 in either range; words and quads_out must not overlap.
// dec_ss_hc writes width x height words (rows top first) as 24-bit BMP
// rows of 3 x width + (width & 3) bytes; dst may be src_words itself
// (it then needs room for the larger output, and gets the bytes a separate
// buffer would; no temporary copy is taken), and is otherwise a separate
// buffer.
//
// dec_ss_hc_cut is the cut and the conversion in one pass: the cut_w x
// cut_h rectangle at column x, row y of a src_w x src_h frame of colour
// words becomes 24-bit rows at the start of dst, the same bytes as
// cutimage(src, dst, ..., 16) followed by dec_ss_hc(dst, dst, cut_w,
// cut_h, full_range), in place (dst == src, with room for the rows) or into a separate
// buffer; nothing behind the rows is written. It refuses what either of
// the two refuses, an empty rectangle included.
//
// Results: 0 or ERR_BAD_ARG (null pointer, count 0, empty picture, sizes
// past 32 bits; nothing written). No operation prints anything.
//
// The picture loops: on x86-64 dec_ss_hc and dec_ss_hc_cut take sixteen
// pixels a step with AVX2 where the processor has it and eight with SSE2
// otherwise, dec_ss_pal eight entries with SSE2; elsewhere (or built with
// HALVORN_PLAIN_PIXELS) one at a time. All give the same bytes. pix_loop
// picks the loop for the process (PIX_BEST: the fastest there is; a loop
// the build or processor lacks gives the best there is) and returns the
// one now in use; the tests use it to check every loop.
#ifndef HALVORN_IMAGE_COLOUR_H
#define HALVORN_IMAGE_COLOUR_H

#include <cstdint>

enum { PIX_BEST = -1, PIX_PLAIN = 0, PIX_SSE2 = 1, PIX_AVX2 = 2 };
int pix_loop(int want);

uint8_t dec_ss_level(uint32_t c, bool full_range);
int dec_ss_rgb(uint32_t value, uint8_t *out3);
int dec_ss_pal(const uint8_t *words, uint8_t *quads_out, uint32_t count, bool pal0, bool full_range);
int dec_ss_hc(const uint8_t *src_words, uint8_t *dst, uint32_t width, uint32_t height, bool full_range);
int dec_ss_hc_cut(const uint8_t *src, uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
                  uint32_t cut_h, uint32_t x, uint32_t y, bool full_range);
int dec_ss_hc_cut_up(const uint8_t *src, uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
                     uint32_t cut_h, uint32_t x, uint32_t y, bool full_range);

#endif
