// Damaged discs through the real binary: for each disc file an extractor
// reads, the file cut at a spread of lengths (0, 1, just under each size
// the extractor needs, half) and with bytes changed where they matter
// (title signatures, field anchor, game-over start byte, sprite bank
// header and entry fields, a general file's bank offset).
//
// Every run must end by exit, never by a signal, with the status the row
// wants (0, or 255 for -1) and nothing on standard error; a failure must
// be reported in the program's words ("Error!  " on standard output).
// Every file announced with "done > NAME\n" must be there whole: its size
// is the bfSize of its own header and stb_image reads it back; and no
// file is left in the folder that was not announced.
//
// One representative file per set; the sample disc is written once per
// test and each row changes one file, runs, and puts the file back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures.h"

namespace {


// Where an offset or a cut length counts from, resolved on the sample
// file's own bytes (the sprite bank fields read here, big-endian).
enum Base {
    AT_START,  // byte 0 of the file
    AT_END,    // the file's size
    AT_HALF,   // half the file's size
    AT_BANK,   // the sprite bank: byte 0, or for a general file the offset in bytes 4-7
    AT_TABLE,  // the bank's sprite table: bank + 4 + header word 3
    AT_ENTRY,  // the first sprite entry: table + 4
    AT_TITLE,  // the title data: byte 46,080 of "0"
    AT_ANCHOR, // the field anchor, found in the window of FIELD0.BIN
};

enum Kind {
    NONE,   // the file as generated
    CUT,    // keep the bytes before the position
    SET8,   // store one byte
    SET16,  // store a big-endian 16-bit value
    SET32,  // store a big-endian 32-bit value
    XOR8,   // flip the bits of value in one byte
    SIG,    // store the six title signature bytes of value's kind (0, 1, 2)
};

struct Change {
    Kind kind;
    Base base;
    long delta;
    uint32_t value;
};

struct DamageCase {
    const char *name; // why the row is there
    const char *path; // the disc file changed
    char choice;
    Change change[2];
    int want_status;  // 0, or 255 for a failure
    bool want_error;  // a message is printed (also on a set that goes on)
};

uint32_t be32_of(const std::vector<uint8_t> &d, size_t at)
{
    if (at + 4 > d.size()) return 0;
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// Position of base in the sample file; -1 when it has none.
long resolve(const std::vector<uint8_t> &d, const std::string &path, Base base)
{
    const bool general = path.rfind("GAME/HV2", 0) == 0;
    const long bank = general ? long(be32_of(d, 4)) : 0;
    switch (base) {
    case AT_START: return 0;
    case AT_END: return long(d.size());
    case AT_HALF: return long(d.size() / 2);
    case AT_BANK: return bank;
    case AT_TABLE: return bank + 4 + long(be32_of(d, size_t(bank) + 12));
    case AT_ENTRY: return bank + 8 + long(be32_of(d, size_t(bank) + 12));
    case AT_TITLE: return 46080;
    case AT_ANCHOR: {
        const uint8_t anchor[8] = {0x00, 0x00, 0x88, 0x96, 0x80, 0x88, 0x91, 0x10};
        for (size_t p = 0x23A00; p < 0x29200; p += 2) {
            size_t at = 0x60000 + p;
            if (at + 8 <= d.size() && std::equal(anchor, anchor + 8, d.begin() + long(at)))
                return long(at);
        }
        return -1;
    }
    }
    return -1;
}

const uint8_t kSigs[3][6] = {
    {0x50, 0x50, 0x01, 0x40, 0x00, 0xF0}, // screen
    {0x50, 0x50, 0x00, 0xA0, 0x00, 0xF0}, // KUNSHU
    {0x70, 0x70, 0x00, 0x20, 0x00, 0x10}, // TITLE
};

// Applies change to bytes; false when it does not fit the file.
bool apply(std::vector<uint8_t> *bytes, const std::string &path, const Change &c)
{
    if (c.kind == NONE) return true;
    long base = resolve(*bytes, path, c.base);
    if (base < 0) return false;
    long at = base + c.delta;
    static const long kWidth[] = {0, 0, 1, 2, 4, 1, 6};
    if (at < 0 || size_t(at) + size_t(kWidth[c.kind]) > bytes->size()) return false;
    uint8_t *p = bytes->data() + at;
    switch (c.kind) {
    case NONE: break;
    case CUT: bytes->resize(size_t(at)); break;
    case SET8: p[0] = uint8_t(c.value); break;
    case SET16: p[0] = uint8_t(c.value >> 8); p[1] = uint8_t(c.value); break;
    case SET32:
        for (int i = 0; i < 4; i++) p[i] = uint8_t(c.value >> (24 - 8 * i));
        break;
    case XOR8: p[0] ^= uint8_t(c.value); break;
    case SIG:
        if (c.value > 2) return false;
        std::copy(kSigs[c.value], kSigs[c.value] + 6, p);
        break;
    }
    return true;
}

// The names announced with "done > NAME\n", in order.
std::vector<std::string> announced(const std::string &out)
{
    std::vector<std::string> names;
    const std::string tag = "done > ";
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        names.push_back(out.substr(at + tag.size(), end - at - tag.size()));
        at = end;
    }
    return names;
}

void run_cases(const char *tag, const DamageCase *cases, size_t count)
{
    SampleTree tree = sample_disc_files();
    std::string disc = write_sample_disc(tag, tree);
    ASSERT_FALSE(disc.empty());
    for (size_t i = 0; i < count; i++) {
        const DamageCase &c = cases[i];
        SCOPED_TRACE(c.name);
        SampleFile *f = sample_find(&tree, c.path);
        ASSERT_NE(f, nullptr) << c.path;
        std::vector<uint8_t> bytes = f->data;
        for (const Change &ch : c.change) ASSERT_TRUE(apply(&bytes, c.path, ch)) << c.path;
        const std::string file = disc + "/" + c.path;
        ASSERT_TRUE(write_file(file, std::string(bytes.begin(), bytes.end())));

        std::string out = make_temp_dir(std::string(tag) + "-out");
        const bool asks_pal0 = c.choice >= '6';
        RunResult r = run_extractor(drive_run(disc, out, c.choice, asks_pal0 ? "n\n" : ""));

        EXPECT_EQ(r.signal, 0) << "have signal " << r.signal << ", want an exit";
        EXPECT_EQ(r.status, c.want_status) << "have status " << r.status << ", want " << c.want_status;
        EXPECT_EQ(r.err, "") << "have on standard error: " << r.err << ", want nothing";
        EXPECT_EQ(r.out.compare(0, dialogue_prefix().size(), dialogue_prefix()), 0)
            << "have output not starting with the dialogue";
        const bool have_error = r.out.find(kMsgError) != std::string::npos;
        EXPECT_EQ(have_error, c.want_error)
            << "have an error message " << have_error << ", want " << c.want_error;

        std::vector<std::string> names = announced(r.out);
        std::set<std::string> name_set(names.begin(), names.end());
        EXPECT_EQ(name_set.size(), names.size()) << "have a name announced twice, want each once";
        for (const std::string &n : names) {
            std::string b = read_file(out + "/" + n);
            ASSERT_GE(b.size(), 54u) << n << ": have " << b.size() << " bytes, want a BMP";
            EXPECT_EQ(b.substr(0, 2), "BM") << n;
            const DecodedBmp d = decode_bmp(out + "/" + n);
            EXPECT_EQ(size_t(d.file_size), b.size())
                << n << ": have " << b.size() << " bytes, want bfSize " << d.file_size;
            EXPECT_TRUE(d.ok) << n << ": have no picture, want one";
        }
        std::vector<std::string> left = list_files(out);
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), name_set)
            << "have " << left.size() << " files, want the " << names.size() << " announced";

        remove_tree(out);
        ASSERT_TRUE(write_file(file, std::string(f->data.begin(), f->data.end())));
    }
    remove_tree(disc);
}

// Positions in the title data of the sample "0": the first screen
// signature at 64, then the 19 signatures with their records back to back.
constexpr long kFirstScreen = 64;
constexpr long kScreenStep = 6 + 77312, kKunshuStep = 6 + 38912, kTitleStep = 6 + 288;
constexpr long kFirstKunshu = kFirstScreen + 4 * kScreenStep;
constexpr long kFirstTitle = kFirstKunshu + 8 * kKunshuStep;
constexpr long kLastTitle = kFirstTitle + 6 * kTitleStep;
constexpr long kMinSpan = 636314;

constexpr Change kNone = {NONE, AT_START, 0, 0};

} // namespace

TEST(DamagedDisc, PictureFilesCutShort)
{
    const DamageCase cases[] = {
        {"event frame empty", "EVENT/EV001.BMP", '1', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"event frame of one byte", "EVENT/EV001.BMP", '1', {{CUT, AT_START, 1, 0}, kNone}, 255, true},
        {"event frame one byte under 262,144", "EVENT/EV001.BMP", '1', {{CUT, AT_START, 262143, 0}, kNone}, 255, true},
        {"event frame half", "EVENT/EV001.BMP", '1', {{CUT, AT_START, 131072, 0}, kNone}, 255, true},
        {"face file empty", "FACEFONT.GRP", '2', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"face file one byte under 323,584", "FACEFONT.GRP", '2', {{CUT, AT_START, 323583, 0}, kNone}, 255, true},
        {"face file half", "FACEFONT.GRP", '2', {{CUT, AT_HALF, 0, 0}, kNone}, 255, true},
        {"item file of one byte", "GAME/ITEM.GRP", '3', {{CUT, AT_START, 1, 0}, kNone}, 255, true},
        {"item file one byte under 14,400", "GAME/ITEM.GRP", '3', {{CUT, AT_START, 14399, 0}, kNone}, 255, true},
        {"item file half", "GAME/ITEM.GRP", '3', {{CUT, AT_START, 7200, 0}, kNone}, 255, true},
        {"battle background empty", "GAME/FLD001.BIN", '5', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"battle background one byte under 230,432", "GAME/FLD001.BIN", '5', {{CUT, AT_START, 230431, 0}, kNone}, 255, true},
        {"battle background half", "GAME/FLD001.BIN", '5', {{CUT, AT_START, 115216, 0}, kNone}, 255, true},
    };
    run_cases("damaged-pictures", cases, sizeof cases / sizeof cases[0]);
}

TEST(DamagedDisc, FieldIconFile)
{
    const DamageCase cases[] = {
        {"field file empty", "GAME/FIELD0.BIN", '6', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"field file of one byte", "GAME/FIELD0.BIN", '6', {{CUT, AT_START, 1, 0}, kNone}, 255, true},
        {"field file ending where the window starts", "GAME/FIELD0.BIN", '6', {{CUT, AT_START, 0x60000, 0}, kNone}, 255, true},
        {"field file one byte under the window's end", "GAME/FIELD0.BIN", '6', {{CUT, AT_START, 0x8FFFF, 0}, kNone}, 255, true},
        {"field file half", "GAME/FIELD0.BIN", '6', {{CUT, AT_START, 0x48000, 0}, kNone}, 255, true},
        {"field file cut just after the anchor", "GAME/FIELD0.BIN", '6', {{CUT, AT_ANCHOR, 8, 0}, kNone}, 255, true},
        {"anchor's first byte changed", "GAME/FIELD0.BIN", '6', {{XOR8, AT_ANCHOR, 0, 0x01}, kNone}, 255, true},
        {"anchor's last byte changed", "GAME/FIELD0.BIN", '6', {{XOR8, AT_ANCHOR, 7, 0x80}, kNone}, 255, true},
    };
    run_cases("damaged-field", cases, sizeof cases / sizeof cases[0]);
}

TEST(DamagedDisc, TitleAndScreenFiles)
{
    const DamageCase cases[] = {
        {"untouched: all 26 pictures", "0", '4', {kNone, kNone}, 0, false},
        {"title file empty", "0", '4', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"title file of one byte", "0", '4', {{CUT, AT_START, 1, 0}, kNone}, 255, true},
        {"title file ending where its data starts", "0", '4', {{CUT, AT_TITLE, 0, 0}, kNone}, 255, true},
        {"title file one byte under the span after the first screen", "0", '4',
         {{CUT, AT_TITLE, kFirstScreen + kMinSpan - 1, 0}, kNone}, 255, true},
        {"title file exactly the span after the first screen", "0", '4',
         {{CUT, AT_TITLE, kFirstScreen + kMinSpan, 0}, kNone}, 0, false},
        {"title file half", "0", '4', {{CUT, AT_HALF, 0, 0}, kNone}, 255, true},
        {"first screen signature changed: the next leaves too short a span", "0", '4',
         {{XOR8, AT_TITLE, kFirstScreen, 0x01}, kNone}, 255, true},
        {"first KUNSHU signature's height changed: one picture fewer", "0", '4',
         {{XOR8, AT_TITLE, kFirstKunshu + 5, 0xFF}, kNone}, 0, false},
        {"last TITLE signature moved to the last six bytes read: its record is past the end", "0", '4',
         {{XOR8, AT_TITLE, kLastTitle, 0x01}, {SIG, AT_TITLE, 700000 - 6, 2}}, 0, false},
        {"game-over file empty", "GAME/GMOVER.BIN", '4', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"game-over file one byte under 70,400", "GAME/GMOVER.BIN", '4', {{CUT, AT_START, 70399, 0}, kNone}, 255, true},
        {"game-over start byte 255", "GAME/GMOVER.BIN", '4', {{SET8, AT_START, 7, 255}, kNone}, 0, false},
        {"game-over start byte 0", "GAME/GMOVER.BIN", '4', {{SET8, AT_START, 7, 0}, kNone}, 0, false},
        {"meeting palette file one byte under 9,952", "GAME/MT_VDP0.GRP", '4', {{CUT, AT_START, 9951, 0}, kNone}, 255, true},
        {"meeting screen one byte under 131,072", "GAME/MEET00.BMP", '4', {{CUT, AT_START, 131071, 0}, kNone}, 255, true},
        {"face file one byte under the game-over palette", "FACEFONT.GRP", '4', {{CUT, AT_START, 511, 0}, kNone}, 255, true},
    };
    run_cases("damaged-title", cases, sizeof cases / sizeof cases[0]);
}

TEST(DamagedDisc, SoldierBank)
{
    // HV10100.SBN: three palette blocks of 512 bytes, four sprites; the bank
    // begins at byte 0 and ends with the last sprite's pixels.
    const char *p = "GAME/HV10100.SBN";
    const DamageCase cases[] = {
        {"untouched", p, '7', {kNone, kNone}, 0, false},
        {"bank empty", p, '7', {{CUT, AT_START, 0, 0}, kNone}, 255, true},
        {"bank of one byte", p, '7', {{CUT, AT_START, 1, 0}, kNone}, 255, true},
        {"bank one byte under its 76-byte header", p, '7', {{CUT, AT_START, 75, 0}, kNone}, 255, true},
        {"bank ending inside the table head", p, '7', {{CUT, AT_TABLE, 3, 0}, kNone}, 255, true},
        {"bank ending inside the first entry", p, '7', {{CUT, AT_ENTRY, 15, 0}, kNone}, 255, true},
        {"bank one byte under the last sprite's pixels", p, '7', {{CUT, AT_END, -1, 0}, kNone}, 255, true},
        {"bank half", p, '7', {{CUT, AT_HALF, 0, 0}, kNone}, 255, true},
        {"palette block size 0", p, '7', {{SET32, AT_BANK, 8, 0}, kNone}, 255, true},
        {"palette block size 2^32 - 1: no block, nothing written", p, '7', {{SET32, AT_BANK, 8, 0xFFFFFFFF}, kNone}, 0, false},
        {"palette area after the sprite table", p, '7', {{SET32, AT_BANK, 4, 0xFFFFFFFF}, kNone}, 255, true},
        {"sprite table far past the bank", p, '7', {{SET32, AT_BANK, 12, 0x7FFFFFF0}, kNone}, 255, true},
        {"pixel area far past the bank", p, '7', {{SET32, AT_BANK, 44, 0xFFFFFFF0}, kNone}, 255, true},
        {"sprite count 65,535", p, '7', {{SET16, AT_TABLE, 0, 0xFFFF}, kNone}, 255, true},
        {"entry width 65,535: not whole 32-bit rows, skipped", p, '7', {{SET16, AT_ENTRY, 0, 0xFFFF}, kNone}, 0, false},
        {"entry width 65,528: rows past the bank", p, '7', {{SET16, AT_ENTRY, 0, 0xFFF8}, kNone}, 255, true},
        {"entry height 0", p, '7', {{SET16, AT_ENTRY, 2, 0}, kNone}, 255, true},
        {"entry height 65,535: rows past the bank", p, '7', {{SET16, AT_ENTRY, 2, 0xFFFF}, kNone}, 255, true},
        {"entry depth 1: 8 bits, palette and pixels still inside", p, '7', {{SET16, AT_ENTRY, 4, 1}, kNone}, 0, false},
        {"entry palette offset 0x7FFF: over the limit, skipped", p, '7', {{SET16, AT_ENTRY, 6, 0x7FFF}, kNone}, 0, false},
        {"entry pixel offset 2^32 - 1", p, '7', {{SET32, AT_ENTRY, 8, 0xFFFFFFFF}, kNone}, 255, true},
    };
    run_cases("damaged-soldier", cases, sizeof cases / sizeof cases[0]);
}

TEST(DamagedDisc, GeneralFile)
{
    // HV2000.SBN: the bank at the offset in bytes 4-7, one palette block,
    // eight sprites, the last of them never written (its palette lies past
    // the block) and its pixels at the end of the file.
    const char *p = "GAME/HV2000.SBN";
    const DamageCase cases[] = {
        {"untouched", p, '8', {kNone, kNone}, 0, false},
        {"file empty: passed over, the set goes on", p, '8', {{CUT, AT_START, 0, 0}, kNone}, 0, true},
        {"file of one byte: passed over", p, '8', {{CUT, AT_START, 1, 0}, kNone}, 0, true},
        {"file one byte under its bank offset field", p, '8', {{CUT, AT_START, 7, 0}, kNone}, 0, true},
        {"file one byte under the bank header", p, '8', {{CUT, AT_BANK, 75, 0}, kNone}, 0, true},
        {"file ending inside the table head", p, '8', {{CUT, AT_TABLE, 3, 0}, kNone}, 255, true},
        {"file one byte under the unwritten last sprite's pixels", p, '8', {{CUT, AT_END, -1, 0}, kNone}, 0, false},
        {"file half", p, '8', {{CUT, AT_HALF, 0, 0}, kNone}, 255, true},
        {"bank offset 2^32 - 1: passed over", p, '8', {{SET32, AT_START, 4, 0xFFFFFFFF}, kNone}, 0, true},
        {"palette block size 0", p, '8', {{SET32, AT_BANK, 8, 0}, kNone}, 255, true},
        {"sprite count 65,535", p, '8', {{SET16, AT_TABLE, 0, 0xFFFF}, kNone}, 255, true},
        {"entry height 65,535: rows past the file", p, '8', {{SET16, AT_ENTRY, 2, 0xFFFF}, kNone}, 255, true},
        {"entry pixel offset 2^32 - 1", p, '8', {{SET32, AT_ENTRY, 8, 0xFFFFFFFF}, kNone}, 255, true},
    };
    run_cases("damaged-general", cases, sizeof cases / sizeof cases[0]);
}
