#include "extract/faces_items.h"

#include <cstdint>
#include <cstdio>

#include "image/colour.h"
#include "image/picture.h"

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
    const char *set;
    int32_t width, height;
    uint16_t bpp;
};

// FACEFONT.GRP: 256 colour words, 512 bytes no face uses, then 140 faces
// of 48 x 48 bytes. ITEM.GRP: 25 records of 576 bytes, each 16 colour
// words, 32 unused bytes and 32 rows of 16 bytes of 4-bit pixels.
constexpr PalSet kFaces = {"%c:\\FACEFONT.GRP", 323584, 0, 0, 256, 1024, 2304, 140, 0,
                           "FACE_%03d.BMP", "faces", 48, 48, 8};
constexpr PalSet kItems = {"%c:\\GAME\\ITEM.GRP", 14400, 0, 576, 16, 64, 576, 25, 1,
                           "ITEM_%02d.BMP", "items", 32, 32, 4};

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

int ext_palset(const PalSet &set, int drive, const PicSink &sink)
{
    char path[32], disc[32], name[32];
    snprintf(path, sizeof path, set.disc_path, drive);
    if (pic_read(sink, path, g_file, int32_t(set.read_size), 0)) return -1;
    pic_disc_path(path, disc, sizeof disc);

    uint8_t palette[256 * 4];
    const uint64_t pic_bytes = uint64_t(set.width) * set.height * set.bpp / 8;
    Picture pic = {};
    pic.name = name;
    pic.set = set.set;
    pic.width = set.width;
    pic.height = set.height;
    pic.bpp = set.bpp;
    pic.palette = palette;
    pic.pixels_len = size_t(pic_bytes);
    pic.layout.kind = PIC_INDEXED;
    pic.layout.src_w = uint32_t(set.width);
    pic.layout.src_h = uint32_t(set.height);
    pic.layout.colours = set.pal_count;
    for (uint32_t k = 0; k < set.pictures; k++) {
        // With its fixed, non-null arguments dec_ss_pal cannot fail here.
        const uint64_t pal_at = set.pal_base + uint64_t(k) * set.pal_stride;
        if (k == 0 || set.pal_stride != 0) dec_ss_pal(g_file + pal_at, palette, set.pal_count, sink.pal0, sink.full_range);
        snprintf(name, sizeof name, set.name, set.first_number + int(k));
        const uint64_t pix_at = set.pix_base + uint64_t(k) * set.stride;
        pic.pixels = g_file + pix_at;
        pic.range_count = 0;
        pic_range(&pic, disc, pal_at, 2 * uint64_t(set.pal_count), PIC_PALETTE);
        pic_range(&pic, disc, pix_at, pic_bytes, PIC_PIXELS);
        if (pic_put(sink, pic)) return -1;
    }
    return 0;
}

} // namespace

int ext_face(int drive, const PicSink &sink) { return ext_palset(kFaces, drive, sink); }

int ext_item(int drive, const PicSink &sink) { return ext_palset(kItems, drive, sink); }
