// Saturn colour decoding.
//
// A colour word is the console's 16-bit colour, stored big-endian: red in
// bits 0-4, green 5-9, blue 10-14, bit 15 not used. Each 5-bit channel
// becomes 8 bits by a shift of 3, so channels run 0, 8, ... 248.
//
// dec_ss_rgb writes one word as blue, green, red. dec_ss_pal writes count
// words as BMP palette entries (blue, green, red, 0), and when pal0_fix is
// set makes entry 0 the colour 01 01 01; words and quads_out must not
// overlap. dec_ss_hc writes width x height words (rows top first) as 24-bit
// BMP rows of 3 x width + (width & 3) bytes; dst may be src_words itself
// (it then needs room for the larger output), and is otherwise a separate
// buffer. Results: 0, ERR_BAD_ARG (null pointer, count 0, empty picture;
// nothing written) or, for dec_ss_hc in place, ERR_NO_MEMORY (nothing
// written). No operation prints anything.
#ifndef HALVORN_IMAGE_COLOUR_H
#define HALVORN_IMAGE_COLOUR_H

#include <cstdint>

// Process-wide palette-0 option: 0 at start, set by the palette question.
extern unsigned char pal0_fix;

int dec_ss_rgb(uint32_t value, uint8_t *out3);
int dec_ss_pal(const uint8_t *words, uint8_t *quads_out, uint32_t count);
int dec_ss_hc(const uint8_t *src_words, uint8_t *dst, uint32_t width, uint32_t height);

#endif
