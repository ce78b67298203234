// Palette image records: 2^bpp colour words, then the packed pixels of a
// picture (rows top first), the form in which the title pictures, the
// game-over screens and the battle backgrounds are stored.
//
// palbmp_out hands the record at `record` to the sink as the picture pic
// describes: pic brings name, set, width, height, bpp (1, 4 or 8), its
// origin and its layout; palbmp_out decodes the colour words (dec_ss_pal,
// the sink's pal0 applied) into a table of its own, points pic's palette
// and pixels at it and at the rows behind the words, sets the layout's
// colour count, and puts the record. It reports its own failures through
// the sink (labels "palbmp_out" for a depth past 8 bits or rows that are
// not whole 32-bit units, "dec_ss_pal" for a null record, "bmp_out" for
// the writer's) and then returns null; otherwise the first byte after the
// record. The caller guarantees that the whole record lies in its buffer.
// Afterwards pic's palette is null and its pixels point into the record.
#ifndef HALVORN_EXTRACT_PALETTE_RECORD_H
#define HALVORN_EXTRACT_PALETTE_RECORD_H

#include <cstdint>

#include "image/picture.h"

const uint8_t *palbmp_out(const PicSink &sink, Picture *pic, const uint8_t *record);

#endif
