// The sprite bank exporter, called directly on banks built here.
//
// Each bank is copied into a heap buffer of exactly the length handed to
// sbn_out, so that AddressSanitizer catches any read past it. Names are
// literals; the colours of every written BMP (read back with stb_image)
// are computed here from the bank's colour words and pixel indices.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include "base/status.h"
#include "image/colour.h"
#include "platform/console.h"
#include "sprites/sprite_bank.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// Builds sprite banks in memory, runs sbn_out on them and checks its return value, its console
// text and the files it leaves. make_bank lays a bank out from a list of sprites, tests may then
// damage it or shorten its length, and run_sbn passes it on and captures the output. expect_sprite
// decodes a written file and works out each pixel again from the same index generator and the
// bank's palette bytes. The fixture moves the whole process into a temporary folder, so bare names
// such as "B" land there. Rows of a case table share that folder, so tests that write files remove
// them before the next row.
typedef std::vector<uint8_t> Bytes;

// The four fields that open a 16-byte table entry, each stored in 16 bits. A depth of 0 means 4
// bits per pixel and any other value 8; palette_offset counts bytes from the start of a palette
// block.
struct TestSprite {
    uint16_t width, height, depth, palette_offset;
};

// A bank laid out as header (76 bytes), palette blocks, extra bytes, the
// sprite table, pixel data; or with pixels_first, the pixel data right
// after the header and the table last. Header offsets count from byte 4.
struct TestBank {
    Bytes bytes;
    size_t palette_pos = 0;            // bank position of block 1
    // Counted from bank byte 0, like the other positions here, so it is 4 more than the offset
    // stored in the header.
    size_t table_pos = 0;
    std::vector<size_t> pixel_pos;     // bank position of each sprite's pixels
    uint32_t block_size = 0;
};

// Gives repeatable pixel bytes for sprite n, counted from 1. make_bank stores them and
// expect_sprite asks for them again, so both must pass the same n.
Bytes sprite_indices(const TestSprite &s, int n)
{
    const int bits = s.depth ? 8 : 4;
    const size_t row = size_t(s.width) * bits / 8;
    Bytes px(row * s.height);
    // The terms for sprite and row make a mixed-up sprite or row show as wrong pixels. Sprite 1
    // with 4-byte rows starts with 29 (0x1D), and its second row with 28 + 29 + 3 = 60. A width or
    // height of 0 leaves px empty, so the division by row is never reached with 0.
    for (size_t i = 0; i < px.size(); i++) px[i] = uint8_t(i * 7 + size_t(n) * 29 + i / row * 3);
    return px;
}

// Appends the parts in bank order and notes each position, then fills in the table entries and
// header once all positions are known. With one block of 128, no extra bytes and two sprites, the
// palette is at 76, the table at 204 and the pixels at 240.
TestBank make_bank(uint32_t block_size, uint32_t blocks, uint32_t extra,
                   const std::vector<TestSprite> &sprites, bool pixels_first = false)
{
    TestBank b;
    b.block_size = block_size;
    b.bytes.assign(76, 0xEE);   // unused header words: not looked at
    std::vector<Bytes> px;
    for (size_t k = 0; k < sprites.size(); k++) px.push_back(sprite_indices(sprites[k], int(k) + 1));
    // Runs once per bank, either before the palette or after the table. pixel_pos is filled only
    // here, so the entries can be written only afterwards.
    auto put_pixels = [&] {
        for (const Bytes &p : px) {
            b.pixel_pos.push_back(b.bytes.size());
            b.bytes.insert(b.bytes.end(), p.begin(), p.end());
        }
    };
    if (pixels_first) put_pixels();
    b.palette_pos = b.bytes.size();
    // i * 13 repeats every 256 bytes; the i / 256 term shifts each further 256, so that blocks of
    // 512 also differ and a palette taken from the wrong block shows.
    for (size_t i = 0; i < size_t(blocks) * block_size + extra; i++)
        b.bytes.push_back(uint8_t(i * 13 + i / 256 * 71 + 5));
    b.table_pos = b.bytes.size();
    // Bytes that are not set below stay 0xDD: the last two of the table head and the last four of
    // each entry.
    b.bytes.resize(b.table_pos + 4 + 16 * sprites.size(), 0xDD);
    sample_be16(&b.bytes[b.table_pos], uint32_t(sprites.size()));
    if (!pixels_first) put_pixels();
    // Pixel offsets in the entries count from here, the first sprite's pixels in either layout, so
    // the first sprite has offset 0.
    const size_t pixel_base = pixels_first ? 76 : b.table_pos + 4 + 16 * sprites.size();
    for (size_t k = 0; k < sprites.size(); k++) {
        size_t e = b.table_pos + 4 + 16 * k;
        sample_be16(&b.bytes[e], sprites[k].width);
        sample_be16(&b.bytes[e + 2], sprites[k].height);
        sample_be16(&b.bytes[e + 4], sprites[k].depth);
        sample_be16(&b.bytes[e + 6], sprites[k].palette_offset);
        sample_be32(&b.bytes[e + 8], uint32_t(b.pixel_pos[k] - pixel_base));
    }
    // The three positions are stored less 4, while block_size is a plain length. The distance from
    // palette to table is unaffected: 200 - 72 is still one block of 128.
    sample_be32(&b.bytes[4], uint32_t(b.palette_pos - 4));
    sample_be32(&b.bytes[8], block_size);
    sample_be32(&b.bytes[12], uint32_t(b.table_pos - 4));
    sample_be32(&b.bytes[44], uint32_t(pixel_base - 4));
    return b;
}

// sbn_out on the first len bytes of bank, copied to a buffer of exactly
// len bytes, through the BMP writer sink with the palette-0 option as
// given; its console output is returned.
std::string run_sbn(const Bytes &bank, size_t len, const char *base, int16_t limit, int *result,
                    bool pal0 = false)
{
    // len may be shorter than the bank, which is how tests cut it, but must not be longer, since
    // memcpy reads len bytes from it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[len]);
    memcpy(exact.get(), bank.data(), len);
    testing::internal::CaptureStdout();
    *result = sbn_out(bmp_sink(pal0), SbnOrigin{"soldiers", "B.SBN", 0, false}, base, exact.get(), len, limit);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each test works in a fresh current folder.
class SpriteBank : public testing::Test {
protected:
    // The old folder is noted before the change so that TearDown can return to it. The current
    // folder belongs to the whole process, so these tests cannot run side by side in threads.
    void SetUp() override
    {
        // The console encoding is decided on first use; make that happen
        // while standard output is not a terminal, as under the test runner.
        testing::internal::CaptureStdout();
        con_init();
        testing::internal::GetCapturedStdout();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_ = buf;
        dir_ = make_temp_dir("sprite-bank");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        // Leaves the temporary folder before removing it, so that the process does not stay in a
        // deleted folder.
        EXPECT_EQ(chdir(old_.c_str()), 0);
        remove_tree(dir_);
    }
    std::string old_, dir_;
};

// A written file as it must be: the sprite's size and depth, every pixel
// the colour word that its index names in the run at pal_pos.
void expect_sprite(const std::string &name, const TestBank &b, const TestSprite &s, size_t n,
                   size_t pal_pos, bool pal0)
{
    SCOPED_TRACE(name);
    DecodedBmp d = decode_bmp(name);
    ASSERT_TRUE(d.ok) << "cannot decode " << name;
    const int bits = s.depth ? 8 : 4;
    EXPECT_EQ(d.bpp, bits) << "have bpp " << d.bpp << ", want " << bits;
    ASSERT_EQ(d.width, s.width);
    ASSERT_EQ(d.height, s.height);
    // Computed afresh and not read from the bank, so n must be the sprite's entry number from 1,
    // as make_bank numbered it.
    const Bytes px = sprite_indices(s, int(n));
    const size_t row = size_t(s.width) * bits / 8;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            uint8_t byte = px[size_t(y) * row + (bits == 8 ? size_t(x) : size_t(x) / 2)];
            // At 4 bits the high half of a byte is the left pixel: 0x1D gives index 1 at even x
            // and 13 at odd x.
            unsigned idx = bits == 8 ? byte : (x % 2 ? byte & 15u : byte >> 4);
            uint8_t want[3];
            colour_word_rgb(b.bytes[pal_pos + 2 * idx], b.bytes[pal_pos + 2 * idx + 1], want);
            if (pal0 && idx == 0) want[0] = want[1] = want[2] = 1;
            const uint8_t *have = &d.rgb[(size_t(y) * s.width + size_t(x)) * 3];
            // Stops at the first wrong pixel, so one bad palette does not give a message per
            // pixel. Only this helper returns; the caller goes on with its next file.
            ASSERT_TRUE(memcmp(have, want, 3) == 0)
                << "pixel " << x << "," << y << " index " << idx << ": have " << int(have[0]) << ","
                << int(have[1]) << "," << int(have[2]) << ", want " << int(want[0]) << ","
                << int(want[1]) << "," << int(want[2]);
        }
}

// One file expected: its literal name, the block (from 1) and entry (from 1).
struct Want {
    const char *name;
    uint32_t block, entry;
};

// One bank and the files it must give. want is in the order of writing, blocks first and entries
// within them, because the console text is compared in that order. extra counts palette bytes
// after the last whole block.
struct SelectCase {
    const char *why;
    uint32_t block_size, blocks, extra;
    std::vector<TestSprite> sprites;
    int16_t limit;
    std::vector<Want> want;
};

void run_select(const SelectCase &c, bool pal0)
{
    SCOPED_TRACE(c.why);
    TestBank b = make_bank(c.block_size, c.blocks, c.extra, c.sprites);
    int r = 99;
    std::string out = run_sbn(b.bytes, b.bytes.size(), "B", c.limit, &r);
    std::vector<std::string> names;
    for (const Want &w : c.want) names.push_back(w.name);
    EXPECT_EQ(r, 0) << "have " << r << ", want 0";
    EXPECT_EQ(out, done_lines(names)) << "have " << out << "want " << done_lines(names);
    // The done lines are checked in writing order above, the folder against a sorted copy.
    // Comparing the whole listing also finds files that should not have been written.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(list_files("."), sorted);
    for (const Want &w : c.want) {
        const TestSprite &s = c.sprites[w.entry - 1];
        // The palette starts at the block's position plus the sprite's own offset: with blocks of
        // 512, entry 1 in block 2 with offset 0 reads from 76 + 512 = 588.
        size_t pal = b.palette_pos + size_t(w.block - 1) * c.block_size + s.palette_offset;
        expect_sprite(w.name, b, s, w.entry, pal, pal0);
        remove(w.name);
    }
}

// Its 4-byte rows pass the row test and its palette offset 0 passes limit 0 in every block, so
// tests use it as the sprite that gets written.
const TestSprite k4x8 = {8, 2, 0, 0};

// A sprite is written when its palette offset is at most the limit, its row is a multiple of 32
// bits and, after block 1, its offset is 0. The middle number of the name is the block when there
// are several, otherwise the offset divided by 32, so 64 gives _02_.
TEST_F(SpriteBank, SelectionAndNaming)
{
    // Offset 128 in a single block of 128 is allowed, and its colours then come from the sprite
    // table that follows: 76 + 128 = 204 is the table's position. Limit -1 with block size 0x8000
    // becomes -32768, which even offset 0 exceeds. The rows with 8-bit sprites use blocks of 512,
    // the size of 256 colour words.
    const SelectCase cases[] = {
        {"one block, limit 0: only palette offset 0, named _00_, numbers count skipped entries",
         128, 1, 0, {k4x8, {8, 2, 0, 32}, k4x8}, 0,
         {{"B_00_001.BMP", 1, 1}, {"B_00_003.BMP", 1, 3}}},
        {"one block of 128, limit -1: offset 64 as _02_, 128 (block end) as _04_, 160 skipped",
         128, 1, 0, {k4x8, {8, 3, 0, 64}, {8, 2, 0, 160}, {16, 1, 0, 128}}, -1,
         {{"B_00_001.BMP", 1, 1}, {"B_02_002.BMP", 1, 2}, {"B_04_004.BMP", 1, 4}}},
        {"three blocks, limit 0: palette 0 sprites once per block, named by block",
         128, 3, 0, {k4x8, {8, 2, 0, 32}}, 0,
         {{"B_01_001.BMP", 1, 1}, {"B_02_001.BMP", 2, 1}, {"B_03_001.BMP", 3, 1}}},
        {"three blocks, limit -1: a non-zero offset only from block 1",
         512, 3, 0, {k4x8, {8, 2, 0, 32}, {8, 1, 1, 0}}, -1,
         {{"B_01_001.BMP", 1, 1}, {"B_01_002.BMP", 1, 2}, {"B_01_003.BMP", 1, 3},
          {"B_02_001.BMP", 2, 1}, {"B_02_003.BMP", 2, 3}, {"B_03_001.BMP", 3, 1},
          {"B_03_003.BMP", 3, 3}}},
        {"row width: 4-bit 24 and 8-bit 12 written, 4-bit 6 and 8-bit 10 skipped",
         512, 1, 0, {{24, 2, 0, 0}, {6, 2, 0, 0}, {10, 2, 1, 0}, {12, 3, 1, 0}}, 0,
         {{"B_00_001.BMP", 1, 1}, {"B_00_004.BMP", 1, 4}}},
        {"depth 1, 8 and 0x100 are 8 bits (width 4 fits); depth 0 is 4 bits (width 4 skipped)",
         512, 1, 0, {{4, 2, 1, 0}, {4, 2, 8, 0}, {4, 2, 0x100, 0}, {4, 2, 0, 0}, {8, 2, 0, 0}}, 0,
         {{"B_00_001.BMP", 1, 1}, {"B_00_002.BMP", 1, 2}, {"B_00_003.BMP", 1, 3},
          {"B_00_005.BMP", 1, 5}}},
        {"a remainder shorter than a block is no block: two blocks, named by block",
         128, 2, 127, {k4x8}, 0, {{"B_01_001.BMP", 1, 1}, {"B_02_001.BMP", 2, 1}}},
        {"one and a half blocks are one block: named by palette",
         128, 1, 64, {k4x8, {8, 2, 0, 96}}, -1, {{"B_00_001.BMP", 1, 1}, {"B_03_002.BMP", 1, 2}}},
        {"no palette block: table less than one block after the palette area",
         128, 0, 127, {k4x8}, 0, {}},
        {"sprite_count 0: nothing written", 128, 2, 0, {}, -1, {}},
        {"limit -1 takes the block size's low 16 bits: 0x10020 admits 32, not 64",
         0x10020, 1, 0, {k4x8, {8, 2, 0, 32}, {8, 2, 0, 64}}, -1,
         {{"B_00_001.BMP", 1, 1}, {"B_01_002.BMP", 1, 2}}},
        {"limit -1 with a block size whose low 16 bits are negative as signed: nothing",
         0x8000, 1, 0, {k4x8}, -1, {}},
    };
    for (const SelectCase &c : cases) run_select(c, false);
}

TEST_F(SpriteBank, Pal0FixMakesEntry0Colour010101)
{
    const SelectCase c = {"palette-0 option on, 4- and 8-bit, two blocks", 512, 2, 0,
                          {{8, 4, 0, 0}, {4, 4, 1, 0}}, 0,
                          {{"B_01_001.BMP", 1, 1}, {"B_01_002.BMP", 1, 2},
                           {"B_02_001.BMP", 2, 1}, {"B_02_002.BMP", 2, 2}}};
    TestBank b = make_bank(c.block_size, c.blocks, c.extra, c.sprites);
    int r = 99;
    run_sbn(b.bytes, b.bytes.size(), "B", 0, &r, true);
    ASSERT_EQ(r, 0);
    for (const Want &w : c.want) {
        // The file's palette is read directly because the picture cannot show this change for the
        // 8-bit sprite: its indices run from 58 to 172, so no pixel uses entry 0.
        std::string f = read_file(w.name);
        ASSERT_GE(f.size(), 62u) << w.name;
        // Bytes 54 to 61 are the first two palette entries of four bytes each. Twelve characters
        // of the dump cover entry 0 alone; the second entry is there for the failure message.
        EXPECT_EQ(hexdump(f.substr(54, 8)).substr(0, 12), "01 01 01 00 ")
            << w.name << ": have " << hexdump(f.substr(54, 8));
        const TestSprite &s = c.sprites[w.entry - 1];
        expect_sprite(w.name, b, s, w.entry, b.palette_pos + (w.block - 1) * c.block_size, true);
    }
}

struct FailCase {
    const char *why;
    TestSprite second;            // the sprite after a 4-bit 8x2 one
    std::string want_tail;        // the message after the first file's line
};

TEST_F(SpriteBank, ZeroSizeAndUnwritableEndTheBank)
{
    const FailCase cases[] = {
        {"width 0 passes the row test, bmp_out refuses it", {0, 2, 0, 0}, kMsgError + kMsgBadArg},
        {"height 0: bmp_out refuses it", {8, 0, 0, 0}, kMsgError + kMsgBadArg},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.why);
        // A good sprite follows the refused one, so a loop that carried on after the failure would
        // leave B_00_003.BMP behind.
        TestBank b = make_bank(128, 1, 0, {k4x8, c.second, k4x8});
        int r = 99;
        std::string out = run_sbn(b.bytes, b.bytes.size(), "B", 0, &r);
        // The message ends with bmp_out, the function that refused, and not with the base name as
        // for unsupported banks.
        std::string want = done_lines({"B_00_001.BMP"}) + c.want_tail + "bmp_out\n";
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out, want) << "have " << hexdump(out) << ", want " << hexdump(want);
        EXPECT_EQ(list_files("."), std::vector<std::string>{"B_00_001.BMP"});
        remove("B_00_001.BMP");
    }

    // An output name in a folder that does not exist cannot be created.
    TestBank b = make_bank(128, 1, 0, {k4x8});
    int r = 99;
    std::string out = run_sbn(b.bytes, b.bytes.size(), "no-such-folder/B", 0, &r);
    std::string want = kMsgError + kMsgWrite + "bmp_out\n";
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, want) << "have " << hexdump(out) << ", want " << hexdump(want);
    EXPECT_TRUE(list_files(".").empty());
}

// A bank of two 4-bit sprites with one block, changed by each row.
struct RangeCase {
    const char *why;
    // Puts the table at the bank's end, so that an entry or palette running past it leaves the
    // bank. With the pixels last, a third entry would still fall inside the pixel data and go
    // unnoticed.
    bool pixels_first;
    std::vector<TestSprite> sprites;
    int16_t limit;
    // Runs on the finished bank. It may overwrite fields, or lower len to cut the bank while bytes
    // stays whole; len starts as the full size.
    std::function<void(TestBank &, size_t &len)> change;
    // Compared both with the done lines and with the folder listing, without sorting, so a longer
    // list would have to be in name order too.
    std::vector<std::string> written_before;
};

TEST_F(SpriteBank, OutOfRangeFieldsAreUnsupported)
{
    // With the pixels last this bank is 272 bytes: 8 bytes of pixels at 240, then 24 at 248.
    // Taking one byte off the length therefore cuts only the second sprite's last row.
    const std::vector<TestSprite> two = {k4x8, {16, 3, 0, 0}};
    const RangeCase cases[] = {
        // Header fields: nothing is written.
        {"bank shorter than the 76-byte header", false, two, 0,
         [](TestBank &, size_t &len) { len = 75; }, {}},
        {"palette_block_size 0", false, two, 0,
         [](TestBank &b, size_t &) { sample_be32(&b.bytes[8], 0); }, {}},
        {"sprite_table before palette_area", false, two, 0,
         [](TestBank &b, size_t &) { sample_be32(&b.bytes[12], get_be32(b.bytes, 4) - 1); }, {}},
        {"sprite_table at the bank's end", false, two, 0,
         [](TestBank &b, size_t &len) { sample_be32(&b.bytes[12], uint32_t(len - 4)); }, {}},
        {"table head cut: 3 of its 4 bytes in the bank", false, two, 0,
         [](TestBank &b, size_t &len) { len = b.table_pos + 3; }, {}},
        {"sprite_table near 2^32: 4 + offset must not wrap", false, two, 0,
         [](TestBank &b, size_t &) { sample_be32(&b.bytes[12], 0xFFFFFFFE); }, {}},
        {"palette_area and sprite_table near 2^32", false, two, 0,
         [](TestBank &b, size_t &) {
             // The two offsets are 128 apart, exactly one block, so the block count looks right
             // and only a check against the bank's length can refuse them.
             sample_be32(&b.bytes[4], 0xFFFFFF00);
             sample_be32(&b.bytes[12], 0xFFFFFF80);
         }, {}},
        {"sprite_count one entry more than the bank holds", true, two, 0,
         [](TestBank &b, size_t &) { sample_be16(&b.bytes[b.table_pos], 3); }, {}},
        {"sprite_count 0xFFFF", false, two, 0,
         [](TestBank &b, size_t &) { sample_be16(&b.bytes[b.table_pos], 0xFFFF); }, {}},
        // Entry fields, checked when the entry is reached: files before stay.
        {"4-bit palette at the block's end runs past a one-entry table that ends the bank", true,
         {{8, 2, 0, 128}}, -1, [](TestBank &, size_t &) {}, {}},
        {"8-bit palette of 512 bytes from a block of 128 runs past the bank", true,
         {k4x8, {4, 2, 1, 0}}, 0, [](TestBank &, size_t &) {}, {"HV10100_00_001.BMP"}},
        {"pixel rows one byte past the bank's end", false, two, 0,
         [](TestBank &, size_t &len) { len -= 1; }, {"HV10100_00_001.BMP"}},
        {"pixel_offset at the bank's end with rows to read", false, two, 0,
         [](TestBank &b, size_t &len) {
             // Field 8 of the second entry, after the 4-byte head and one 16-byte entry. The value
             // is the length less the pixel base, 272 - 240 = 32, so the pixels would start
             // exactly at the bank's end.
             sample_be32(&b.bytes[b.table_pos + 4 + 16 + 8], uint32_t(len - (b.table_pos + 4 + 32)));
         }, {"HV10100_00_001.BMP"}},
        {"pixel_offset near 2^32", false, two, 0,
         [](TestBank &b, size_t &) { sample_be32(&b.bytes[b.table_pos + 4 + 16 + 8], 0xFFFFFFFF); },
         {"HV10100_00_001.BMP"}},
        {"pixel_area near 2^32 (used from the first entry)", false, two, 0,
         [](TestBank &b, size_t &) { sample_be32(&b.bytes[44], 0xFFFFFFF0); }, {}},
        {"height 0xFFFF", false, two, 0,
         [](TestBank &b, size_t &) { sample_be16(&b.bytes[b.table_pos + 4 + 16 + 2], 0xFFFF); },
         {"HV10100_00_001.BMP"}},
        {"width 0xFFF8 (rows of whole units)", false, two, 0,
         [](TestBank &b, size_t &) { sample_be16(&b.bytes[b.table_pos + 4 + 16], 0xFFF8); },
         {"HV10100_00_001.BMP"}},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.why);
        TestBank b = make_bank(128, 1, 0, c.sprites, c.pixels_first);
        size_t len = b.bytes.size();
        c.change(b, len);
        int r = 99;
        std::string out = run_sbn(b.bytes, len, "HV10100", c.limit, &r);
        // The base name serves twice: it begins the file names and closes the unsupported message.
        std::string want = done_lines(c.written_before) + kMsgError + kMsgUnsupported + "HV10100\n";
        EXPECT_EQ(r, -1) << "have " << r << ", want -1";
        EXPECT_EQ(out, want) << "have " << hexdump(out) << ", want " << hexdump(want);
        std::vector<std::string> files = list_files(".");
        EXPECT_EQ(files, c.written_before);
        for (const std::string &f : files) remove(f.c_str());
    }
}

// A bank without palette block writes nothing and looks at no entry, so
// entries outside the bank do not make it unsupported.
TEST_F(SpriteBank, WithoutPaletteBlockNoEntryIsRead)
{
    struct Case {
        const char *why;
        uint32_t count;       // sprite_count written into the table head
        size_t entry_bytes;   // bytes of the entries left in the bank
    };
    const Case cases[] = {
        {"sprite_count 0xFFFF, the bank ends after the table head", 0xFFFF, 0},
        {"two entries, the bank ends inside the first", 2, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // 127 palette bytes are one short of a block, so the block count is 0. The same count of
        // 0xFFFF is refused in the range test, where the bank has a block.
        TestBank b = make_bank(128, 0, 127, {k4x8, k4x8});
        sample_be16(&b.bytes[b.table_pos], c.count);
        int r = 99;
        // The 4-byte table head stays whole and only the entries are cut. Limit -1 would admit the
        // sprites' offset 0, so the limit is not what keeps the folder empty.
        std::string out = run_sbn(b.bytes, b.table_pos + 4 + c.entry_bytes, "B", -1, &r);
        EXPECT_EQ(r, 0) << "have " << r << ", want 0";
        EXPECT_EQ(out, "") << "have " << hexdump(out) << ", want nothing";
        EXPECT_TRUE(list_files(".").empty());
    }
}

TEST_F(SpriteBank, NullArgumentsAreBadArguments)
{
    TestBank b = make_bank(128, 1, 0, {k4x8});
    // The message names sbn_out because the base name may itself be the null argument.
    const std::string want = kMsgError + kMsgBadArg + "sbn_out\n";
    testing::internal::CaptureStdout();
    const SbnOrigin origin{"soldiers", "B.SBN", 0, false};
    int r1 = sbn_out(bmp_sink(), origin, nullptr, b.bytes.data(), b.bytes.size(), 0);
    int r2 = sbn_out(bmp_sink(), origin, "B", nullptr, 0, 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r1, -1);
    EXPECT_EQ(r2, -1);
    // Both calls run under one capture, so the same line must appear exactly twice, once for the
    // null base and once for the null bank.
    EXPECT_EQ(out, want + want) << "have " << hexdump(out);
    EXPECT_TRUE(list_files(".").empty());
}

} // namespace
