// Battle backgrounds (menu choice 5) end to end: the binary on sample
// discs, every written picture decoded by stb_image and compared colour by
// colour with what this file computes from the disc bytes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "tests/fixtures.h"

namespace {

// Record starts in a battle background file, and the file's size.
constexpr size_t kRecord[3] = {0, 65568, 197152};
constexpr size_t kFileBytes = 230432;

// Code page 932 bytes of the messages (encoded by Python's cp932 codec).

std::string fld_name(int file, int picture)
{
    char b[32];
    snprintf(b, sizeof b, "FLD%03d_%d.BMP", file, picture);
    return b;
}

std::string fld_path(int file)
{
    char b[32];
    snprintf(b, sizeof b, "GAME/FLD%03d.BIN", file);
    return b;
}

// Every picture of the set in the order written: pictures 1 and 2 of each
// file, picture 0 first in files 3 and 10.
std::vector<std::pair<int, int>> all_pictures()
{
    std::vector<std::pair<int, int>> v;
    for (int n = 1; n <= 31; n++) {
        if (n == 3 || n == 10) v.push_back({n, 0});
        v.push_back({n, 1});
        v.push_back({n, 2});
    }
    return v;
}

std::vector<std::string> names_of(const std::vector<std::pair<int, int>> &pics)
{
    std::vector<std::string> v;
    for (auto &p : pics) v.push_back(fld_name(p.first, p.second));
    return v;
}

// Palette index of pixel (x, y) of a picture, read from the file bytes:
// picture 0 packs two 4-bit pixels a byte (left one high), picture 1 one
// byte a pixel in rows, picture 2 holds 8 x 8 tiles of 64 bytes in reading
// order, 64 tiles a row.
unsigned pixel_index(const std::vector<uint8_t> &f, int picture, int x, int y)
{
    if (picture == 0) {
        uint8_t b = f[kRecord[0] + 32 + size_t(y) * 256 + size_t(x) / 2];
        return x % 2 == 0 ? b >> 4 : b & 15;
    }
    if (picture == 1) return f[kRecord[1] + 512 + size_t(y) * 512 + size_t(x)];
    size_t tile = size_t(y / 8) * 64 + size_t(x / 8);
    return f[kRecord[2] + 512 + tile * 64 + size_t(y % 8) * 8 + size_t(x % 8)];
}

// "" when the BMP file holds picture `picture` of file bytes f, else what
// differs first.
std::string check_picture(const std::string &bmp_path, const std::vector<uint8_t> &f, int picture)
{
    const int w = 512, h = picture == 2 ? 64 : 256, bpp = picture == 0 ? 4 : 8;
    const uint32_t pal_bytes = 4u << bpp, image = uint32_t(w * bpp / 8 * h);
    DecodedBmp d = decode_bmp(bmp_path);
    char m[200];
    if (!d.ok) return bmp_path + ": stb_image cannot read it";
    if (d.width != w || d.height != h || d.bpp != bpp) {
        snprintf(m, sizeof m, "have %dx%d %u bits, want %dx%d %d bits", d.width, d.height, d.bpp, w, h, bpp);
        return bmp_path + ": " + m;
    }
    if (d.pixel_offset != 54 + pal_bytes || d.image_bytes != image || d.file_size != 54 + pal_bytes + image ||
        d.actual_size != d.file_size) {
        snprintf(m, sizeof m, "have offset %u, image %u, size field %u, size %zu; want %u, %u, %u", d.pixel_offset,
                 d.image_bytes, d.file_size, d.actual_size, 54 + pal_bytes, image, 54 + pal_bytes + image);
        return bmp_path + ": " + m;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned i = pixel_index(f, picture, x, y);
            uint8_t want[3];
            colour_word_rgb(f[kRecord[picture] + 2 * i], f[kRecord[picture] + 2 * i + 1], want);
            const uint8_t *have = &d.rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2]) {
                snprintf(m, sizeof m, "pixel (%d, %d): have %u,%u,%u, want %u,%u,%u (index %u)", x, y, have[0],
                         have[1], have[2], want[0], want[1], want[2], i);
                return bmp_path + ": " + m;
            }
        }
    return "";
}

SampleTree fld_tree()
{
    SampleTree tree;
    sample_fld(&tree, SampleOptions());
    return tree;
}

void expect_pictures(const std::string &out, SampleTree *tree, const std::vector<std::pair<int, int>> &pics)
{
    for (auto &p : pics) {
        SampleFile *f = sample_find(tree, fld_path(p.first));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(check_picture(out + "/" + fld_name(p.first, p.second), f->data, p.second), "");
    }
}

TEST(FldSet, WritesTheSixtyFourPicturesColourByColour)
{
    SampleTree tree = fld_tree();
    for (int n = 1; n <= 31; n++) ASSERT_EQ(sample_find(&tree, fld_path(n))->data.size(), kFileBytes) << n;
    std::string disc = write_sample_disc("fld-disc", tree), out = make_temp_dir("fld-out");
    ASSERT_FALSE(disc.empty() || out.empty());

    RunResult r = run_extractor(drive_run(disc, out, '5'));
    std::vector<std::pair<int, int>> pics = all_pictures();
    std::vector<std::string> names = names_of(pics);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dialogue_prefix() + done_lines(names)) << hexdump(r.out.substr(0, 400));
    EXPECT_EQ(r.err, "");

    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(list_files(out), sorted);
    EXPECT_EQ(names.size(), 64u);
    // Picture 0 comes only from files 3 and 10.
    std::set<std::string> zeros;
    for (const std::string &n : list_files(out))
        if (n.find("_0.") != std::string::npos) zeros.insert(n);
    EXPECT_EQ(zeros, (std::set<std::string>{"FLD003_0.BMP", "FLD010_0.BMP"}));
    expect_pictures(out, &tree, pics);
    remove_tree(disc);
    remove_tree(out);
}

// The tile order of picture 2, on a variant of FLD001.BIN whose tile t is
// filled with index t mod 256 (the palette's 256 colours all differ): each
// named tile must fill exactly the 8 x 8 block given.
TEST(FldSet, UntilesTheThirdRecordInReadingOrder)
{
    SampleTree tree = fld_tree();
    std::vector<uint8_t> &f = sample_find(&tree, fld_path(1))->data;
    for (size_t t = 0; t < 512; t++)
        for (size_t b = 0; b < 64; b++) f[kRecord[2] + 512 + t * 64 + b] = uint8_t(t % 256);
    std::string disc = write_sample_disc("fld-tiles", tree), out = make_temp_dir("fld-tiles-out");
    ASSERT_FALSE(disc.empty() || out.empty());
    RunResult r = run_extractor(drive_run(disc, out, '5'));
    EXPECT_EQ(r.status, 0);
    DecodedBmp d = decode_bmp(out + "/FLD001_2.BMP");
    ASSERT_TRUE(d.ok && d.width == 512 && d.height == 64);

    struct Case {
        const char *why;
        unsigned tile;  // 0-based: tile data bytes tile x 64 to tile x 64 + 63
        int col, band;  // the block it must fill
    };
    const Case cases[] = {
        {"the first 64 bytes are the top-left block", 0, 0, 0},
        {"the next 64 bytes are the block to its right", 1, 1, 0},
        {"the 64th tile ends the first tile row", 63, 63, 0},
        {"the 65th tile (bytes 4096-4159) opens rows 8 to 15", 64, 0, 1},
        {"the 66th tile is right of it", 65, 1, 1},
        {"the last tile is the bottom-right block", 511, 63, 7},
    };
    for (const Case &c : cases) {
        uint8_t want[3];
        size_t w = kRecord[2] + 2 * (c.tile % 256);
        colour_word_rgb(f[w], f[w + 1], want);
        for (int y = c.band * 8; y < c.band * 8 + 8; y++)
            for (int x = c.col * 8; x < c.col * 8 + 8; x++) {
                const uint8_t *have = &d.rgb[(size_t(y) * 512 + size_t(x)) * 3];
                ASSERT_TRUE(have[0] == want[0] && have[1] == want[1] && have[2] == want[2])
                    << c.why << ": pixel (" << x << ", " << y << ") have " << int(have[0]) << ","
                    << int(have[1]) << "," << int(have[2]) << ", want " << int(want[0]) << "," << int(want[1])
                    << "," << int(want[2]);
            }
    }
    remove_tree(disc);
    remove_tree(out);
}

// Each kind of failure once: the set stops with status -1 (255) after one
// message, the pictures written before it stay, later files are not read.
TEST(FldSet, FailuresEndTheSetAndKeepWhatWasWritten)
{
    struct Case {
        const char *why;
        std::string omit, shorten; // disc file left out / one byte short
        std::string folder;        // output name taken by a folder
        size_t kept;               // pictures written before the failure
        std::string message;
    };
    const Case cases[] = {
        {"missing FLD007.BIN ends the set after file 6", "GAME/FLD007.BIN", "", "", 13,
         kMsgError + kMsgNoFile + "Q:\\GAME\\FLD007.BIN\n"},
        {"FLD012.BIN one byte short of 230,432", "", "GAME/FLD012.BIN", "", 24,
         kMsgError + kMsgRead + "fread_chk\n"},
        {"FLD005_2.BMP cannot be created (a folder)", "", "", "FLD005_2.BMP", 10,
         kMsgError + kMsgWrite + "bmp_out\n"},
    };
    SampleTree tree = fld_tree();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string disc = write_sample_disc("fld-fail", tree, c.shorten, c.omit);
        std::string out = make_temp_dir("fld-fail-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        if (!c.folder.empty()) {
            ASSERT_TRUE(std::filesystem::create_directory(out + "/" + c.folder));
        }

        RunResult r = run_extractor(drive_run(disc, out, '5'));
        std::vector<std::pair<int, int>> pics = all_pictures();
        pics.resize(c.kept);
        std::vector<std::string> names = names_of(pics);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, dialogue_prefix() + done_lines(names) + c.message)
            << hexdump(r.out.substr(r.out.size() > 120 ? r.out.size() - 120 : 0));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(list_files(out), names);
        expect_pictures(out, &tree, pics);
        remove_tree(disc);
        remove_tree(out);
    }
}

} // namespace
