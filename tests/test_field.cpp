// Field icons (menu choice 6) end to end: the binary on sample discs, the
// palette question, every icon decoded by stb_image and compared colour
// by colour with what this file computes from the disc bytes itself; and
// field_out's names in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "extract/field.h"
#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

// The window is the last 0x30000 bytes of the sample file: 0x60000 + 0x30000 = 0x90000, the full
// size. Anchor positions in this file count from the window's start, not the file's.
constexpr size_t kWindowOffset = 0x60000, kWindowBytes = 0x30000;
constexpr size_t kBefore = 0x23A00, kAfter = 0x6E00; // layout reach around the anchor
// The anchor is itself picture data: sub 1 of group 1 has its palette at offset 0, so these 8
// bytes are that palette's first four colour words.
const uint8_t kAnchor[8] = {0x00, 0x00, 0x88, 0x96, 0x80, 0x88, 0x91, 0x10};

// Code page 932 bytes of the texts (encoded by Python's cp932 codec).
const std::string kAskPal0 = kMsgAskPal0 + "\n";
// The path as messages print it; the sample tree names the same file GAME/FIELD0.BIN.
const std::string kDiscPath = "Q:\\GAME\\FIELD0.BIN";

// One icon as the layout places it: positions relative to the anchor.
struct Icon {
    std::string name;
    // Signed, because the pixels of group 1 lie before the anchor.
    long pixels;
    int w, h;
    // Start of 16 colour words, 32 bytes; icons may share one palette.
    long palette;
};

// Formats with one or two numbers may be passed too: printf ignores surplus arguments. The longest
// name made here, such as FIELD_01_29_12.BMP, has 18 characters, well within the buffer.
std::string nm(const char *fmt, int a, int b = 0, int c = 0)
{
    char s[40];
    snprintf(s, sizeof s, fmt, a, b, c);
    return s;
}

// The 445 icons in the order written, spelled out group by group.
std::vector<Icon> field_icons()
{
    std::vector<Icon> v;
    // Group 1 ends exactly at the anchor. Its widths add up to 22 x 24 + 6 x 32 + 40 = 760, and
    // 760 x 16 bytes x 12 icons = 145,920 = 0x23A00.
    long p = -0x23A00;
    for (int ss = 1; ss <= 29; ss++) {
        int w = ss == 27 ? 40 : (ss == 2 || ss == 8 || ss == 20 || ss == 23 || ss == 26 || ss == 29) ? 32 : 24;
        // An icon 32 rows high takes w / 2 x 32 = w x 16 bytes, so 384 for a width of 24. p runs
        // on from one sub to the next without a gap.
        for (int ii = 1; ii <= 12; ii++, p += w * 16)
            v.push_back({nm("FIELD_01_%02d_%02d.BMP", ss, ii), p, w, 32, 0x20L * (ss - 1)});
    }
    // The pixel position depends on ii alone: the nine subs show the same four pictures, each sub
    // in its own palette. That makes 36 icons from 4 x 192 bytes of pixels.
    for (int ss = 1; ss <= 9; ss++)
        for (int ii = 1; ii <= 4; ii++)
            v.push_back({nm("FIELD_02_%02d_%02d.BMP", ss, ii), 0x5E0 + 192L * (ii - 1), 24, 16, 0x940 + 0x20L * (ss - 1)});
    // Follows the four shared pictures (0x5E0 + 4 x 192 = 0x8E0) and uses the tenth palette of the
    // row, 0x940 + 9 x 0x20 = 0xA60.
    v.push_back({"FIELD_02_10.BMP", 0x8E0, 8, 24, 0xA60});
    // 15 icons of 128 bytes end at 0x1200, where group 4 starts; groups 3 and 4 share the palette
    // at 0x18C0.
    for (int k = 1; k <= 15; k++) v.push_back({nm("FIELD_03_%02d.BMP", k), 0xA80 + 128L * (k - 1), 16, 16, 0x18C0});
    for (int k = 1; k <= 6; k++) v.push_back({nm("FIELD_04_%02d.BMP", k), 0x1200 + 288L * (k - 1), 24, 24, 0x18C0});
    for (int k = 1; k <= 4; k++) v.push_back({nm("FIELD_05_%02d.BMP", k), 0x18E0 + 288L * (k - 1), 24, 24, 0x1D60});
    // Sizes differ within this group, so positions are summed up in p: icon 1 takes 24 x 24 / 2 =
    // 288 bytes and icon 2 starts at 0x35A0. The palettes still step evenly by 0x20.
    const int sizes6[9][2] = {{24, 24}, {24, 32}, {32, 32}, {40, 40}, {48, 40}, {40, 40}, {40, 32}, {16, 40}, {24, 16}};
    p = 0x3480;
    for (int k = 1; k <= 9; k++) {
        v.push_back({nm("FIELD_06_%02d.BMP", k), p, sizes6[k - 1][0], sizes6[k - 1][1], 0x48E0 + 0x20L * (k - 1)});
        p += sizes6[k - 1][0] * sizes6[k - 1][1] / 2;
    }
    v.push_back({"FIELD_06_10.BMP", 0x4A20, 32, 16, 0x4B40});
    v.push_back({"FIELD_07_01.BMP", 0x4B80, 16, 16, 0x4C00});
    // These start with icon 2, hence the index k - 2 below; icon 1 has its own place and palette.
    // Together they take 128 + 32 + 800 + 64 = 0x400 bytes, which leads from 0x4C20 to their
    // palette at 0x5020.
    const int sizes7[4][2] = {{16, 16}, {8, 8}, {40, 40}, {8, 16}};
    p = 0x4C20;
    for (int k = 2; k <= 5; k++) {
        v.push_back({nm("FIELD_07_%02d.BMP", k), p, sizes7[k - 2][0], sizes7[k - 2][1], 0x5020});
        p += sizes7[k - 2][0] * sizes7[k - 2][1] / 2;
    }
    // Here each icon has its own palette, and the palettes begin where the pixels end: 0x50A0 + 5
    // x 128 = 0x5320.
    for (int k = 1; k <= 5; k++)
        v.push_back({nm("FIELD_08_%02d.BMP", k), 0x50A0 + 128L * (k - 1), 16, 16, 0x5320 + 0x20L * (k - 1)});
    v.push_back({"FIELD_09.BMP", 0x5CC0, 64, 15, 0x5EA0});
    v.push_back({"FIELD_10.BMP", 0x5EC0, 32, 16, 0x5FC0});
    v.push_back({"FIELD_11.BMP", 0x5FE0, 16, 16, 0x6060});
    for (int k = 1; k <= 11; k++) v.push_back({nm("FIELD_12_%02d.BMP", k), 0x6080 + 288L * (k - 1), 24, 24, 0x6DE0});
    // The last pixels end at 0x6CE0 + 256 = 0x6DE0, and the palette there ends at 0x6E00, which is
    // kAfter.
    v.push_back({"FIELD_12_12.BMP", 0x6CE0, 8, 64, 0x6DE0});
    return v;
}

// Keeps the order written, as the done lines need it.
std::vector<std::string> names_of(const std::vector<Icon> &icons)
{
    std::vector<std::string> v;
    for (const Icon &i : icons) v.push_back(i.name);
    return v;
}

// "" when the BMP file holds the icon as the window bytes win place it
// around anchor a (colour 0 being 1,1,1 when pal0 is on), else what
// differs first.
std::string check_icon(const std::string &dir, const Icon &icon, const std::vector<uint8_t> &win, size_t a, bool pal0)
{
    std::string path = dir + "/" + icon.name;
    DecodedBmp d = decode_bmp(path);
    char m[200];
    // Differences are returned as text instead of being reported here, so that expect_icons can
    // count them and limit the messages.
    if (!d.ok) return icon.name + ": stb_image cannot read it";
    uint32_t image = uint32_t(icon.w / 2 * icon.h);
    // The pixel offset 118 is 54 header bytes plus 16 colours of 4 bytes. Matching sizes are also
    // what keeps the index into d.rgb in range below.
    if (d.width != icon.w || d.height != icon.h || d.bpp != 4 || d.pixel_offset != 118 || d.image_bytes != image ||
        d.file_size != 118 + image || d.actual_size != d.file_size) {
        snprintf(m, sizeof m, "have %dx%d %u bits, offset %u, image %u, size %u/%zu; want %dx%d 4 bits, 118, %u, %u",
                 d.width, d.height, d.bpp, d.pixel_offset, d.image_bytes, d.file_size, d.actual_size, icon.w, icon.h,
                 image, 118 + image);
        return icon.name + ": " + m;
    }
    // Added as signed numbers first, since icon.pixels may be negative: with the anchor at 0x23A00
    // the first icon starts at 0. The anchor must be at least that far into the window.
    size_t pix = size_t(long(a) + icon.pixels), pal = size_t(long(a) + icon.palette);
    for (int y = 0; y < icon.h; y++)
        for (int x = 0; x < icon.w; x++) {
            // Rows are w / 2 bytes with no padding; the widths in the table are multiples of 8, so
            // each row is a multiple of 4 bytes in the BMP too.
            uint8_t b = win[pix + size_t(y) * size_t(icon.w / 2) + size_t(x / 2)];
            unsigned i = x % 2 == 0 ? b >> 4 : b & 15;
            // Stays 1,1,1 when the palette answer was yes and the index is 0; otherwise the colour
            // word replaces it. The rule goes by index, so another index with the same stored
            // colour is unaffected.
            uint8_t want[3] = {1, 1, 1};
            if (!(pal0 && i == 0)) colour_word_rgb(win[pal + 2 * i], win[pal + 2 * i + 1], want);
            const uint8_t *have = &d.rgb[(size_t(y) * size_t(icon.w) + size_t(x)) * 3];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2]) {
                snprintf(m, sizeof m, "pixel (%d, %d): have %u,%u,%u, want %u,%u,%u (index %u)", x, y, have[0],
                         have[1], have[2], want[0], want[1], want[2], i);
                return icon.name + ": " + m;
            }
        }
    return "";
}

void expect_icons(const std::string &dir, const std::vector<Icon> &icons, const std::vector<uint8_t> &file, size_t a,
                  bool pal0)
{
    // Needs the whole window in the file, 0x90000 bytes at least; a shorter vector would be read
    // past its end.
    std::vector<uint8_t> win(file.begin() + long(kWindowOffset), file.begin() + long(kWindowOffset + kWindowBytes));
    int bad = 0;
    for (const Icon &i : icons) {
        std::string e = check_icon(dir, i, win, a, pal0);
        // Counts each bad icon but prints the first five, since one wrong offset could spoil
        // hundreds. The check after the loop shows the total.
        if (!e.empty() && ++bad <= 5) ADD_FAILURE() << e;
    }
    EXPECT_EQ(bad, 0);
}

// Every window position of the anchor in file bytes f.
std::vector<size_t> anchors_in(const std::vector<uint8_t> &f)
{
    std::vector<size_t> v;
    // Steps by 1, so odd positions are found as well; the search under test accepts even ones
    // alone. The last position tried is 0x2FFF8.
    for (size_t p = 0; p + 8 <= kWindowBytes; p++)
        if (std::equal(kAnchor, kAnchor + 8, f.begin() + long(kWindowOffset + p))) v.push_back(p);
    return v;
}

SampleTree field_tree()
{
    SampleTree tree;
    sample_field(&tree, SampleOptions());
    return tree;
}

// Refers into the tree, so writing through it changes what the next write_sample_disc puts on the
// disc. Valid as long as the tree lives.
std::vector<uint8_t> &field_file(SampleTree *tree) { return sample_find(tree, "GAME/FIELD0.BIN")->data; }

// Takes a copy, leaving the caller's list in the order written; the folder listing is compared in
// name order.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The sample disc with both answers to the palette question.
TEST(FieldSet, WritesThe445IconsColourByColour)
{
    SampleTree tree = field_tree();
    const std::vector<uint8_t> &f = field_file(&tree);
    // anchors_in reads the full window, so the length has to be checked before it.
    ASSERT_GE(f.size(), kWindowOffset + kWindowBytes);
    std::vector<size_t> found = anchors_in(f);
    ASSERT_EQ(found.size(), 1u) << "the sample has one anchor";
    // From 0x23A00 on, group 1 fits in front of the anchor; below 0x29200 = 0x30000 - 0x6E00, the
    // rest fits behind it.
    ASSERT_TRUE(found[0] >= 0x23A00 && found[0] < 0x29200 && found[0] % 2 == 0);

    struct Case {
        const char *why;
        std::string answer;
        bool pal0;
    };
    const Case cases[] = {
        {"answer n: colour 0 as stored", "n\n", false},
        {"answer y: colour 0 of every palette is 1,1,1", "y\n", true},
    };
    std::string disc = write_sample_disc("field-disc", tree);
    ASSERT_FALSE(disc.empty());
    std::vector<Icon> icons = field_icons();
    // 348 + 37 + 15 + 6 + 4 + 10 + 5 + 5 + 3 + 12 icons for groups 1 to 12, groups 9 to 11 having
    // one each.
    ASSERT_EQ(icons.size(), 445u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = make_temp_dir("field-out");
        // A new folder for each answer, so files of the first run cannot stand in for missing ones
        // of the second.
        RunResult r = run_extractor(drive_run(disc, out, '6', c.answer));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + done_lines(names_of(icons)));
        EXPECT_EQ(list_files(out), sorted(names_of(icons)));
        expect_icons(out, icons, f, found[0], c.pal0);
        remove_tree(out);
    }
    remove_tree(disc);
}

// Header fields of a few icons, the numbers taken from the icon table:
// 118 bytes of headers and colour table, then width / 2 x height.
TEST(FieldSet, IconSizesAndTheOddHeightOfField09)
{
    struct Case {
        const char *why;
        const char *name;
        int w, h;
        uint32_t file_size;
    };
    // Worked sizes: 64 x 15 / 2 = 480 and 480 + 118 = 598; 8 x 24 / 2 = 96 and 96 + 118 = 214.
    const Case cases[] = {
        {"FIELD_09 is 64 x 15 and takes 480 pixel bytes", "FIELD_09.BMP", 64, 15, 598},
        {"FIELD_02_10 is the 8 x 24 icon of group 2", "FIELD_02_10.BMP", 8, 24, 214},
        {"sub 27 of group 1 is 40 wide", "FIELD_01_27_01.BMP", 40, 32, 758},
        {"sub 2 of group 1 is 32 wide", "FIELD_01_02_12.BMP", 32, 32, 630},
        {"group 6 pair 5 is 48 x 40", "FIELD_06_05.BMP", 48, 40, 1078},
        {"group 7 pair 13 is 8 x 8", "FIELD_07_03.BMP", 8, 8, 150},
        {"FIELD_12_12 is 8 x 64", "FIELD_12_12.BMP", 8, 64, 374},
    };
    SampleTree tree = field_tree();
    std::string disc = write_sample_disc("field-sizes", tree), out = make_temp_dir("field-sizes-out");
    ASSERT_FALSE(disc.empty() || out.empty());
    // With the answer n, colour 0 stays as stored, which the palette comparison further down
    // relies on.
    RunResult r = run_extractor(drive_run(disc, out, '6', "n\n"));
    EXPECT_EQ(r.status, 0);
    for (const Case &c : cases) {
        DecodedBmp d = decode_bmp(out + "/" + c.name);
        EXPECT_TRUE(d.ok && d.width == c.w && d.height == c.h && d.file_size == c.file_size &&
                    d.actual_size == c.file_size && d.image_bytes == c.file_size - 118)
            << c.why << ": have " << d.width << "x" << d.height << ", size " << d.file_size << ", want " << c.w << "x"
            << c.h << ", size " << c.file_size;
    }
    // FIELD_02_01_01 and FIELD_02_09_01 show the same pixels in different
    // palettes: their colours differ, and map one to one.
    DecodedBmp a = decode_bmp(out + "/FIELD_02_01_01.BMP"), b = decode_bmp(out + "/FIELD_02_09_01.BMP");
    // Equal lengths let one index run over both pictures.
    ASSERT_TRUE(a.ok && b.ok && a.rgb.size() == b.rgb.size());
    EXPECT_NE(a.rgb, b.rgb);
    // Colours of a to colours of b, and back. Both directions are needed: the first alone would
    // allow two colours of a to fall together in b.
    std::map<uint32_t, uint32_t> ab, ba;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        uint32_t ca = uint32_t(a.rgb[i] << 16 | a.rgb[i + 1] << 8 | a.rgb[i + 2]);
        uint32_t cb = uint32_t(b.rgb[i] << 16 | b.rgb[i + 1] << 8 | b.rgb[i + 2]);
        // emplace leaves an existing entry alone and returns it, so this fails as soon as one
        // colour of a meets a second partner in b.
        ASSERT_EQ(ab.emplace(ca, cb).first->second, cb) << "pixel " << i / 3;
        ASSERT_EQ(ba.emplace(cb, ca).first->second, ca) << "pixel " << i / 3;
    }
    // A picture of one or two colours would pass the mapping almost by itself, so more are
    // required.
    EXPECT_GT(ab.size(), 2u);
    remove_tree(disc);
    remove_tree(out);
}

// Where the anchor lies. The layout block of the sample (0x23A00 bytes
// before its anchor to 0x6E00 after) is moved to a zeroed window, and
// further copies of the 8 anchor bytes are put in.
TEST(FieldSet, AnchorSearch)
{
    struct Case {
        const char *why;
        long layout_at;              // window position of the moved layout's anchor; -1 none
        std::vector<size_t> copies;  // further anchor bytes at these window positions
        long want;                   // the anchor taken, -1: not supported
    };
    // The limits of the search from both sides. At 0x291FE the layout ends at 0x291FE + 0x6E00 =
    // 0x2FFFE. In the last case 0x239FE is even but too low and 0x23A01 is odd, so 0x24000 is the
    // first that counts.
    const Case cases[] = {
        {"at 0x23A00: group 1 begins with the first byte read", 0x23A00, {}, 0x23A00},
        {"at 0x291FE: the last palette ends 2 bytes before the end", 0x291FE, {}, 0x291FE},
        {"only at 0x29200: past the search", -1, {0x29200}, -1},
        {"only at odd positions", -1, {0x23A01, 0x25001, 0x291FF}, -1},
        {"only before 0x23A00", -1, {0x239FE, 0x100}, -1},
        {"several copies: the lowest even one from 0x23A00 wins", 0x24000, {0x239FE, 0x23A01, 0x26000, 0x29000},
         0x24000},
    };
    SampleTree tree = field_tree();
    // A copy, not a reference: the file in the tree is overwritten in each case and the layout
    // must still come from the untouched bytes.
    const std::vector<uint8_t> sample = field_file(&tree);
    std::vector<size_t> found = anchors_in(sample);
    ASSERT_EQ(found.size(), 1u);
    std::vector<Icon> icons = field_icons();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<uint8_t> &f = field_file(&tree);
        // Clears the whole file, including the layout and copies of the case before.
        f.assign(kWindowOffset + kWindowBytes, 0);
        // Moves 0x23A00 + 0x6E00 = 0x2A800 bytes so that the anchor lands on layout_at. For
        // 0x23A00 the block begins at the window's first byte.
        if (c.layout_at >= 0)
            std::copy(sample.begin() + long(kWindowOffset + found[0] - kBefore),
                      sample.begin() + long(kWindowOffset + found[0] + kAfter),
                      f.begin() + long(kWindowOffset) + c.layout_at - long(kBefore));
        // Put in after the layout, so a copy may overwrite icon bytes. That is harmless to the
        // comparison, which computes its colours from f as it stands afterwards.
        for (size_t p : c.copies) std::copy(kAnchor, kAnchor + 8, f.begin() + long(kWindowOffset + p));

        std::string disc = write_sample_disc("field-anchor", tree), out = make_temp_dir("field-anchor-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        RunResult r = run_extractor(drive_run(disc, out, '6', "n\n"));
        // The palette question comes before the verdict on the file, so it is part of the expected
        // text even when no icon can be written.
        if (c.want < 0) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + kMsgError + kMsgUnsupported + kDiscPath + "\n");
            EXPECT_EQ(list_files(out), std::vector<std::string>());
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + done_lines(names_of(icons)));
            // Uses the position the case names and not a search of its own, so a wrong choice
            // among several anchors shows up as wrong colours.
            expect_icons(out, icons, f, size_t(c.want), false);
        }
        remove_tree(disc);
        remove_tree(out);
    }
}

// Each kind of failure once: status -1 (255) after one message, the icons
// written before it kept.
TEST(FieldSet, FailuresEndTheSetAndKeepWhatWasWritten)
{
    struct Case {
        const char *why;
        std::string omit, shorten; // disc file left out / one byte short
        bool no_anchor;            // the anchor bytes of the sample cleared
        std::string folder;        // output name taken by a folder
        // How many icons from the start of the list must have been written, with done lines and
        // correct contents.
        size_t kept;
        std::string message;
    };
    // 348 + 37 is groups 1 and 2 complete: 29 x 12 icons, then 9 x 4 + 1. FIELD_03_01.BMP is the
    // next one, so the set stops there.
    const Case cases[] = {
        {"missing FIELD0.BIN", "GAME/FIELD0.BIN", "", false, "", 0, kMsgError + kMsgNoFile + kDiscPath + "\n"},
        {"FIELD0.BIN one byte short of 0x90000", "", "GAME/FIELD0.BIN", false, "", 0,
         kMsgError + kMsgRead + "fread_chk\n"},
        {"no anchor: not supported, nothing written", "", "", true, "", 0,
         kMsgError + kMsgUnsupported + kDiscPath + "\n"},
        {"FIELD_03_01.BMP cannot be created (a folder)", "", "", false, "FIELD_03_01.BMP", 348 + 37,
         kMsgError + kMsgWrite + "bmp_out\n"},
    };
    std::vector<Icon> icons = field_icons();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Built anew for each case, because the case without an anchor alters the file.
        SampleTree tree = field_tree();
        std::vector<uint8_t> &f = field_file(&tree);
        ASSERT_EQ(f.size(), kWindowOffset + kWindowBytes);
        std::vector<size_t> found = anchors_in(f);
        ASSERT_EQ(found.size(), 1u);
        // Changing one byte of the eight is enough, as the anchor must match in full. found was
        // taken before this and still gives the old position.
        if (c.no_anchor) f[kWindowOffset + found[0] + 2] = 0x08;
        std::string disc = write_sample_disc("field-fail", tree, c.shorten, c.omit);
        std::string out = make_temp_dir("field-fail-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        if (!c.folder.empty()) {
            // Also fails if the folder was there already, since create_directory returns true just
            // for a new one.
            ASSERT_TRUE(fs::create_directory(out + "/" + c.folder));
        }
        RunResult r = run_extractor(drive_run(disc, out, '6', "n\n"));
        std::vector<Icon> kept(icons.begin(), icons.begin() + long(c.kept));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + done_lines(names_of(kept)) + c.message)
            << hexdump(r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0));
        EXPECT_EQ(list_files(out), sorted(names_of(kept)));
        // With nothing kept the list is empty and no file is opened.
        expect_icons(out, kept, f, found[0], false);
        remove_tree(disc);
        remove_tree(out);
    }
}

// field_out in process, in a fresh current folder per case: the name from
// group, sub and index, and the pixel bytes the icon takes.
TEST(FieldOut, NamesAndResult)
{
    struct Case {
        const char *why;
        int group, sub, index, w, h;
        const char *name; // "" : nothing written
        int result;
    };
    // The result is the number of pixel bytes, w / 2 x h: 24 x 24 gives 288. A width of 12 makes
    // rows of 6 bytes, not a multiple of 4, and gives -1. A sub of -1 drops both later numbers,
    // while an index of 0 is still printed, as 00.
    const Case cases[] = {
        {"sub -1 ignores index: one-number name", 9, -1, 7, 64, 15, "FIELD_09.BMP", 480},
        {"index -1: two-number name", 5, 3, -1, 24, 24, "FIELD_05_03.BMP", 288},
        {"index 0: three-number name", 5, 3, 0, 8, 8, "FIELD_05_03_00.BMP", 32},
        {"three numbers", 1, 29, 12, 32, 32, "FIELD_01_29_12.BMP", 512},
        {"width 12 is no whole BMP row: refused", 3, 1, -1, 12, 16, "", -1},
        {"height 0: bmp_out refuses it", 3, 1, -1, 16, 0, "", -1},
    };
    // All zero, because names and sizes matter here and not colours. The 2,048 pixel bytes exceed
    // the largest need in the table, 512 for 32 x 32.
    uint8_t palette[64] = {}, pixels[64 * 64 / 2] = {};
    fs::path here = fs::current_path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string dir = make_temp_dir("field-out-names");
        ASSERT_FALSE(dir.empty());
        // The name passed on has no folder in it, so the file lands in the current folder.
        fs::current_path(dir);
        Picture pic = {};
        pic.set = "icons";
        pic.palette = palette;
        // The one range known before the call: 32 palette bytes at 0x60000. The pixels passed
        // below are given as starting right behind it, at 0x60020.
        pic_range(&pic, "GAME/FIELD0.BIN", 0x60000, 32, PIC_PALETTE);
        int result = field_out(bmp_sink(), &pic, c.group, c.sub, c.index, pixels, 0x60020, c.w, c.h);
        // A range added for one icon must not stay in pic, or the ranges would pile up when the
        // same pic is used for the next icon.
        EXPECT_EQ(pic.range_count, 1) << "the pixel range is the call's own";
        // Goes back before the checks and before remove_tree, so that the folder being deleted is
        // not the current one.
        fs::current_path(here);
        EXPECT_EQ(result, c.result);
        std::vector<std::string> want;
        if (*c.name) want.push_back(c.name);
        EXPECT_EQ(list_files(dir), want);
        if (*c.name) {
            DecodedBmp d = decode_bmp(dir + "/" + c.name);
            EXPECT_TRUE(d.ok && d.width == c.w && d.height == c.h && d.bpp == 4);
        }
        remove_tree(dir);
    }
}

} // namespace
