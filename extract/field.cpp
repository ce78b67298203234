#include "extract/field.h"

#include <cstdio>
#include <cstring>

#include "base/status.h"
#include "base/bytes.h"
#include "image/colour.h"
#include "image/picture.h"

// Declared in the header; constexpr here so that the layout check below
// can use the sizes at compile time.
constexpr uint8_t field_anchor[8] = {0x00, 0x00, 0x88, 0x96, 0x80, 0x88, 0x91, 0x10};

constexpr uint8_t field_sizes[15][2] = {
    {24, 24}, {24, 32}, {32, 32}, {40, 40}, {48, 40}, {40, 40}, {40, 32}, {16, 40},
    {24, 16}, {32, 16}, {16, 16}, {16, 16}, {8, 8},   {40, 40}, {8, 16},
};

namespace {

// The window of FIELD0.BIN that holds every icon; buffer position =
// file offset - kWindowOffset.
constexpr int32_t kWindowOffset = 0x60000;
constexpr int32_t kWindowBytes = 0x30000;

// The anchor is looked for at even buffer positions in [first, end).
constexpr int64_t kSearchFirst = 0x23A00;
constexpr int64_t kSearchEnd = 0x29200;

constexpr int32_t kPaletteBytes = 32; // 16 colour words
constexpr uint32_t kColours = 16;

// Where the icons of one row take their pixels from.
enum PixelRule {
    PIX_RUN,      // consecutive from `pixels` through every icon of the row
    PIX_EACH_SUB, // every sub shows the same icons again, from `pixels`
};

// Which palette the icons of one row use.
enum PaletteRule {
    PAL_ONCE,     // the palette at `palette`, decoded before the row
    PAL_EACH_SUB, // sub number s uses the palette at `palette` + 0x20 x (s - first sub)
    PAL_KEEP,     // the palette last decoded (it lies at `palette`)
};

// Widths of group 1 by sub: 32 for subs 2, 8, 20, 23, 26 and 29, 40 for
// sub 27, 24 for the others.
constexpr uint8_t kGroup1Widths[29] = {
    24, 32, 24, 24, 24, 24, 24, 32, 24, 24, 24, 24, 24, 24, 24,
    24, 24, 24, 24, 32, 24, 24, 32, 24, 24, 32, 40, 24, 32,
};

// width kBySub: the width of the sub from kGroup1Widths.
constexpr int32_t kBySub = 0;

// One row of the group layout. A row writes `subs` subs numbered from
// `sub` (sub -1: a single icon with the one-number name), each with
// `indices` icons numbered from 1 (0: one icon with the two-number name).
// pixels and palette are buffer positions relative to the anchor A. The
// size is width x height, or with `pair` non-zero the field_sizes pair of
// that number (from 1) for the first sub and the following pairs for the
// following subs.
struct FieldRow {
    int group;
    int sub, subs, indices;
    int32_t pixels;
    PixelRule pixel_rule;
    int32_t palette;
    PaletteRule palette_rule;
    int32_t width, height;
    int pair;
};

constexpr FieldRow kRows[] = {
    // grp sub subs idx  pixels             palette                    w    h  pair
    {1, 1, 29, 12, -0x23A00, PIX_RUN, 0x0000, PAL_EACH_SUB, kBySub, 32, 0},
    {2, 1, 9, 4, 0x05E0, PIX_EACH_SUB, 0x0940, PAL_EACH_SUB, 24, 16, 0},
    {2, 10, 1, 0, 0x08E0, PIX_RUN, 0x0A60, PAL_ONCE, 8, 24, 0},
    {3, 1, 15, 0, 0x0A80, PIX_RUN, 0x18C0, PAL_ONCE, 16, 16, 0},
    {4, 1, 6, 0, 0x1200, PIX_RUN, 0x18C0, PAL_KEEP, 24, 24, 0},
    {5, 1, 4, 0, 0x18E0, PIX_RUN, 0x1D60, PAL_ONCE, 24, 24, 0},
    {6, 1, 9, 0, 0x3480, PIX_RUN, 0x48E0, PAL_EACH_SUB, 0, 0, 1},
    {6, 10, 1, 0, 0x4A20, PIX_RUN, 0x4B40, PAL_ONCE, 0, 0, 10},
    {7, 1, 1, 0, 0x4B80, PIX_RUN, 0x4C00, PAL_ONCE, 0, 0, 11},
    {7, 2, 4, 0, 0x4C20, PIX_RUN, 0x5020, PAL_ONCE, 0, 0, 12},
    {8, 1, 5, 0, 0x50A0, PIX_RUN, 0x5320, PAL_EACH_SUB, 16, 16, 0},
    {9, -1, 1, 0, 0x5CC0, PIX_RUN, 0x5EA0, PAL_ONCE, 64, 15, 0},
    {10, -1, 1, 0, 0x5EC0, PIX_RUN, 0x5FC0, PAL_ONCE, 32, 16, 0},
    {11, -1, 1, 0, 0x5FE0, PIX_RUN, 0x6060, PAL_ONCE, 16, 16, 0},
    {12, 1, 11, 0, 0x6080, PIX_RUN, 0x6DE0, PAL_ONCE, 24, 24, 0},
    {12, 12, 1, 0, 0x6CE0, PIX_RUN, 0x6DE0, PAL_ONCE, 8, 64, 0},
};

// Size of the icons of sub number s (counted from 0 within the row).
constexpr void icon_size(const FieldRow &row, int s, int32_t *w, int32_t *h)
{
    if (row.pair != 0) {
        *w = field_sizes[row.pair - 1 + s][0];
        *h = field_sizes[row.pair - 1 + s][1];
    } else {
        *w = row.width == kBySub ? kGroup1Widths[s] : row.width;
        *h = row.height;
    }
}

constexpr int32_t palette_at(const FieldRow &row, int s)
{
    return row.palette + (row.palette_rule == PAL_EACH_SUB ? kPaletteBytes * s : 0);
}

// What the walk below touches, relative to A: the lowest and highest
// byte positions (highest exclusive), the number of icons, and where
// group 1's pixels end. The search bounds make A - 0x23A00 >= 0 and
// A + 0x6E00 <= 0x291FE + 0x6E00 < 0x30000, so a layout within
// [-0x23A00, 0x6E00) stays inside the window for every anchor found.
struct Extent {
    int64_t low = 0, high = 0;
    int icons = 0;
    int64_t group1_end = 0;
    bool widths_ok = true;
};

constexpr Extent layout_extent()
{
    Extent e;
    for (const FieldRow &row : kRows) {
        int64_t pos = row.pixels;
        int subs = row.sub < 0 ? 1 : row.subs;
        for (int s = 0; s < subs; s++) {
            if (row.pixel_rule == PIX_EACH_SUB) pos = row.pixels;
            int64_t pal = palette_at(row, s);
            if (pal < e.low) e.low = pal;
            if (pal + kPaletteBytes > e.high) e.high = pal + kPaletteBytes;
            int32_t w = 0, h = 0;
            icon_size(row, s, &w, &h);
            if (w <= 0 || h <= 0 || w % 8 != 0) e.widths_ok = false;
            int icons = row.indices == 0 ? 1 : row.indices;
            for (int i = 0; i < icons; i++) {
                if (pos < e.low) e.low = pos;
                pos += int64_t(w) * h / 2;
                if (pos > e.high) e.high = pos;
                e.icons++;
            }
        }
        if (row.group == 1) e.group1_end = pos;
    }
    return e;
}

constexpr Extent kExtent = layout_extent();
static_assert(kExtent.low == -kSearchFirst && kExtent.high == 0x6E00, "field layout reach");
static_assert(kSearchFirst + kExtent.low >= 0 && kSearchEnd - 2 + kExtent.high <= kWindowBytes,
              "every anchor found keeps the layout inside the window");
static_assert(kExtent.icons == 445 && kExtent.group1_end == 0 && kExtent.widths_ok,
              "field icon table");

uint8_t g_window[kWindowBytes];

// Lowest even position in [kSearchFirst, kSearchEnd) that holds the
// anchor, or -1.
int64_t find_anchor(const uint8_t *buf, size_t len)
{
    for (int64_t p = kSearchFirst; p < kSearchEnd; p += 2) {
        if (span_past(uint64_t(p), sizeof field_anchor, len)) break;
        if (memcmp(buf + p, field_anchor, sizeof field_anchor) == 0) return p;
    }
    return -1;
}

} // namespace

int field_out(const PicSink &sink, Picture *pic, int group, int sub, int index, const uint8_t *pixels,
              uint64_t pixels_at, int32_t width, int32_t height)
{
    int64_t bytes = int64_t(width) * height / 2;
    if (width % 8 != 0 || bytes > INT32_MAX) return sink.error(sink.ctx, ERR_BAD_ARG, "field_out");
    char name[64];
    if (sub < 0)
        snprintf(name, sizeof name, "FIELD_%02d.BMP", group);
    else if (index < 0)
        snprintf(name, sizeof name, "FIELD_%02d_%02d.BMP", group, sub);
    else
        snprintf(name, sizeof name, "FIELD_%02d_%02d_%02d.BMP", group, sub, index);
    const uint8_t kept = pic->range_count;
    pic->name = name;
    pic->width = width;
    pic->height = height;
    pic->bpp = 4;
    pic->pixels = pixels;
    pic->pixels_len = size_t(bytes);
    pic->layout.kind = PIC_INDEXED;
    pic->layout.src_w = uint32_t(width);
    pic->layout.src_h = uint32_t(height);
    pic->layout.colours = kColours;
    pic_range(pic, pic->range_count ? pic->ranges[0].file : "", pixels_at, uint64_t(bytes), PIC_PIXELS);
    int r = pic_put(sink, *pic);
    pic->range_count = kept;
    pic->name = nullptr;
    if (r) return -1;
    return int(bytes);
}

int ext_field(int drive, const PicSink &sink)
{
    char path[32], disc[32];
    snprintf(path, sizeof path, "%c:\\GAME\\FIELD0.BIN", drive);
    if (pic_read(sink, path, g_window, kWindowBytes, kWindowOffset)) return -1;
    int64_t a = find_anchor(g_window, sizeof g_window);
    if (a < 0) return sink.error(sink.ctx, ERR_UNSUPPORTED, path);
    pic_disc_path(path, disc, sizeof disc);

    // Every record: the anchor that located the layout, the palette the
    // icon uses, then its pixels.
    uint8_t palette[kColours * 4] = {};
    Picture pic = {};
    pic.set = "icons";
    pic.palette = palette;
    pic_range(&pic, disc, uint64_t(kWindowOffset + a), sizeof field_anchor, PIC_HEADER);
    pic_range(&pic, disc, 0, kPaletteBytes, PIC_PALETTE);

    // Every position below is A plus a table offset within the extent
    // checked at compile time, hence inside g_window.
    for (const FieldRow &row : kRows) {
        int64_t pos = a + row.pixels;
        int subs = row.sub < 0 ? 1 : row.subs;
        for (int s = 0; s < subs; s++) {
            if (row.pixel_rule == PIX_EACH_SUB) pos = a + row.pixels;
            // With fixed, non-null arguments dec_ss_pal cannot fail here.
            if (row.palette_rule == PAL_EACH_SUB || (row.palette_rule == PAL_ONCE && s == 0)) {
                const int64_t pal = a + palette_at(row, s);
                dec_ss_pal(g_window + pal, palette, kColours, sink.pal0, sink.full_range);
                pic.ranges[1].offset = uint64_t(kWindowOffset + pal);
            }
            int32_t w = 0, h = 0;
            icon_size(row, s, &w, &h);
            int sub = row.sub < 0 ? -1 : row.sub + s;
            int icons = row.indices == 0 ? 1 : row.indices;
            for (int i = 0; i < icons; i++) {
                int index = row.indices == 0 ? -1 : i + 1;
                int taken = field_out(sink, &pic, row.group, sub, index, g_window + pos,
                                      uint64_t(kWindowOffset + pos), w, h);
                if (taken < 0) return -1;
                pos += taken;
            }
        }
    }
    return 0;
}
