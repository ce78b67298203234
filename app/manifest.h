// The manifest: one JSON document (docs/manifest.md) that says, for every
// file a command-line run writes, in the order written, what picture it
// holds and which disc bytes make it.
//
// manifest_new starts one from its head (the options and the source); null
// when memory runs out. The writer sink (app/picture_out.h) feeds it:
//   manifest_note_read  every disc read that succeeded: the bytes are
//                       copied (the extractors decode in their read
//                       buffers), so that the ranges of the records that
//                       follow are hashed from the very bytes read; the
//                       last few reads are kept.
//   manifest_stage      a record about to be written: its fields, the
//                       sources of its ranges and, unless its file bytes
//                       will hold them (a BMP of file_bytes bytes; 0 for
//                       a PNG), a copy of its colour table and rows for
//                       the content hash. 0 or ERR_NO_MEMORY.
//   manifest_file_bytes bytes of the oldest staged record's file as they
//                       are written, appended in order.
//   manifest_file_room  room for the n bytes of the file of the one
//                       staged record, whole, for its writer to compose
//                       them in and write them from (64-byte aligned); they
//                       count as handed over, so the writer fills them
//                       before the commit. Null when memory runs out, when
//                       n is more than a few megabytes or bytes of that
//                       file are in already: then manifest_file_bytes.
//                       Asked for before the record is staged, it is the
//                       room of the record staged next (a picture whose
//                       rows its extractor makes in the writer's room):
//                       that record's file gets the same room when it
//                       asks for n bytes, and the room's bytes go when any
//                       other file's bytes come first.
//   manifest_room_ahead where such a room starts, or null.
// The one read noted after a room was handed out ahead is not copied: the
// record staged next, if its rows are in that room, copies its ranges from
// the read's bytes, which its extractor leaves as read until then; any
// other record reads its ranges again from the disc.
//   manifest_commit     the oldest staged record's file is whole under
//                       name (as it goes on standard output after the
//                       prefix); the record joins the manifest, and its
//                       hashes are computed on worker threads.
//   manifest_cancel     every staged record is dropped (its file was not
//                       written).
// manifest_write_early(m, folder, path): the document goes out while the
// run goes on, into an unnamed file in the folder of path (path relative
// to the folder descriptor folder: the folder the run started in), each
// batch's lines as soon as they and all before them are made, and their
// memory let go; manifest_write then adds the tail and gives the file its
// name, path (the same path). Where the system has no unnamed files (or
// folder is -1, or path is "-") the document is written whole at the end.
// A run that fails, or that a signal ends, leaves no file either way.
// manifest_set_prefix gives the prefix of the lines of the set that runs
// next ("" or "out/", "out/faces/"). manifest_write waits for the hashes
// and writes the document to path ("-": standard output), through
// platform/outfile as every output file: 0, or ERR_WRITE (errno says why)
// or ERR_NO_MEMORY. manifest_free ends the workers and frees it all.
// Called from the main thread only; nothing throws.
#ifndef HALVORN_APP_MANIFEST_H
#define HALVORN_APP_MANIFEST_H

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "image/picture.h"

// The format version a manifest is written in; a reader refuses a newer one.
constexpr int kManifestVersion = 1;

struct ManifestHead {
    const char *program_version;
    const char *format;       // "bmp", "png"
    const char *transparent;  // "none", "pal0-sets", "all"
    bool pal0;
    const char *source_kind;  // "folder", "iso", "bin/cue", "raw bin", "chd", "device"
    const char *source_name;  // as given
    bool full_range;
    bool every_sprite;        // --every-sprite: the sprite sets' every entry and block
};

struct Manifest;

Manifest *manifest_new(const ManifestHead &head);
void manifest_set_prefix(Manifest *m, const char *prefix);
void manifest_note_read(Manifest *m, const char *drive_path, const uint8_t *bytes, int64_t count, int64_t offset);
int manifest_stage(Manifest *m, const Picture *pic, uint64_t file_bytes);
void manifest_file_bytes(Manifest *m, const Slice *parts, size_t count);
uint8_t *manifest_file_room(Manifest *m, uint64_t n);
const uint8_t *manifest_room_ahead(const Manifest *m);
void manifest_commit(Manifest *m, const char *name);
void manifest_cancel(Manifest *m);
void manifest_write_early(Manifest *m, int folder, const char *path);
int manifest_write(Manifest *m, const char *path);
void manifest_free(Manifest *m);

// Role and layout names as the manifest spells them.
const char *manifest_role_name(PicRole role);
const char *manifest_layout_name(PicLayoutKind kind);

#endif
