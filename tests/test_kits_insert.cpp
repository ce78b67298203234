// The way back for the sprite kits, through both binaries: pictures that
// halvorn-extract wrote with --full-range, with --every-sprite and as
// sheets with their atlas go back through halvorn-insert. Unchanged, the
// patched disc is the sample disc byte for byte (diff -r says so); with
// one edit, halvorn-extract on the patched disc gives the edit and every
// other pixel as before. Frames moved or resized in a sheet are refused
// with their names.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"

#ifdef HALVORN_INSERT_EXE

namespace {

uint32_t le32(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The byte and the shift of the index of pixel (x, y) (top row 0) of an
// indexed BMP of 4 or 8 bits.
size_t bmp_index_at(const std::string &bmp, uint32_t x, uint32_t y, unsigned *shift, unsigned *bits)
{
    const uint32_t w = le32(bmp, 18), h = le32(bmp, 22);
    *bits = uint8_t(bmp[28]);
    const size_t stride = (size_t(w) * *bits + 31) / 32 * 4;
    const size_t at = le32(bmp, 10) + stride * (h - 1 - y) + size_t(x) * *bits / 8;
    *shift = *bits == 8 ? 0 : (x % 2 ? 0 : 4);
    return at;
}

unsigned bmp_index(const std::string &bmp, uint32_t x, uint32_t y)
{
    unsigned shift, bits;
    const size_t at = bmp_index_at(bmp, x, y, &shift, &bits);
    return (uint8_t(bmp[at]) >> shift) & ((1u << bits) - 1);
}

void set_bmp_index(std::string *bmp, uint32_t x, uint32_t y, unsigned v)
{
    unsigned shift, bits;
    const size_t at = bmp_index_at(*bmp, x, y, &shift, &bits);
    const unsigned mask = ((1u << bits) - 1) << shift;
    (*bmp)[at] = char((uint8_t((*bmp)[at]) & ~mask) | ((v << shift) & mask));
}

class KitsInsert : public TempDirTest {
protected:
    std::string source;
    void SetUp() override
    {
        source = write_sample_disc("kits-insert-src", sample_disc_files());
        ASSERT_FALSE(source.empty());
        dirs.push_back(source);
    }
    RunResult extract(const std::string &disc, const std::string &out, const std::vector<std::string> &opts,
                      const std::vector<std::string> &sets)
    {
        RunPlan plan;
        plan.args = {"-q", "-o", out};
        plan.args.insert(plan.args.end(), opts.begin(), opts.end());
        plan.args.push_back(disc);
        plan.args.insert(plan.args.end(), sets.begin(), sets.end());
        plan.time_limit = 60;
        return run_extractor(plan);
    }
    RunResult insert(const std::vector<std::string> &opts, const std::string &pictures, const std::string &output)
    {
        RunPlan plan;
        plan.program = HALVORN_INSERT_EXE;
        plan.args = opts;
        plan.args.insert(plan.args.end(), {source, pictures, "-o", output});
        plan.time_limit = 120;
        return run_extractor(plan);
    }
};

bool same_tree(const std::string &a, const std::string &b)
{
    return system(("diff -rq '" + a + "' '" + b + "' >/dev/null 2>&1").c_str()) == 0;
}

struct RoundTrip {
    const char *why;
    std::vector<std::string> extract, sets, insert;
};

// Every kit's pictures, unchanged, give back SOURCE exactly: each 8-bit
// full-range channel returns to its 5-bit level (--rewrite-all encodes
// every picture, so that the inverse of the colours is what is tested, not
// the shortcut for unchanged pictures), the every-sprite names find their
// records, and each sheet's frames their sprites.
TEST_F(KitsInsert, UnchangedKitsGiveBackSource)
{
    const RoundTrip cases[] = {
        {"full_range_every_set_bmp", {"--full-range"}, {}, {"--full-range", "--rewrite-all"}},
        {"full_range_png_pal0", {"--full-range", "-f", "png", "--pal0"}, {"faces", "icons", "events"},
         {"--full-range", "--pal0", "--rewrite-all"}},
        {"every_sprite_names", {"--every-sprite"}, {"soldiers", "generals"}, {"--every-sprite"}},
        {"sheets_png_transparent", {"--sheets", "-f", "png", "--transparent"}, {"soldiers", "generals"},
         {"--transparent"}},
        {"sheets_bmp_every_sprite_full_range", {"--sheets", "--every-sprite", "--full-range"}, {"soldiers"},
         {"--every-sprite", "--full-range", "--rewrite-all"}},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string out = temp("kits-insert-out"), patched = temp("kits-insert-disc") + "/disc";
        const RunResult e = extract(source, out, c.extract, c.sets);
        ASSERT_EQ(e.status, 0) << e.err;
        const RunResult r = insert(c.insert, out, patched);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(same_tree(source, patched));
    }
}

// Without the option they were written with, the kits do not come back
// as they are: full-range colours are other colours in the default range,
// and every-sprite names are no picture of SOURCE.
TEST_F(KitsInsert, WithoutTheirOptionKitsAreNotSource)
{
    const std::string full = temp("kits-insert-full"), every = temp("kits-insert-every");
    ASSERT_EQ(extract(source, full, {"--full-range"}, {"faces"}).status, 0);
    const RunResult r = insert({"--dry-run"}, full, temp("kits-insert-dry") + "/disc");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out, "") << "the faces' colour table would change";
    ASSERT_EQ(extract(source, every, {"--every-sprite"}, {"soldiers"}).status, 0);
    const RunResult s = insert({}, every, temp("kits-insert-no") + "/disc");
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("no picture of SOURCE is named"), std::string::npos) << s.err;
}

// The manifest carries the kit options: pictures written with
// --full-range and --every-sprite and their manifest go back without the
// options on halvorn-insert's command line, --check of that manifest
// finds every picture, and a command line that contradicts it is refused.
TEST_F(KitsInsert, TheManifestCarriesTheKitOptions)
{
    const std::string out = temp("kits-insert-man");
    const std::string manifest = out + "/manifest.json";
    const RunResult e =
        extract(source, out, {"--full-range", "--every-sprite", "--manifest", manifest}, {"soldiers", "items"});
    ASSERT_EQ(e.status, 0) << e.err;
    const nlohmann::json doc = nlohmann::json::parse(read_file(manifest), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["options"]["full_range"], true);
    EXPECT_EQ(doc["options"]["every_sprite"], true);

    RunPlan check;
    check.args = {"--check", manifest, source};
    check.time_limit = 60;
    const RunResult c = run_extractor(check);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(c.out, "");

    const std::string patched = temp("kits-insert-man-disc") + "/disc";
    const RunResult r = insert({"--rewrite-all"}, out, patched);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("using the manifest"), std::string::npos) << r.err;
    EXPECT_TRUE(same_tree(source, patched));

    // A manifest written without them refuses the options on the command line.
    const std::string plain = temp("kits-insert-plain");
    ASSERT_EQ(extract(source, plain, {"--manifest", plain + "/manifest.json"}, {"items"}).status, 0);
    for (const char *opt : {"--full-range", "--every-sprite"}) {
        const RunResult x = insert({opt}, plain, temp("kits-insert-x") + "/disc");
        EXPECT_EQ(x.status, 2) << opt << ": " << x.err;
        EXPECT_NE(x.err.find(std::string("extracted without ") + opt), std::string::npos) << x.err;
    }
}

// One pixel of one sprite edited in a sheet comes back: the loose sprite
// of the patched disc has the new index there, and so has every sprite of
// the same entry in the bank's other palette blocks (they share its pixel
// bytes, and the summary names them); every other pixel of every sprite is
// as SOURCE gives it.
TEST_F(KitsInsert, OnePixelEditedInASheetComesBack)
{
    const std::string sheets = temp("kits-insert-sheets");
    ASSERT_EQ(extract(source, sheets, {"--sheets"}, {"soldiers"}).status, 0);
    const std::string atlas_path = sheets + "/HV10100_01.json";
    const nlohmann::json atlas = nlohmann::json::parse(read_file(atlas_path), nullptr, false);
    ASSERT_FALSE(atlas.is_discarded());
    const nlohmann::json &frame = atlas["frames"][1];
    const std::string sprite = frame["filename"];
    const uint32_t fx = frame["frame"]["x"], fy = frame["frame"]["y"];
    const uint32_t x = 3, y = 2;
    std::string sheet = read_file(sheets + "/HV10100_01.BMP");
    const unsigned was = bmp_index(sheet, fx + x, fy + y), now = (was + 5) % 16;
    set_bmp_index(&sheet, fx + x, fy + y, now);
    ASSERT_TRUE(write_file(sheets + "/HV10100_01.BMP", sheet));

    const std::string patched = temp("kits-insert-edit") + "/disc";
    const RunResult r = insert({}, sheets, patched);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(same_tree(source, patched));
    const std::string before = temp("kits-insert-before"), after = temp("kits-insert-after");
    ASSERT_EQ(extract(source, before, {}, {"soldiers"}).status, 0);
    ASSERT_EQ(extract(patched, after, {}, {"soldiers"}).status, 0);
    const std::vector<std::string> names = list_files(before);
    ASSERT_EQ(list_files(after), names);
    // HV10100_01_004.BMP: the bank before the first "_", the entry after the last.
    const std::string bank = sprite.substr(0, sprite.find('_')), entry = sprite.substr(sprite.rfind('_'));
    size_t sharing = 0;
    for (const std::string &n : names) {
        std::string want = read_file(before + "/" + n);
        const bool shares = n != sprite && n.substr(0, n.find('_')) == bank && n.substr(n.rfind('_')) == entry;
        if (shares) {
            sharing++;
            EXPECT_NE(r.err.find(" " + n), std::string::npos) << n << " is not named as also changed: " << r.err;
        }
        if (n == sprite || shares) {
            ASSERT_EQ(bmp_index(want, x, y), was);
            set_bmp_index(&want, x, y, now);
        }
        EXPECT_EQ(read_file(after + "/" + n), want) << n;
    }
    EXPECT_GT(sharing, 0u);
}

// A palette colour edited in a full-range picture comes back exactly when
// the full range holds it: #FF00FF is levels 31, 0, 31.
TEST_F(KitsInsert, FullRangeColourEditComesBack)
{
    const std::string out = temp("kits-insert-fr");
    ASSERT_EQ(extract(source, out, {"--full-range"}, {"items"}).status, 0);
    std::string bmp = read_file(out + "/ITEM_03.BMP");
    const size_t entry = 54 + 4 * 5; // entry 5: blue, green, red, 0
    bmp[entry] = char(0xFF);
    bmp[entry + 1] = 0;
    bmp[entry + 2] = char(0xFF);
    ASSERT_TRUE(write_file(out + "/ITEM_03.BMP", bmp));
    const std::string patched = temp("kits-insert-frd") + "/disc";
    const RunResult r = insert({"--full-range"}, out + "/ITEM_03.BMP", patched);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string again = temp("kits-insert-fra");
    ASSERT_EQ(extract(patched, again, {"--full-range"}, {"items"}).status, 0);
    EXPECT_EQ(read_file(again + "/ITEM_03.BMP"), bmp);
}

// An every-sprite picture that the selection skips, edited, comes back
// under its name.
TEST_F(KitsInsert, EverySpriteEditComesBack)
{
    const std::string plain = temp("kits-insert-pl"), every = temp("kits-insert-ev");
    ASSERT_EQ(extract(source, plain, {}, {"generals"}).status, 0);
    ASSERT_EQ(extract(source, every, {"--every-sprite"}, {"generals"}).status, 0);
    std::string name;
    const std::vector<std::string> selected = list_files(plain);
    for (const std::string &n : list_files(every))
        if (std::find(selected.begin(), selected.end(), n) == selected.end() && n.find(".BMP") != std::string::npos) {
            name = n;
            break;
        }
    ASSERT_FALSE(name.empty()) << "every sprite writes no sprite beyond the selection";
    std::string bmp = read_file(every + "/" + name);
    set_bmp_index(&bmp, 0, 0, (bmp_index(bmp, 0, 0) + 1) % 16);
    ASSERT_TRUE(write_file(every + "/" + name, bmp));
    const std::string patched = temp("kits-insert-evd") + "/disc";
    const RunResult r = insert({"--every-sprite"}, every + "/" + name, patched);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string again = temp("kits-insert-eva");
    ASSERT_EQ(extract(patched, again, {"--every-sprite"}, {"generals"}).status, 0);
    EXPECT_EQ(read_file(again + "/" + name), bmp);
}

struct Tamper {
    const char *why;
    const char *key;   // the field of the second frame's rectangle changed
    int by;
    const char *cause; // in the refusal
};

// A frame moved or resized in the atlas, or a sprite's pixels moved out of
// its frame, is refused with the frame's name (or the place), and nothing
// is written.
TEST_F(KitsInsert, MovedOrResizedFramesAreRefusedByName)
{
    const Tamper cases[] = {
        // The second frame of HV10100_01 is 8 x 6 at 17,0 of a 25 x 8
        // sheet: each change keeps it inside the sheet.
        {"frame_moved_left_into_the_gap", "x", -1, ": moved: at 16,0, its place in the sheet is 17,0"},
        {"frame_moved_down", "y", 1, ": moved: at 17,1, its place in the sheet is 17,0"},
        {"frame_one_narrower", "w", -1, ": resized: 7x6, the sprite is 8x6"},
        {"frame_one_taller", "h", 1, ": resized: 8x7, the sprite is 8x6"},
    };
    for (const Tamper &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string sheets = temp("kits-insert-tamper");
        ASSERT_EQ(extract(source, sheets, {"--sheets"}, {"soldiers"}).status, 0);
        const std::string atlas_path = sheets + "/HV10100_01.json";
        nlohmann::json atlas = nlohmann::json::parse(read_file(atlas_path), nullptr, false);
        ASSERT_FALSE(atlas.is_discarded());
        const std::string name = atlas["frames"][1]["filename"];
        atlas["frames"][1]["frame"][c.key] = atlas["frames"][1]["frame"][c.key].get<int>() + c.by;
        ASSERT_TRUE(write_file(atlas_path, atlas.dump()));
        const std::string patched = temp("kits-insert-refused") + "/disc";
        const RunResult r = insert({}, sheets, patched);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(sheets + "/HV10100_01.BMP frame " + name + c.cause), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(patched));
    }
    // The atlas as written, the sheet's pixels shifted one column right:
    // the last column of some frame now lies in the gap.
    const std::string sheets = temp("kits-insert-shift");
    ASSERT_EQ(extract(source, sheets, {"--sheets"}, {"soldiers"}).status, 0);
    std::string bmp = read_file(sheets + "/HV10100_01.BMP");
    const uint32_t w = le32(bmp, 18), h = le32(bmp, 22);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = w - 1; x > 0; x--) set_bmp_index(&bmp, x, y, bmp_index(bmp, x - 1, y));
    ASSERT_TRUE(write_file(sheets + "/HV10100_01.BMP", bmp));
    const RunResult r = insert({}, sheets, temp("kits-insert-shifted") + "/disc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lies outside every frame: a frame moved or grew"), std::string::npos) << r.err;
}

} // namespace

#endif
