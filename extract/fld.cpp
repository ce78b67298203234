#include "extract/fld.h"

#include <cstdint>
#include <cstdio>

#include "app/fread_chk.h"
#include "app/status.h"
#include "image/bmp.h"
#include "image/layout.h"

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

int ext_fld(int drive)
{
    for (int file = 1; file <= kFiles; file++) {
        char path[32];
        snprintf(path, sizeof path, "%c:\\GAME\\FLD%03d.BIN", drive, file);
        if (errormes(fread_chk(path, g_fld, false, int32_t(kFileBytes), 0), "fread_chk")) return -1;

        const uint8_t *record = g_fld;
        for (const FldPicture &p : kPictures) {
            if (!writes_picture(p, file)) {
                record += record_bytes(p);
                continue;
            }
            if (p.tiles_across != 0) {
                uint8_t *tiles = g_fld + (record - g_fld) + 2 * (1u << p.bpp);
                if (errormes(tile2rect(tiles, tiles, p.tiles_across, p.tile_rows, kTile, kTile, p.bpp),
                             "tile2rect"))
                    return -1;
            }
            char name[32];
            snprintf(name, sizeof name, "FLD%03d_%d.BMP", file, p.number);
            record = palbmp_out(name, record, p.width, p.height, p.bpp);
            if (!record) return -1;
        }
    }
    return 0;
}
