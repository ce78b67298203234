// The picture record, and the sink that the extractors hand records to.
//
// A Picture is one output picture as an extractor produces it: the name it
// is written under (as the extractor formats it, "FACE_012.BMP"; a PNG
// writer changes the extension), the set it belongs to, width, height,
// bits per pixel, the colour table (2^bpp BMP entries: blue, green, red,
// 0, decoded from the disc's colour words with the palette-0 and
// full-range options applied; null for 24 bits), and the pixel rows: BMP rows (stride =
// width x bpp bits rounded up to 32 bits, leftmost pixel in the high bits
// of a byte), top row first, pointing into the extractor's own buffer and
// valid only during the sink's put.
//
// Its origin says which disc bytes make it: up to kPicMaxRanges byte
// ranges, each a disc path as on the disc (upper case, folders joined by
// "/", no ";1": "GAME/ITEM.GRP"), a byte offset in that file, a length and
// a role: PIC_PIXELS for the bytes that become pixels, PIC_PALETTE for the
// colour words of the colour table, PIC_HEADER only for fields actually
// read to size, locate or select the picture (a bank's header words and
// table entry, a title picture's signature, the field icons' anchor, the
// start byte of GMOVER.BIN), never a whole file. A range of pixels runs
// from the first byte the picture uses to the last; the layout says which
// bytes in between are used. The ranges carry no hash: a sink that needs
// one computes it from the disc bytes.
//
// The layout maps the ranges to pixels and colours:
//   PIC_DIRECT15  colour words, one per pixel (big-endian, red in bits
//                 0-4, green 5-9, blue 10-14): the picture is the
//                 width x height rectangle at column cut_x, row cut_y of a
//                 frame src_w x src_h words, rows top first; the pixel
//                 range starts at the rectangle's first word.
//   PIC_INDEXED   palette indices of bpp bits: rows of src_w pixels
//                 (src_w x bpp / 8 bytes), of which the picture is the
//                 width x height rectangle at column 0, row 0; or, with
//                 tile_w non-zero, tiles of tile_w x tile_h pixels, each
//                 its lines top first, in reading order, tiles_across to a
//                 row of tiles. The palette is `colours` colour words.
//   PIC_SPRITE    a sprite bank entry: entry `entry` (from 1) of the
//                 bank's table, its pixels packed rows of width x bpp / 8
//                 bytes (src_w, src_h unused), its colour words at palette block `block` (from
//                 1) plus the entry's palette_offset bytes.
// palette_borrowed marks a colour table taken from another file than the
// pixels (the game-over screen's third picture takes the faces' palette).
//
// A PicSink is where records go, passed to the extractors as a value:
//   put    takes one record (writes it, reports it); 0, or a status code
//          not yet reported (ERR_BAD_ARG for a picture that cannot be a
//          BMP, ERR_WRITE, ERR_NO_MEMORY).
//   error  reports a status code with a label as errormes does: returns
//          the code unchanged when it is -1 or above, else reports it and
//          returns -1.
//   read   reads size bytes from offset of a drive-letter path
//          ("Q:\GAME\ITEM.GRP") into buffer, as fread_chk does: exact or allow-short
//          mode, the missing file and (allow-short) the read error
//          reported through the same channel as error.
//   bound  leaves the bound of files that a set would pass for the message
//          of the ERR_UNSUPPORTED that follows.
//   room   (may be null) where the sink's writer lays out the rows of a
//          picture in its file, when it writes files from a buffer of its
//          own: pic's width, height and bpp given, the bytes of its rows in
//          BMP file order (bottom row first, rows pic_stride apart), or
//          null when it has none for that picture. An extractor that makes
//          the rows there puts the record with pixels at the room and
//          rows_in_room set, before any other read or put of the sink but
//          at most one read made after it asked for the room, whose bytes
//          it leaves as read until the put (the rows are made from them;
//          a manifest copies the record's ranges out of them then): the
//          writer then only adds its headers, and no copy is made. A
//          sink made from another one with a put of its own clears room.
//   pal0   the palette-0 option: entry 0 of every decoded table #010101.
//   full_range  the full-range option: 5-bit channels decoded to 0-255
//          (image/colour.h) instead of 0-248.
// pic_put and pic_read are the extractors' short forms: the record or
// the exact read, any failure reported (labels "bmp_out", "fread_chk"), 0
// or -1. pic_disc_path turns a drive-letter path into the disc path of an
// origin ("Q:\GAME\ITEM.GRP" -> "GAME/ITEM.GRP"), cut to cap - 1 bytes.
#ifndef HALVORN_IMAGE_PICTURE_H
#define HALVORN_IMAGE_PICTURE_H

#include <cstddef>
#include <cstdint>

enum PicRole : uint8_t { PIC_PIXELS, PIC_PALETTE, PIC_HEADER };

struct PicRange {
    const char *file;  // disc path, "GAME/ITEM.GRP"
    uint64_t offset, length;
    PicRole role;
};

enum PicLayoutKind : uint8_t { PIC_DIRECT15, PIC_INDEXED, PIC_SPRITE };

struct PicLayout {
    PicLayoutKind kind;
    uint32_t src_w, src_h;        // the frame or the source rows, in pixels
    uint32_t cut_x, cut_y;        // the picture's top left pixel in them
    uint32_t tile_w, tile_h;      // 0: linear rows
    uint32_t tiles_across;
    uint32_t colours;             // colour words of the palette run
    uint32_t entry, block;        // sprite bank entry and palette block, from 1
    uint32_t palette_offset;      // bytes into the block
    bool palette_borrowed;
};

constexpr size_t kPicMaxRanges = 8;

struct Picture {
    const char *name;             // "FACE_012.BMP"
    const char *set;              // "faces"
    int32_t width, height;
    uint16_t bpp;                 // 4, 8 or 24 (1 accepted by the writers)
    const uint8_t *palette;       // 2^bpp BMP entries; null for 24 bits
    const uint8_t *pixels;        // height BMP rows, top row first
    size_t pixels_len;
    bool rows_in_room;            // pixels: the sink's room, bottom row first
    PicRange ranges[kPicMaxRanges];
    uint8_t range_count;
    PicLayout layout;
};

struct PicSink {
    void *ctx;
    int (*put)(void *ctx, const Picture *pic);
    int (*error)(void *ctx, int code, const char *label);
    int (*read)(void *ctx, const char *path, uint8_t *buffer, bool allow_short, int32_t size,
                int32_t offset);
    void (*bound)(void *ctx, uint64_t bound, uint32_t game_files);
    bool pal0;
    bool full_range = false;
    uint8_t *(*room)(void *ctx, const Picture *pic) = nullptr;
};

// Appends a range to the record's origin; ranges past kPicMaxRanges are a
// fault of the extractor's tables and are dropped.
inline void pic_range(Picture *pic, const char *file, uint64_t offset, uint64_t length, PicRole role)
{
    if (pic->range_count < kPicMaxRanges)
        pic->ranges[pic->range_count++] = PicRange{file, offset, length, role};
}

// BMP row stride of width pixels of bpp bits.
inline uint64_t pic_stride(int32_t width, uint16_t bpp) { return (uint64_t(width) * bpp + 31) / 32 * 4; }

inline int pic_put(const PicSink &sink, const Picture &pic)
{
    int r = sink.put(sink.ctx, &pic);
    return r == 0 ? 0 : sink.error(sink.ctx, r, "bmp_out");
}

// The sink's room for pic's rows, or null.
inline uint8_t *pic_room(const PicSink &sink, const Picture &pic)
{
    return sink.room ? sink.room(sink.ctx, &pic) : nullptr;
}

inline int pic_read(const PicSink &sink, const char *path, uint8_t *buffer, int32_t size, int32_t offset)
{
    return sink.error(sink.ctx, sink.read(sink.ctx, path, buffer, false, size, offset), "fread_chk");
}

void pic_disc_path(const char *drive_path, char *out, size_t cap);

#endif
