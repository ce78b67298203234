// Palette files: every distinct colour table of the pictures written, as
// a GIMP palette and a JASC palette.
//
// palettes_begin gives the state of one run (null when it cannot be
// allocated); palettes_sink a sink over inner (app/sink_over.h) whose put
// hands each record to inner first and then, for a picture with a colour
// table whose colours (2^bpp entries, compared byte for byte as decoded)
// no earlier picture of the run had, writes NAME.gpl and NAME.pal, NAME
// being the picture's name without its extension (HV10100_01_001.BMP ->
// HV10100_01_001.gpl), in the current folder, each announced as a file.
// put returns inner's result, or ERR_WRITE (not reported) when a palette
// file could not be written, ERR_NO_MEMORY when the table cannot be kept.
//
// A .gpl is the text "GIMP Palette", "Name: NAME", "Columns: 16", "#",
// then one line per entry: red, green and blue in decimal, each right-
// aligned in 3 columns and a space apart, a tab and "Index i"; lines end
// in a line feed. A .pal is "JASC-PAL", "0100", the entry count, then
// "red green blue" in decimal per entry; lines end in CR LF.
//
// palettes_count and palettes_file list the palette files written so far,
// in order (.gpl then .pal for each table), for the manifest of the run.
// palettes_end frees the state.
#ifndef HALVORN_APP_PALETTES_H
#define HALVORN_APP_PALETTES_H

#include <cstddef>

#include "image/picture.h"

struct PaletteRun;

PaletteRun *palettes_begin();
PicSink palettes_sink(PaletteRun *run, const PicSink &inner);
size_t palettes_count(const PaletteRun *run);
const char *palettes_file(const PaletteRun *run, size_t i);
void palettes_end(PaletteRun *run);

#endif
