// The picture loops of the colour conversion: every loop this machine has
// (plain, SSE2, AVX2; pix_loop picks one) against the colour formula
// computed here (colour_word_rgb for the default range, the full range's
// c x 8 + c / 4 on its channels), for all 65,536 colour words, for
// row widths that end inside a step of eight or sixteen pixels, in place
// and into a separate buffer; and the one-pass cut and conversion against
// the test's own cut and against cutimage followed by dec_ss_hc.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/status.h"
#include "image/colour.h"
#include "image/layout.h"
#include "tests/fixtures.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Loop {
    const char *name;
    int id;
};
const Loop kLoops[] = {{"plain", PIX_PLAIN}, {"SSE2", PIX_SSE2}, {"AVX2", PIX_AVX2}};

// Selects a loop for the length of a test and goes back to the best after.
struct UseLoop {
    bool there;
    explicit UseLoop(int id) : there(pix_loop(id) == id) {}
    ~UseLoop() { pix_loop(PIX_BEST); }
};

// The two ranges of the channels: 0-248, and the full 0-255.
struct Range {
    const char *name;
    bool full;
};
const Range kRanges[] = {{"default range", false}, {"full range", true}};

// One colour word as red, green, blue in a range: colour_word_rgb's
// channels c x 8, and for the full range c x 8 + c / 4 (the channel's top
// two bits repeated below its three low zero bits).
void word_rgb(uint8_t hi, uint8_t lo, bool full, uint8_t rgb[3])
{
    colour_word_rgb(hi, lo, rgb);
    if (!full) return;
    for (int k = 0; k < 3; k++) rgb[k] = uint8_t(rgb[k] + rgb[k] / 8 / 4);
}

// Deterministic colour words: every bit pattern turns up, bit 15 too.
Bytes words_pattern(size_t count, uint32_t seed)
{
    Bytes b(2 * count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < b.size(); i++) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 23);
    }
    return b;
}

// The 24-bit rows of the width x height words starting at words + at,
// source rows pitch bytes apart: blue, green, red per pixel from
// word_rgb in the range, then (width & 3) zero bytes a row.
Bytes want_rows(const Bytes &words, size_t at, size_t pitch, uint32_t width, uint32_t height, bool full)
{
    Bytes out;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            size_t i = at + y * pitch + 2 * size_t(x);
            uint8_t rgb[3];
            word_rgb(words[i], words[i + 1], full, rgb);
            out.insert(out.end(), {rgb[2], rgb[1], rgb[0]});
        }
        out.insert(out.end(), width & 3, 0);
    }
    return out;
}

std::string str(const Bytes &b, size_t from = 0, size_t n = std::string::npos)
{
    return std::string(b.begin(), b.end()).substr(from, n);
}

// The first byte where a and b differ, for the failure text.
std::string first_difference(const Bytes &a, const Bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    if (i == a.size() && i == b.size()) return "none";
    return "byte " + std::to_string(i) + ": have " + (i < a.size() ? std::to_string(a[i]) : "end") +
           ", want " + (i < b.size() ? std::to_string(b[i]) : "end");
}

TEST(PixelLoops, EveryColourWord)
{
    // All 65,536 words in order, as a picture of 256 x 256 and as one
    // palette of 65,536 entries.
    Bytes words(2 * 65536);
    for (uint32_t v = 0; v < 65536; v++) {
        words[2 * v] = uint8_t(v >> 8);
        words[2 * v + 1] = uint8_t(v);
    }
    for (const Range &g : kRanges) {
        Bytes want = want_rows(words, 0, 512, 256, 256, g.full);
        Bytes want_pal;
        for (uint32_t v = 0; v < 65536; v++)
            want_pal.insert(want_pal.end(), {want[3 * v], want[3 * v + 1], want[3 * v + 2], 0});

        for (const Loop &l : kLoops) {
            UseLoop use(l.id);
            if (!use.there) {
                std::printf("  (no %s loop in this build or on this processor)\n", l.name);
                continue;
            }
            Bytes sep(want.size(), 0xCC);
            ASSERT_EQ(dec_ss_hc(words.data(), sep.data(), 256, 256, g.full), 0) << l.name << ", " << g.name;
            EXPECT_EQ(first_difference(sep, want), "none") << l.name << ", " << g.name << ", separate buffer";

            Bytes in = words;
            in.resize(want.size(), 0xCC);
            ASSERT_EQ(dec_ss_hc(in.data(), in.data(), 256, 256, g.full), 0) << l.name << ", " << g.name;
            EXPECT_EQ(first_difference(in, want), "none") << l.name << ", " << g.name << ", in place";

            Bytes pal(want_pal.size(), 0xCC);
            ASSERT_EQ(dec_ss_pal(words.data(), pal.data(), 65536, false, g.full), 0) << l.name << ", " << g.name;
            EXPECT_EQ(first_difference(pal, want_pal), "none") << l.name << ", " << g.name << ", palette";

            // The palette-0 option lies over either range.
            Bytes pal0(want_pal.size(), 0xCC);
            ASSERT_EQ(dec_ss_pal(words.data(), pal0.data(), 9, true, g.full), 0) << l.name << ", " << g.name;
            Bytes want_pal0(want_pal.begin(), want_pal.begin() + 36);
            want_pal0[0] = want_pal0[1] = want_pal0[2] = 1;
            EXPECT_EQ(first_difference(Bytes(pal0.begin(), pal0.begin() + 36), want_pal0), "none")
                << l.name << ", " << g.name << ", palette with entry 0 #010101";
        }
    }
}

struct WidthCase {
    const char *name;
    uint32_t width, height;
};

TEST(PixelLoops, RowWidthsInPlaceAndSeparate)
{
    const WidthCase cases[] = {
        {"width 1: no step at all, 1 filler", 1, 3},
        {"width 7: one short of an SSE2 step, 3 fillers", 7, 2},
        {"width 8: one SSE2 step", 8, 2},
        {"width 9: a step and one pixel, 1 filler", 9, 3},
        {"width 15: one short of an AVX2 step", 15, 2},
        {"width 16: one AVX2 step", 16, 2},
        {"width 17: an AVX2 step and one pixel", 17, 3},
        {"width 23: AVX2, SSE2 and plain pixels in one row", 23, 4},
        {"width 33: two AVX2 steps and one pixel", 33, 2},
        {"288 x 136: an event picture", 288, 136},
        {"321 x 5: odd width behind whole steps", 321, 5},
    };
    for (const Range &g : kRanges)
    for (const Loop &l : kLoops) {
        UseLoop use(l.id);
        if (!use.there) continue;
        for (const WidthCase &c : cases) {
            Bytes words = words_pattern(size_t(c.width) * c.height, c.width);
            Bytes want = want_rows(words, 0, 2 * size_t(c.width), c.width, c.height, g.full);

            // Guards in front of and behind the output show that exactly the
            // rows' bytes are written.
            Bytes sep(want.size() + 32, 0xCC);
            ASSERT_EQ(dec_ss_hc(words.data(), sep.data() + 16, c.width, c.height, g.full), 0)
                << l.name << ", " << g.name << ", " << c.name;
            Bytes guarded(want.size() + 32, 0xCC);
            std::copy(want.begin(), want.end(), guarded.begin() + 16);
            EXPECT_EQ(first_difference(sep, guarded), "none") << l.name << ", " << g.name << ", " << c.name << ", separate";

            Bytes in = words;
            in.resize(want.size() + 16, 0xCC);
            ASSERT_EQ(dec_ss_hc(in.data(), in.data(), c.width, c.height, g.full), 0) << l.name << ", " << c.name;
            EXPECT_EQ(first_difference(in, Bytes(guarded.begin() + 16, guarded.end())), "none")
                << l.name << ", " << g.name << ", " << c.name << ", in place";
        }
    }
}

struct CutCase {
    const char *name;
    uint32_t src_w, src_h, cut_w, cut_h, x, y;
};

TEST(PixelLoops, CutAndConvertInOnePass)
{
    const CutCase cases[] = {
        {"event 288 x 136 at 16,16: rows land well in front of their words", 512, 256, 288, 136, 16, 16},
        {"event 288 x 138 at 16,16 (picture 145)", 512, 256, 288, 138, 16, 16},
        // Rows 1 to 4 of the output reach into their own words from in front.
        {"event 320 x 240 at 0,0: first rows overlap their own words", 512, 256, 320, 240, 0, 0},
        {"event 320 x 241 at 0,0", 512, 256, 320, 241, 0, 0},
        {"odd width and offset: 17 x 5 at 3,2 of 40 x 9", 40, 9, 17, 5, 3, 2},
        {"to the right and bottom edges: 5 x 3 at 35,6 of 40 x 9", 40, 9, 5, 3, 35, 6},
        // Rows of 3 x 64 bytes out of rows of 128: the output overtakes the
        // words of later rows, so the two steps are taken instead.
        {"whole width: the output rows are longer than the frame's", 64, 6, 64, 6, 0, 0},
        {"a single pixel", 3, 3, 1, 1, 2, 2},
        {"a row wider than the copy aside (3000 pixels)", 3000, 3, 3000, 2, 0, 1},
    };
    for (const Range &g : kRanges)
    for (const Loop &l : kLoops) {
        UseLoop use(l.id);
        if (!use.there) continue;
        for (const CutCase &c : cases) {
            Bytes frame = words_pattern(size_t(c.src_w) * c.src_h, c.src_w + c.x);
            size_t pitch = 2 * size_t(c.src_w);
            Bytes want = want_rows(frame, c.y * pitch + 2 * size_t(c.x), pitch, c.cut_w, c.cut_h, g.full);

            Bytes sep(want.size() + 16, 0xCC);
            ASSERT_EQ(dec_ss_hc_cut(frame.data(), sep.data(), c.src_w, c.src_h, c.cut_w, c.cut_h, c.x, c.y, g.full), 0)
                << l.name << ", " << g.name << ", " << c.name;
            Bytes sep_want = want;
            sep_want.insert(sep_want.end(), 16, 0xCC);
            EXPECT_EQ(first_difference(sep, sep_want), "none") << l.name << ", " << g.name << ", " << c.name << ", separate";

            // In BMP file order: the same rows, bottom row first, nothing
            // behind them written.
            const size_t row = want.size() / c.cut_h;
            Bytes up_want;
            for (size_t r = c.cut_h; r-- > 0;)
                up_want.insert(up_want.end(), want.begin() + long(r * row), want.begin() + long((r + 1) * row));
            up_want.insert(up_want.end(), 16, 0xCC);
            Bytes up(want.size() + 16, 0xCC);
            ASSERT_EQ(dec_ss_hc_cut_up(frame.data(), up.data(), c.src_w, c.src_h, c.cut_w, c.cut_h, c.x, c.y, g.full), 0)
                << l.name << ", " << g.name << ", " << c.name;
            EXPECT_EQ(first_difference(up, up_want), "none") << l.name << ", " << g.name << ", " << c.name << ", bottom up";

            // In place, in a buffer with room for both: the rows at the start,
            // every byte behind them as it was, the same as the two steps.
            size_t room = std::max(frame.size(), want.size()) + 16;
            Bytes in = frame, two = frame;
            in.resize(room, 0xDD);
            two.resize(room, 0xDD);
            Bytes untouched = in;
            ASSERT_EQ(dec_ss_hc_cut(in.data(), in.data(), c.src_w, c.src_h, c.cut_w, c.cut_h, c.x, c.y, g.full), 0)
                << l.name << ", " << g.name << ", " << c.name;
            EXPECT_EQ(first_difference(Bytes(in.begin(), in.begin() + long(want.size())), want), "none")
                << l.name << ", " << g.name << ", " << c.name << ", in place";
            EXPECT_EQ(str(in, want.size()), str(untouched, want.size()))
                << l.name << ", " << c.name << ": bytes behind the rows changed";
            ASSERT_EQ(cutimage(two.data(), two.data(), c.src_w, c.src_h, c.cut_w, c.cut_h, c.x, c.y, 16), 0);
            ASSERT_EQ(dec_ss_hc(two.data(), two.data(), c.cut_w, c.cut_h, g.full), 0);
            EXPECT_EQ(first_difference(in, two), "none")
                << l.name << ", " << c.name << ": differs from cutimage then dec_ss_hc";
        }
    }
}

TEST(PixelLoops, CutAndConvertRefusals)
{
    const struct {
        const char *name;
        bool src, dst;
        uint32_t src_w, src_h, cut_w, cut_h, x, y;
    } cases[] = {
        {"empty rectangle: no picture to convert", true, true, 8, 8, 0, 4, 0, 0},
        {"empty rectangle in height", true, true, 8, 8, 4, 0, 0, 0},
        {"one column past the right edge", true, true, 8, 8, 5, 2, 4, 0},
        {"one row past the bottom edge", true, true, 8, 8, 2, 5, 0, 4},
        {"x so large that x + cut_w wraps in 32 bits", true, true, 8, 8, 4, 1, 0xFFFFFFFEu, 0},
        {"empty frame", true, true, 0, 8, 0, 0, 0, 0},
        // 65536 x 32768 words take 2^32 bytes: past 32 bits.
        {"frame past 32 bits", true, true, 65536, 32768, 1, 1, 0, 0},
        {"null source", false, true, 8, 8, 2, 2, 0, 0},
        {"null destination", true, false, 8, 8, 2, 2, 0, 0},
    };
    for (const auto &c : cases)
    for (auto cut : {dec_ss_hc_cut, dec_ss_hc_cut_up}) {
        const char *way = cut == dec_ss_hc_cut ? "top down" : "bottom up";
        Bytes src = words_pattern(64, 5), dst(256, 0xCC);
        int st = cut(c.src ? src.data() : nullptr, c.dst ? dst.data() : nullptr, c.src_w, c.src_h, c.cut_w, c.cut_h,
                     c.x, c.y, false);
        EXPECT_EQ(st, ERR_BAD_ARG) << c.name << ", " << way << ": have " << st << ", want " << ERR_BAD_ARG;
        EXPECT_EQ(str(dst), std::string(256, '\xcc')) << c.name << ", " << way << ": nothing written";
    }
}

} // namespace
