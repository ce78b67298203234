// The bound on the files of a sprite set: a disc whose sprite banks ask
// for more than twice the game's count of files of the set (2,149
// soldiers, 3,816 generals) is stopped at the bank that would cross it,
// in the dialogue and on the command line. The banks are built here byte
// by byte: 8 x 1 sprites of 4 bits that all share one pixel run and whose
// palette blocks are empty, the cheapest bank a hostile disc could make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sprites/sprite_sets.h"
#include "tests/fixtures.h"

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr double kRefusalLimit = 5;  // nothing or one bank's files written
constexpr double kFullLimit = 30;    // 4,298 small files written

void put_be16(Bytes *b, size_t at, uint32_t v)
{
    (*b)[at] = uint8_t(v >> 8);
    (*b)[at + 1] = uint8_t(v);
}

void put_be32(Bytes *b, size_t at, uint32_t v)
{
    put_be16(b, at, v >> 16);
    put_be16(b, at + 2, v & 0xFFFF);
}

// The four pixel bytes that every sprite of a built bank shows.
const uint8_t kPixels[4] = {0x12, 0x34, 0x56, 0x78};

// A bank of blocks empty 32-byte palette blocks and entries 8 x 1 sprites
// at palette offset 0 and pixel offset 0: blocks x entries files. Header
// offsets count from bank byte 4; the blocks follow the 76-byte header,
// then the table (count, 2 unused bytes, 16 bytes an entry), then the one
// pixel run.
Bytes hostile_bank(uint32_t blocks, uint32_t entries)
{
    const uint32_t palette_area = 76 - 4, table = palette_area + 32 * blocks, pixels = table + 4 + 16 * entries;
    Bytes b(4 + pixels + 4, 0);
    put_be32(&b, 4, palette_area);
    put_be32(&b, 8, 32);
    put_be32(&b, 12, table);
    put_be32(&b, 44, pixels);
    put_be16(&b, 4 + table, entries);
    for (uint32_t n = 0; n < entries; n++) {
        put_be16(&b, 4 + table + 4 + 16 * n, 8); // width; depth 0 (4 bits), offsets 0
        put_be16(&b, 4 + table + 6 + 16 * n, 1); // height
    }
    for (size_t i = 0; i < 4; i++) b[4 + pixels + i] = kPixels[i];
    return b;
}

// A general file: bytes 4-7 give the bank's offset, 8.
Bytes general_file(const Bytes &bank)
{
    Bytes f(8 + bank.size(), 0);
    put_be32(&f, 4, 8);
    std::copy(bank.begin(), bank.end(), f.begin() + 8);
    return f;
}

struct Blocks {
    uint32_t blocks, entries;
};

std::vector<int> soldier_numbers() { return {10100, 10200, 10300, 10400, 10500, 10600, 10700, 10800, 10900, 11000, 11100, 11300}; }

// The sample disc with the soldier banks replaced: banks[i] for the i-th
// soldier file, a bank without blocks for the rest; general_zero, when not
// empty, replaces HV2000.SBN.
std::string bound_disc(const std::vector<Blocks> &banks, const Bytes &general_zero = Bytes())
{
    SampleTree tree;
    sample_sprites(&tree, SampleOptions());
    const std::vector<int> numbers = soldier_numbers();
    for (size_t i = 0; i < numbers.size(); i++) {
        char path[32];
        snprintf(path, sizeof path, "GAME/HV%05d.SBN", numbers[i]);
        SampleFile *f = sample_find(&tree, path);
        if (!f) return "";
        f->data = i < banks.size() ? hostile_bank(banks[i].blocks, banks[i].entries) : hostile_bank(0, 0);
    }
    if (!general_zero.empty()) sample_find(&tree, "GAME/HV2000.SBN")->data = general_zero;
    return write_sample_disc("bound-disc", tree);
}

// The names of the soldier banks' files up to (not with) the bank of
// index stop, in the order written: one block is numbered by palette (00),
// several by block from 01; entries from 001.
std::vector<std::string> soldier_names(const std::vector<Blocks> &banks, size_t stop)
{
    std::vector<std::string> v;
    const std::vector<int> numbers = soldier_numbers();
    for (size_t i = 0; i < banks.size() && i < stop; i++)
        for (uint32_t s = 1; s <= banks[i].blocks; s++)
            for (uint32_t n = 1; n <= banks[i].entries; n++) {
                char name[40];
                snprintf(name, sizeof name, "HV%05d_%02u_%03u.BMP", numbers[i], banks[i].blocks > 1 ? s : 0, n);
                v.push_back(name);
            }
    return v;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Every file is the same 8 x 1 picture: black palette, the shared run.
std::string sprite_bmp()
{
    return bmp_header(54 + 64 + 4, 54 + 64, 8, 1, 4, 4) + std::string(64, '\0') +
           std::string(reinterpret_cast<const char *>(kPixels), 4);
}

const std::vector<Blocks> kIssueBank = {{1024, 64}};       // 65,536 files in 33,876 bytes
const std::vector<Blocks> kAtBound = {{1, 2149}, {1, 2149}}; // 4,298: exactly twice 2,149
const std::vector<Blocks> kOverBound = {{1, 2149}, {1, 2149}, {1, 1}};

// The dialogue: the refusal is the unsupported-file error with the disc
// path of the bank, the set's failure (status 255); the files of the banks
// before it stay, none of the refused bank's.
TEST(FileBound, DialogueStopsAtTheBankThatCrossesTheBound)
{
    struct Case {
        const char *why;
        char choice;
        std::vector<Blocks> soldiers;
        bool general_attack;    // HV2000.SBN holds the issue's bank
        size_t refused;         // index of the refused soldier bank; SIZE_MAX: none refused
        std::string label;
        double limit;
    };
    const Case cases[] = {
        {"the issue's bank over HV10100: 65,536 files, over 4,298, refused before any is written", '7', kIssueBank,
         false, 0, "Q:\\GAME\\HV10100.SBN", kRefusalLimit},
        {"2,149 + 2,149 + 1: the third bank crosses 4,298; the 4,298 files of the first two stay", '7', kOverBound,
         false, 2, "Q:\\GAME\\HV10300.SBN", kFullLimit},
        {"exactly 4,298 files: written, status 0", '7', kAtBound, false, SIZE_MAX, "", kFullLimit},
        {"the issue's bank as the first general file: 65,536 files, over 7,632, the set ends", '8', {}, true, 0,
         "Q:\\GAME\\HV2000.SBN", kRefusalLimit},
    };
    // The bank of the report is 33,876 bytes; a soldier file is read up to
    // its first 52,000 bytes.
    ASSERT_EQ(hostile_bank(1024, 64).size(), 33876u);
    ASSERT_LE(hostile_bank(1, 2149).size(), 52000u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string disc = bound_disc(c.soldiers, c.general_attack ? general_file(hostile_bank(1024, 64)) : Bytes());
        std::string out = make_temp_dir("bound-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        RunPlan p = drive_run(disc, out, c.choice, "n\n");
        p.time_limit = c.limit;
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        const std::vector<std::string> names = c.choice == '7' ? soldier_names(c.soldiers, c.refused) : std::vector<std::string>();
        std::string want = dialogue_prefix() + kMsgAskPal0 + "\n" + done_lines(names);
        if (!c.label.empty()) want += kMsgError + kMsgUnsupported + c.label + "\n";
        EXPECT_EQ(r.status, c.label.empty() ? 0 : 255);
        EXPECT_TRUE(r.out == want) << "have tail " << hexdump(r.out.substr(r.out.size() > 160 ? r.out.size() - 160 : 0));
        const std::vector<std::string> files = list_files(out);
        EXPECT_EQ(files, sorted(names));
        if (!files.empty()) {
            EXPECT_EQ(read_file(out + "/" + files.front()), sprite_bmp());
            EXPECT_EQ(read_file(out + "/" + files.back()), sprite_bmp());
        }
        remove_tree(disc);
        remove_tree(out);
    }
}

// The command line: the message names the bank and the bound, the set
// fails (exit 1), and the summary marks a set that wrote more files than
// the game has without making that alone a failure.
TEST(FileBound, CommandLineNamesTheBankAndMarksTheSummary)
{
    struct Case {
        const char *why;
        const char *set;
        std::vector<Blocks> soldiers;
        bool general_attack;
        std::string message;  // "" for none
        std::string summary;
        size_t files;
        int status;
        double limit;
    };
    const Case cases[] = {
        {"the issue's bank over HV10100", "soldiers", kIssueBank, false,
         "halvorn-extract: soldiers: GAME/HV10100.SBN: would make the set write more than 4,298 files (twice the "
         "game's 2,149)\n",
         "halvorn-extract: soldiers: 0 files of 2149, failed\n", 0, 1, kRefusalLimit},
        {"the issue's bank as HV2000.SBN", "generals", {}, true,
         "halvorn-extract: generals: GAME/HV2000.SBN: would make the set write more than 7,632 files (twice the "
         "game's 3,816)\n",
         "halvorn-extract: generals: 0 files of 3816, failed\n", 0, 1, kRefusalLimit},
        {"exactly 4,298 soldier files: more than the game has, marked, exit 0", "soldiers", kAtBound, false, "",
         "halvorn-extract: soldiers: 4298 files of 2149, more than the game has\n", 4298, 0, kFullLimit},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string disc = bound_disc(c.soldiers, c.general_attack ? general_file(hostile_bank(1024, 64)) : Bytes());
        std::string out = make_temp_dir("bound-cli");
        ASSERT_FALSE(disc.empty() || out.empty());
        RunPlan p;
        p.args = {"-o", out, disc, c.set};
        p.time_limit = c.limit;
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status);
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("would make the set write") != std::string::npos, !c.message.empty()) << r.err;
        EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
        std::string lines;
        for (const std::string &n : soldier_names(c.soldiers, SIZE_MAX)) lines += out + "/" + n + "\n";
        EXPECT_TRUE(r.out == (c.files ? lines : "")) << r.out.substr(0, 200);
        EXPECT_EQ(list_files(out).size(), c.files);
        remove_tree(disc);
        remove_tree(out);
    }
}

// The bound is twice the game's count times a factor kept within 1 to 16:
// a way of writing that gives more files by design raises it, and no
// factor lifts it.
TEST(FileBound, FactorRaisesTheBoundWithinItsRange)
{
    struct Case {
        const char *why;
        uint32_t game_files, factor;
        uint64_t want;
    };
    const Case cases[] = {
        {"soldiers, factor 1: 2 x 2,149", SBN_SOLDIER_FILES, 1, 4298},
        {"generals, factor 1: 2 x 3,816", SBN_GENERAL_FILES, 1, 7632},
        {"soldiers, factor 3", SBN_SOLDIER_FILES, 3, 12894},
        {"factor 0 counts as 1, it cannot close the set", SBN_SOLDIER_FILES, 0, 4298},
        {"factor 16, the most", SBN_GENERAL_FILES, 16, 122112},
        {"factor 4,294,967,295 is held at 16", SBN_GENERAL_FILES, 0xFFFFFFFFu, 122112},
    };
    for (const Case &c : cases) EXPECT_EQ(sbn_set_bound(c.game_files, c.factor), c.want) << c.why;
}

} // namespace
