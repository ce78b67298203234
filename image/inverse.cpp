/*
 * Turns a picture, possibly edited, back into the disc bytes that would decode to it. pic_inverse
 * checks the size and pixel count, then sends 24-bit records to direct15 and 4- or 8-bit ones to
 * indexed. Both check that the record's ranges hold its layout, start from a copy of the disc's
 * bytes with an empty mask, and overwrite and mask just the bits the picture states. Colours
 * become words through enc_ss_word, which relies on a table of nearest levels. pic_unchanged
 * shares the fitness checks but only compares. Apart from that table, constant once built, the
 * functions keep no state between calls.
 */
#include "image/inverse.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/status.h"
#include "image/colour.h"

namespace {

// Hands back ERR_BAD_ARG so that a caller can refuse and return in one statement; why may be null,
// and the text is then dropped.
int refuse(std::string *why, const std::string &text)
{
    if (why) *why = text;
    return ERR_BAD_ARG;
}

// Red comes first here, as in the file's pixels and colour table; the record's own palette and
// 24-bit rows are blue first and must not be read with this.
uint32_t rgb_of(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

std::string hex_colour(uint32_t rgb)
{
    char t[16];
    snprintf(t, sizeof t, "#%06X", unsigned(rgb & 0xFFFFFF));
    return t;
}

std::string at_xy(uint32_t x, uint32_t y) { return " at " + std::to_string(x) + "," + std::to_string(y); }

// For each range, the 5-bit level whose decoding (image/colour.h) is
// nearest to each 8-bit value, the higher of two equally near; made once,
// on first use.
struct Nearest {
    // The first index is the range (0 default, 1 full), so a bool can index it directly.
    uint8_t level[2][256];
};
// The table is a function static: C++ runs its initialiser once, even when several threads arrive
// together, and it is only read afterwards.
const Nearest &nearest()
{
    static const Nearest table = [] {
        Nearest n = {};
        for (int r = 0; r < 2; r++)
            for (uint32_t v = 0; v < 256; v++) {
                // A distance of 256 is more than two 8-bit values can differ by, so level 0 is
                // accepted at first and best is always set.
                uint32_t best = 0, far = 256;
                for (uint32_t c = 0; c < 32; c++) {
                    const uint32_t at = dec_ss_level(c, r != 0), d = at > v ? at - v : v - at;
                    // The levels rise with c, so "<=" lets the higher of two equally near ones
                    // win. In the default range 4 lies 4 away from both level 0 (0) and level 1
                    // (8), and becomes 1; 255 is nearest to 248 and becomes 31.
                    if (d <= far) {
                        best = c;
                        far = d;
                    }
                }
                n.level[r][v] = uint8_t(best);
            }
        return n;
    }();
    return table;
}

// The colour a word decodes to, as red << 16 | green << 8 | blue.
uint32_t word_rgb(uint32_t w, bool full)
{
    // dec_ss_level takes its argument mod 32, so the shifted words need no masking and bit 15
    // never affects the colour.
    return uint32_t(dec_ss_level(w, full)) << 16 | uint32_t(dec_ss_level(w >> 5, full)) << 8 | dec_ss_level(w >> 10, full);
}

// The record's range of a role, or -1.
int range_of(const Picture &rec, PicRole role)
{
    for (uint8_t i = 0; i < rec.range_count; i++)
        if (rec.ranges[i].role == role) return i;
    return -1;
}

// Bit position, in the pixel range, of the index of pixel (x, y) of an
// indexed or sprite layout: tiles in reading order, each its lines top
// first; or rows of the source's width (a sprite's own width).
uint64_t index_bit(const Picture &rec, uint32_t x, uint32_t y)
{
    const PicLayout &l = rec.layout;
    uint64_t pixel;
    if (l.tile_w != 0 && l.tile_h != 0) {
        // With 8 x 8 tiles, 4 across, pixel (10, 9) lies in tile 1 x 4 + 1 = 5 and is pixel 5 x 64
        // + 1 x 8 + 2 = 330 of the range; at 4 bits that is bit 1320, the high nibble of byte 165.
        const uint64_t tile = uint64_t(y / l.tile_h) * l.tiles_across + x / l.tile_w;
        pixel = tile * l.tile_w * l.tile_h + uint64_t(y % l.tile_h) * l.tile_w + x % l.tile_w;
    } else {
        // A sprite's rows are packed at its own width, and its src_w carries no meaning, so it
        // must not be used as the row length.
        const uint64_t row = l.kind == PIC_SPRITE ? uint32_t(rec.width) : l.src_w;
        pixel = (uint64_t(y) + l.cut_y) * row + x + l.cut_x;
    }
    return pixel * rec.bpp;
}

// The record's index or 24-bit colour (red << 16 | green << 8 | blue) at
// (x, y) of its BMP rows.
uint32_t record_value(const Picture &rec, uint32_t x, uint32_t y)
{
    const uint8_t *row = rec.pixels + pic_stride(rec.width, rec.bpp) * y;
    if (rec.bpp == 24) return uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
    if (rec.bpp == 8) return row[x];
    // The left pixel of a pair sits in the high nibble, so even columns take the upper four bits.
    return x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
}

// The file's colour at (x, y), red << 16 | green << 8 | blue, alpha in
// *alpha; an indexed file's index is looked up in its own table.
bool file_colour(const FilePicture &f, uint32_t x, uint32_t y, uint32_t *rgb, uint8_t *alpha)
{
    const uint64_t at = uint64_t(y) * f.width + x;
    const uint8_t *p;
    if (f.indexed) {
        const uint64_t k = f.pixels[at];
        // The whole four-byte entry must exist: a table of 3 entries has 12 bytes, so index 2
        // passes (12 > 12 is false) and index 3 fails.
        if (4 * k + 4 > f.palette.size()) return false;
        p = &f.palette[4 * k];
    } else {
        p = &f.pixels[4 * at];
    }
    *rgb = rgb_of(p);
    *alpha = p[3];
    return true;
}

// Why the record's ranges cannot hold its layout, or null when they can.
const char *direct15_unfit(const Picture &rec)
{
    const int px = range_of(rec, PIC_PIXELS);
    if (px < 0) return "the record names no pixel bytes";
    const uint64_t src_w = rec.layout.src_w;
    // The end of the last word used, counted from the rectangle's first word, where the range
    // starts; the last row needs only its width, not a full frame row. A 320 x 224 picture in a
    // frame 512 wide needs 2 x (223 x 512 + 320) = 228,992 bytes. The height must be above 0, or
    // the subtraction wraps; both public functions check that first.
    const uint64_t last = 2 * ((uint64_t(rec.height) - 1) * src_w + uint64_t(rec.width));
    if (src_w < uint64_t(rec.width) || last > rec.ranges[px].length)
        return "the record's pixel range does not hold its frame";
    return nullptr;
}

// Also expects a width and height above 0, as it takes the position of the bottom right pixel.
const char *indexed_unfit(const Picture &rec)
{
    const int px = range_of(rec, PIC_PIXELS), pal = range_of(rec, PIC_PALETTE);
    if (px < 0 || pal < 0 || !rec.palette) return "the record names no pixel or palette bytes";
    // A colour word is two bytes, so 4 bits need 32 bytes of palette and 8 bits need 512.
    if (rec.ranges[pal].length < 2 * (uint64_t(1) << rec.bpp)) return "the record's palette range is shorter than its colours";
    const uint64_t end_bit = index_bit(rec, uint32_t(rec.width) - 1, uint32_t(rec.height) - 1) + rec.bpp;
    // Rounded up to whole bytes, because the last pixel may fill only a high nibble: a linear row
    // of three 4-bit pixels ends at bit 12 and needs 2 bytes.
    if ((end_bit + 7) / 8 > rec.ranges[px].length) return "the record's pixel range does not hold its pixels";
    return nullptr;
}

// The record's colour table as red << 16 | green << 8 | blue: it holds
// blue, green, red entries.
void record_table(const Picture &rec, uint32_t *table)
{
    for (uint32_t k = 0; k < (1u << rec.bpp); k++) {
        const uint8_t *e = rec.palette + 4 * k;
        table[k] = uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
    }
}

// The file's and the record's pixels compared row by row, as the inverse
// would find them: colours for 24 bits, indices (each below the colours
// of the picture, as equal to a 4-bit record's nibble is) for an indexed
// picture in an indexed file.
bool same_pixels(const Picture &rec, const FilePicture &file)
{
    const uint32_t w = uint32_t(rec.width);
    for (uint32_t y = 0; y < uint32_t(rec.height); y++) {
        // Record rows are padded to 32 bits and file rows are not, so each side steps by its own
        // stride and only w pixels are compared.
        const uint8_t *row = rec.pixels + pic_stride(rec.width, rec.bpp) * y;
        const uint8_t *in = file.pixels.data() + uint64_t(y) * w * (file.indexed ? 1 : 4);
        if (rec.bpp == 24 && !file.indexed) {
            for (uint32_t x = 0; x < w; x++)
                if (in[4 * x] != row[3 * x + 2] || in[4 * x + 1] != row[3 * x + 1] || in[4 * x + 2] != row[3 * x])
                    return false;
        } else if (rec.bpp == 24) {
            for (uint32_t x = 0; x < w; x++) {
                uint32_t rgb;
                uint8_t alpha;
                if (!file_colour(file, x, y, &rgb, &alpha) || rgb != record_value(rec, x, y)) return false;
            }
        } else if (rec.bpp == 8) {
            // This and the nibble branch take one file byte per pixel as an index; pic_unchanged
            // lets 4- and 8-bit records through only with an indexed file.
            if (memcmp(in, row, w) != 0) return false;
        } else {
            for (uint32_t x = 0; x < w; x++)
                if (in[x] != (x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4)) return false;
        }
    }
    return true;
}

// Starting from the disc's bytes with a zero mask means that whatever the picture does not state
// stays as it was and is not claimed.
RangeAsk start_ask(const Picture &rec, const uint8_t *const *range_bytes, int range)
{
    RangeAsk a;
    a.range = uint8_t(range);
    a.bytes.assign(range_bytes[range], range_bytes[range] + rec.ranges[range].length);
    a.mask.assign(rec.ranges[range].length, 0);
    return a;
}

// Stores the word high byte first, as on the disc, and claims all 16 bits, bit 15 included,
// although that bit comes from the disc word.
void put_word(RangeAsk *a, uint64_t at, uint16_t w)
{
    a->bytes[at] = uint8_t(w >> 8);
    a->bytes[at + 1] = uint8_t(w);
    a->mask[at] = a->mask[at + 1] = 0xFF;
}

uint16_t word_at(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Writes every pixel of the rectangle, changed or not; the words between its rows keep a zero
// mask. On a refusal part way through, out may already hold values, which pic_inverse clears.
int direct15(const Picture &rec, const uint8_t *const *range_bytes, const FilePicture &file,
             const InverseOptions &opts, InverseResult *out, std::string *why)
{
    const int px = range_of(rec, PIC_PIXELS);
    const char *unfit = direct15_unfit(rec);
    if (unfit) return refuse(why, unfit);
    const uint64_t src_w = rec.layout.src_w;
    RangeAsk a = start_ask(rec, range_bytes, px);
    out->same = true;
    for (uint32_t y = 0; y < uint32_t(rec.height); y++)
        for (uint32_t x = 0; x < uint32_t(rec.width); x++) {
            uint32_t rgb;
            uint8_t alpha;
            if (!file_colour(file, x, y, &rgb, &alpha))
                return refuse(why, "index " + std::to_string(file.pixels[uint64_t(y) * file.width + x]) + at_xy(x, y) +
                                       " past the file's colour table");
            if (rgb != record_value(rec, x, y)) out->same = false;
            // No cut_x or cut_y is added, because the pixel range already begins at the
            // rectangle's first word; rows are a whole frame width apart.
            const uint64_t at = 2 * (uint64_t(y) * src_w + x);
            bool exact = true;
            // The old word is read from the ask's own bytes before put_word overwrites it. It is
            // still the disc's word, since src_w is at least the width and so no two pixels share
            // one.
            put_word(&a, at, enc_ss_word(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), word_at(&a.bytes[at]),
                                         opts.full_range, &exact));
            if (!exact) out->inexact++;
        }
    out->asks.push_back(std::move(a));
    return 0;
}

// Settles the colour table first and the indices second, but puts the pixel ask ahead of the
// palette ask in the result.
int indexed(const Picture &rec, const uint8_t *const *range_bytes, const FilePicture &file,
            const InverseOptions &opts, InverseResult *out, std::string *why)
{
    const int px = range_of(rec, PIC_PIXELS), pal = range_of(rec, PIC_PALETTE);
    const char *unfit = indexed_unfit(rec);
    if (unfit) return refuse(why, unfit);
    const uint32_t colours = 1u << rec.bpp;
    // Large enough for both depths, as pic_inverse lets only 4 and 8 bits through to here.
    uint32_t table[256];
    record_table(rec, table);
    out->same = true;

    // The colour table: an indexed file states its entries; each that
    // differs is written back as a word.
    RangeAsk pa = start_ask(rec, range_bytes, pal);
    if (file.indexed) {
        // A 4-bit picture saved with 256 entries has only its first 16 looked at; a shorter table
        // leaves the remaining words unmasked.
        const uint32_t stated = uint32_t(file.palette.size() / 4) < colours ? uint32_t(file.palette.size() / 4) : colours;
        for (uint32_t k = 0; k < stated; k++) {
            const uint32_t rgb = rgb_of(&file.palette[4 * k]);
            // The shown 01 01 01 stands in for a disc colour that the file cannot tell, so the
            // word stays unmasked and the picture still counts as the same.
            if (k == 0 && opts.pal0 && rgb == 0x010101) continue;
            if (rgb != table[k]) out->same = false;
            const uint64_t at = 2 * uint64_t(k);
            // Runs for equal entries as well: enc_ss_word returns the disc word when it already
            // decodes to the colour, so the bytes stay while the mask claims them. The null means
            // that rounded palette colours do not add to the inexact count.
            put_word(&pa, at, enc_ss_word(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), word_at(&pa.bytes[at]),
                                          opts.full_range, nullptr));
            table[k] = rgb;
        }
    }

    RangeAsk a = start_ask(rec, range_bytes, px);
    for (uint32_t y = 0; y < uint32_t(rec.height); y++)
        for (uint32_t x = 0; x < uint32_t(rec.width); x++) {
            const uint32_t had = record_value(rec, x, y);
            uint32_t idx = 0;
            if (file.indexed) {
                idx = file.pixels[uint64_t(y) * file.width + x];
                if (idx >= colours)
                    return refuse(why, "index " + std::to_string(idx) + at_xy(x, y) + " past the " +
                                           std::to_string(colours) + " colours of a " + std::to_string(rec.bpp) +
                                           "-bit picture");
            } else {
                const uint8_t *p = &file.pixels[4 * (uint64_t(y) * file.width + x)];
                const uint32_t rgb = rgb_of(p);
                // Tested before the colour match, so a fully transparent pixel becomes index 0
                // whatever colour it carries; an alpha of 1 or more is matched by colour.
                if (p[3] == 0 && opts.index0_transparent) {
                    idx = 0;
                } else if (had < colours && table[had] == rgb) {
                    idx = had; // of several entries of one colour, the disc's
                } else {
                    // One past the last index serves as "not found". The loop stops at the first
                    // match, so a colour held by several entries goes to the lowest of them when
                    // the record's own index does not have it.
                    idx = colours;
                    for (uint32_t k = 0; k < colours && idx == colours; k++)
                        if (table[k] == rgb) idx = k;
                    if (idx == colours)
                        return refuse(why, "colour " + hex_colour(rgb) + at_xy(x, y) + " is in none of the " +
                                               std::to_string(colours) + " colours of the picture's table");
                }
            }
            if (idx != had) out->same = false;
            const uint64_t bit = index_bit(rec, x, y);
            // Only the pixel's own bits are replaced and claimed. At 4 bits, index 5 at bit 12
            // goes to the low nibble of byte 1: mask 0x0F turns 0xA3 into 0xA5, and the
            // neighbour's A survives.
            const uint8_t m = rec.bpp == 8 ? 0xFF : bit % 8 == 0 ? 0xF0 : 0x0F;
            const uint8_t v = rec.bpp == 8 ? uint8_t(idx) : bit % 8 == 0 ? uint8_t(idx << 4) : uint8_t(idx);
            uint8_t &b = a.bytes[bit / 8];
            b = uint8_t((b & ~m) | v);
            a.mask[bit / 8] |= m;
        }
    out->asks.push_back(std::move(a));
    // The palette ask is left out when no word was claimed: for a file of colours, an empty colour
    // table, or one whose single entry is the skipped 01 01 01.
    bool palette_stated = false;
    for (uint8_t m : pa.mask) palette_stated |= m != 0;
    if (palette_stated) out->asks.push_back(std::move(pa));
    return 0;
}

} // namespace

bool pic_unchanged(const Picture &rec, const FilePicture &file, const InverseOptions &opts)
{
    // The exact pixel count is checked here because same_pixels indexes the file's pixels without
    // further bounds checks.
    if (file.width != uint32_t(rec.width) || file.height != uint32_t(rec.height) || rec.width <= 0 ||
        rec.height <= 0 || !rec.pixels || file.pixels.size() != uint64_t(file.width) * file.height * (file.indexed ? 1 : 4))
        return false;
    if (rec.layout.kind == PIC_DIRECT15 && rec.bpp == 24) return !direct15_unfit(rec) && same_pixels(rec, file);
    if (rec.layout.kind == PIC_DIRECT15 || (rec.bpp != 4 && rec.bpp != 8) || !file.indexed || indexed_unfit(rec))
        return false;
    uint32_t table[256];
    record_table(rec, table);
    const uint32_t colours = 1u << rec.bpp;
    const uint32_t stated = uint32_t(file.palette.size() / 4) < colours ? uint32_t(file.palette.size() / 4) : colours;
    for (uint32_t k = 0; k < stated; k++) {
        const uint32_t rgb = rgb_of(&file.palette[4 * k]);
        // The same exception for entry 0 as in indexed; the two must agree, or this function and
        // the inverse's same flag would differ.
        if (rgb != table[k] && !(k == 0 && opts.pal0 && rgb == 0x010101)) return false;
    }
    return same_pixels(rec, file);
}

// The mask keeps v inside the 256 columns of the table.
uint32_t enc_ss_channel(uint32_t v, bool full_range) { return nearest().level[full_range][v & 0xFF]; }

// With the default range, red 255 alone gives level 31 and word 0x001F, which decodes to 248, so
// *exact is false; a disc word of 0x8000 then makes the result 0x801F.
uint16_t enc_ss_word(uint8_t r, uint8_t g, uint8_t b, uint16_t disc_word, bool full_range, bool *exact)
{
    const uint32_t rgb = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    const uint32_t w =
        enc_ss_channel(r, full_range) | enc_ss_channel(g, full_range) << 5 | enc_ss_channel(b, full_range) << 10;
    if (exact) *exact = word_rgb(w, full_range) == rgb;
    if (word_rgb(disc_word, full_range) == rgb) return disc_word;
    return uint16_t(w | (disc_word & 0x8000));
}

int pic_inverse(const Picture &rec, const uint8_t *const *range_bytes, const FilePicture &file,
                const InverseOptions &opts, InverseResult *out, std::string *why)
{
    *out = InverseResult();
    if (file.width != uint32_t(rec.width) || file.height != uint32_t(rec.height))
        return refuse(why, "size " + std::to_string(file.width) + "x" + std::to_string(file.height) + ", expected " +
                               std::to_string(rec.width) + "x" + std::to_string(rec.height));
    // Must come before the layout functions, whose size checks subtract 1 from the width and
    // height.
    if (rec.width <= 0 || rec.height <= 0 || !rec.pixels || !range_bytes)
        return refuse(why, "the record holds no picture");
    const uint64_t pixels = uint64_t(file.width) * file.height;
    if (file.pixels.size() != pixels * (file.indexed ? 1 : 4)) return refuse(why, "the file's pixels are cut short");
    // Copying the ranges and building the messages can run out of memory; the exception is turned
    // into a status code here and does not reach the caller.
    try {
        int r;
        if (rec.layout.kind == PIC_DIRECT15 && rec.bpp == 24)
            r = direct15(rec, range_bytes, file, opts, out, why);
        else if (rec.layout.kind != PIC_DIRECT15 && (rec.bpp == 4 || rec.bpp == 8))
            r = indexed(rec, range_bytes, file, opts, out, why);
        else
            r = refuse(why, "a record of " + std::to_string(rec.bpp) + " bits in a layout that does not take them");
        // The same flag and the inexact count may have been set before a refusal, so they are
        // reset and a failed call leaves an empty result.
        if (r != 0) *out = InverseResult();
        return r;
    } catch (const std::bad_alloc &) {
        *out = InverseResult();
        return ERR_NO_MEMORY;
    }
}
