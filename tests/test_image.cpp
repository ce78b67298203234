// Colour decoding, layout transforms and BMP output, called directly.
// Expected bytes are hex literals or computed here from the colour words
// with colour_word_rgb and the test's own pixel indexing; every BMP file
// written is read back with stb_image.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/picture_out.h"
#include "base/status.h"
#include "extract/palette_record.h"
#include "image/colour.h"
#include "image/layout.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Building from an explicit range or length keeps zero bytes, which colour entries and row fillers
// contain. As strings, buffers can be compared whole by EXPECT_EQ and passed to hexdump.
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
std::string str(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }
Bytes bytes(const std::string &hex)
{
    // The tables below write hex as single bytes, as two-byte words and as four-byte palette
    // entries, so the spacing carries no meaning here.
    std::string s = unhex(hex);
    return Bytes(s.begin(), s.end());
}

// Deterministic filler: no two neighbours equal, never the same at a
// distance of a small power of two.
Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    // The (i >> 8) term keeps one run of 256 bytes from repeating the one before it, because i *
    // 37 alone comes back to the same value modulo 256. With seed 1, b[0] is 101 + 11 = 112 and
    // b[256] is 112 + 13 = 125, so a row copied from 256 bytes too far off shows up as a
    // difference.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 37 + seed * 101 + (i >> 8) * 13 + 11);
    return b;
}

std::string captured_after(const std::function<void()> &call)
{
    // Googletest allows one stdout capture at a time, so the callable must not start a capture of
    // its own.
    testing::internal::CaptureStdout();
    call();
    // The capture works on the file descriptor, so text still held in the stdio buffer is pushed
    // out before the capture ends.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// palbmp_out of the record at rec as the picture name, through the BMP
// writer sink with the palette-0 option as given.
const uint8_t *palbmp_file(const char *name, const uint8_t *rec, int32_t width, int32_t height, uint16_t bpp,
                           bool pal0 = false)
{
    // The sink is made from the address of opts, so opts stays in scope until palbmp_out has
    // returned.
    const OutOptions opts{OUT_FORMAT_BMP, false, pal0};
    // Zeroing the whole struct first gives the fields not set below a defined value.
    Picture pic = {};
    pic.name = name;
    pic.width = width;
    pic.height = height;
    pic.bpp = bpp;
    // The result is handed on unchanged. The tests below expect the address just behind the record
    // on success and null on a refusal.
    return palbmp_out(out_sink(&opts), &pic, rec);
}

// ---- colour decoding ----------------------------------------------------

struct RgbCase {
    const char *name;
    // Wider than a colour word, so that a case can set bits above bit 15 and show that they have
    // no effect.
    uint32_t value;
    const char *want; // blue, green, red
};

// Each channel is five bits and decodes to its value times 8. In 0x7C1F bits 10 to 14 (blue) and
// bits 0 to 4 (red) are both 31, giving 248 or f8, while green is 0. In 0x0421 each channel is 1,
// giving 08.
TEST(ImageColour, DecSsRgb)
{
    const RgbCase cases[] = {
        {"7C 1F: blue and red full", 0x7C1F, "f8 00 f8"},
        {"00 01: the second byte holds the low bits (red)", 0x0001, "00 00 08"},
        {"03 E0: green full", 0x03E0, "00 f8 00"},
        {"83 E0: bit 15 not used", 0x83E0, "00 f8 00"},
        {"7F FF: brightest is 248, not 255", 0x7FFF, "f8 f8 f8"},
        {"FF FF: bit 15 not used, 248", 0xFFFF, "f8 f8 f8"},
        {"00 00: black", 0x0000, "00 00 00"},
        {"04 21: one step in each channel", 0x0421, "08 08 08"},
        {"only the low 16 bits count", 0x37C1F, "f8 00 f8"},
    };
    for (const RgbCase &c : cases) {
        // The decoder writes three bytes. The fourth is a guard, and the comparison below expects
        // it to be still aa.
        uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        int st = dec_ss_rgb(c.value, out);
        EXPECT_EQ(st, 0) << c.name;
        EXPECT_EQ(hexdump(str(out, 4)), hexdump(unhex(c.want) + "\xaa"))
            << c.name << ": have " << hexdump(str(out, 4)) << ", want " << c.want << " aa";
    }
    EXPECT_EQ(dec_ss_rgb(0x7FFF, nullptr), ERR_BAD_ARG) << "null output";
}

struct PalCase {
    const char *name;
    const char *words;  // colour words as stored
    uint32_t count;
    // Non-zero asks for entry 0 to be written as 01 01 01 whatever its colour word is. The cases
    // use a black, a white and a green word to show that the old colour does not matter.
    unsigned char pal0;
    int want_status;
    const char *want;   // palette entries; for a refusal the untouched fill
};

TEST(ImageColour, DecSsPal)
{
    const PalCase cases[] = {
        {"flag off: 00 00 at entry 0 stays black", "0000 7fff", 2, 0, 0, "00000000 f8f8f800"},
        {"flag off: entry 0 keeps its colour", "7c1f 0001", 2, 0, 0, "f800f800 00000800"},
        {"flag on: black entry 0 becomes 01 01 01", "0000 7fff", 2, 1, 0, "01010100 f8f8f800"},
        {"flag on: white entry 0 becomes 01 01 01", "7fff 001f", 2, 1, 0, "01010100 0000f800"},
        {"flag on: other entries unchanged", "03e0 83e0 7c00", 3, 1, 0, "01010100 00f80000 f8000000"},
        {"bit 15 set in a palette word", "83e0", 1, 0, 0, "00f80000"},
        {"count 0 is a bad argument, not an empty success", "7fff", 0, 0, ERR_BAD_ARG, "aaaaaaaa"},
    };
    for (const PalCase &c : cases) {
        Bytes words = bytes(c.words);
        // Four output bytes per entry. Count 0 still gets room for one entry, so that the refusal
        // has filled bytes on which a stray write would show.
        Bytes out(size_t(c.count ? c.count : 1) * 4, 0xAA);
        int st = dec_ss_pal(words.data(), out.data(), c.count, c.pal0 != 0, false);
        EXPECT_EQ(st, c.want_status) << c.name << ": have " << st << ", want " << c.want_status;
        EXPECT_EQ(hexdump(str(out)), hexdump(unhex(c.want)))
            << c.name << ": have " << hexdump(str(out)) << ", want " << c.want;
    }
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    const uint8_t word[2] = {0x7F, 0xFF};
    EXPECT_EQ(dec_ss_pal(nullptr, out, 1, false, false), ERR_BAD_ARG) << "null words";
    EXPECT_EQ(dec_ss_pal(word, nullptr, 1, false, false), ERR_BAD_ARG) << "null output";
    // One look covers both refusals above, since the call with null words is the one that was
    // given this buffer.
    EXPECT_EQ(hexdump(str(out, 4)), "aa aa aa aa ") << "nothing written on a refusal";
}

// The 24-bit rows of width x height words, computed here: per pixel blue,
// green, red from colour_word_rgb, then (width & 3) zero bytes.
Bytes want_hc_rows(const Bytes &words, uint32_t width, uint32_t height)
{
    // The filler rule works because 3 x width + width is a multiple of 4, so adding width % 4
    // bytes always completes a row to a multiple of 4. For width 5 that is 15 + 1 = 16 bytes, for
    // width 3 it is 9 + 3 = 12.
    Bytes out;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            size_t i = 2 * (size_t(y) * width + x);
            uint8_t rgb[3];
            // The byte stored first is the high half of the word. The helper returns red, green,
            // blue, so the three pushes below run backwards to get the blue-first order of a BMP
            // row.
            colour_word_rgb(words[i], words[i + 1], rgb);
            out.push_back(rgb[2]);
            out.push_back(rgb[1]);
            out.push_back(rgb[0]);
        }
        for (uint32_t k = 0; k < (width % 4); k++) out.push_back(0);
    }
    return out;
}

struct HcCase {
    const char *name;
    uint32_t width, height;
    size_t want_row; // bytes per 24-bit row, from the BMP row rule
};

// Each size is converted twice, into a separate buffer and over its own input. The separate result
// is checked against want_hc_rows and then serves as the reference for the in-place one.
TEST(ImageColour, DecSsHcRowsAndInPlace)
{
    const HcCase cases[] = {
        {"width 1: 3 bytes and 1 filler", 1, 3, 4},
        {"width 2: 6 bytes and 2 fillers", 2, 3, 8},
        {"width 3: 9 bytes and 3 fillers", 3, 3, 12},
        {"width 4: 12 bytes, no filler", 4, 3, 12},
        {"width 5: 15 bytes and 1 filler", 5, 3, 16},
        {"288 x 136, an event picture", 288, 136, 864},
    };
    for (const HcCase &c : cases) {
        Bytes words = pattern(size_t(c.width) * c.height * 2, c.width);
        Bytes want = want_hc_rows(words, c.width, c.height);
        // Checks the helper against the row size written in the table, so that a mistake in
        // want_hc_rows is not taken for one in dec_ss_hc.
        ASSERT_EQ(want.size(), c.want_row * c.height) << c.name << ": the test's own row size";

        // Into a separate buffer, with a guard behind the output.
        Bytes sep(want.size() + 8, 0xCC);
        EXPECT_EQ(dec_ss_hc(words.data(), sep.data(), c.width, c.height, false), 0) << c.name;
        EXPECT_EQ(str(sep.data(), want.size()), str(want))
            << c.name << " (separate): have " << hexdump(str(sep).substr(0, 48)) << "..., want "
            << hexdump(str(want).substr(0, 48)) << "...";
        EXPECT_EQ(str(sep).substr(want.size()), std::string(8, '\xcc')) << c.name << ": wrote past the rows";

        // In place: the buffer starts with the words and has room for the rows.
        Bytes in(want.size() + 8, 0xCC);
        std::copy(words.begin(), words.end(), in.begin());
        EXPECT_EQ(dec_ss_hc(in.data(), in.data(), c.width, c.height, false), 0) << c.name;
        // Compares the 8 guard bytes as well, so a write past the rows in place fails here too.
        EXPECT_EQ(str(in), str(sep)) << c.name << ": in place differs from a separate buffer";
    }
}

// The buffers hold 16 bytes whatever size a case claims, so the call has to refuse before it reads
// or writes a pixel. The two large cases are the ones that a size computed in 32 bits would let
// through.
TEST(ImageColour, DecSsHcRefusals)
{
    const struct {
        const char *name;
        bool src, dst;
        uint32_t width, height;
    } cases[] = {
        {"width 0", true, true, 0, 4},
        {"height 0", true, true, 4, 0},
        {"null source", false, true, 1, 1},
        {"null destination", true, false, 1, 1},
        // 65536 x 32768 x 2 is 2^32: zero in 32-bit arithmetic.
        {"size wraps to 0 in 32 bits", true, true, 65536, 32768},
        // 2^32 + 131,072: a small number in 32 bits, far more than the buffer.
        {"size past 32 bits", true, true, 65536, 32769},
    };
    for (const auto &c : cases) {
        Bytes src = pattern(16, 1), dst(16, 0xCC);
        int st = dec_ss_hc(c.src ? src.data() : nullptr, c.dst ? dst.data() : nullptr, c.width, c.height, false);
        EXPECT_EQ(st, ERR_BAD_ARG) << c.name << ": have " << st << ", want " << ERR_BAD_ARG;
        EXPECT_EQ(str(dst), std::string(16, '\xcc')) << c.name << ": nothing written";
    }
}

// ---- layout transforms --------------------------------------------------

struct CutCase {
    const char *name;
    // Positions and sizes count pixels, not bytes. A rectangle may touch an edge but not cross it:
    // 16 + 496 = 512 is accepted for a source 512 wide and 16 + 497 = 513 is not. An empty
    // rectangle may even start on the edge, as the case with x 6 and width 0 does.
    uint32_t src_w, src_h, cut_w, cut_h, x, y;
    uint16_t bpp;
    int want_status;
};

// An accepted cut packs the rectangle's rows one after another at the start of the destination,
// without gaps. Each case runs into a separate buffer and again in place, and both runs are
// compared over the full buffer, not just over the rectangle.
TEST(ImageLayout, Cutimage)
{
    const CutCase cases[] = {
        {"whole source at 0,0 copies it unchanged", 7, 5, 7, 5, 0, 0, 8, 0},
        {"x 16 + 496 reaches the right edge of 512", 512, 3, 496, 2, 16, 1, 16, 0},
        {"x 16 + 497 is one past the right edge", 512, 3, 497, 2, 16, 1, 16, ERR_BAD_ARG},
        {"rectangle reaching the bottom edge", 9, 6, 4, 2, 3, 4, 8, 0},
        {"one row past the bottom edge", 9, 6, 4, 2, 3, 5, 8, ERR_BAD_ARG},
        {"bpp 4 is below a whole byte", 8, 8, 2, 2, 0, 0, 4, ERR_BAD_ARG},
        {"bpp 7 is below a whole byte", 8, 8, 2, 2, 0, 0, 7, ERR_BAD_ARG},
        {"bpp 24 moves 3 bytes per pixel", 10, 4, 3, 2, 5, 1, 24, 0},
        {"bpp 12 counts as one byte per pixel", 6, 3, 2, 2, 1, 1, 12, 0},
        {"empty rectangle copies nothing", 6, 3, 0, 2, 6, 1, 8, 0},
        {"empty source", 0, 3, 0, 0, 0, 0, 8, ERR_BAD_ARG},
        {"x so large that x + cut_w wraps in 32 bits", 64, 2, 32, 1, 0xFFFFFFF0u, 0, 8, ERR_BAD_ARG},
        {"y so large that y + cut_h wraps in 32 bits", 2, 64, 1, 32, 0, 0xFFFFFFF0u, 8, ERR_BAD_ARG},
        // 65536 x 65537 bytes is 65,536 in 32 bits: the copy would be short.
        {"source size past 32 bits", 65536, 65537, 1, 1, 0, 65536, 8, ERR_BAD_ARG},
        {"event picture 288 x 136 at 16,16 of 512 x 256", 512, 256, 288, 136, 16, 16, 16, 0},
        {"menu picture 320 x 240 at 0,0 of 512 x 256", 512, 256, 320, 240, 0, 0, 8, 0},
    };
    for (const CutCase &c : cases) {
        // Whole bytes per pixel, rounded down: 24 bits give 3, 12 bits give 1, and 4 or 7 bits
        // give 0, which is why those two are refused.
        size_t bpx = c.bpp / 8;
        // Refused cases get a token 64 bytes, because the source size some of them claim is more
        // than 4 GB and must not be allocated.
        size_t size = c.want_status == 0 ? size_t(c.src_w) * c.src_h * bpx : 64;
        Bytes src = pattern(size ? size : 4, c.src_w + c.bpp);

        // The rectangle by the test's own indexing.
        Bytes want;
        // Trace for the 24-bit case, a 10 wide source cut at 5,1: row 0 starts at byte (1 x 10 +
        // 5) x 3 = 45 and supplies 3 x 3 = 9 bytes, and row 1 starts 30 bytes later at 75.
        if (c.want_status == 0)
            for (uint32_t r = 0; r < c.cut_h; r++)
                for (size_t k = 0; k < c.cut_w * bpx; k++)
                    want.push_back(src[(size_t(c.y + r) * c.src_w + c.x) * bpx + k]);

        // As large as the source, so there is filled space behind the packed rectangle where an
        // overlong copy would show.
        Bytes sep(src.size(), 0xEE);
        int st = cutimage(src.data(), sep.data(), c.src_w, c.src_h, c.cut_w, c.cut_h, c.x, c.y, c.bpp);
        EXPECT_EQ(st, c.want_status) << c.name << " (separate): have " << st << ", want " << c.want_status;
        // For a refused case want is empty, so the expected buffer is the plain fill and the check
        // proves that nothing was written.
        Bytes sep_want = want;
        sep_want.resize(src.size(), 0xEE);
        EXPECT_EQ(str(sep), str(sep_want)) << c.name << " (separate): bytes differ";

        Bytes in = src;
        st = cutimage(in.data(), in.data(), c.src_w, c.src_h, c.cut_w, c.cut_h, c.x, c.y, c.bpp);
        EXPECT_EQ(st, c.want_status) << c.name << " (in place): have " << st << ", want " << c.want_status;
        // In place the bytes behind the rectangle stay as they were.
        Bytes in_want = want;
        // For a refused case want is empty and this becomes the complete source, so an in-place
        // refusal must leave the buffer as it was.
        in_want.insert(in_want.end(), src.begin() + long(want.size()), src.end());
        EXPECT_EQ(str(in), str(in_want)) << c.name << " (in place): bytes differ";
        EXPECT_EQ(str(in.data(), want.size()), str(sep.data(), want.size()))
            << c.name << ": in place differs from a separate buffer";
    }
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(cutimage(nullptr, b, 2, 2, 1, 1, 0, 0, 8), ERR_BAD_ARG) << "null source";
    EXPECT_EQ(cutimage(b, nullptr, 2, 2, 1, 1, 0, 0, 8), ERR_BAD_ARG) << "null destination";
}

TEST(ImageLayout, CutimageEventPictureLeavesTheRest)
{
    // 136 rows of 576 bytes land in the first 78,336 bytes; the rest of the
    // 262,144-byte frame is untouched.
    Bytes frame = pattern(512 * 256 * 2, 3);
    // The untouched frame is kept for comparison. The cut starts at byte (16 x 512 + 16) x 2 =
    // 16,416, inside the 78,336 bytes being written, so part of the source rectangle in this copy
    // is overwritten by the result.
    Bytes in = frame;
    ASSERT_EQ(cutimage(in.data(), in.data(), 512, 256, 288, 136, 16, 16, 16), 0);
    EXPECT_EQ(str(in).substr(78336), str(frame).substr(78336)) << "bytes behind the rectangle changed";
    // The first two rows and the last one. A wrong source pitch already shows in row 1, and an
    // error that builds up from row to row shows most in row 135.
    for (uint32_t r : {0u, 1u, 135u})
        EXPECT_EQ(str(in.data() + r * 576, 576), str(frame.data() + ((16 + r) * 512 + 16) * 2, 576))
            << "row " << r;
}

// Tiles laid out by the test's own rule: line l of tile n = b x across + t
// comes from source offset (n x tile_h + l) x L and lands in row
// b x tile_h + l at byte column t x L.
Bytes want_tiles(const Bytes &src, uint32_t across, uint32_t rows, uint32_t tw, uint32_t th, uint32_t bpp)
{
    // L is the bytes in one line of a tile, so tiles 8 pixels wide at 4 bits give 8 x 4 / 8 = 4.
    // pitch is one full output row across all tiles of a band.
    size_t L = tw * bpp / 8, pitch = across * L;
    Bytes out(L * th * across * rows);
    for (uint32_t b = 0; b < rows; b++)
        for (uint32_t t = 0; t < across; t++)
            for (uint32_t l = 0; l < th; l++) {
                size_t n = size_t(b) * across + t;
                for (size_t k = 0; k < L; k++)
                    out[(size_t(b) * th + l) * pitch + t * L + k] = src[(n * th + l) * L + k];
            }
    return out;
}

TEST(ImageLayout, Tile2rect)
{
    // The worked example: tiles a and b of 2 x 2 bytes side by side.
    {
        Bytes src = bytes("a0 a1 a2 a3 b0 b1 b2 b3"), sep(8, 0xEE), in = src;
        EXPECT_EQ(tile2rect(src.data(), sep.data(), 2, 1, 2, 2, 8), 0);
        EXPECT_EQ(hexdump(str(sep)), "a0 a1 b0 b1 a2 a3 b2 b3 ") << "separate: have " << hexdump(str(sep));
        EXPECT_EQ(tile2rect(in.data(), in.data(), 2, 1, 2, 2, 8), 0);
        EXPECT_EQ(hexdump(str(in)), "a0 a1 b0 b1 a2 a3 b2 b3 ") << "in place: have " << hexdump(str(in));
    }
    const struct {
        const char *name;
        // A band is one row of tiles and takes across x th lines of tw x bpp / 8 bytes. The two
        // large in-place cases sit on either side of a limit: 64 x 16 x 16 = 16,384 bytes and 64 x
        // 17 x 16 = 17,408 bytes.
        uint32_t across, rows, tw, th;
        uint16_t bpp;
        int want_status;
    } cases[] = {
        {"4-bit tiles 8 wide: lines of 4 bytes", 3, 2, 8, 2, 4, 0},
        {"battle background: 64 x 8 tiles of 8 x 8, 8 bits", 64, 8, 8, 8, 8, 0},
        {"one tile is the identity", 1, 1, 4, 3, 8, 0},
        {"bands of 16,384 bytes: the largest copied aside one at a time", 64, 3, 16, 16, 8, 0},
        {"bands of 17,408 bytes: in place from a copy of the whole", 64, 2, 16, 17, 8, 0},
        {"tile_w 1 at 4 bits is less than one byte a line", 2, 2, 1, 2, 4, ERR_BAD_ARG},
        {"no rows of tiles", 2, 0, 8, 8, 8, ERR_BAD_ARG},
        {"no tiles across", 0, 2, 8, 8, 8, ERR_BAD_ARG},
        {"tile height 0", 2, 2, 8, 0, 8, ERR_BAD_ARG},
        // 8 x 65536 x 65537 bytes wraps to 524,288 in 32 bits.
        {"total past 32 bits", 65536, 65537, 8, 1, 8, ERR_BAD_ARG},
    };
    for (const auto &c : cases) {
        // The product is computed in size_t for accepted cases. Refused ones get a 16-byte buffer
        // below, far less than the largest of them claims, so they must be turned down before any
        // copying.
        size_t total = c.want_status == 0 ? size_t(c.tw) * c.bpp / 8 * c.th * c.across * c.rows : 0;
        Bytes src = pattern(total ? total : 16, c.across * 7 + c.th);
        // A refused call must leave the separate destination at its fill, so that fill is the
        // expected result.
        Bytes want = c.want_status == 0 ? want_tiles(src, c.across, c.rows, c.tw, c.th, c.bpp) : Bytes(src.size(), 0xEE);
        Bytes sep(src.size(), 0xEE), in = src;
        int st = tile2rect(src.data(), sep.data(), c.across, c.rows, c.tw, c.th, c.bpp);
        EXPECT_EQ(st, c.want_status) << c.name << ": have " << st << ", want " << c.want_status;
        EXPECT_EQ(str(sep), str(want)) << c.name << " (separate): bytes differ";
        st = tile2rect(in.data(), in.data(), c.across, c.rows, c.tw, c.th, c.bpp);
        EXPECT_EQ(st, c.want_status) << c.name << " (in place): have " << st;
        // In place there is no fill to look for, so a refusal is checked against the original
        // source.
        EXPECT_EQ(str(in), c.want_status == 0 ? str(want) : str(src)) << c.name << " (in place): bytes differ";
    }
    uint8_t b[4] = {};
    EXPECT_EQ(tile2rect(nullptr, b, 1, 1, 2, 2, 8), ERR_BAD_ARG) << "null source";
    EXPECT_EQ(tile2rect(b, nullptr, 1, 1, 2, 2, 8), ERR_BAD_ARG) << "null destination";
}

// The table runs in place with groups of several sizes. The 76-byte block after it uses one group
// size and also covers a separate destination.
TEST(ImageLayout, SwapEndian)
{
    const struct {
        const char *name;
        const char *in;
        // Counts groups, not bytes, so count x group bytes are handled. Count 1 with group 2
        // changes the first two of four bytes, and count 2 with group 0 covers no bytes at all,
        // which is why it succeeds without a change.
        uint32_t count;
        uint8_t group;
        int want_status;
        const char *want;
    } cases[] = {
        {"group 4 reverses a 32-bit value", "12 34 56 78", 1, 4, 0, "78 56 34 12"},
        {"group 2 swaps each 16-bit value", "12 34 56 78", 2, 2, 0, "34 12 78 56"},
        {"only count groups are touched", "12 34 56 78", 1, 2, 0, "34 12 56 78"},
        {"group 8 reverses a 64-bit value", "01 02 03 04 05 06 07 08", 1, 8, 0, "08 07 06 05 04 03 02 01"},
        {"group 3 is odd: refused", "12 34 56 78", 1, 3, ERR_BAD_ARG, "12 34 56 78"},
        {"count 0 is refused", "12 34 56 78", 0, 4, ERR_BAD_ARG, "12 34 56 78"},
        {"group 0 changes nothing and succeeds", "12 34 56 78", 2, 0, 0, "12 34 56 78"},
    };
    for (const auto &c : cases) {
        Bytes in = bytes(c.in);
        int st = swap_endian(in.data(), in.data(), c.count, c.group);
        EXPECT_EQ(st, c.want_status) << c.name << ": have " << st << ", want " << c.want_status;
        EXPECT_EQ(hexdump(str(in)), hexdump(unhex(c.want)))
            << c.name << ": have " << hexdump(str(in)) << ", want " << c.want;
    }

    // The sprite bank header: 19 groups of 4, separate and in place alike,
    // against a reversal done here.
    Bytes src = pattern(76, 9), sep(76, 0xEE), in = src, want(76);
    for (size_t g = 0; g < 19; g++)
        for (size_t j = 0; j < 4; j++) want[g * 4 + j] = src[g * 4 + 3 - j];
    EXPECT_EQ(swap_endian(src.data(), sep.data(), 19, 4), 0);
    EXPECT_EQ(swap_endian(in.data(), in.data(), 19, 4), 0);
    EXPECT_EQ(str(sep), str(want)) << "separate: bytes differ";
    EXPECT_EQ(str(in), str(want)) << "in place: bytes differ";
    uint8_t b[4] = {};
    EXPECT_EQ(swap_endian(nullptr, b, 1, 2), ERR_BAD_ARG) << "null source";
    EXPECT_EQ(swap_endian(b, nullptr, 1, 2), ERR_BAD_ARG) << "null destination";
}

// ---- BMP output ---------------------------------------------------------

// Runs each test in a fresh temporary folder, since bmp_out writes into
// the current folder.
class ImageBmp : public testing::Test {
protected:
    // dir is the temporary folder of the running test, old the folder to go back to afterwards.
    std::string dir, old;
    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        // Saved before the folder changes, since TearDown depends on it to find the way back.
        old = buf;
        dir = make_temp_dir("bmp");
        ASSERT_FALSE(dir.empty());
        // From here on the plain file names used by the tests resolve inside the temporary folder,
        // for writing, reading back and the checks that no file exists.
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // Leaves the folder before deleting it, so that the process is not left with a removed
        // current folder for the next test.
        EXPECT_EQ(chdir(old.c_str()), 0);
        remove_tree(dir);
    }
};

// 2^bpp colour words, all different (0x123 is odd, so i x 0x123 runs
// through distinct 15-bit values), some with bit 15 set.
Bytes colour_words(int entries, uint32_t seed)
{
    Bytes w;
    for (int i = 0; i < entries; i++) {
        uint32_t v = (uint32_t(i) * 0x123 + seed) & 0x7FFF;
        // Sets bit 15 for entries 2, 3, 6, 7 and so on. The bit carries no colour, so a decoder
        // that let it through would give wrong values for those entries. A 1-bit palette has just
        // entries 0 and 1 and so has no such word.
        if (i & 2) v |= 0x8000;
        // High byte first, the order in which colour_word_rgb and the decoders take a word.
        w.push_back(uint8_t(v >> 8));
        w.push_back(uint8_t(v));
    }
    return w;
}

// BMP palette entries (blue, green, red, 0) made here from colour words.
Bytes quads_of(const Bytes &words)
{
    Bytes q;
    // The bound i + 1 < size keeps the loop inside the buffer if the length is odd. The word 7C 1F
    // becomes f8 00 f8 00.
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        uint8_t rgb[3];
        colour_word_rgb(words[i], words[i + 1], rgb);
        q.insert(q.end(), {rgb[2], rgb[1], rgb[0], 0});
    }
    return q;
}

// Palette index of pixel x in a row of packed indices, leftmost pixel in
// the high bits.
int index_at(const uint8_t *row, int x, int bpp)
{
    if (bpp == 8) return row[x];
    // Even pixels are in the high half of a byte and odd ones in the low half, so pixel 3 is
    // row[1] & 15.
    if (bpp == 4) return (x & 1) ? (row[x / 2] & 15) : (row[x / 2] >> 4);
    // Any other depth is read as 1 bit. Pixel 10 is in byte 1, shifted down by 7 - 2 = 5.
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

// Checks the decoded picture against the buffer (rows top first): each
// pixel's colour from words[index] for palette pictures, from the blue,
// green, red bytes for 24 bits.
void expect_pixels(const std::string &what, const DecodedBmp &d, const uint8_t *pixels, size_t stride, int w,
                   int h, int bpp, const Bytes &words)
{
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // case. The size checks must come before the loops, because those index d.rgb by w and h.
    ASSERT_TRUE(d.ok) << what << ": stb_image cannot read the file";
    ASSERT_EQ(d.width, w) << what;
    ASSERT_EQ(d.height, h) << what;
    // Stops after five wrong pixels, so that a picture that is wrong throughout does not flood the
    // log.
    int bad = 0;
    for (int y = 0; y < h && bad < 5; y++)
        for (int x = 0; x < w && bad < 5; x++) {
            const uint8_t *row = pixels + size_t(y) * stride;
            uint8_t want[3];
            if (bpp == 24) {
                // The buffer has blue first and the decoded picture red first, so the bytes are
                // turned round before comparing.
                want[0] = row[3 * x + 2];
                want[1] = row[3 * x + 1];
                want[2] = row[3 * x];
            } else {
                int i = index_at(row, x, bpp);
                colour_word_rgb(words[2 * i], words[2 * i + 1], want);
            }
            const uint8_t *have = &d.rgb[(size_t(y) * w + x) * 3];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2]) {
                bad++;
                ADD_FAILURE() << what << ": pixel " << x << "," << y << ": have " << hexdump(str(have, 3))
                              << ", want " << hexdump(str(want, 3));
            }
        }
}

struct BmpCase {
    const char *name;
    int32_t width, height;
    uint16_t bpp;
    // The 24-bit case with a palette given expects offset 54 as without one, so the palette must
    // not reach the file.
    bool give_palette;
    // The offset is 54 plus 4 bytes for each of 2^bpp palette entries: 62, 118 or 1078, and plain
    // 54 for 24 bits. The stride is the row rounded up to 4 bytes, so 33 pixels at 1 bit take 8.
    // The image size is stride x height and the file size is offset + image, as in 118 + 2208 =
    // 2326 for 184 x 24 at 4 bits.
    uint32_t want_size, want_offset, want_stride, want_image;
};

TEST_F(ImageBmp, HeadersSizesAndPixels)
{
    const BmpCase cases[] = {
        {"24 bits 1x1: 54 + one row of 4", 1, 1, 24, false, 58, 54, 4, 4},
        {"24 bits width 1: stride 4", 1, 3, 24, false, 66, 54, 4, 12},
        {"24 bits width 2: stride 8", 2, 3, 24, false, 78, 54, 8, 24},
        {"24 bits width 3: stride 12", 3, 3, 24, false, 90, 54, 12, 36},
        {"24 bits width 4: stride 12", 4, 3, 24, false, 90, 54, 12, 36},
        {"24 bits width 5: stride 16", 5, 3, 24, false, 102, 54, 16, 48},
        {"24 bits with a palette given: no palette written", 5, 2, 24, true, 86, 54, 16, 32},
        {"8 bits 320x240", 320, 240, 8, true, 77878, 1078, 320, 76800},
        {"8 bits 48x48, a face", 48, 48, 8, true, 3382, 1078, 48, 2304},
        {"4 bits 32x16", 32, 16, 4, true, 374, 118, 16, 256},
        {"4 bits 184x24: stride 92", 184, 24, 4, true, 2326, 118, 92, 2208},
        {"4 bits width 3: stride rounds up to 4", 3, 2, 4, true, 126, 118, 4, 8},
        {"1 bit width 33: stride 8", 33, 3, 1, true, 86, 62, 8, 24},
        {"1 bit width 32: stride 4", 32, 2, 1, true, 70, 62, 4, 8},
        {"8 bits 160x240: short rows sent in several staged pieces", 160, 240, 8, true, 39478, 1078, 160, 38400},
        {"24 bits width 84: stride 252, the longest staged row, two pieces", 84, 70, 24, false, 17694, 54, 252, 17640},
        {"24 bits width 86: stride 260, rows sent as they are", 86, 3, 24, false, 834, 54, 260, 780},
    };
    int k = 0;
    for (const BmpCase &c : cases) {
        std::string name = "T" + std::to_string(k++) + ".BMP";
        // The 24-bit cases use a full 256-word table too, as a stock of colours for the pixel loop
        // below. k was already raised for the file name, so the first case has seed 0x345 and not
        // 0.
        Bytes words = colour_words(c.bpp == 24 ? 256 : 1 << c.bpp, uint32_t(k) * 0x345);
        Bytes pal = quads_of(words);
        // Filled over the full stride, so the filler bytes at the row ends hold pattern values
        // too. The raw row check below then shows whether they were copied or replaced.
        Bytes px = pattern(size_t(c.want_stride) * c.height, uint32_t(k));
        // The colour number moves by 1 per column and by 3 per row, so neighbouring pixels differ
        // in both directions; pixel 4,2 takes entry 4 + 6 = 10. For width 5 the loops fill 15
        // bytes of a 16-byte row.
        if (c.bpp == 24) // pixel bytes made from colour words too; fillers stay
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++)
                    for (int j = 0; j < 3; j++)
                        px[size_t(y) * c.want_stride + 3 * x + j] = pal[4 * ((x + 3 * y) % 256) + 2 - j];

        int st = 1;
        std::string out = captured_after(
            [&] { st = bmp_out(name.c_str(), c.give_palette ? pal.data() : nullptr, px.data(), c.width, c.height, c.bpp); });
        EXPECT_EQ(st, 0) << c.name << ": have " << st << ", want 0";
        EXPECT_EQ(out, "done > " + name + "\n") << c.name << ": have " << hexdump(out);

        std::string file = read_file(name);
        // Has to stop the test on a mismatch, since the substr calls below throw when their start
        // lies beyond the end of a short file.
        ASSERT_EQ(file.size(), c.want_size) << c.name << ": have " << file.size() << " bytes, want " << c.want_size;
        std::string hw = bmp_header(c.want_size, c.want_offset, c.width, c.height, c.bpp, c.want_image);
        EXPECT_EQ(hexdump(file.substr(0, 54)), hexdump(hw))
            << c.name << ": header\n have " << hexdump(file.substr(0, 54)) << "\n want " << hexdump(hw);
        if (c.bpp != 24) {
            EXPECT_EQ(file.substr(54, c.want_offset - 54), str(pal)) << c.name << ": colour table";
        }
        // Rows bottom row first, each straight from the buffer, fillers too.
        for (int j = 0; j < c.height; j++)
            EXPECT_EQ(file.substr(c.want_offset + size_t(j) * c.want_stride, c.want_stride),
                      str(px.data() + size_t(c.height - 1 - j) * c.want_stride, c.want_stride))
                << c.name << ": file row " << j;
        // The raw checks above compare bytes with the same numbers the table was built on.
        // Decoding with stb_image adds an independent reader, which also has to agree on row order
        // and colours.
        expect_pixels(c.name, decode_bmp(name), px.data(), c.want_stride, c.width, c.height, c.bpp, words);
    }
}

TEST_F(ImageBmp, RefusalsCreateNoFile)
{
    Bytes pal(1024, 0x10), px(4096, 0x01);
    const struct {
        const char *name;
        int32_t width, height;
        uint16_t bpp;
        bool palette, pixels;
    } cases[] = {
        {"bpp 16", 4, 4, 16, true, true},
        {"bpp 32", 4, 4, 32, true, true},
        {"bpp 2", 4, 4, 2, true, true},
        {"bpp 0", 4, 4, 0, true, true},
        {"width 0", 0, 4, 8, true, true},
        {"height 0", 4, 0, 8, true, true},
        {"negative width", -4, 4, 8, true, true},
        {"negative height", 4, -4, 24, false, true},
        {"8 bits without a palette", 4, 4, 8, false, true},
        {"1 bit without a palette", 32, 1, 1, false, true},
        {"no pixels", 4, 4, 24, false, false},
    };
    for (const auto &c : cases) {
        // Starts as the success value, so the check passes on the status the call returned and not
        // on a leftover.
        int st = 0;
        std::string out = captured_after([&] {
            st = bmp_out("REFUSED.BMP", c.palette ? pal.data() : nullptr, c.pixels ? px.data() : nullptr,
                         c.width, c.height, c.bpp);
        });
        EXPECT_EQ(st, ERR_BAD_ARG) << c.name << ": have " << st << ", want " << ERR_BAD_ARG;
        EXPECT_EQ(out, "") << c.name << ": printed " << hexdump(out);
        // One file name serves all cases, so a file made by one case is reported by the ones after
        // it as well.
        EXPECT_FALSE(file_exists("REFUSED.BMP")) << c.name << ": a file was created";
    }
}

TEST_F(ImageBmp, FirstBufferRowIsTheTopLine)
{
    // 8 bits, 4x3: buffer row 0 holds index 1, rows 1 and 2 index 0.
    Bytes words = bytes("001f 7c00"), pal = quads_of(words);
    // An 8-bit picture has a table of 256 entries of 4 bytes, so the two colours made here are
    // extended with black to the full 1024 bytes.
    pal.resize(1024, 0);
    Bytes px = bytes("01010101 00000000 00000000");
    // The captured text is dropped; the capture is there to keep the writer's message out of the
    // test log.
    testing::internal::CaptureStdout();
    ASSERT_EQ(bmp_out("ROWS.BMP", pal.data(), px.data(), 4, 3, 8), 0);
    testing::internal::GetCapturedStdout();
    std::string file = read_file("ROWS.BMP");
    // 54 header bytes and 1024 palette bytes make 1078, followed by three rows of 4.
    ASSERT_EQ(file.size(), 1078u + 12);
    EXPECT_EQ(hexdump(file.substr(1078)), "00 00 00 00 00 00 00 00 01 01 01 01 ")
        << "the row with index 1 comes last in the file";
    DecodedBmp d = decode_bmp("ROWS.BMP");
    ASSERT_TRUE(d.ok);
    // Colour 1 is blue 248 (word 7C 00); colour 0 red 248 (word 00 1F).
    EXPECT_EQ(hexdump(str(d.rgb.data(), 12)), "00 00 f8 00 00 f8 00 00 f8 00 00 f8 ") << "top line";
    // A decoded row is 4 x 3 = 12 bytes, so the third and last one starts at 24.
    EXPECT_EQ(hexdump(str(d.rgb.data() + 24, 12)), "f8 00 00 f8 00 00 f8 00 00 f8 00 00 ") << "bottom line";
}

TEST_F(ImageBmp, ReplacesAnExistingFile)
{
    // Much longer than the 58-byte file that replaces it. If the old content were overwritten
    // without being cut off, the size would stay at 100,000.
    ASSERT_TRUE(write_file("Old Name.bmp", std::string(100000, 'x')));
    uint8_t px[4] = {0x10, 0x20, 0x30, 0x00};
    std::string out = captured_after([&] { EXPECT_EQ(bmp_out("Old Name.bmp", nullptr, px, 1, 1, 24), 0); });
    EXPECT_EQ(out, "done > Old Name.bmp\n") << "the name exactly as passed: have " << hexdump(out);
    std::string file = read_file("Old Name.bmp");
    EXPECT_EQ(file.size(), 58u) << "have " << file.size() << " bytes, want 58";
    // One pixel of three bytes and one filler, which comes from the buffer passed in.
    EXPECT_EQ(hexdump(file.substr(54)), "10 20 30 00 ");
}

TEST_F(ImageBmp, PalbmpOutRecords)
{
    const struct {
        const char *name;
        int32_t width, height;
        uint16_t bpp;
        // The record is 2 bytes per palette entry plus the packed pixels: 16 x 2 + 32 x 16 / 2 =
        // 288. The file is larger, since each entry takes 4 bytes there and the header adds 54: 54
        // + 64 + 256 = 374.
        size_t want_advance;
        uint32_t want_size;
    } cases[] = {
        {"4 bits 32x16: record of 32 + 256 bytes", 32, 16, 4, 288, 374},
        {"8 bits 320x240: record of 512 + 76,800 bytes", 320, 240, 8, 77312, 77878},
        {"1 bit 64x2: record of 4 + 16 bytes", 64, 2, 1, 20, 78},
    };
    int k = 0;
    for (const auto &c : cases) {
        std::string name = "P" + std::to_string(k++) + ".BMP";
        Bytes words = colour_words(1 << c.bpp, uint32_t(k) * 0x777);
        Bytes rec = words;
        // Rows in a record have no filler. The widths here give rows of 16, 320 and 8 bytes, which
        // are multiples of 4 already and so can go into a BMP as they are.
        Bytes px = pattern(size_t(c.width) * c.height * c.bpp / 8, uint32_t(k) + 40);
        rec.insert(rec.end(), px.begin(), px.end());
        // With this byte in place the expected return address points at a real element and not at
        // the end of the vector.
        rec.push_back(0x5A); // a byte behind the record
        const uint8_t *next = nullptr;
        std::string out = captured_after([&] { next = palbmp_file(name.c_str(), rec.data(), c.width, c.height, c.bpp); });
        EXPECT_EQ(next, rec.data() + c.want_advance)
            << c.name << ": have record + " << (next ? next - rec.data() : -1) << ", want + " << c.want_advance;
        EXPECT_EQ(out, "done > " + name + "\n") << c.name << ": have " << hexdump(out);
        std::string file = read_file(name);
        EXPECT_EQ(file.size(), c.want_size) << c.name;
        // 4 << bpp is the table size in bytes: 8, 64 or 1024 for 1, 4 or 8 bits.
        EXPECT_EQ(file.substr(54, size_t(4) << c.bpp), str(quads_of(words))) << c.name << ": colour table";
        expect_pixels(c.name, decode_bmp(name), px.data(), size_t(c.width) * c.bpp / 8, c.width, c.height,
                      c.bpp, words);
    }
}

TEST_F(ImageBmp, PalbmpOutNullRecord)
{
    // A non-null start value, so that the null seen below must have come from the call. The
    // address is compared but not read.
    const uint8_t *next = reinterpret_cast<const uint8_t *>(1);
    std::string out = captured_after([&] { next = palbmp_file("NULL.BMP", nullptr, 32, 16, 4); });
    EXPECT_EQ(next, nullptr);
    // The message names dec_ss_pal, so the refusal is reported for the palette step, which rejects
    // null words. In the next test the same message names palbmp_out instead.
    EXPECT_EQ(out, "Error!  " + kMsgBadArg + "dec_ss_pal\n") << "have " << hexdump(out);
    EXPECT_FALSE(file_exists("NULL.BMP"));
}

TEST_F(ImageBmp, PalbmpOutRefusesWhatItsPaletteOrRowsCannotHold)
{
    // Large enough for the 4-bit and 8-bit cases, the larger of which needs 512 + 12 bytes. The
    // 16-bit case would need 131,072 bytes of palette words alone, so it must be refused before
    // the palette is read.
    Bytes rec = pattern(4096, 2);
    const struct {
        const char *name;
        int32_t width, height;
        uint16_t bpp;
    } cases[] = {
        {"16 bits: 65,536 entries do not fit 256", 16, 2, 16},
        {"4 bits width 4: rows of 2 bytes are not BMP rows", 4, 2, 4},
        {"8 bits width 6: rows of 6 bytes are not BMP rows", 6, 2, 8},
    };
    for (const auto &c : cases) {
        const uint8_t *next = rec.data();
        std::string out = captured_after([&] { next = palbmp_file("NO.BMP", rec.data(), c.width, c.height, c.bpp); });
        EXPECT_EQ(next, nullptr) << c.name;
        EXPECT_EQ(out, "Error!  " + kMsgBadArg + "palbmp_out\n") << c.name << ": have " << hexdump(out);
        EXPECT_FALSE(file_exists("NO.BMP")) << c.name;
    }
}

TEST_F(ImageBmp, PalbmpOutPal0Fix)
{
    // With i = 0 the word is the seed itself, 0x7FFF, which decodes to f8 f8 f8. Replacing it by
    // 01 01 01 is therefore visible in the table.
    Bytes rec = colour_words(16, 0x7FFF); // entry 0 white
    Bytes px = pattern(256, 5);
    rec.insert(rec.end(), px.begin(), px.end());
    // The first 32 bytes of the record are the 16 colour words; the 256 pixel bytes follow.
    Bytes want = quads_of(Bytes(rec.begin(), rec.begin() + 32));
    // The same record is written with the option off and on, so the option alone accounts for a
    // difference between the two tables.
    for (unsigned char on : {0, 1}) {
        std::string name = on ? "ON.BMP" : "OFF.BMP";
        std::string out =
            captured_after([&] { EXPECT_NE(palbmp_file(name.c_str(), rec.data(), 32, 16, 4, on != 0), nullptr); });
        std::string table = read_file(name).substr(54, 64);
        std::string w = str(want);
        // Replaces just the first 4 of the 64 table bytes, so the comparison also proves that
        // entries 1 to 15 keep their colours when the option is on.
        if (on) w.replace(0, 4, unhex("01010100"));
        EXPECT_EQ(hexdump(table), hexdump(w)) << name << ": have " << hexdump(table.substr(0, 8)) << "..., want "
                                              << hexdump(w.substr(0, 8)) << "...";
    }
}

} // namespace
