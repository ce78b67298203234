// The soldier and general sprite sets (menu choices 7 and 8) end to end:
// the binary on sample discs of sprite bank files. The expected files are
// worked out here from the disc bytes: this file walks each bank itself,
// builds every BMP byte for byte, and reads each written file back with
// stb_image to compare it colour by colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <functional>
#include <set>

#include "tests/fixtures.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<uint8_t> Bytes;

// Code page 932 bytes of the texts (encoded by Python's cp932 codec).
const std::string kAskPal0 = kMsgAskPal0 + "\n";

// The series as the disc holds them, written out from the game's tables.
std::vector<int> soldier_numbers()
{
    std::vector<int> v;
    for (int n = 10100; n <= 11300; n += 100)
        if (n != 11200) v.push_back(n);
    return v;
}

std::vector<int> general_numbers()
{
    std::vector<int> v;
    for (int n = 0; n <= 44; n++) v.push_back(n);
    for (int n : {49, 52, 53, 54, 55, 62, 63, 66, 67, 74}) v.push_back(n);
    const std::set<int> gaps = {78, 84, 85, 86, 95, 110, 116, 123};
    for (int n = 76; n <= 124; n++)
        if (!gaps.count(n)) v.push_back(n);
    for (int n : {126, 127, 140, 141, 157, 161, 167, 169, 179}) v.push_back(n);
    return v;
}

const std::set<int> kGeneralWholeBlock = {6, 12, 15, 41, 49, 120, 121, 126, 140, 141, 157, 161, 167, 169, 179};

std::string fmt(const char *pattern, int n)
{
    char b[40];
    snprintf(b, sizeof b, pattern, n);
    return b;
}

std::string soldier_path(int n) { return fmt("GAME/HV%05d.SBN", n); }
std::string general_path(int n) { return fmt("GAME/HV2%03d.SBN", n); }
std::string disc_path(const std::string &p)
{
    std::string s = "Q:\\" + p;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// One BMP file that a bank must give: positions in the disc file.
struct Out {
    std::string name;
    size_t pal, pix;
    int w, h, bits;
};

// The files of the bank at file byte at, in the order written: blocks,
// then table entries; header offsets count from bank byte 4.
std::vector<Out> bank_outputs(const Bytes &f, size_t at, const std::string &base, int limit)
{
    std::vector<Out> v;
    const size_t b4 = at + 4;
    const uint32_t pal_area = get_be32(f, at + 4), block = get_be32(f, at + 8), table_off = get_be32(f, at + 12);
    const uint32_t pixel_area = get_be32(f, at + 44);
    const size_t table = b4 + table_off;
    const uint32_t count = get_be16(f, table), blocks = (table_off - pal_area) / block;
    if (limit < 0) limit = int16_t(block & 0xFFFF);
    for (uint32_t s = 1; s <= blocks; s++)
        for (uint32_t n = 1; n <= count; n++) {
            const size_t e = table + 4 + 16 * (n - 1);
            const int w = int(get_be16(f, e)), h = int(get_be16(f, e + 2)), bits = get_be16(f, e + 4) ? 8 : 4;
            const int po = int(get_be16(f, e + 6));
            if (po > limit || (s > 1 && po != 0) || w * bits % 32 != 0) continue;
            char name[64];
            snprintf(name, sizeof name, "%s_%02u_%03u.BMP", base.c_str(), blocks > 1 ? s : unsigned(po / 32), n);
            v.push_back({name, b4 + pal_area + (s - 1) * block + size_t(po), b4 + pixel_area + get_be32(f, e + 8), w, h,
                         bits});
        }
    return v;
}

// Outputs of one disc file of either series, by its number.
std::vector<Out> file_outputs(const Bytes &f, int number)
{
    if (number >= 10000) return bank_outputs(f, 0, fmt("HV%05d", number), number == 10300 ? -1 : 0);
    return bank_outputs(f, get_be32(f, 4), fmt("HV2%03d", number), kGeneralWholeBlock.count(number) ? -1 : 0);
}

std::vector<std::string> names_of(const std::vector<Out> &outs)
{
    std::vector<std::string> v;
    for (const Out &o : outs) v.push_back(o.name);
    return v;
}

// The whole BMP file of o: headers, the decoded colour run, the rows of
// the bank bottom row first.
std::string expected_bmp(const Bytes &f, const Out &o, bool pal0)
{
    const uint32_t colours = 1u << o.bits, stride = uint32_t(o.w * o.bits / 8), image = stride * uint32_t(o.h);
    std::string s = bmp_header(54 + 4 * colours + image, 54 + 4 * colours, o.w, o.h, uint16_t(o.bits), image);
    for (uint32_t i = 0; i < colours; i++) {
        uint8_t rgb[3];
        colour_word_rgb(f[o.pal + 2 * i], f[o.pal + 2 * i + 1], rgb);
        if (pal0 && i == 0) rgb[0] = rgb[1] = rgb[2] = 1;
        s += std::string{char(rgb[2]), char(rgb[1]), char(rgb[0]), 0};
    }
    for (int r = o.h - 1; r >= 0; r--)
        s.append(reinterpret_cast<const char *>(&f[o.pix + size_t(r) * stride]), stride);
    return s;
}

// "" when dir/o.name holds exactly the file o gives, else what differs.
std::string check_out(const std::string &dir, const Bytes &f, const Out &o, bool pal0)
{
    const uint32_t stride = uint32_t(o.w * o.bits / 8);
    if (o.pal + (2u << o.bits) > f.size() || o.pix + size_t(stride) * size_t(o.h) > f.size())
        return o.name + ": the sample bank reaches past its file";
    const std::string have = read_file(dir + "/" + o.name), want = expected_bmp(f, o, pal0);
    if (have != want) {
        size_t i = 0;
        while (i < have.size() && i < want.size() && have[i] == want[i]) i++;
        return o.name + ": have " + std::to_string(have.size()) + " bytes, want " + std::to_string(want.size()) +
               "; first difference at byte " + std::to_string(i);
    }
    // The same file through an independent decoder, colour by colour.
    DecodedBmp d = decode_bmp(dir + "/" + o.name);
    if (!d.ok || d.width != o.w || d.height != o.h) return o.name + ": stb_image reads another picture";
    for (int y = 0; y < o.h; y++)
        for (int x = 0; x < o.w; x++) {
            const uint8_t byte = f[o.pix + size_t(y) * stride + size_t(o.bits == 8 ? x : x / 2)];
            const unsigned idx = o.bits == 8 ? byte : (x % 2 ? byte & 15u : byte >> 4u);
            uint8_t rgb[3] = {1, 1, 1};
            if (!(pal0 && idx == 0)) colour_word_rgb(f[o.pal + 2 * idx], f[o.pal + 2 * idx + 1], rgb);
            const uint8_t *px = &d.rgb[(size_t(y) * size_t(o.w) + size_t(x)) * 3];
            if (px[0] != rgb[0] || px[1] != rgb[1] || px[2] != rgb[2]) {
                char m[120];
                snprintf(m, sizeof m, ": pixel (%d, %d): have %u,%u,%u, want %u,%u,%u", x, y, px[0], px[1], px[2],
                         rgb[0], rgb[1], rgb[2]);
                return o.name + m;
            }
        }
    return "";
}

// The files of the given disc files (numbers in series order) as written
// into dir: the exact list and every byte.
void expect_outputs(const std::string &dir, SampleTree *tree, const std::vector<int> &numbers, bool pal0)
{
    int bad = 0;
    for (int n : numbers) {
        const SampleFile *sf = sample_find(tree, n >= 10000 ? soldier_path(n) : general_path(n));
        ASSERT_NE(sf, nullptr) << n;
        for (const Out &o : file_outputs(sf->data, n)) {
            std::string e = check_out(dir, sf->data, o, pal0);
            if (!e.empty() && ++bad <= 5) ADD_FAILURE() << e;
        }
    }
    EXPECT_EQ(bad, 0);
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

SampleTree sprite_tree()
{
    SampleTree tree;
    sample_sprites(&tree, SampleOptions());
    return tree;
}

// What a series writes when every file works: the done lines in order and
// the sorted file names.
struct SeriesText {
    std::string out;
    std::vector<std::string> files;
};

SeriesText series_text(SampleTree *tree, const std::vector<int> &numbers)
{
    SeriesText t;
    for (int n : numbers) {
        const SampleFile *sf = sample_find(tree, n >= 10000 ? soldier_path(n) : general_path(n));
        if (!sf) continue;
        std::vector<std::string> names = names_of(file_outputs(sf->data, n));
        t.out += done_lines(names);
        t.files.insert(t.files.end(), names.begin(), names.end());
    }
    t.files = sorted(t.files);
    return t;
}

std::vector<int> numbers_for(char choice) { return choice == '7' ? soldier_numbers() : general_numbers(); }

TEST(SpriteSets, WritesEveryBankFileForFile)
{
    struct Case {
        const char *why;
        char choice;
        std::string answer;
        bool pal0;
    };
    const Case cases[] = {
        {"soldiers, answer n: colours as stored", '7', "n\n", false},
        {"generals, answer n: banks after a prefix, 15 numbers with the whole first block", '8', "n\n", false},
        {"soldiers, answer Y: colour 0 of every palette is 1,1,1", '7', "Y\n", true},
        {"generals, answer y", '8', "y\n", true},
    };
    SampleTree tree = sprite_tree();
    std::string disc = write_sample_disc("sprite-disc", tree);
    ASSERT_FALSE(disc.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = make_temp_dir("sprite-out");
        SeriesText want = series_text(&tree, numbers_for(c.choice));
        RunResult r = run_extractor(drive_run(disc, out, c.choice, c.answer));
        EXPECT_EQ(r.status, 0) << "have " << r.status << ", want 0";
        EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + want.out);
        EXPECT_EQ(list_files(out), want.files);
        expect_outputs(out, &tree, numbers_for(c.choice), c.pal0);
        remove_tree(out);
    }
    remove_tree(disc);
}

// A few banks spelled out, so that the selection rules above are pinned
// by names written here and not only by the walk of the banks.
TEST(SpriteSets, NamesOfChosenBanks)
{
    struct Case {
        const char *why;
        char choice;
        const char *prefix;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"10100, three blocks, limit 0: palette 0 sprites per block, 002 (offset 96) only with -1", '7',
         "HV10100_",
         {"HV10100_01_001.BMP", "HV10100_01_003.BMP", "HV10100_01_004.BMP", "HV10100_02_001.BMP",
          "HV10100_02_003.BMP", "HV10100_02_004.BMP", "HV10100_03_001.BMP", "HV10100_03_003.BMP",
          "HV10100_03_004.BMP"}},
        {"10300, one block, limit -1: offsets 64 and 480 as palettes 02 and 15, widths 6 and 10 and offset 544 "
         "left out",
         '7', "HV10300_",
         {"HV10300_00_001.BMP", "HV10300_00_003.BMP", "HV10300_00_005.BMP", "HV10300_02_002.BMP",
          "HV10300_15_007.BMP"}},
        {"10600, the same bank kind as 10300 with limit 0: only offset 0", '7', "HV10600_",
         {"HV10600_00_001.BMP", "HV10600_00_003.BMP", "HV10600_00_005.BMP"}},
        {"126, blocks of 512, limit -1", '8', "HV2126_",
         {"HV2126_01_001.BMP", "HV2126_01_002.BMP", "HV2126_01_003.BMP", "HV2126_01_004.BMP", "HV2126_02_001.BMP",
          "HV2126_02_003.BMP", "HV2126_02_004.BMP", "HV2126_03_001.BMP", "HV2126_03_003.BMP",
          "HV2126_03_004.BMP"}},
        {"127 lies among the -1 numbers but has limit 0", '8', "HV2127_", {"HV2127_01_001.BMP", "HV2127_02_001.BMP"}},
        {"12, blocks of 128, limit -1: offset 128 at the block's end is taken", '8', "HV2012_",
         {"HV2012_01_001.BMP", "HV2012_01_002.BMP", "HV2012_01_003.BMP", "HV2012_02_001.BMP"}},
        {"3, no palette block: nothing", '8', "HV2003_", {}},
        {"4, no sprites: nothing", '8', "HV2004_", {}},
    };
    SampleTree tree = sprite_tree();
    std::string disc = write_sample_disc("sprite-names", tree);
    ASSERT_FALSE(disc.empty());
    std::vector<std::string> files[2];
    for (int k = 0; k < 2; k++) {
        std::string out = make_temp_dir("sprite-names-out");
        RunResult r = run_extractor(drive_run(disc, out, k ? '8' : '7', "n\n"));
        EXPECT_EQ(r.status, 0);
        files[k] = list_files(out);
        remove_tree(out);
    }
    for (const Case &c : cases) {
        std::vector<std::string> have;
        for (const std::string &f : files[c.choice == '8'])
            if (f.compare(0, strlen(c.prefix), c.prefix) == 0) have.push_back(f);
        EXPECT_EQ(have, sorted(c.names)) << c.why;
    }
    remove_tree(disc);
}

// HV11200.SBN is not a soldier bank: whatever the disc holds under that
// name, choice 7 gives the same console text and files.
TEST(SpriteSets, Hv11200IsNeverOpened)
{
    struct Case {
        const char *why;
        std::function<void(const std::string &disc)> change;
    };
    const Case cases[] = {
        {"absent", [](const std::string &) {}},
        {"a valid bank (a copy of 10100)",
         [](const std::string &disc) {
             write_file(disc + "/GAME/HV11200.SBN", read_file(disc + "/GAME/HV10100.SBN"));
         }},
        {"eight bytes of garbage",
         [](const std::string &disc) { write_file(disc + "/GAME/HV11200.SBN", "garbage!"); }},
        {"a folder", [](const std::string &disc) { fs::create_directory(disc + "/GAME/HV11200.SBN"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SampleTree tree = sprite_tree();
        std::string disc = write_sample_disc("sprite-11200", tree), out = make_temp_dir("sprite-11200-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        c.change(disc);
        SeriesText want = series_text(&tree, soldier_numbers());
        RunResult r = run_extractor(drive_run(disc, out, '7', "n\n"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + want.out);
        EXPECT_EQ(list_files(out), want.files);
        remove_tree(disc);
        remove_tree(out);
    }
}

// Files longer than the working buffer are cut without a message: what
// lies past the first 52,000 or 300,000 bytes does not matter.
TEST(SpriteSets, LongFilesAreCutToTheBuffer)
{
    struct Case {
        const char *why;
        char choice;
        std::string path;
        size_t grow_to;
    };
    const Case cases[] = {
        {"HV10100.SBN of 60,000 bytes", '7', "GAME/HV10100.SBN", 60000},
        {"HV2000.SBN of 310,000 bytes", '8', "GAME/HV2000.SBN", 310000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SampleTree tree = sprite_tree();
        Bytes &f = sample_find(&tree, c.path)->data;
        ASSERT_LT(f.size(), c.grow_to);
        f.resize(c.grow_to, 0xA5);
        std::string disc = write_sample_disc("sprite-long", tree), out = make_temp_dir("sprite-long-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        SeriesText want = series_text(&tree, numbers_for(c.choice));
        RunResult r = run_extractor(drive_run(disc, out, c.choice, "n\n"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, dialogue_prefix() + kAskPal0 + want.out);
        EXPECT_EQ(list_files(out), want.files);
        remove_tree(disc);
        remove_tree(out);
    }
}

// Disc files taken away or damaged. Each row names the files taken away
// and one file changed; the expected text is put together from the
// series: the outputs of the files before, the row's message, and, when
// the set goes on, the outputs of the files after.
TEST(SpriteSets, MissingAndDamagedFiles)
{
    enum Then { GOES_ON, ENDS };
    struct Case {
        const char *why;
        char choice;
        std::vector<int> missing;
        int changed;                                  // file number, -1 none
        std::function<void(Bytes &f, const Bytes &previous)> change;
        std::string label;                            // of the unsupported message for the changed file
        Then then;
    };
    // Three of the four bytes of the table head kept: nothing of the bank
    // can be written.
    auto cut_in_table = [](bool general) {
        return [general](Bytes &f, const Bytes &) {
            const size_t at = general ? get_be32(f, 4) : 0;
            f.resize(at + 4 + get_be32(f, at + 12) + 3);
        };
    };
    auto offset = [](uint32_t from_end) {
        return [from_end](Bytes &f, const Bytes &) { sample_be32(&f[4], uint32_t(f.size() - from_end)); };
    };
    std::vector<int> all_generals = general_numbers();
    const Case cases[] = {
        {"10100 missing: one message, nothing written", '7', {10100}, -1, nullptr, "", ENDS},
        {"10400 missing: 10100 to 10300 stay", '7', {10400}, -1, nullptr, "", ENDS},
        {"10500 cut inside its table head: unsupported with the name base", '7', {}, 10500, cut_in_table(false),
         "HV10500", ENDS},
        {"every general file missing: 105 messages, status 0", '8', all_generals, -1, nullptr, "", GOES_ON},
        {"HV2000.SBN and HV2179.SBN missing", '8', {0, 179}, -1, nullptr, "", GOES_ON},
        {"bank offset of HV2005 at the file's end: the disc path, then 6 onward", '8', {}, 5, offset(0),
         "Q:\\GAME\\HV2005.SBN", GOES_ON},
        {"bank offset of HV2005 leaves 75 of the 76 header bytes", '8', {}, 5, offset(75), "Q:\\GAME\\HV2005.SBN",
         GOES_ON},
        {"bank offset 0xFFFFFFFF", '8', {}, 5,
         [](Bytes &f, const Bytes &) { sample_be32(&f[4], 0xFFFFFFFF); }, "Q:\\GAME\\HV2005.SBN", GOES_ON},
        {"HV2005 of 7 bytes: no bank offset at all", '8', {}, 5, [](Bytes &f, const Bytes &) { f.resize(7); },
         "Q:\\GAME\\HV2005.SBN", GOES_ON},
        {"HV2005 cut inside its table head: unsupported with the name base, the set ends", '8', {}, 5,
         cut_in_table(true), "HV2005", ENDS},
        {"HV2001 is HV2000 cut inside its table: the bytes of HV2000 still in memory are not used", '8', {}, 1,
         [](Bytes &f, const Bytes &previous) {
             f = previous;
             const size_t at = get_be32(f, 4);
             f.resize(at + 4 + get_be32(f, at + 12) + 4 + 16 * get_be16(f, at + 4 + get_be32(f, at + 12)) - 1);
         },
         "HV2001", ENDS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SampleTree tree = sprite_tree();
        std::vector<int> numbers = numbers_for(c.choice);
        auto path_of = [](int n) { return n >= 10000 ? soldier_path(n) : general_path(n); };
        tree.erase(std::remove_if(tree.begin(), tree.end(),
                                  [&](const SampleFile &f) {
                                      for (int n : c.missing)
                                          if (f.path == path_of(n)) return true;
                                      return false;
                                  }),
                   tree.end());
        if (c.changed >= 0) {
            auto at = std::find(numbers.begin(), numbers.end(), c.changed);
            ASSERT_TRUE(at != numbers.end());
            Bytes previous = at == numbers.begin() ? Bytes() : sample_find(&tree, path_of(*(at - 1)))->data;
            c.change(sample_find(&tree, path_of(c.changed))->data, previous);
        }
        std::string want = dialogue_prefix() + kAskPal0;
        std::vector<std::string> files;
        bool ended = false;
        for (int n : numbers) {
            const bool gone = std::find(c.missing.begin(), c.missing.end(), n) != c.missing.end();
            if (gone || n == c.changed) {
                want += kMsgError + (gone ? kMsgNoFile + disc_path(path_of(n)) : kMsgUnsupported + c.label) + "\n";
                if (c.then == ENDS) {
                    ended = true;
                    break;
                }
                continue;
            }
            std::vector<std::string> names = names_of(file_outputs(sample_find(&tree, path_of(n))->data, n));
            want += done_lines(names);
            files.insert(files.end(), names.begin(), names.end());
        }
        std::string disc = write_sample_disc("sprite-fail", tree), out = make_temp_dir("sprite-fail-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        RunResult r = run_extractor(drive_run(disc, out, c.choice, "n\n"));
        EXPECT_EQ(r.status, ended ? 255 : 0) << "have " << r.status << ", want " << (ended ? 255 : 0);
        EXPECT_EQ(r.out, want) << "have tail " << hexdump(r.out.substr(r.out.size() > 160 ? r.out.size() - 160 : 0));
        EXPECT_EQ(list_files(out), sorted(files));
        remove_tree(disc);
        remove_tree(out);
    }
}

} // namespace
