/*
 * Gathers the indexed sprites passing through a picture sink into sheets, one picture with a JSON
 * atlas beside it. sheet_put stands in front of the inner sink: keep unpacks a qualifying sprite
 * into the group that matches its name prefix, depth and palette, and other pictures go straight
 * through. Groups stay in memory until a sprite of another bank arrives or the caller flushes;
 * then write_group packs and draws them and sends the sheet to the inner sink. Callers go through
 * sheets_begin, sheets_sink, the puts and sheets_end, and the last flush reports failures that no
 * later put could.
 */
#include "app/sheets.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/file_out.h"
#include "app/sink_over.h"
#include "base/status.h"

#ifndef HALVORN_VERSION
// Must be a string literal, because atlas_text joins it to its neighbours by literal
// concatenation.
#define HALVORN_VERSION "unknown"
#endif

struct SheetRange {
    std::string file;
    uint64_t offset, length;
    PicRole role;
};

// One sprite as the sheet keeps it: one palette index per byte, rows top
// first, so that placing it at any column of a 4-bit sheet is one loop.
struct SheetFrame {
    // Everything here is a copy, since the frame outlives the put call that delivered its Picture.
    std::string name;
    uint32_t width, height;
    uint32_t entry, block, palette_offset;
    // Exactly width * height bytes with no row padding, even for 4-bit sprites.
    std::vector<uint8_t> index;
    std::vector<SheetRange> ranges;
};

// The sprites of one prefix that share bits per pixel and colours.
struct SheetGroup {
    std::string prefix;
    unsigned number;             // 1 for PREFIX, k for PREFIX_k
    uint16_t bpp;
    std::vector<uint8_t> palette; // 4 << bpp bytes
    std::string set;
    std::vector<SheetFrame> frames;
};

struct SheetRun {
    SinkOver over;               // the sink's context; over.state is the run
    PicSink inner;
    bool loose, png;
    std::string bank;            // the name base of the groups held
    // All of one bank, in order of first appearance, which is also the order the sheets are
    // written.
    std::vector<SheetGroup> groups;
};

namespace {

// Indexed by the PicRole value in atlas_text, so the order must follow that enum.
const char *const kRoleNames[] = {"pixels", "palette", "header"};

// Index x of a BMP row of bits-per-pixel indices, leftmost in the high bits.
uint8_t index_at(const uint8_t *row, uint32_t x, uint16_t bits)
{
    if (bits == 8) return row[x];
    const uint32_t per = 8u / bits;
    // With 4 bits, x = 3 gives per 2, byte 1 and shift 8 - 4 * 2 = 0, the low half; x = 2 gives
    // shift 4, the high half.
    const uint32_t shift = 8u - bits * (x % per + 1);
    return uint8_t((row[x / per] >> shift) & ((1u << bits) - 1));
}

void set_index(uint8_t *row, uint32_t x, uint16_t bits, uint8_t v)
{
    if (bits == 8) {
        row[x] = v;
        return;
    }
    const uint32_t per = 8u / bits;
    const uint32_t shift = 8u - bits * (x % per + 1);
    // The mask keeps the neighbouring pixel in the same byte, which may belong to a frame already
    // drawn.
    const uint8_t mask = uint8_t(((1u << bits) - 1) << shift);
    row[x / per] = uint8_t((row[x / per] & ~mask) | ((v << shift) & mask));
}

// "HV10100_00_001.BMP" -> "HV10100_00_001.png" when the run writes PNG.
std::string file_name(const std::string &name, bool png)
{
    if (!png) return name;
    std::string stem = name;
    // Any ending of a dot and three characters is replaced, not only .BMP; other names just gain
    // .png.
    if (stem.size() >= 4 && stem[stem.size() - 4] == '.') stem.resize(stem.size() - 4);
    return stem + ".png";
}

void json_size(std::string *j, uint32_t w, uint32_t h)
{
    *j += "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + "}";
}

typedef SheetPlace Place;

// The places of a group's frames and the sheet's size (sheet_pack).

std::vector<Place> pack(const SheetGroup &g, uint32_t *width, uint32_t *height)
{
    // On the way into sheet_pack, x and y carry a width and a height; in its result they are a
    // position.
    std::vector<Place> sizes;
    sizes.reserve(g.frames.size());
    for (const SheetFrame &f : g.frames) sizes.push_back(Place{f.width, f.height});
    return sheet_pack(sizes, width, height);
}

// at[i] must be the place of g.frames[i]. The frame names follow the run's picture format whether
// or not loose files are written as well.
std::string atlas_text(const SheetGroup &g, const std::vector<Place> &at, const std::string &image,
                       uint32_t width, uint32_t height, bool png)
{
    std::string j = "{\"frames\":[\n";
    for (size_t i = 0; i < g.frames.size(); i++) {
        const SheetFrame &f = g.frames[i];
        const std::string w = std::to_string(f.width), h = std::to_string(f.height);
        j += i ? ",\n" : "";
        j += " {\"filename\":\"" + file_name(f.name, png) + "\",\"frame\":{\"x\":" + std::to_string(at[i].x) +
             ",\"y\":" + std::to_string(at[i].y) + ",\"w\":" + w + ",\"h\":" + h +
             "},\"rotated\":false,\"trimmed\":false,\"spriteSourceSize\":{\"x\":0,\"y\":0,\"w\":" + w +
             ",\"h\":" + h + "},\"sourceSize\":";
        json_size(&j, f.width, f.height);
        j += ",\"duration\":100,\"entry\":" + std::to_string(f.entry) + ",\"block\":" + std::to_string(f.block) +
             ",\"palette_offset\":" + std::to_string(f.palette_offset) + ",\"bpp\":" + std::to_string(g.bpp) +
             ",\"origin\":[";
        for (size_t r = 0; r < f.ranges.size(); r++) {
            const SheetRange &o = f.ranges[r];
            j += r ? "," : "";
            j += "{\"file\":\"" + o.file + "\",\"offset\":" + std::to_string(o.offset) +
                 ",\"length\":" + std::to_string(o.length) + ",\"role\":\"" + kRoleNames[o.role] + "\"}";
        }
        j += "]}";
    }
    j += "\n],\n\"meta\":{\"app\":\"halvorn-extract\",\"version\":\"" HALVORN_VERSION "\",\"image\":\"" + image +
         "\",\"format\":\"I8\",\"size\":";
    json_size(&j, width, height);
    j += ",\"scale\":\"1\"}}\n";
    return j;
}

// Writes one group's sheet through the inner sink, then its atlas. 0, or
// -1 after the failure has been reported.
int write_group(SheetRun *run, const SheetGroup &g)
{
    uint32_t width = 0, height = 0;
    const std::vector<Place> at = pack(g, &width, &height);
    const uint64_t stride = pic_stride(int32_t(width), g.bpp);
    // Zero filling gives the gaps between frames and the space under shorter ones palette index 0.
    std::vector<uint8_t> rows(size_t(stride * height), 0);
    for (size_t i = 0; i < g.frames.size(); i++) {
        const SheetFrame &f = g.frames[i];
        for (uint32_t y = 0; y < f.height; y++) {
            uint8_t *row = rows.data() + (at[i].y + y) * stride;
            const uint8_t *from = f.index.data() + size_t(y) * f.width;
            if (g.bpp == 8) {
                memcpy(row + at[i].x, from, f.width);
                continue;
            }
            // A frame can start at an odd column of a 4-bit sheet, in the middle of a byte, so its
            // pixels are placed one at a time.
            for (uint32_t x = 0; x < f.width; x++) set_index(row, at[i].x + x, g.bpp, from[x]);
        }
    }
    // The first group of a prefix keeps the bare name; a second with other colours turns
    // HV10100_00 into HV10100_00_2.
    const std::string stem = g.prefix + (g.number > 1 ? "_" + std::to_string(g.number) : std::string());
    const std::string name = stem + ".BMP";
    // The picture only borrows the name, palette and rows; rows dies with this call, so the inner
    // sink must have used or copied them when pic_put returns.
    Picture sheet = {};
    sheet.name = name.c_str();
    sheet.set = g.set.c_str();
    sheet.width = int32_t(width);
    sheet.height = int32_t(height);
    sheet.bpp = g.bpp;
    sheet.palette = g.palette.data();
    sheet.pixels = rows.data();
    sheet.pixels_len = rows.size();
    sheet.layout.kind = PIC_SPRITE;
    sheet.layout.colours = 1u << g.bpp;
    if (pic_put(run->inner, sheet) != 0) return -1;
    const std::string atlas = atlas_text(g, at, file_name(name, run->png), width, height, run->png);
    const std::string atlas_name = stem + ".json";
    int r = file_out(atlas_name.c_str(), reinterpret_cast<const uint8_t *>(atlas.data()), atlas.size());
    // A file_out failure is still unreported here, unlike one from pic_put, so it goes through the
    // inner sink's error.
    return r == 0 ? 0 : run->inner.error(run->inner.ctx, r, "bmp_out");
}

// Stops at the first group that fails and drops the rest. The groups are cleared on failure too,
// so a later flush does not try them again.
int flush(SheetRun *run)
{
    int status = 0;
    try {
        for (const SheetGroup &g : run->groups)
            if (write_group(run, g) != 0) {
                status = -1;
                break;
            }
    } catch (const std::bad_alloc &) {
        status = run->inner.error(run->inner.ctx, ERR_NO_MEMORY, "bmp_out");
    }
    run->groups.clear();
    run->bank.clear();
    return status;
}

// Keeps one sprite record in its group, after writing the sheets of the
// bank before. 0, or -1 after a reported failure of those sheets.
int keep(SheetRun *run, const Picture *pic)
{
    // HV10100_00_001.BMP gives prefix HV10100_00 and bank HV10100; a name without an underscore
    // serves whole as both. The sprites of a bank must arrive together: if it came back after
    // another bank, numbering would restart and the same sheet names would be used again.
    const std::string name = pic->name;
    const size_t last = name.rfind('_');
    const std::string prefix = name.substr(0, last == std::string::npos ? name.size() : last);
    const std::string bank = name.substr(0, name.find('_'));
    // -1: the sheet's failure is reported already, and the sink's error
    // passes it on unchanged.
    if (bank != run->bank && !run->groups.empty() && flush(run) != 0) return -1;
    // Set after the flush, which clears it.
    run->bank = bank;

    // Four bytes a colour: 64 for 4-bit sprites, 1024 for 8-bit ones.
    const size_t pal_bytes = size_t(4) << pic->bpp;
    SheetGroup *group = nullptr;
    unsigned same_prefix = 0;
    for (SheetGroup &g : run->groups) {
        if (g.prefix != prefix) continue;
        same_prefix++;
        // Depth is compared first, so memcmp never runs past a shorter stored palette. At most one
        // group can match, as a new one is added only when none does.
        if (g.bpp == pic->bpp && memcmp(g.palette.data(), pic->palette, pal_bytes) == 0) group = &g;
    }
    if (!group) {
        run->groups.push_back(SheetGroup{prefix, same_prefix + 1, pic->bpp,
                                         std::vector<uint8_t>(pic->palette, pic->palette + pal_bytes),
                                         pic->set ? pic->set : "", {}});
        // Points into the vector, so it holds only until groups next grows or is cleared.
        group = &run->groups.back();
    }
    SheetFrame f{name, uint32_t(pic->width), uint32_t(pic->height), pic->layout.entry, pic->layout.block,
                 pic->layout.palette_offset, {}, {}};
    // Widened before multiplying, so the product is not cut to 32 bits.
    f.index.resize(size_t(f.width) * f.height);
    const uint64_t stride = pic_stride(pic->width, pic->bpp);
    for (uint32_t y = 0; y < f.height; y++) {
        uint8_t *to = f.index.data() + size_t(y) * f.width;
        if (pic->bpp == 8) {
            memcpy(to, pic->pixels + y * stride, f.width);
            continue;
        }
        for (uint32_t x = 0; x < f.width; x++) to[x] = index_at(pic->pixels + y * stride, x, pic->bpp);
    }
    for (uint8_t r = 0; r < pic->range_count; r++) {
        const PicRange &o = pic->ranges[r];
        f.ranges.push_back(SheetRange{o.file ? o.file : "", o.offset, o.length, o.role});
    }
    group->frames.push_back(std::move(f));
    return 0;
}

// Errors found here are returned as codes for the caller to report, while -1 from keep means the
// report was already made. With loose set, the sprite also goes on to the inner sink, but only
// once it has been kept.
int sheet_put(void *ctx, const Picture *pic)
{
    SheetRun *run = static_cast<SheetRun *>(static_cast<SinkOver *>(ctx)->state);
    // Only indexed sprites go to sheets; a sprite that no BMP could hold is
    // refused as the writer refuses it.
    const bool sprite = pic && pic->layout.kind == PIC_SPRITE && pic->palette && pic->name &&
                        (pic->bpp == 4 || pic->bpp == 8);
    if (!sprite) return run->inner.put(run->inner.ctx, pic);
    if (pic->width <= 0 || pic->height <= 0 || !pic->pixels) return ERR_BAD_ARG;
    int r = 0;
    try {
        r = keep(run, pic);
    } catch (const std::bad_alloc &) {
        return ERR_NO_MEMORY;
    }
    if (r == 0 && run->loose) r = run->inner.put(run->inner.ctx, pic);
    return r;
}

} // namespace

// Fills rows from left to right in the given order, with one pixel between neighbours and between
// rows. Sizes 10x20 and 12x30, if they fit one row, land at (0,0) and (11,0) on a 23x30 sheet. No
// sizes give 0x0.
std::vector<SheetPlace> sheet_pack(const std::vector<SheetPlace> &sizes, uint32_t *width, uint32_t *height)
{
    std::vector<SheetPlace> at;
    at.reserve(sizes.size());
    uint64_t x = 0, y = 0, row_h = 0, w = 0;
    for (const SheetPlace &f : sizes) {
        // The x > 0 test lets a frame wider than the limit have a row to itself instead of
        // starting a new row for nothing.
        if (x > 0 && x + f.x > kSheetRowPixels) {
            y += row_h + 1;
            x = 0;
            row_h = 0;
        }
        at.push_back(SheetPlace{uint32_t(x), uint32_t(y)});
        // w leaves out the gap that x includes, so the sheet has no empty last column.
        if (x + f.x > w) w = x + f.x;
        if (f.y > row_h) row_h = f.y;
        x += f.x + 1;
    }
    *width = uint32_t(w);
    *height = uint32_t(y + row_h);
    return at;
}

// Returns null when memory is short. over stays unset until sheets_sink, which must come before
// any put.
SheetRun *sheets_begin(const PicSink &inner, bool loose, bool png)
{
    SheetRun *run = new (std::nothrow) SheetRun;
    if (!run) return nullptr;
    run->inner = inner;
    run->loose = loose;
    run->png = png;
    return run;
}

PicSink sheets_sink(SheetRun *run)
{
    // The sink returned points at run->over, so it must not be used after sheets_end.
    run->over = SinkOver{run->inner, run};
    return sink_over(&run->over, sheet_put);
}

int sheets_flush(SheetRun *run) { return run ? flush(run) : 0; }

// Frees the run even when the flush fails; a null run gives 0.
int sheets_end(SheetRun *run)
{
    int r = sheets_flush(run);
    delete run;
    return r;
}
