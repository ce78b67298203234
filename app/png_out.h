// PNG files, compressed on worker threads and written in order.
//
// png_out takes what bmp_out takes (image/png.h's PngPicture, the name as
// the extractor formed it in its record) and writes the picture as a PNG named with the
// same stem and ".png" (a final ".BMP", in any case, is replaced:
// FACE_000.BMP -> FACE_000.png). It copies the picture, so the caller may
// reuse its buffer at once, and queues it; worker threads encode the
// queued pictures several at a time. Only the calling thread, which must
// be the one that runs the extractors, writes files: finished pictures go
// out in the order they were queued, one file at a time through
// platform/outfile.h, each announced with report_done once it is whole
// and closed. That happens as png_out queues further pictures (it waits
// for the oldest ones when the queue holds its most pictures or bytes, so
// memory stays bounded) and in png_settle.
//
// png_out returns 0 once the picture is queued; ERR_BAD_ARG for what
// bmp_out refuses or a name too long to keep; ERR_NO_MEMORY when the copy
// cannot be allocated; ERR_WRITE when the file of an earlier picture could
// not be created, written or closed: that file is removed, and every
// picture queued after it is dropped unwritten and unannounced, as if the
// extractor had stopped at the failing picture, which it now does on the
// caller's report of ERR_WRITE under "bmp_out". Nothing is printed but the
// done lines.
//
// written, when its fn is set, is called on the main thread with the
// file's name and its bytes once they are written whole and closed, just
// before the done line: the manifest hashes them there.
//
// png_settle waits for every queued picture and writes them in order;
// 0, or ERR_WRITE as above, not reported. errormes calls it before it
// prints, so that the done lines of the pictures queued before a failure
// come before the failure's message, as they do with BMP files.
//
// png_finish settles the queue and reports a write failure (errormes,
// label "bmp_out"); 0, or -1 after a failure. The worker threads (one per
// processor the process may use, at most 4, each a little below the main
// thread's priority) stay, parked, for the next
// extractor's pictures until the process ends. The
// front end calls it when an extractor returns, before it goes on to the
// next extractor or ends, so that every picture of the extractor is
// written and announced, and ORs the result into the extractor's status.
#ifndef HALVORN_APP_PNG_OUT_H
#define HALVORN_APP_PNG_OUT_H

#include "image/png.h"

#include <cstddef>
#include <cstdint>

struct PngWritten {
    void (*fn)(void *ctx, const char *name, const uint8_t *bytes, size_t len);
    void *ctx;
};

int png_out(const char *path, const PngPicture *pic, PngWritten written = PngWritten{nullptr, nullptr});
int png_settle();
int png_finish();

#endif
