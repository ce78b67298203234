// The way back: pictures that halvorn-extract wrote from the sample disc,
// edited in their files, turned into disc patches (app/insert.h). The
// patches are applied here to a copy of the sample disc, halvorn-extract
// runs on that copy, and its files must be the edited pictures: the edited
// file byte for byte, every other picture as before unless the plan lists
// it as also changed, and no disc byte changed outside the edited
// picture's ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/insert.h"
#include "image/png.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

class Insert : public TempDirTest {
protected:
    SampleTree tree;
    std::string root;
    void SetUp() override
    {
        tree = sample_disc_files();
        root = write_sample_disc("insert-src", tree);
        ASSERT_FALSE(root.empty());
        dirs.push_back(root);
        setenv("HALVORN_DRIVE_Q", root.c_str(), 1);
    }

    // halvorn-extract on disc with the options given, into a fresh folder.
    std::string extract(const std::string &disc, const std::vector<std::string> &options)
    {
        const std::string out = temp("insert-out");
        RunPlan plan;
        plan.args = {"-q", "-o", out};
        plan.args.insert(plan.args.end(), options.begin(), options.end());
        plan.args.push_back(disc);
        plan.time_limit = 60;
        RunResult run = run_extractor(plan);
        EXPECT_EQ(run.status, 0) << run.err;
        return out;
    }
};

struct Planned {
    int status = -1;
    InsertSource source;
    InsertPlan plan;
    std::vector<std::string> refusals;
};

Planned plan_for(const std::vector<std::string> &pictures, const InsertOptions &opts, bool rewrite_all)
{
    Planned p;
    std::vector<InsertFile> files;
    p.status = insert_collect(pictures, &files, &p.refusals);
    if (p.status != 0) return p;
    std::vector<std::string> keys;
    for (const InsertFile &f : files) keys.push_back(f.key);
    EXPECT_EQ(insert_gather(opts, keys, &p.source), 0);
    p.status = insert_plan(p.source, files, rewrite_all, &p.plan, &p.refusals);
    return p;
}

const InsertRecord *record_named(const InsertSource &s, const std::string &name)
{
    for (const InsertRecord &r : s.records)
        if (r.name == name) return &r;
    return nullptr;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string t;
    for (const std::string &l : lines) t += l + "\n";
    return t;
}

// Little-endian 32-bit field of a file's bytes.
uint32_t le32_at(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The byte offset of pixel (x, y) in a bottom-up BMP file, and for 4 bits
// whether it is the high nibble.
size_t bmp_pixel_at(const std::string &bmp, uint32_t x, uint32_t y, bool *high)
{
    const uint32_t w = le32_at(bmp, 18), h = le32_at(bmp, 22), bpp = uint8_t(bmp[28]);
    const size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
    const size_t row = le32_at(bmp, 10) + stride * (h - 1 - y);
    *high = x % 2 == 0;
    return row + size_t(x) * bpp / 8;
}

TEST_F(Insert, UnchangedPicturesOfEverySetGiveNoPatch)
{
    struct Case {
        const char *why;
        std::vector<std::string> options;
        InsertOptions opts;
    };
    const Case cases[] = {
        {"BMP files", {}, {false, INS_OPAQUE}},
        {"BMP files with the palette-0 option", {"--pal0"}, {true, INS_OPAQUE}},
        {"indexed PNG files", {"-f", "png"}, {false, INS_OPAQUE}},
        {"PNG with index 0 transparent in the sprite sets", {"-f", "png", "--transparent"},
         {false, INS_TRANSPARENT_PAL0_SETS}},
        {"PNG transparent everywhere, palette-0 option", {"-f", "png", "--transparent=all", "--pal0"},
         {true, INS_TRANSPARENT_ALL}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = extract(root, c.options);
        const size_t given = list_files(out).size();
        ASSERT_GT(given, 1000u);
        for (bool rewrite : {false, true}) {
            SCOPED_TRACE(rewrite ? "--rewrite-all" : "as they are");
            Planned p = plan_for({out}, c.opts, rewrite);
            EXPECT_EQ(p.status, 0) << joined(p.refusals);
            EXPECT_TRUE(p.plan.patches.empty()) << joined(p.plan.ranges);
            EXPECT_TRUE(p.plan.changed.empty());
            EXPECT_EQ(p.plan.inexact, 0u);
        }
    }
}

// An edit of one extracted BMP file: the picture, and the byte edit made
// to its file (pixel (x, y) to an index, or palette entry k to a colour,
// or a 24-bit pixel to a colour); expect names the colour a 24-bit pixel
// must come back as (the nearest 15-bit colour).
struct Edit {
    const char *why;
    const char *name;
    enum { INDEX, PALETTE, COLOUR } kind;
    uint32_t x, y;    // pixel, or k in x for a palette entry
    uint32_t value;   // index, or 0xRRGGBB
    uint32_t expect;  // 0xRRGGBB the disc gives back (COLOUR)
    bool inexact;
};

// Applies the edit to the file's bytes; the BMP file the re-extraction
// must write in *want.
void apply_edit(const Edit &e, std::string *file, std::string *want)
{
    bool high = false;
    if (e.kind == Edit::PALETTE) {
        const size_t at = 54 + 4 * size_t(e.x);
        (*file)[at] = char(e.value), (*file)[at + 1] = char(e.value >> 8), (*file)[at + 2] = char(e.value >> 16);
        *want = *file;
        return;
    }
    const size_t at = bmp_pixel_at(*file, e.x, e.y, &high);
    if (e.kind == Edit::INDEX) {
        if (uint8_t((*file)[28]) == 8)
            (*file)[at] = char(e.value);
        else
            (*file)[at] = char(high ? (uint8_t((*file)[at]) & 0x0F) | e.value << 4
                                    : (uint8_t((*file)[at]) & 0xF0) | e.value);
        *want = *file;
        return;
    }
    *want = *file;
    for (int k = 0; k < 3; k++) {
        (*file)[at + k] = char(e.value >> (8 * k));
        (*want)[at + k] = char(e.expect >> (8 * k));
    }
}

// The tree with the patches applied.
SampleTree patched(const SampleTree &tree, const std::vector<DiscPatch> &patches)
{
    SampleTree t = tree;
    for (const DiscPatch &p : patches) {
        bool found = false;
        for (SampleFile &f : t)
            if (f.path == p.path) {
                found = true;
                EXPECT_LE(p.offset + p.bytes.size(), f.data.size()) << p.path;
                if (p.offset + p.bytes.size() <= f.data.size())
                    memcpy(f.data.data() + p.offset, p.bytes.data(), p.bytes.size());
            }
        EXPECT_TRUE(found) << p.path << " is no file of the disc";
    }
    return t;
}

TEST_F(Insert, EditsOfEveryLayoutComeBackFromThePatchedDisc)
{
    const Edit edits[] = {
        {"15-bit frame, a colour 15 bits hold", "EV003.BMP", Edit::COLOUR, 5, 7, 0x10F808, 0x10F808, false},
        {"15-bit frame, a colour rounded to the nearest", "EV003.BMP", Edit::COLOUR, 6, 2, 0x0BFF35, 0x08F838, true},
        {"8-bit linear face, one pixel", "FACE_012.BMP", Edit::INDEX, 9, 11, 0x47, 0, false},
        {"the faces' shared palette, entry 5", "FACE_012.BMP", Edit::PALETTE, 5, 0, 0x2050A8, 0, false},
        {"4-bit item, one pixel in the high nibble", "ITEM_03.BMP", Edit::INDEX, 4, 6, 0xD, 0, false},
        {"4-bit item, one pixel in the low nibble", "ITEM_03.BMP", Edit::INDEX, 5, 6, 0x2, 0, false},
        {"4-bit item, its own palette entry", "ITEM_03.BMP", Edit::PALETTE, 9, 0, 0xF80008, 0, false},
        {"tiled battle background", "FLD001_2.BMP", Edit::INDEX, 17, 9, 0x33, 0, false},
        {"field icon", "FIELD_01_01_01.BMP", Edit::INDEX, 1, 2, 0x3, 0, false},
        {"game-over screen with the faces' palette", "GMOVER_3.BMP", Edit::INDEX, 3, 3, 0x11, 0, false},
        {"soldier sprite entry", "HV10100_01_001.BMP", Edit::INDEX, 2, 3, 0x5, 0, false},
        {"general sprite entry", "HV2000_00_001.BMP", Edit::INDEX, 2, 3, 0x6, 0, false},
    };
    const std::string before = extract(root, {});
    for (const Edit &e : edits) {
        SCOPED_TRACE(std::string(e.why) + " (" + e.name + ")");
        const std::string original = read_file(before + "/" + e.name);
        ASSERT_GT(original.size(), 54u);
        std::string file = original, want;
        apply_edit(e, &file, &want);
        ASSERT_NE(file, original) << "the edit changes the file";
        const std::string edited = temp("insert-edit");
        ASSERT_TRUE(write_file(edited + "/" + e.name, file));

        Planned p = plan_for({edited}, {false, INS_OPAQUE}, false);
        ASSERT_EQ(p.status, 0) << joined(p.refusals);
        ASSERT_FALSE(p.plan.patches.empty());
        EXPECT_EQ(p.plan.changed.size(), 1u);
        EXPECT_EQ(p.plan.inexact, e.inexact ? 1u : 0u);

        // Every byte that changed lies in the ranges of the edited picture.
        const InsertRecord *rec = record_named(p.source, e.name);
        ASSERT_NE(rec, nullptr);
        for (const DiscPatch &patch : p.plan.patches) {
            bool inside = false;
            for (const InsertRange &r : rec->ranges)
                inside |= r.file == patch.path && patch.offset >= r.offset &&
                          patch.offset + patch.bytes.size() <= r.offset + r.length;
            EXPECT_TRUE(inside) << patch.path << " " << patch.offset;
        }

        const SampleTree changed = patched(tree, p.plan.patches);
        const std::string disc = write_sample_disc("insert-patched", changed);
        dirs.push_back(disc);
        const std::string after = extract(disc, {});
        EXPECT_EQ(read_file(after + "/" + e.name), want) << "the edited picture comes back";
        const std::set<std::string> affected(p.plan.affected.begin(), p.plan.affected.end());
        for (const std::string &name : list_files(before)) {
            if (name == e.name) continue;
            const bool same = read_file(before + "/" + name) == read_file(after + "/" + name);
            EXPECT_EQ(!same, affected.count(name) == 1) << name << (same ? " listed as also changed" : " changed unlisted");
        }
        if (e.kind == Edit::PALETTE && std::string(e.name) == "FACE_012.BMP") {
            EXPECT_EQ(affected.count("GMOVER_3.BMP"), 1u) << "the game-over screen borrows the faces' palette";
        }
    }
}

// The indexed picture of a BMP file as an RGB PNG, as an editor saves it;
// with first_pixel (0xRRGGBB) the top left pixel painted that colour.
std::string rgb_png(const std::string &bmp_path, int64_t first_pixel = -1)
{
    DecodedBmp d = decode_bmp(bmp_path);
    EXPECT_TRUE(d.ok);
    if (first_pixel >= 0)
        for (int k = 0; k < 3; k++) d.rgb[k] = uint8_t(first_pixel >> (16 - 8 * k));
    const size_t stride = (3 * size_t(d.width) + 3) / 4 * 4;
    std::vector<uint8_t> rows(stride * d.height);
    for (int y = 0; y < d.height; y++)
        for (int x = 0; x < d.width; x++)
            for (int k = 0; k < 3; k++) rows[stride * y + 3 * x + k] = d.rgb[3 * (size_t(y) * d.width + x) + 2 - k];
    PngPicture pic{nullptr, rows.data(), d.width, d.height, 24, false};
    std::vector<uint8_t> out(png_bound(&pic));
    size_t len = 0;
    EXPECT_EQ(png_encode(&pic, out.data(), out.size(), &len), 0);
    return std::string(out.begin(), out.begin() + len);
}

TEST_F(Insert, EditsSavedAsRgbPngMapBackToTheColourTable)
{
    const Edit edits[] = {
        {"8-bit face as RGB", "FACE_012.BMP", Edit::INDEX, 9, 11, 0x47, 0, false},
        {"4-bit item as RGB", "ITEM_03.BMP", Edit::INDEX, 4, 6, 0xD, 0, false},
        {"sprite as RGB", "HV10100_01_001.BMP", Edit::INDEX, 2, 3, 0x5, 0, false},
    };
    const std::string before = extract(root, {});
    for (const Edit &e : edits) {
        SCOPED_TRACE(e.why);
        std::string file = read_file(before + "/" + e.name), want;
        apply_edit(e, &file, &want);
        const std::string work = temp("insert-rgb");
        ASSERT_TRUE(write_file(work + "/edited.bmp", file));
        const std::string stem = std::string(e.name).substr(0, strlen(e.name) - 4);
        ASSERT_TRUE(write_file(work + "/" + stem + ".png", rgb_png(work + "/edited.bmp")));
        Planned p = plan_for({work + "/" + stem + ".png"}, {false, INS_OPAQUE}, false);
        ASSERT_EQ(p.status, 0) << joined(p.refusals);
        EXPECT_EQ(p.plan.changed.size(), 1u);
        const std::string disc = write_sample_disc("insert-rgb-disc", patched(tree, p.plan.patches));
        dirs.push_back(disc);
        const std::string after = extract(disc, {});
        // Colours compared, as an RGB file names no index.
        EXPECT_EQ(decode_bmp(after + "/" + e.name).rgb, decode_bmp(work + "/edited.bmp").rgb);
    }
}

TEST_F(Insert, RefusedPicturesAreNamedWithTheirCause)
{
    const std::string before = extract(root, {});
    const std::string png_out = extract(root, {"-f", "png"});
    const std::string face = read_file(before + "/FACE_012.BMP"), item = read_file(before + "/ITEM_03.BMP");
    bool high = false;
    // ITEM_03 saved as an 8-bit BMP: the same rows widened, index 20 at (0, 0).
    std::string item8;
    {
        const uint32_t w = le32_at(item, 18), h = le32_at(item, 22);
        const uint32_t stride = (w + 3) / 4 * 4;
        item8 = bmp_header(54 + 1024 + stride * h, 54 + 1024, int32_t(w), int32_t(h), 8, stride * h);
        std::string pal = item.substr(54, 64) + std::string(1024 - 64, '\0');
        std::string rows(size_t(stride) * h, '\0');
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const size_t at = bmp_pixel_at(item, x, y, &high);
                const uint8_t b = uint8_t(item[at]);
                rows[size_t(h - 1 - y) * stride + x] = char(high ? b >> 4 : b & 15);
            }
        rows[size_t(h - 1) * stride] = 20;
        item8 += pal + rows;
    }
    // Two faces asking for different colours of the shared palette entry 5.
    std::string face_a = face, face_b = read_file(before + "/FACE_013.BMP");
    face_a[54 + 20] = char(0x40);
    face_b[54 + 20] = char(0x80);
    // A face whose pixel has a colour its palette lacks, as RGB.
    const std::string rgb_work = temp("insert-rgb-odd");
    ASSERT_TRUE(write_file(rgb_work + "/face.bmp", face));
    const std::string odd_png = rgb_png(rgb_work + "/face.bmp", 0x070707); // in no entry of a 5-bit table
    const std::string png = read_file(png_out + "/FACE_012.png");

    struct Case {
        const char *why;
        std::vector<std::pair<std::string, std::string>> files; // name, bytes
        const char *message;
    };
    const Case cases[] = {
        {"a picture of another size", {{"FACE_012.BMP", bmp_header(54 + 1024 + 4, 54 + 1024, 1, 1, 8, 4) + face.substr(54, 1024) + std::string(4, '\0')}},
         "FACE_012.BMP: size 1x1, expected "},
        {"an index past the 16 colours of a 4-bit picture", {{"ITEM_03.BMP", item8}},
         "ITEM_03.BMP: index 20 at 0,0 past the 16 colours of a 4-bit picture"},
        {"a colour in no entry of the table", {{"FACE_012.png", odd_png}}, "FACE_012.png: colour #070707 at 0,0 is in none of the 256 colours"},
        {"two edits of one shared palette entry", {{"FACE_012.BMP", face_a}, {"FACE_013.BMP", face_b}},
         " ask for different bytes at FACEFONT.GRP "},
        {"a name no picture has", {{"FACE_999.BMP", face}}, "FACE_999.BMP: no picture of SOURCE is named FACE_999"},
        {"the same picture twice", {{"FACE_012.BMP", face}, {"FACE_012.png", png}}, " are the same picture FACE_012"},
        {"a damaged PNG", {{"FACE_012.png", png.substr(0, png.size() / 2)}}, "FACE_012.png: damaged picture file: PNG: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string work = temp("insert-refused");
        for (const auto &f : c.files) ASSERT_TRUE(write_file(work + "/" + f.first, f.second));
        Planned p = plan_for({work}, {false, INS_OPAQUE}, false);
        EXPECT_EQ(p.status, 1);
        EXPECT_NE(joined(p.refusals).find(c.message), std::string::npos) << joined(p.refusals);
        EXPECT_TRUE(p.plan.patches.empty());
    }
}

} // namespace
