// Sprite sheets: a sink over another sink that gathers the sprite records
// of each file-name prefix into one picture, with an atlas beside it.
//
// The prefix of a sprite is its name up to the last "_" (HV10100_00_001.BMP
// -> HV10100_00): the bank and the palette block or number. A sheet holds
// the sprites of one prefix that share their colours (bits per pixel and
// the decoded colour table, byte for byte), in the order they were put,
// packed left to right in rows of at most kSheetRowPixels pixels (a wider
// sprite takes a row of its own), one pixel of index 0 between sprites and
// between rows; the rest of the sheet is index 0 too. The first sheet of a
// prefix is PREFIX.BMP; sprites of the same prefix with other colours go to
// PREFIX_2.BMP, PREFIX_3.BMP, ... in the order their colours first appear.
// The sheet is handed to the inner sink as a record of the sprites' set,
// bpp and colour table (layout PIC_SPRITE, entry 0, no ranges), so that
// the inner sink writes it as it writes any picture (BMP, or PNG named
// .png).
//
// Beside each sheet, the atlas PREFIX.json (PREFIX_2.json, ...): the
// JSON-array atlas form of sprite editors, one frame per sprite in sheet
// order: filename (the sprite's own file name in the run's format: .BMP,
// or .png with png), frame {x, y, w, h}, rotated false, trimmed false,
// spriteSourceSize {0, 0, w, h}, sourceSize {w, h}, duration 100, and the
// program's own fields entry (the bank table's entry number), block (the
// palette block, from 1), palette_offset, bpp and origin (the record's
// byte ranges: file, offset, length, role "pixels", "palette" or
// "header"); meta holds app, version, image (the sheet's file name),
// format "I8" (palette indices), size {w, h} and scale "1". The atlas is
// written after its sheet has been handed on, and announced as any file.
//
// The sprites of one bank come one prefix after another or interleaved;
// the sheets of a bank are written once a record of another bank (its
// name up to the first "_") arrives, and by sheets_flush. Records that are
// no sprite (not PIC_SPRITE, or without a colour table) pass straight to
// the inner sink. With loose, every sprite is also handed to the inner
// sink as it comes (the loose files beside the sheets).
//
// sheets_begin returns the state, or null when it cannot be allocated.
// sheets_sink gives the sink over it: put 0 or a status code not yet
// reported (ERR_NO_MEMORY; a failure of a sheet or its atlas before it is
// reported, see sheets_flush); error, read, bound, pal0 and full_range are
// the inner sink's. sheets_flush writes the sheets still held and returns
// 0, or -1 once a failure has been reported (the inner sink's error with
// label "bmp_out"; an atlas that cannot be written as ERR_WRITE); the
// front end calls it when each sprite extractor returns, before the PNG
// queue is settled. sheets_end flushes and frees the state.
//
// sheet_pack is the shelf packing of a sheet, for the sheets and for the
// way back (app/insert.h): frames of the given sizes (x the width, y the
// height), in sheet order, go left to right, a new row when the next one
// would pass kSheetRowPixels, one pixel of gap each way; it gives each
// frame's top left pixel and the sheet's size. May throw std::bad_alloc.
#ifndef HALVORN_APP_SHEETS_H
#define HALVORN_APP_SHEETS_H

#include <cstdint>
#include <vector>

#include "image/picture.h"

constexpr uint32_t kSheetRowPixels = 1024;

struct SheetRun;

struct SheetPlace {
    uint32_t x, y;
};

std::vector<SheetPlace> sheet_pack(const std::vector<SheetPlace> &sizes, uint32_t *width, uint32_t *height);

SheetRun *sheets_begin(const PicSink &inner, bool loose, bool png);
PicSink sheets_sink(SheetRun *run);
int sheets_flush(SheetRun *run);
int sheets_end(SheetRun *run);

#endif
