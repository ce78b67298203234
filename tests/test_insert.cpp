// The way back: pictures that halvorn-extract wrote from the sample disc,
// edited in their files, turned into disc patches (app/insert.h). The
// patches are applied here to a copy of the sample disc, halvorn-extract
// runs on that copy, and its files must be the edited pictures: the edited
// file byte for byte, every other picture as before unless the plan lists
// it as also changed, and no disc byte changed outside the edited
// picture's ranges.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/insert.h"
#include "image/inverse.h"
#include "image/png.h"
#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

#ifdef HALVORN_INSERT_EXE
// halvorn-insert run with args (within limit seconds), and every name
// under a folder (defined with the tests through the binary, below).
RunResult run_insert(const std::vector<std::string> &args, double limit = 120);
std::vector<std::string> entries(const std::string &dir);
#endif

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
    p.source.rewrite_all = rewrite_all;
    EXPECT_EQ(insert_gather(opts, &files, &p.source), 0);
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
        {"BMP files", {}, {false, TRANSPARENT_NONE}},
        {"BMP files with the palette-0 option", {"--pal0"}, {true, TRANSPARENT_NONE}},
        {"indexed PNG files", {"-f", "png"}, {false, TRANSPARENT_NONE}},
        {"PNG with index 0 transparent in the sprite sets", {"-f", "png", "--transparent"},
         {false, TRANSPARENT_PAL0_SETS}},
        {"PNG transparent everywhere, palette-0 option", {"-f", "png", "--transparent=all", "--pal0"},
         {true, TRANSPARENT_ALL}},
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

// One edit of each layout, of a palette entry, and of 24-bit pixels to a
// colour 15 bits hold and to one they round.
const Edit kLayoutEdits[] = {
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

TEST_F(Insert, EditsOfEveryLayoutComeBackFromThePatchedDisc)
{
    const std::string before = extract(root, {});
    for (const Edit &e : kLayoutEdits) {
        SCOPED_TRACE(std::string(e.why) + " (" + e.name + ")");
        const std::string original = read_file(before + "/" + e.name);
        ASSERT_GT(original.size(), 54u);
        std::string file = original, want;
        apply_edit(e, &file, &want);
        ASSERT_NE(file, original) << "the edit changes the file";
        const std::string edited = temp("insert-edit");
        ASSERT_TRUE(write_file(edited + "/" + e.name, file));

        Planned p = plan_for({edited}, {false, TRANSPARENT_NONE}, false);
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
        Planned p = plan_for({work + "/" + stem + ".png"}, {false, TRANSPARENT_NONE}, false);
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
        Planned p = plan_for({work}, {false, TRANSPARENT_NONE}, false);
        EXPECT_EQ(p.status, 1);
        EXPECT_NE(joined(p.refusals).find(c.message), std::string::npos) << joined(p.refusals);
        EXPECT_TRUE(p.plan.patches.empty());
#ifdef HALVORN_INSERT_EXE
        // The same through the binary, and its dry run: exit 1, the
        // message, and an OUTPUT folder left empty.
        for (bool dry : {false, true}) {
            const std::string outdir = temp("insert-refused-out");
            std::vector<std::string> args = {root, work, "-o", outdir + "/disc"};
            if (dry) args.insert(args.begin(), "-n");
            RunResult r = run_insert(args);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("halvorn-insert: nothing written\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(entries(outdir).empty());
        }
#endif
    }
}

// ---- Through the binary: halvorn-insert on every kind of SOURCE ----
#ifdef HALVORN_INSERT_EXE

namespace fs = std::filesystem;

// An independent tool's verdict (diff, cmp, chdman): true on exit 0.
bool tool(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

RunResult run_insert(const std::vector<std::string> &args, double limit)
{
    RunPlan plan;
    plan.program = HALVORN_INSERT_EXE;
    plan.args = args;
    plan.time_limit = limit;
    return run_extractor(plan);
}

RunResult run_extract(const std::vector<std::string> &args)
{
    RunPlan plan;
    plan.args = args;
    plan.time_limit = 120;
    return run_extractor(plan);
}

// Every name under dir, folders and files, for "nothing written".
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file name without its extension, in upper case.
std::string upper_stem(const std::string &name)
{
    std::string s = name.substr(0, name.rfind('.'));
    for (char &c : s) c = char(toupper(uint8_t(c)));
    return s;
}

// The number N of "also changes N pictures:" in a summary, and the names
// it gives.
size_t also_changes(const std::string &err, std::set<std::string> *named)
{
    const std::string tag = "also changes ";
    size_t at = err.find(tag);
    if (at == std::string::npos) return 0;
    const size_t eol = err.find('\n', at);
    std::istringstream line(err.substr(at + tag.size(), eol - at - tag.size()));
    size_t n = 0;
    std::string word;
    line >> n >> word;
    while (line >> word)
        if (word != "...") named->insert(upper_stem(word));
    return n;
}

const uint64_t kPregapSectors = 150;

enum SourceKind { SRC_FOLDER, SRC_ISO, SRC_BINCUE, SRC_CHD };
const char *const kKindNames[] = {"folder", "iso", "bincue", "chd"};

// The sample disc as each kind of SOURCE: the folder, its ISO (xorriso),
// a MODE1/2352 rip of it with EDC/ECC and an audio track after a stored
// pregap (the tests' own sector code), and a CHD of that rip (chdman,
// default codecs).
class InsertCli : public TempDirTest {
protected:
    std::string folder, work, iso_path, cue_path, chd_path;
    std::string iso, bin;
    void SetUp() override
    {
        work = temp("insert-cli");
        folder = write_sample_disc("insert-cli-disc", sample_disc_files());
        ASSERT_FALSE(folder.empty());
        dirs.push_back(folder);
    }
    std::string make_iso()
    {
        iso_path = work + "/disc.iso";
        EXPECT_TRUE(pack_iso(folder, iso_path)) << "xorriso could not pack the sample disc";
        iso = read_file(iso_path);
        return iso_path;
    }
    std::string make_bincue()
    {
        if (iso.empty()) make_iso();
        bin = raw_sectors_ecc(iso) + std::string(kPregapSectors * 2352, '\0') + tone_sectors(300);
        const uint64_t data = iso.size() / 2048;
        EXPECT_TRUE(write_file(work + "/disc.bin", bin));
        EXPECT_TRUE(write_file(work + "/disc.cue", "FILE \"disc.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
                                                   "    INDEX 01 00:00:00\r\n  TRACK 02 AUDIO\r\n    INDEX 00 " +
                                                       msf(data) + "\r\n    INDEX 01 " + msf(data + kPregapSectors) +
                                                       "\r\n"));
        cue_path = work + "/disc.cue";
        return cue_path;
    }
    std::string make_chd()
    {
        if (cue_path.empty()) make_bincue();
        chd_path = work + "/disc.chd";
        EXPECT_TRUE(chdman_createcd(cue_path, chd_path)) << "chdman is not there";
        return chd_path;
    }
    std::string source_of(SourceKind k)
    {
        switch (k) {
        case SRC_FOLDER: return folder;
        case SRC_ISO: return make_iso();
        case SRC_BINCUE: return make_bincue();
        case SRC_CHD: return make_chd();
        }
        return "";
    }
    // halvorn-extract of every set from disc with options, into a fresh
    // folder; its manifest, when asked for, beside that folder.
    std::string extract_all(const std::string &disc, const std::vector<std::string> &options,
                            const std::string &manifest = "")
    {
        const std::string out = temp("insert-cli-pics");
        std::vector<std::string> args = {"-q", "-o", out};
        if (!manifest.empty()) args.insert(args.end(), {"--manifest", manifest});
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(disc);
        RunResult r = run_extract(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
};

// The sets of the extraction and the options halvorn-insert is given for
// them when there is no manifest.
struct SetCase {
    const char *why;
    std::vector<std::string> extract, insert;
};
const SetCase kSets[] = {
    {"BMP", {}, {}},
    {"BMP with --pal0", {"--pal0"}, {"--pal0"}},
    {"indexed PNG", {"-f", "png"}, {}},
    {"PNG, index 0 transparent in the sprite sets", {"-f", "png", "--transparent"}, {"--transparent"}},
    {"PNG transparent everywhere, --pal0", {"-f", "png", "--transparent=all", "--pal0"},
     {"--transparent=all", "--pal0"}},
};

class InsertIdentity : public InsertCli, public testing::WithParamInterface<SourceKind> {};

// Unchanged pictures of every set, as they are and re-encoded, with the
// options on the command line and from the manifest: OUTPUT is SOURCE.
TEST_P(InsertIdentity, UnchangedPicturesGiveSourceByteForByte)
{
    const SourceKind kind = GetParam();
    const std::string source = source_of(kind);
    ASSERT_FALSE(HasFailure());
    // What OUTPUT must be from a CHD: the tracks chdman extracts.
    std::string extracted;
    if (kind == SRC_CHD) {
        ASSERT_TRUE(tool("chdman extractcd -i " + shell_arg(source) + " -o " + shell_arg(work + "/x.cue") + " -ob " +
                         shell_arg(work + "/x.bin")));
        extracted = read_file(work + "/x.bin");
        ASSERT_FALSE(extracted.empty());
    }
    for (const SetCase &set : kSets) {
        SCOPED_TRACE(set.why);
        const std::string manifest = temp("insert-cli-manifest") + "/pictures.json";
        const std::string pics = extract_all(folder, set.extract, manifest);
        struct Run {
            const char *why;
            bool rewrite, with_manifest;
        };
        for (const Run &run : {Run{"as they are", false, false}, Run{"--rewrite-all", true, false},
                               Run{"--rewrite-all with --manifest", true, true}}) {
            SCOPED_TRACE(run.why);
            const std::string outdir = temp("insert-cli-out");
            const std::string output = outdir + (kind == SRC_FOLDER ? "/disc" : kind == SRC_ISO ? "/o.iso" : "/o.cue");
            std::vector<std::string> args = {source, pics, "-o", output};
            if (run.rewrite) args.push_back("--rewrite-all");
            if (run.with_manifest)
                args.insert(args.end(), {"--manifest", manifest});
            else
                args.insert(args.end(), set.insert.begin(), set.insert.end());
            RunResult r = run_insert(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "") << "no disc file changes";
            EXPECT_NE(r.err.find("changed 0 pictures\n"), std::string::npos) << r.err;
            switch (kind) {
            case SRC_FOLDER: EXPECT_TRUE(tool("diff -r " + shell_arg(folder) + " " + shell_arg(output))); break;
            case SRC_ISO: EXPECT_TRUE(tool("cmp " + shell_arg(iso_path) + " " + shell_arg(output))); break;
            case SRC_BINCUE:
            case SRC_CHD: {
                const std::string t1 = read_file(outdir + "/o (Track 1).bin"), t2 = read_file(outdir + "/o (Track 2).bin");
                EXPECT_EQ(t1.size(), iso.size() / 2048 * 2352) << "track 1 is the data track's sectors";
                EXPECT_TRUE(t1 + t2 == (kind == SRC_CHD ? extracted : bin)) << "the tracks differ";
                break;
            }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, InsertIdentity, testing::Values(SRC_FOLDER, SRC_ISO, SRC_BINCUE, SRC_CHD),
                         [](const testing::TestParamInfo<SourceKind> &i) { return std::string(kKindNames[i.param]); });

// The declared ranges of a dry run: "would change PATH OFFSET+LENGTH".
std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> declared(const std::string &err)
{
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> out;
    const std::string tag = "halvorn-insert: would change ";
    for (const std::string &line : lines_of(err)) {
        if (line.compare(0, tag.size(), tag) != 0) continue;
        const size_t space = line.rfind(' '), plus = line.rfind('+');
        if (space == std::string::npos || plus == std::string::npos || plus < space) continue;
        const std::string path = line.substr(tag.size(), space - tag.size());
        if (path.find(' ') != std::string::npos) continue; // "would change N pictures"
        out.push_back({path, {std::stoull(line.substr(space + 1, plus - space - 1)), std::stoull(line.substr(plus + 1))}});
    }
    return out;
}

// Each edit from an ISO, as the edited BMP and as an editor's RGB PNG: the
// dry run says what would change and writes nothing, the real run writes
// an ISO in which only the declared bytes differ, and re-extracting it
// gives the edited picture and every other picture as before but as many
// as the summary says also change.
TEST_F(InsertCli, EditsComeBackFromThePatchedIso)
{
    make_iso();
    ASSERT_FALSE(HasFailure());
    const std::string before = extract_all(folder, {});
    for (const Edit &e : kLayoutEdits)
        for (bool as_rgb : {false, true}) {
            if (as_rgb && e.kind == Edit::PALETTE) continue; // an RGB file has no palette to edit
            SCOPED_TRACE(std::string(e.why) + (as_rgb ? ", saved as RGB PNG" : ""));
            std::string file = read_file(before + "/" + e.name), want;
            apply_edit(e, &file, &want);
            const std::string edited = temp("insert-cli-edit");
            const std::string stem = std::string(e.name).substr(0, strlen(e.name) - 4);
            if (as_rgb) {
                ASSERT_TRUE(write_file(work + "/edited.bmp", file));
                ASSERT_TRUE(write_file(work + "/want.bmp", want));
                ASSERT_TRUE(write_file(edited + "/" + stem + ".png", rgb_png(work + "/edited.bmp")));
            } else {
                ASSERT_TRUE(write_file(edited + "/" + e.name, file));
            }
            const std::string outdir = temp("insert-cli-out"), output = outdir + "/o.iso";
            RunResult dry = run_insert({"-n", iso_path, edited, "-o", output});
            ASSERT_EQ(dry.status, 0) << dry.err;
            EXPECT_TRUE(entries(outdir).empty()) << "a dry run writes nothing";
            const auto ranges = declared(dry.err);
            ASSERT_FALSE(ranges.empty()) << dry.err;
            EXPECT_NE(dry.err.find("would change 1 pictures"), std::string::npos) << dry.err;
            RunResult r = run_insert({iso_path, edited, "-o", output});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(entries(outdir), std::vector<std::string>{"o.iso"});
            EXPECT_EQ(r.out, dry.out) << "the dry run named the disc files that change";
            EXPECT_EQ(r.err.find(" pixels had colours that 15 bits cannot hold") != std::string::npos, e.inexact)
                << r.err;
            // Every byte that differs lies in a declared range, placed by
            // the tests' own ISO 9660 walker.
            const std::string out_iso = read_file(output);
            ASSERT_EQ(out_iso.size(), iso.size());
            std::vector<std::pair<uint64_t, uint64_t>> spans;
            for (const auto &d : ranges) {
                TestRecord rec;
                ASSERT_TRUE(iso_find(iso, d.first, &rec)) << d.first;
                spans.push_back({uint64_t(rec.lba) * 2048 + d.second.first, d.second.second});
            }
            size_t outside = 0, inside = 0;
            // Sector by sector, byte by byte only where a sector differs.
            for (size_t at = 0; at < iso.size(); at += 2048) {
                const size_t n = std::min<size_t>(2048, iso.size() - at);
                if (memcmp(iso.data() + at, out_iso.data() + at, n) == 0) continue;
                for (size_t b = at; b < at + n; b++) {
                    if (iso[b] == out_iso[b]) continue;
                    bool in = false;
                    for (const auto &sp : spans) in |= b >= sp.first && b < sp.first + sp.second;
                    (in ? inside : outside)++;
                }
            }
            EXPECT_EQ(outside, 0u) << "bytes changed outside the declared ranges";
            EXPECT_GT(inside, 0u);
            const std::string after = extract_all(output, {});
            if (as_rgb)
                EXPECT_EQ(decode_bmp(after + "/" + e.name).rgb, decode_bmp(work + "/want.bmp").rgb);
            else
                EXPECT_EQ(read_file(after + "/" + e.name), want) << "the edited picture comes back";
            std::set<std::string> named;
            const size_t also = also_changes(r.err, &named);
            size_t others = 0;
            for (const std::string &name : list_files(before)) {
                if (name == e.name) continue;
                const bool same = read_file(before + "/" + name) == read_file(after + "/" + name);
                others += !same;
                if (named.count(upper_stem(name))) {
                    EXPECT_FALSE(same) << name << " named as also changed";
                }
            }
            EXPECT_EQ(others, also) << r.err;
        }
}

// Edits into a BIN/CUE rip: every sector of OUTPUT's data track has the
// EDC and ECC its bytes call for (the tests' own sector code), the audio
// track is copied, and chdman's CHD of OUTPUT gives the pictures that
// OUTPUT gives, the edited ones among them.
TEST_F(InsertCli, BinCueEditsKeepEverySectorsCodesAndPackIntoAChd)
{
    make_bincue();
    ASSERT_FALSE(HasFailure());
    const std::string before = extract_all(folder, {});
    const std::string edited = temp("insert-cli-edit");
    std::string want_face, want_item;
    for (const Edit &e : {kLayoutEdits[2], kLayoutEdits[6]}) {
        std::string file = read_file(before + "/" + e.name);
        apply_edit(e, &file, std::string(e.name) == "FACE_012.BMP" ? &want_face : &want_item);
        ASSERT_TRUE(write_file(edited + "/" + e.name, file));
    }
    const std::string outdir = temp("insert-cli-out");
    RunResult r = run_insert({cue_path, edited, "-o", outdir + "/o.cue"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string t1 = read_file(outdir + "/o (Track 1).bin"), t2 = read_file(outdir + "/o (Track 2).bin");
    ASSERT_EQ(t1.size(), iso.size() / 2048 * 2352);
    EXPECT_NE(t1, bin.substr(0, t1.size())) << "the data track changed";
    size_t bad = 0;
    for (size_t at = 0; at < t1.size(); at += 2352) bad += !sector_codes_ok(t1.substr(at, 2352));
    EXPECT_EQ(bad, 0u) << "sectors without their EDC and ECC";
    EXPECT_TRUE(t2 == bin.substr(t1.size())) << "the audio track is copied";
    ASSERT_TRUE(tool("chdman createcd -i " + shell_arg(outdir + "/o.cue") + " -o " + shell_arg(work + "/o.chd")))
        << "chdman is not there";
    const std::string from_cue = extract_all(outdir + "/o.cue", {}), from_chd = extract_all(work + "/o.chd", {});
    EXPECT_EQ(list_files(from_chd).size(), list_files(before).size());
    EXPECT_TRUE(tool("diff -r " + shell_arg(from_cue) + " " + shell_arg(from_chd)));
    EXPECT_EQ(read_file(from_chd + "/FACE_012.BMP"), want_face);
    EXPECT_EQ(read_file(from_chd + "/ITEM_03.BMP"), want_item);
}

// Refusals that concern OUTPUT and the manifest, through the binary: each
// its message and exit status, OUTPUT's folder as it was, and -n exits
// the same way.
TEST_F(InsertCli, RefusedRunsWriteNothing)
{
    const std::string manifest = work + "/m.json";
    const std::string pics = extract_all(folder, {"-f", "png"}, manifest);
    // The same pictures extracted from another disc.
    const std::string noisy = temp("insert-cli-noise");
    {
        RunPlan plan;
        plan.program = MAKE_SAMPLE_DISC_EXE;
        plan.args = {noisy + "/disc", "--noise"};
        plan.time_limit = 120;
        ASSERT_EQ(run_extractor(plan).status, 0);
    }
    const std::string other_manifest = work + "/other.json";
    const std::string other = extract_all(noisy + "/disc", {"-f", "png"}, other_manifest);
    // A manifest of a newer format version.
    std::string newer = read_file(manifest);
    const size_t v = newer.find("\"format_version\":");
    ASSERT_NE(v, std::string::npos);
    const size_t digit = newer.find_first_of("0123456789", v);
    ASSERT_NE(digit, std::string::npos);
    newer.replace(digit, newer.find_first_not_of("0123456789", digit) - digit, "2");
    ASSERT_TRUE(write_file(work + "/newer.json", newer));
    // A manifest of the items alone.
    const std::string items_manifest = work + "/items.json";
    ASSERT_EQ(run_extract({"-q", "-f", "png", "-o", temp("insert-cli-items"), "--manifest", items_manifest, folder, "items"})
                  .status,
              0);
    const std::string taken = temp("insert-cli-taken");
    ASSERT_TRUE(write_file(taken + "/o", "already here"));

    struct Case {
        const char *why;
        std::vector<std::string> args; // -o OUTPUT follows unless the case gives it
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"OUTPUT is SOURCE", {folder, pics, "-o", folder}, 2, ": OUTPUT is SOURCE; the source disc is never written"},
        {"an existing OUTPUT without --force", {folder, pics, "-o", taken + "/o"}, 2, "/o: exists (--force replaces it)"},
        {"pictures of another disc", {folder, other + "/FACE_012.png", "--manifest", other_manifest}, 1,
         "FACE_012.png: SOURCE's FACE_012 is not the picture that " + other_manifest},
        {"a manifest of a newer format", {folder, pics, "--manifest", work + "/newer.json"}, 2,
         "newer.json: format version 2 is newer than this program reads (1)"},
        {"an option the manifest contradicts", {folder, pics, "--manifest", manifest, "--pal0"}, 2,
         "m.json: its pictures were extracted without --pal0"},
        {"a picture the manifest has no record of", {folder, pics + "/FACE_012.png", "--manifest", items_manifest}, 1,
         "FACE_012.png: " + items_manifest + " has no record of FACE_012"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string outdir = temp("insert-cli-out");
        for (bool dry : {false, true}) {
            std::vector<std::string> args = c.args;
            if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", outdir + "/o"});
            if (dry) args.insert(args.begin(), "-n");
            RunResult r = run_insert(args);
            EXPECT_EQ(r.status, c.status) << (dry ? "-n: " : "") << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(entries(outdir).empty());
        }
    }
    EXPECT_EQ(read_file(taken + "/o"), "already here");
    dirs.push_back(write_sample_disc("insert-cli-again", sample_disc_files()));
    EXPECT_TRUE(tool("diff -r " + shell_arg(folder) + " " + shell_arg(dirs.back()))) << "SOURCE is only read";
}

// The translators' walk-through of the README, its commands run as
// written in a working folder that holds "Halvorn (Japan).cue": the edit
// is FACE_012 saved by an editor as RGB PNG.
TEST_F(InsertCli, ReadmeWalkThroughRunsAsWritten)
{
    make_bincue();
    ASSERT_FALSE(HasFailure());
    const std::string cwd = temp("insert-cli-readme");
    ASSERT_TRUE(tool("cp " + shell_arg(work + "/disc.bin") + " " + shell_arg(cwd + "/disc.bin")));
    ASSERT_TRUE(tool("cp " + shell_arg(cue_path) + " " + shell_arg(cwd + "/Halvorn (Japan).cue")));
    auto in_cwd = [&](const std::string &program, const std::vector<std::string> &args) {
        RunPlan plan;
        plan.program = program;
        plan.args = args;
        plan.cwd = cwd;
        plan.time_limit = 120;
        return run_extractor(plan);
    };
    RunResult r = in_cwd("", {"-f", "png", "-o", "pics", "--manifest", "pics/manifest.json", "Halvorn (Japan).cue", "faces"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bmps = extract_all(folder, {});
    std::string face = read_file(bmps + "/FACE_012.BMP"), want;
    apply_edit(kLayoutEdits[2], &face, &want);
    ASSERT_TRUE(write_file(work + "/edited.bmp", face));
    ASSERT_TRUE(write_file(cwd + "/pics/FACE_012.png", rgb_png(work + "/edited.bmp")));

    ASSERT_TRUE(fs::create_directory(cwd + "/patched")); // mkdir patched
    r = in_cwd(HALVORN_INSERT_EXE, {"-n", "Halvorn (Japan).cue", "pics", "-o", "patched/Halvorn.cue"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "FACEFONT.GRP\n");
    ASSERT_TRUE(entries(cwd + "/patched").empty()) << "the dry run wrote nothing";
    r = in_cwd(HALVORN_INSERT_EXE, {"Halvorn (Japan).cue", "pics", "-o", "patched/Halvorn.cue"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("halvorn-insert: using the manifest pics/manifest.json\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("changed 1 pictures\n"), std::string::npos) << r.err;
    EXPECT_EQ(list_files(cwd + "/patched"),
              (std::vector<std::string>{"Halvorn (Track 1).bin", "Halvorn (Track 2).bin", "Halvorn.cue"}));

    for (const char *patched : {"patched/Halvorn.cue", "patched/Halvorn.chd"}) {
        SCOPED_TRACE(patched);
        if (std::string(patched).find(".chd") != std::string::npos) {
            ASSERT_TRUE(tool("cd " + shell_arg(cwd) + " && chdman createcd -i patched/Halvorn.cue -o patched/Halvorn.chd"))
                << "chdman is not there";
        }
        r = in_cwd("", {"--check", "pics/manifest.json", patched});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0].compare(0, 36, "differs faces/FACE_012.png FACEFONT."), 0) << lines[0];
        EXPECT_NE(r.err.find("check: 140 pictures: 139 match, 1 differ, 0 missing"), std::string::npos) << r.err;
    }
    // Colours compared, as an RGB file names no index.
    const std::string after = extract_all(cwd + "/patched/Halvorn.chd", {});
    ASSERT_TRUE(write_file(work + "/want.bmp", want));
    EXPECT_TRUE(decode_bmp(after + "/FACE_012.BMP").rgb == decode_bmp(work + "/want.bmp").rgb);
}

#endif

} // namespace

// The check that lets an unchanged picture skip the inverse, held against
// the inverse itself on a small 4-bit record and a 24-bit one made here:
// it may answer "unchanged" only where the inverse finds the same picture
// and refuses nothing, and must answer "changed" for every edit.
enum InverseSays { INV_SAME, INV_CHANGED, INV_REFUSED };

struct UnchangedCase {
    const char *name;
    bool direct;             // the 24-bit record, else the 4-bit one
    bool pal0;
    void (*edit)(FilePicture *file, uint64_t *pixel_range);
    bool unchanged;
    InverseSays inverse;
};

const UnchangedCase kUnchanged[] = {
    {"indexed_file_as_written_is_unchanged", false, false, [](FilePicture *, uint64_t *) {}, true, INV_SAME},
    {"one_index_edited_is_changed", false, false, [](FilePicture *f, uint64_t *) { f->pixels[5] = 14; }, false, INV_CHANGED},
    {"one_palette_entry_edited_is_changed", false, false, [](FilePicture *f, uint64_t *) { f->palette[4 * 3] ^= 8; },
     false, INV_CHANGED},
    {"trimmed_palette_states_fewer_entries_is_unchanged", false, false,
     [](FilePicture *f, uint64_t *) { f->palette.resize(4 * 6); }, true, INV_SAME},
    {"entry0_010101_with_pal0_is_unchanged", false, true,
     [](FilePicture *f, uint64_t *) { f->palette[0] = f->palette[1] = f->palette[2] = 1; }, true, INV_SAME},
    {"entry0_010101_without_pal0_is_an_edit", false, false,
     [](FilePicture *f, uint64_t *) { f->palette[0] = f->palette[1] = f->palette[2] = 1; }, false, INV_CHANGED},
    {"file_of_colours_goes_to_the_inverse_which_finds_it_same", false, false,
     [](FilePicture *f, uint64_t *) {
         std::vector<uint8_t> rgba;
         for (uint8_t i : f->pixels) rgba.insert(rgba.end(), f->palette.begin() + 4 * i, f->palette.begin() + 4 * i + 4);
         f->pixels = rgba;
         f->indexed = false;
         f->palette.clear();
     },
     false, INV_SAME},
    {"index_past_16_colours_is_refused_not_unchanged", false, false,
     [](FilePicture *f, uint64_t *) {
         f->pixels[0] = 17;
         f->palette.resize(4 * 256, 0);
     },
     false, INV_REFUSED},
    {"record_range_too_short_is_refused_not_unchanged", false, false, [](FilePicture *, uint64_t *r) { *r = 2; },
     false, INV_REFUSED},
    {"direct_file_as_written_is_unchanged", true, false, [](FilePicture *, uint64_t *) {}, true, INV_SAME},
    {"direct_one_channel_edited_is_changed", true, false, [](FilePicture *f, uint64_t *) { f->pixels[5] ^= 8; }, false,
     INV_CHANGED},
    {"direct_alpha_is_no_part_of_the_picture", true, false, [](FilePicture *f, uint64_t *) { f->pixels[3] = 0; }, true,
     INV_SAME},
};

TEST(InsertUnchanged, AnswersOnlyWhereTheInverseFindsTheSamePicture)
{
    for (const UnchangedCase &c : kUnchanged) {
        SCOPED_TRACE(c.name);
        // 4 bits, 3x2, indices 1 2 3 / 4 5 15, entry k = (8k, 16, 255-8k);
        // 24 bits, 2x1, colours (8, 16, 24) and (248, 0, 128).
        std::vector<uint8_t> palette, pixels, disc;
        FilePicture file;
        uint64_t pixel_range = 0;
        Picture rec = {};
        if (c.direct) {
            pixels = {24, 16, 8, 128, 0, 248, 0, 0};
            disc = {0x0C, 0x41, 0x40, 0x1F};
            file.width = 2, file.height = 1, file.indexed = false, file.file_bpp = 24;
            file.pixels = {8, 16, 24, 255, 248, 0, 128, 255};
            rec.width = 2, rec.height = 1, rec.bpp = 24;
            rec.layout.kind = PIC_DIRECT15;
            rec.layout.src_w = 2, rec.layout.src_h = 1;
            pixel_range = 4;
        } else {
            for (uint32_t k = 0; k < 16; k++) {
                palette.insert(palette.end(), {uint8_t(255 - 8 * k), 16, uint8_t(8 * k), 0});
                file.palette.insert(file.palette.end(), {uint8_t(8 * k), 16, uint8_t(255 - 8 * k), 255});
            }
            pixels = {0x12, 0x30, 0, 0, 0x45, 0xF0, 0, 0};
            disc.assign(32, 0);
            disc.insert(disc.end(), {0x12, 0x34, 0x5F});
            file.width = 3, file.height = 2, file.indexed = true, file.file_bpp = 4;
            file.pixels = {1, 2, 3, 4, 5, 15};
            rec.width = 3, rec.height = 2, rec.bpp = 4;
            rec.layout.kind = PIC_INDEXED;
            rec.layout.src_w = 3, rec.layout.src_h = 2;
            rec.palette = palette.data();
            pixel_range = 3;
        }
        c.edit(&file, &pixel_range);
        rec.pixels = pixels.data();
        rec.pixels_len = pixels.size();
        const uint8_t *at[2] = {disc.data(), disc.data() + (c.direct ? 0 : 32)};
        if (!c.direct) pic_range(&rec, "PAL", 0, 32, PIC_PALETTE);
        pic_range(&rec, "PIX", 0, pixel_range, PIC_PIXELS);
        const InverseOptions opts{c.pal0, false, false};
        EXPECT_EQ(pic_unchanged(rec, file, opts), c.unchanged);
        InverseResult res;
        std::string why;
        const int st = pic_inverse(rec, at, file, opts, &res, &why);
        EXPECT_EQ(st == 0 ? (res.same ? INV_SAME : INV_CHANGED) : INV_REFUSED, c.inverse) << why;
    }
}
