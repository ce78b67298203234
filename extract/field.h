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
// group's 16-colour palettes with dec_ss_pal (the sink's pal0 applies).
// Each record's origin is the anchor's 8 bytes (header), the icon's
// palette and its pixels, all in GAME/FIELD0.BIN. drive is
// the drive letter as typed. Returns 0 after the last icon; -1 after a
// reported failure: a missing file, fewer than 0x30000 bytes in the
// window, no anchor (ERR_UNSUPPORTED with the disc path; nothing written),
// or an icon that could not be written (the icons before it stay). The
// working buffer is the extractor's own.
//
// field_out names one icon from group, sub and index (sub negative:
// FIELD_%02d.BMP; else index negative: FIELD_%02d_%02d.BMP; else
// FIELD_%02d_%02d_%02d.BMP) and hands it to the sink at 4 bits per pixel:
// pic brings the set, the 16 colour table entries and the origin so far
// (ranges[0] names the file), to which the icon's pixel range, pixels_at
// bytes into that file, is added for the call; pic's ranges are as before
// afterwards. The caller guarantees width x height / 2 bytes at pixels
// (rows of width / 2 bytes, top first). Returns the icon's pixel bytes,
// width x height / 2, or -1 after reporting the failure through the sink:
// the writer's under the label "bmp_out", or ERR_BAD_ARG under
// "field_out" for a width that is not a multiple of 8 (its rows would not
// be whole BMP rows, and the writer would read past the icon) or an icon
// of more than 2^31 - 1 bytes.
#ifndef HALVORN_EXTRACT_FIELD_H
#define HALVORN_EXTRACT_FIELD_H

#include <cstdint>

#include "image/picture.h"

// The 8 bytes 00 00 88 96 80 88 91 10 that begin the first icon palette.
extern const uint8_t field_anchor[8];

// (width, height) of the icons of groups 6 and 7, in the order they use them.
extern const uint8_t field_sizes[15][2];

int ext_field(int drive, const PicSink &sink);
int field_out(const PicSink &sink, Picture *pic, int group, int sub, int index, const uint8_t *pixels,
              uint64_t pixels_at, int32_t width, int32_t height);

#endif
