// Field icons: 445 pictures of 4 bits per pixel in "%c:\GAME\FIELD0.BIN".
//
// ext_field reads the window of 0x30000 bytes from file offset 0x60000
// (buffer position = file offset - 0x60000) and looks for field_anchor,
// the first four colour words of the first icon palette, at the even
// buffer positions from 0x23A00 below 0x29200; the lowest match is the
// anchor A. Every icon and palette lies at a fixed distance from A, from
// 0x23A00 bytes before it (the first icon's pixels) to 0x6E00 bytes after
// it (the end of the last palette), so the search bounds keep the whole
// layout inside the window. It writes twelve groups of icons named
// FIELD_gg.BMP, FIELD_gg_ss.BMP or FIELD_gg_ss_ii.BMP, decoding each
// group's 16-colour palettes with dec_ss_pal (pal0_fix applies). drive is
// the drive letter as typed. Returns 0 after the last icon; -1 after a
// reported failure: a missing file, fewer than 0x30000 bytes in the
// window, no anchor (ERR_UNSUPPORTED with the disc path; nothing written),
// or an icon that could not be written (the icons before it stay). The
// working buffer is the extractor's own.
//
// field_out names one icon from group, sub and index (sub negative:
// FIELD_%02d.BMP; else index negative: FIELD_%02d_%02d.BMP; else
// FIELD_%02d_%02d_%02d.BMP) and writes it with bmp_out at 4 bits per
// pixel. The caller guarantees width x height / 2 bytes at pixels (rows of
// width / 2 bytes, top first) and 16 palette entries at palette. Returns
// the icon's pixel bytes, width x height / 2, or -1 after reporting the
// failure: bmp_out's under the label "bmp_out", or ERR_BAD_ARG under
// "field_out" for a width that is not a multiple of 8 (its rows would not
// be whole BMP rows, and bmp_out would read past the icon) or an icon of
// more than 2^31 - 1 bytes.
#ifndef HALVORN_EXTRACT_FIELD_H
#define HALVORN_EXTRACT_FIELD_H

#include <cstdint>

// The 8 bytes 00 00 88 96 80 88 91 10 that begin the first icon palette.
extern const uint8_t field_anchor[8];

// (width, height) of the icons of groups 6 and 7, in the order they use them.
extern const uint8_t field_sizes[15][2];

int ext_field(int drive);
int field_out(int group, int sub, int index, const uint8_t *palette, const uint8_t *pixels,
              int32_t width, int32_t height);

#endif
