// The writer sink: where the dialogue and the command line send the
// extractors' picture records.
//
// out_sink gives a PicSink (image/picture.h) over the options at opts,
// which must outlive every use of the sink: put writes the record as a
// file named as the record says, a BMP with bmp_out or, with format
// OUT_FORMAT_PNG, a PNG with png_out (app/png_out.h; NAME.png, written
// later and in order, palette entry 0 transparent with transparent); the
// picture is checked as bmp_out checks it first, in both formats. error
// is errormes, read is fread_chk, bound is report_file_bound, and the
// sink's pal0 and full_range are opts->pal0 and opts->full_range. In PNG mode the caller runs png_finish once
// an extractor returns.
//
// With a manifest (app/manifest.h) in opts, the sink also notes every disc
// read for it, stages each record before its file is written, hands it
// the file's bytes as they are written (BMP: every piece of every write;
// PNG: the whole file once written) and commits the record once the file
// is whole; a record whose file fails is dropped. In PNG mode the caller
// runs manifest_cancel after png_finish, for the records of pictures that
// a failure left unwritten. Without one the sink does none of this.
//
// bmp_out writes path (in the current folder) as an uncompressed BMP
// (image/bmp.h): the headers, the colour table, and the rows bottom row
// first, straight from the caller's buffer (buffer rows top first, BMP
// stride). On success it reports the file (report_done) and returns 0.
// ERR_BAD_ARG (what bmp_size refuses, or a null path): nothing created.
// ERR_WRITE: the file could not be created, or could not be written or
// closed in full, in which case it is removed and not announced. Prints
// nothing on failure.
#ifndef HALVORN_APP_PICTURE_OUT_H
#define HALVORN_APP_PICTURE_OUT_H

#include <cstdint>

#include "image/picture.h"

struct Manifest;

enum { OUT_FORMAT_BMP, OUT_FORMAT_PNG };

struct OutOptions {
    uint8_t format;    // OUT_FORMAT_BMP or OUT_FORMAT_PNG
    bool transparent;  // PNG only: a tRNS making palette entry 0 transparent
    bool pal0;         // palette entry 0 #010101
    Manifest *manifest = nullptr; // none
    bool full_range = false;      // channels 0-255 rather than 0-248
};

PicSink out_sink(const OutOptions *opts);

int bmp_out(const char *path, const uint8_t *palette, const uint8_t *pixels, int32_t width,
            int32_t height, uint16_t bpp);

#endif
