// Menu choices 2 (faces) and 3 (items) through the real binary on the
// sample disc: exact console bytes, exit status, and every file read back
// with stb_image and compared with colours computed here from the sample
// tree's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/fixtures.h"
#include "tests/support.h"
#include "tools/sample_disc.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Code page 932 bytes of the messages, encoded outside the program.

// The 54 header bytes: faces 48 x 48 x 8 bits (file 3,382, rows at 1,078,
// 2,304 bytes of rows); items 32 x 32 x 4 bits (630, 118, 512).
const std::string kFaceHeader = unhex("424d360d0000 00000000 36040000 28000000 30000000 30000000 0100 0800"
                                      "00000000 00090000 00000000 00000000 00000000 00000000");
// Both headers are little endian: 76020000 is 0x276 = 630, which is 54 header bytes, 16 colour
// entries of 4 bytes and 512 pixel bytes. The height is positive, which in a BMP means that the
// bottom row is stored first.
const std::string kItemHeader = unhex("424d76020000 00000000 76000000 28000000 20000000 20000000 0100 0400"
                                      "00000000 00020000 00000000 00000000 00000000 00000000");

// Numbers run from 000 to 139. The zero padding makes name order equal number order, so one list
// serves for the done lines and for the folder listing.
std::vector<std::string> face_names()
{
    std::vector<std::string> v;
    char b[32];
    for (int i = 0; i < 140; i++) {
        snprintf(b, sizeof b, "FACE_%03d.BMP", i);
        v.push_back(b);
    }
    return v;
}

// Item numbers start at 1, so ITEM_01.BMP is element 0 of the list; callers subtract 1 to get from
// number to element.
std::vector<std::string> item_names()
{
    std::vector<std::string> v;
    char b[32];
    for (int i = 1; i <= 25; i++) {
        snprintf(b, sizeof b, "ITEM_%02d.BMP", i);
        v.push_back(b);
    }
    return v;
}

// n must not exceed v.size(); n = 0 gives an empty list.
std::vector<std::string> first(const std::vector<std::string> &v, size_t n)
{
    return std::vector<std::string>(v.begin(), v.begin() + long(n));
}

// Builds a new tree on each call and returns it by value, so a test may alter its tree without
// touching another test's.
SampleTree faces_items_tree()
{
    SampleTree t;
    sample_faces_items(&t, SampleOptions());
    return t;
}

// One picture as the test expects it: colour words and packed indices
// (rows top first, leftmost pixel in the high bits) from the sample file.
struct Picture {
    // Two bytes per colour, 1 << bpp colours: 512 bytes for a face, 32 for an item. Both pointers
    // point into the caller's bytes, which must outlive the Picture.
    const uint8_t *words;
    const uint8_t *pixels;
    int side, bpp;
    const std::string *header;
};

// n counts from 0. The pictures begin at 1,024, although the 256 colour words end at 512, and each
// takes 48 x 48 = 2,304 bytes: face 1 starts at 3,328. All faces share the words at the start of
// the file.
Picture face_picture(const Bytes &ff, int n) { return Picture{ff.data(), ff.data() + 1024 + n * 2304, 48, 8, &kFaceHeader}; }

// n counts from 1. A record is 64 bytes of palette area and 32 x 32 / 2 = 512 bytes of pixels, 576
// in all: item 7 starts at 3,456 and its pixels at 3,520.
Picture item_picture(const Bytes &grp, int n)
{
    const uint8_t *rec = grp.data() + (n - 1) * 576;
    return Picture{rec, rec + 64, 32, 4, &kItemHeader};
}

// Checks one written file: header bytes, colour table (blue, green, red, 0
// from each word), and every pixel's colour as stb_image decodes it.
void expect_picture(const std::string &path, const Picture &p)
{
    // A failed ASSERT here leaves this function alone, so a caller's loop goes on to the next
    // picture.
    std::string file = read_file(path);
    size_t entries = size_t(1) << p.bpp;
    // For a face 54 + 1,024 + 2,304 = 3,382, for an item 54 + 64 + 512 = 630. The size is settled
    // before the substr calls below cut the file up.
    size_t want_size = 54 + entries * 4 + size_t(p.side) * p.side * p.bpp / 8;
    ASSERT_EQ(file.size(), want_size) << path << ": have " << file.size() << " bytes, want " << want_size;
    EXPECT_EQ(hexdump(file.substr(0, 54)), hexdump(*p.header)) << path << ": header";

    std::string table;
    for (size_t i = 0; i < entries; i++) {
        uint8_t rgb[3];
        colour_word_rgb(p.words[2 * i], p.words[2 * i + 1], rgb);
        // The braces build the string from four separate characters, so the closing zero byte is
        // kept; a C string literal would end at it.
        table += std::string{char(rgb[2]), char(rgb[1]), char(rgb[0]), '\0'};
    }
    EXPECT_EQ(hexdump(file.substr(54, table.size())), hexdump(table)) << path << ": colour table";

    DecodedBmp d = decode_bmp(path);
    ASSERT_TRUE(d.ok) << path << ": stb_image cannot read it";
    EXPECT_EQ(d.file_size, want_size) << path;
    EXPECT_EQ(d.pixel_offset, 54 + entries * 4) << path;
    EXPECT_EQ(d.bpp, p.bpp) << path;
    // Width and height must match before the loop, because the index into d.rgb is computed from
    // p.side.
    ASSERT_EQ(d.width, p.side) << path;
    ASSERT_EQ(d.height, p.side) << path;
    // 48 bytes for a face and 16 for an item. Both are multiples of 4, so BMP row padding never
    // comes into it.
    size_t row_bytes = size_t(p.side) * p.bpp / 8;
    for (int y = 0; y < p.side; y++)
        for (int x = 0; x < p.side; x++) {
            const uint8_t *row = p.pixels + y * row_bytes;
            // With 4 bits, two pixels share a byte: x = 4 is the high half of byte 2, x = 5 the
            // low half.
            int i = p.bpp == 8 ? row[x] : (x & 1) ? (row[x / 2] & 15) : (row[x / 2] >> 4);
            uint8_t want[3];
            colour_word_rgb(p.words[2 * i], p.words[2 * i + 1], want);
            const uint8_t *have = &d.rgb[(size_t(y) * p.side + x) * 3];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2]) {
                ADD_FAILURE() << path << ": pixel " << x << "," << y << ": have "
                              << hexdump(std::string(reinterpret_cast<const char *>(have), 3)) << ", want "
                              << hexdump(std::string(reinterpret_cast<const char *>(want), 3));
                // Stops at the first wrong pixel, so that a bad picture gives one message and not
                // up to 2,304.
                return;
            }
        }
}

// Common ground of the tests below: each run gets its own disc and output folder, and the result
// is judged from the console text and the files left behind.
class FacesItems : public TempDirTest {
protected:
    // Runs choice on a disc written from tree into a fresh output folder.
    RunResult run(const SampleTree &tree, char choice, std::string *out_dir, const std::string &short_path = "",
                  const std::string &omit_path = "", long fsize = -1)
    {
        std::string disc = write_sample_disc("fi-disc", tree, short_path, omit_path);
        dirs.push_back(disc);
        *out_dir = temp("fi-out");
        RunPlan plan = drive_run(disc, *out_dir, choice);
        // Has to be set before run_extractor takes the plan; -1 leaves the file size unlimited.
        plan.file_size_limit = fsize;
        return run_extractor(plan);
    }
};

TEST_F(FacesItems, SampleFilesHaveTheReadSizes)
{
    // The sizes follow from the layout: 1,024 + 140 x 2,304 = 323,584 and 25 x 576 = 14,400.
    SampleTree t = faces_items_tree();
    ASSERT_NE(sample_find(&t, "FACEFONT.GRP"), nullptr);
    ASSERT_NE(sample_find(&t, "GAME/ITEM.GRP"), nullptr);
    // Exactly the read sizes, so that one byte short is a short file.
    EXPECT_EQ(sample_find(&t, "FACEFONT.GRP")->data.size(), 323584u);
    EXPECT_EQ(sample_find(&t, "GAME/ITEM.GRP")->data.size(), 14400u);
}

TEST_F(FacesItems, FacesAllWritten)
{
    SampleTree t = faces_items_tree();
    // ff refers into t, so t must stay alive and unchanged while pictures are compared.
    const Bytes &ff = sample_find(&t, "FACEFONT.GRP")->data;
    std::string out;
    RunResult r = run(t, '2', &out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dialogue_prefix() + done_lines(face_names())) << "have " << r.out;
    EXPECT_EQ(r.err, "");
    // Fatal on purpose: with a wrong set of files the 140 comparisons below would add nothing but
    // noise.
    ASSERT_EQ(list_files(out), face_names());
    for (int n = 0; n < 140; n++) expect_picture(out + "/" + face_names()[n], face_picture(ff, n));
    // One palette for all faces.
    EXPECT_EQ(read_file(out + "/FACE_000.BMP").substr(54, 1024), read_file(out + "/FACE_139.BMP").substr(54, 1024));
}

TEST_F(FacesItems, ItemsAllWritten)
{
    SampleTree t = faces_items_tree();
    const Bytes &grp = sample_find(&t, "GAME/ITEM.GRP")->data;
    std::string out;
    RunResult r = run(t, '3', &out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dialogue_prefix() + done_lines(item_names())) << "have " << r.out;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(list_files(out), item_names());
    // n is the item number, which item_picture takes as it is, while the name list needs n - 1.
    for (int n = 1; n <= 25; n++) expect_picture(out + "/" + item_names()[n - 1], item_picture(grp, n));
}

// An empty short_path, omit_path or blocked switches that disturbance off. An empty want_tail
// marks a case that must succeed with status 0.
struct FailCase {
    const char *name;
    char choice;
    std::string short_path, omit_path;
    std::string blocked;      // a folder of this name made in the output folder first
    long fsize;               // file size limit, -1 for none
    // Used twice: as the done lines in the order written and as the exact contents of the output
    // folder.
    std::vector<std::string> want_done;
    std::string want_tail;    // after the done lines
};

TEST_F(FacesItems, FailuresStopTheSet)
{
    const std::vector<std::string> faces = face_names(), items = item_names();
    // A blocked picture n leaves those before it: ITEM_07 leaves 6 items, FACE_139 leaves 139
    // faces (000 to 138). The limits 629 and 630 lie on either side of an item's exact size.
    const FailCase cases[] = {
        {"FACEFONT.GRP missing", '2', "", "FACEFONT.GRP", "", -1, {}, kMsgError + kMsgNoFile + "Q:\\FACEFONT.GRP\n"},
        {"ITEM.GRP missing", '3', "", "GAME/ITEM.GRP", "", -1, {}, kMsgError + kMsgNoFile + "Q:\\GAME\\ITEM.GRP\n"},
        {"FACEFONT.GRP of 323,583 bytes", '2', "FACEFONT.GRP", "", "", -1, {}, kMsgError + kMsgRead + "fread_chk\n"},
        {"ITEM.GRP of 14,399 bytes", '3', "GAME/ITEM.GRP", "", "", -1, {}, kMsgError + kMsgRead + "fread_chk\n"},
        {"ITEM_07.BMP cannot be created", '3', "", "", "ITEM_07.BMP", -1, first(items, 6),
         kMsgError + kMsgWrite + "bmp_out\n"},
        {"FACE_000.BMP cannot be created", '2', "", "", "FACE_000.BMP", -1, {}, kMsgError + kMsgWrite + "bmp_out\n"},
        {"FACE_139.BMP cannot be created", '2', "", "", "FACE_139.BMP", -1, first(faces, 139),
         kMsgError + kMsgWrite + "bmp_out\n"},
        // Files of 3,382 and 630 bytes against a limit below their size.
        {"file size limit 3,000: a face cannot be written in full", '2', "", "", "", 3000, {},
         kMsgError + kMsgWrite + "bmp_out\n"},
        {"file size limit 629: an item cannot be written in full", '3', "", "", "", 629, {},
         kMsgError + kMsgWrite + "bmp_out\n"},
        {"file size limit 630: every item fits", '3', "", "", "", 630, items, ""},
    };
    SampleTree t = faces_items_tree();
    const Bytes &ff = sample_find(&t, "FACEFONT.GRP")->data;
    const Bytes &grp = sample_find(&t, "GAME/ITEM.GRP")->data;
    for (const FailCase &c : cases) {
        std::string disc = write_sample_disc("fi-disc", t, c.short_path, c.omit_path);
        dirs.push_back(disc);
        std::string out = temp("fi-out");
        // A folder holding the name makes creating the file fail, so it must exist before the run.
        // It is not in want_done, so the listing check below counts on list_files leaving folders
        // out.
        if (!c.blocked.empty()) {
            ASSERT_EQ(mkdir((out + "/" + c.blocked).c_str(), 0755), 0) << c.name;
        }
        RunPlan plan = drive_run(disc, out, c.choice);
        plan.file_size_limit = c.fsize;
        RunResult r = run_extractor(plan);
        // An exit status keeps the low 8 bits, so -1 arrives as 255.
        int want_status = c.want_tail.empty() ? 0 : 255;
        EXPECT_EQ(r.status, want_status) << c.name << ": have " << r.status << ", want " << want_status;
        std::string want_out = dialogue_prefix() + done_lines(c.want_done) + c.want_tail;
        EXPECT_EQ(r.out, want_out) << c.name << ":\n have " << hexdump(r.out.substr(dialogue_prefix().size()))
                                   << "\n want " << hexdump(want_out.substr(dialogue_prefix().size()));
        EXPECT_EQ(r.err, "") << c.name;
        // Exactly the files announced, each complete; no partial file.
        EXPECT_EQ(list_files(out), c.want_done) << c.name;
        for (const std::string &name : c.want_done) {
            // Cuts the number out between the 5 characters in front and ".BMP": FACE_012.BMP has
            // 12 characters, so 3 are taken, giving 12; ITEM_07.BMP gives 7. stoi reads base 10,
            // so a leading zero does no harm.
            int n = std::stoi(name.substr(5, name.size() - 9));
            expect_picture(out + "/" + name, c.choice == '2' ? face_picture(ff, n) : item_picture(grp, n));
        }
    }
}

// The named files of an output folder with their bytes.
std::vector<std::pair<std::string, std::string>> outputs(const std::string &dir, const std::vector<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> v;
    // Keeps the order of names, so two results for the same names can be compared by index.
    for (const std::string &n : names) v.push_back({n, read_file(dir + "/" + n)});
    return v;
}

TEST_F(FacesItems, UnusedBytesChangeNothing)
{
    SampleTree base = faces_items_tree();
    SampleTree changed = base;
    Bytes &ff = sample_find(&changed, "FACEFONT.GRP")->data;
    Bytes &grp = sample_find(&changed, "GAME/ITEM.GRP")->data;
    // The 256 colour words end at 512 and the first face begins at 1,024. Inverting changes every
    // byte of the gap.
    for (size_t i = 512; i < 1024; i++) ff[i] = uint8_t(~ff[i]);
    ff.insert(ff.end(), 4096, 0x77); // bytes past the read size
    for (size_t r = 0; r < 25; r++)
        for (size_t i = 32; i < 64; i++) grp[r * 576 + i] = uint8_t(grp[r * 576 + i] ^ 0x5A);
    // One more record's worth of bytes behind the 25 items, past the 14,400 that are read.
    grp.insert(grp.end(), 576, 0x33);

    const struct {
        char choice;
        std::vector<std::string> names;
    } sets[] = {{'2', face_names()}, {'3', item_names()}};
    for (const auto &s : sets) {
        std::string a, b;
        RunResult ra = run(base, s.choice, &a), rb = run(changed, s.choice, &b);
        ASSERT_EQ(ra.status, 0);
        ASSERT_EQ(rb.status, 0);
        EXPECT_EQ(rb.out, ra.out);
        auto fa = outputs(a, s.names), fb = outputs(b, s.names);
        // Two empty strings would also be equal, so the bytes must not be empty either.
        for (size_t i = 0; i < fa.size(); i++)
            EXPECT_TRUE(fa[i].second == fb[i].second && !fa[i].second.empty())
                << fa[i].first << ": changed by bytes that no picture uses";
    }
}

TEST_F(FacesItems, EachItemUsesItsOwnPalette)
{
    SampleTree base = faces_items_tree();
    SampleTree changed = base;
    Bytes &grp = sample_find(&changed, "GAME/ITEM.GRP")->data;
    grp[0] ^= 0x7C; // record 0's first colour word (its blue bits)
    std::string a, b;
    // Both runs must succeed first, or missing files could pass for unchanged ones.
    ASSERT_EQ(run(base, '3', &a).status, 0);
    ASSERT_EQ(run(changed, '3', &b).status, 0);
    for (const std::string &n : item_names()) {
        bool same = read_file(a + "/" + n) == read_file(b + "/" + n);
        // Equality is expected for all items but the first, whose colour table holds the altered
        // word.
        EXPECT_EQ(same, n != "ITEM_01.BMP") << n << ": have " << (same ? "unchanged" : "changed");
    }
    // grp refers to the changed tree, so this checks that the new colour arrived and not merely
    // that something differs.
    expect_picture(b + "/ITEM_01.BMP", item_picture(grp, 1));
}

} // namespace
