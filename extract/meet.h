// Meeting and game-over screens, the second and third sets of the title menu.
//
// ext_meet writes the four 256-colour meeting screens MEET00.BMP to
// MEET03.BMP (320 x 240, 8 bits): the pixels are the top-left corner of
// "GAME\MEET%02d.BMP" (512 x 256 palette indices, no header), the palette
// the 256 colour words at offset 9,440 of the screen's "GAME\MT_VDP%1d.GRP".
//
// ext_gmover writes GMOVER_1.BMP (320 x 240, 4 bits), GMOVER_2.BMP
// (184 x 24, 4 bits) and GMOVER_3.BMP (48 x 48, 8 bits) from
// "GAME\GMOVER.BIN"; the third has no palette of its own and takes the
// 256 colour words at the start of "FACEFONT.GRP".
//
// Both hand their pictures to the sink as records (origin: the colour
// words, the pixel bytes from the first shown to the last, and for the
// game-over screens the start byte as header; GMOVER_3's palette is
// marked as borrowed). Each returns 0 when all its pictures were taken and
// -1 after the first failure, which has been reported through the sink
// and ends the extractor; the files written before it stay. The working
// buffers are the extractors' own; nothing outlives a call.
#ifndef HALVORN_EXTRACT_MEET_H
#define HALVORN_EXTRACT_MEET_H

#include "image/picture.h"

int ext_meet(int drive, const PicSink &sink);
int ext_gmover(int drive, const PicSink &sink);

#endif
