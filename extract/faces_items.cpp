#include "extract/faces_items.h"

#include <cstdint>
#include <cstdio>

#include "app/fread_chk.h"
#include "app/status.h"
#include "image/bmp.h"
#include "image/colour.h"

namespace {

// One set of palette pictures read whole from one disc file. Picture k
// (0-based) has its pixels at pix_base + k x stride and its palette at
// pal_base + k x pal_stride; pal_stride 0 means one palette for all,
// decoded once. Offsets count from the start of the file.
struct PalSet {
    const char *disc_path;  // pattern with the drive letter for %c
    uint32_t read_size;     // bytes read from offset 0, exactly
    uint32_t pal_base, pal_stride, pal_count;
    uint32_t pix_base, stride;
    uint32_t pictures;
    int first_number;       // number of picture 0 in its name
    const char *name;       // output name pattern
    int32_t width, height;
    uint16_t bpp;
};

// FACEFONT.GRP: 256 colour words, 512 bytes no face uses, then 140 faces
// of 48 x 48 bytes. ITEM.GRP: 25 records of 576 bytes, each 16 colour
// words, 32 unused bytes and 32 rows of 16 bytes of 4-bit pixels.
constexpr PalSet kFaces = {"%c:\\FACEFONT.GRP", 323584, 0, 0, 256, 1024, 2304, 140, 0,
                           "FACE_%03d.BMP", 48, 48, 8};
constexpr PalSet kItems = {"%c:\\GAME\\ITEM.GRP", 14400, 0, 576, 16, 64, 576, 25, 1,
                           "ITEM_%02d.BMP", 32, 32, 4};

constexpr uint32_t kBufferBytes = 323584;

// Every palette and every picture of the last record lies inside what is
// read, so the loop below needs no checks of its own.
constexpr bool fits(const PalSet &s)
{
    uint64_t last = s.pictures - 1;
    uint64_t pic_bytes = uint64_t(s.width) * s.height * s.bpp / 8;
    return s.read_size <= kBufferBytes && (uint64_t(s.width) * s.bpp) % 32 == 0 &&
           s.pal_count == (1u << s.bpp) &&
           s.pal_base + last * s.pal_stride + 2 * s.pal_count <= s.read_size &&
           s.pix_base + last * s.stride + pic_bytes <= s.read_size;
}
static_assert(fits(kFaces) && kFaces.pix_base + 140 * kFaces.stride == kFaces.read_size,
              "FACEFONT.GRP layout");
static_assert(fits(kItems) && 25 * kItems.stride == kItems.read_size, "ITEM.GRP layout");

// The file as read; one set runs per call, so both share it.
uint8_t g_file[kBufferBytes];

int ext_palset(const PalSet &set, int drive)
{
    char name[32];
    snprintf(name, sizeof name, set.disc_path, drive);
    if (errormes(fread_chk(name, g_file, false, int32_t(set.read_size), 0), "fread_chk")) return -1;

    uint8_t palette[256 * 4];
    for (uint32_t k = 0; k < set.pictures; k++) {
        // With its fixed, non-null arguments dec_ss_pal cannot fail here.
        if (k == 0 || set.pal_stride != 0)
            dec_ss_pal(g_file + set.pal_base + k * set.pal_stride, palette, set.pal_count);
        snprintf(name, sizeof name, set.name, set.first_number + int(k));
        const uint8_t *pixels = g_file + set.pix_base + k * set.stride;
        if (errormes(bmp_out(name, palette, pixels, set.width, set.height, set.bpp), "bmp_out"))
            return -1;
    }
    return 0;
}

} // namespace

int ext_face(int drive) { return ext_palset(kFaces, drive); }

int ext_item(int drive) { return ext_palset(kItems, drive); }
