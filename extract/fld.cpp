#include "extract/fld.h"

#include <cstdint>
#include <cstdio>

#include "extract/palette_record.h"
#include "image/layout.h"
#include "image/picture.h"

namespace {

constexpr uint32_t kFileBytes = 230432; // the three records, read exactly
constexpr int kFiles = 31;

// One palette image record of a battle background file. Offsets count
// from the start of the file; the pixels follow the 2^bpp colour words.
// tiles_across 0: plain rows; otherwise 8 x 8 tiles in reading order,
// tiles_across x tile_rows of them.
struct FldPicture {
    int number;            // picture number in the output name
    uint32_t offset;
    int32_t width, height;
    uint16_t bpp;
    uint32_t tiles_across, tile_rows;
    bool files_3_10_only;  // written for files 3 and 10, skipped in the others
};

constexpr uint32_t kTile = 8; // tile width and height in pixels

constexpr FldPicture kPictures[] = {
    {0, 0, 512, 256, 4, 0, 0, true},
    {1, 65568, 512, 256, 8, 0, 0, false},
    {2, 197152, 512, 64, 8, 64, 8, false},
};

// The files that also hold a picture 0 worth writing.
constexpr int kFilesWithPicture0[] = {3, 10};

constexpr uint32_t record_bytes(const FldPicture &p)
{
    return 2u * (1u << p.bpp) + uint32_t(p.width) * uint32_t(p.height) * p.bpp / 8;
}

// The records lie back to back from offset 0 and fill the bytes read, so
// every record is inside the buffer and the position that palbmp_out
// returns is the next record; tiled records are exactly their tiles.
constexpr bool layout_ok()
{
    uint32_t at = 0;
    for (const FldPicture &p : kPictures) {
        if (p.offset != at || (uint32_t(p.width) * p.bpp) % 32 != 0) return false;
        if (p.tiles_across != 0 && (p.tiles_across * kTile != uint32_t(p.width) ||
                                    p.tile_rows * kTile != uint32_t(p.height)))
            return false;
        at += record_bytes(p);
    }
    return at == kFileBytes;
}
static_assert(layout_ok(), "FLD record table");

bool writes_picture(const FldPicture &p, int file)
{
    if (!p.files_3_10_only) return true;
    for (int n : kFilesWithPicture0)
        if (n == file) return true;
    return false;
}

uint8_t g_fld[kFileBytes];

} // namespace

int ext_fld(int drive, const PicSink &sink)
{
    char path[32], disc[32], name[32];
    Picture pic = {};
    pic.name = name;
    pic.set = "battle";
    pic.layout.kind = PIC_INDEXED;
    for (int file = 1; file <= kFiles; file++) {
        snprintf(path, sizeof path, "%c:\\GAME\\FLD%03d.BIN", drive, file);
        if (pic_read(sink, path, g_fld, int32_t(kFileBytes), 0)) return -1;
        pic_disc_path(path, disc, sizeof disc);

        const uint8_t *record = g_fld;
        for (const FldPicture &p : kPictures) {
            if (!writes_picture(p, file)) {
                record += record_bytes(p);
                continue;
            }
            const uint32_t words = 2u * (1u << p.bpp);
            if (p.tiles_across != 0) {
                uint8_t *tiles = g_fld + (record - g_fld) + words;
                if (sink.error(sink.ctx,
                               tile2rect(tiles, tiles, p.tiles_across, p.tile_rows, kTile, kTile, p.bpp),
                               "tile2rect"))
                    return -1;
            }
            snprintf(name, sizeof name, "FLD%03d_%d.BMP", file, p.number);
            pic.width = p.width;
            pic.height = p.height;
            pic.bpp = p.bpp;
            pic.layout.src_w = uint32_t(p.width);
            pic.layout.src_h = uint32_t(p.height);
            pic.layout.tile_w = p.tiles_across ? kTile : 0;
            pic.layout.tile_h = p.tiles_across ? kTile : 0;
            pic.layout.tiles_across = p.tiles_across;
            pic.range_count = 0;
            pic_range(&pic, disc, p.offset, words, PIC_PALETTE);
            pic_range(&pic, disc, p.offset + words, record_bytes(p) - words, PIC_PIXELS);
            record = palbmp_out(sink, &pic, record);
            if (!record) return -1;
        }
    }
    return 0;
}
