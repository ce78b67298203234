// Raw CD sectors: the EDC against the tests' own bit-by-bit CRC and a
// published check value, the carry-less path against the portable one,
// the sector check over hand-made sectors, the ECC put back, and through
// the binary a damaged byte in EV001's sectors of every kind of image
// that carries raw sectors, an image without EDC, and a shifted BIN.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disc/cd_sector.h"
#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(gen() >> 24);
    return s;
}

uint32_t le32_of(const std::string &s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

void put_le32(std::string *s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) (*s)[at + size_t(i)] = char(v >> (8 * i));
}

// A 2048-byte "image" of n sectors of noise, with a mode 1 sector per
// sector as the tests' own writer makes it (EDC and ECC correct).
std::string ecc_sectors(size_t n, uint32_t seed) { return raw_sectors_ecc(random_bytes(n * 2048, seed)); }

// Mode 2 form 1 sectors with the EDC over bytes 16-2071 at 2072.
std::string form1_sectors(const std::string &iso)
{
    std::string raw = raw_sectors(iso, 2);
    for (size_t at = 0; at < raw.size(); at += 2352) {
        std::string sec = raw.substr(at, 2352);
        put_le32(&raw, at + 2072, edc_bits(sec, 16, 2056));
    }
    return raw;
}

TEST(Edc, KnownValues)
{
    std::string sector = ecc_sectors(1, 7);
    struct Case {
        const char *name;
        std::string bytes;
        uint32_t want;
    };
    const Case cases[] = {
        {"the catalogue's check string (CRC-32/CD-ROM-EDC)", "123456789", 0x6EC2EDC4u},
        {"nothing: the initial value", "", 0},
        {"one byte 0x80, below the table's first step", std::string(1, '\x80'), edc_bits("\x80", 0, 1)},
        {"a mode 1 sector's 2064 bytes: the EDC stored after them", sector.substr(0, 2064), le32_of(sector, 2064)},
        {"63 bytes: just under the carry-less path's first block", random_bytes(63, 1), 0},
        {"64 bytes: one folding block", random_bytes(64, 2), 0},
        {"2056 bytes: a mode 2 form 1 EDC's span", random_bytes(2056, 3), 0},
    };
    for (const Case &c : cases) {
        uint32_t want = c.want ? c.want : edc_bits(c.bytes, 0, c.bytes.size());
        EXPECT_EQ(edc_bits(c.bytes, 0, c.bytes.size()), want) << c.name << ": the tests' own EDC";
        for (int path : {CD_EDC_PORTABLE, CD_EDC_CLMUL, CD_EDC_FASTEST})
            EXPECT_EQ(cd_edc_path(path, bytes_of(c.bytes), c.bytes.size()), want) << c.name << ", path " << path;
    }
}

// The carry-less path against slicing by 8 at every alignment and many
// lengths, continuing from a running value as a split message does.
TEST(Edc, CarrylessMatchesPortable)
{
    if (!cd_edc_has_clmul()) GTEST_SKIP() << "this CPU has no PCLMULQDQ: both paths are the portable one";
    std::string buf = random_bytes(6000, 11);
    std::mt19937 gen(5);
    for (int round = 0; round < 4000; round++) {
        size_t align = size_t(gen() % 16);
        size_t n = round < 300 ? size_t(round) : size_t(gen() % (buf.size() - 16));
        uint32_t init = round % 3 == 0 ? 0 : uint32_t(gen());
        const uint8_t *p = bytes_of(buf) + align;
        uint32_t portable = cd_edc_path(CD_EDC_PORTABLE, p, n, init);
        ASSERT_EQ(cd_edc_path(CD_EDC_CLMUL, p, n, init), portable) << "length " << n << ", alignment " << align;
        size_t split = n / 3;
        ASSERT_EQ(cd_edc_path(CD_EDC_CLMUL, p + split, n - split, cd_edc_path(CD_EDC_CLMUL, p, split, init)), portable)
            << "length " << n << " split at " << split;
    }
    // And the tests' own EDC on a few, from the start.
    for (size_t n : {size_t(100), size_t(2064), size_t(4097)})
        EXPECT_EQ(cd_edc_path(CD_EDC_CLMUL, bytes_of(buf), n), edc_bits(buf, 0, n)) << "length " << n;
}

TEST(SectorCheck, HandMadeSectors)
{
    const std::string mode1 = ecc_sectors(3, 9).substr(2 * 2352, 2352); // sector 2: 00:02:02
    const std::string form1 = form1_sectors(random_bytes(2048, 4));     // sector 0: 00:02:00
    const std::string bare1 = raw_sectors(random_bytes(2048, 5), 1);    // EDC and ECC all zero
    const std::string bare2 = raw_sectors(random_bytes(2048, 6), 2);
    auto with = [](std::string s, size_t at, char v) {
        s[at] = v;
        return s;
    };
    auto flipped = [](std::string s, size_t at) {
        s[at] = char(s[at] ^ 0x10);
        return s;
    };
    std::string no_edc_but_ecc = mode1;
    put_le32(&no_edc_but_ecc, 2064, 0);
    std::string form2 = with(bare2, 18, 0x28); // submode: data, form 2
    put_le32(&form2, 2348, edc_bits(form2, 16, 2332));
    struct Case {
        const char *name;
        std::string sector;
        size_t have;
        int64_t frame;
        int mode;
        int want;
    };
    const Case cases[] = {
        {"mode 1 intact", mode1, 2352, 152, 1, CD_CHECK_OK},
        {"mode 1, a data byte flipped", flipped(mode1, 16 + 1000), 2352, 152, 1, CD_CHECK_BAD_EDC},
        {"mode 1, the EDC flipped", flipped(mode1, 2066), 2352, 152, 1, CD_CHECK_BAD_EDC},
        {"mode 1, a parity byte flipped: the EDC does not cover it", flipped(mode1, 2200), 2352, 152, 1,
         CD_CHECK_OK},
        {"mode 1, sync broken", flipped(mode1, 5), 2352, 152, 1, CD_CHECK_BAD_HEADER},
        {"mode 1 read where the next sector is due", mode1, 2352, 153, 1, CD_CHECK_BAD_HEADER},
        {"mode 1 in a mode 2 track", mode1, 2352, 152, 2, CD_CHECK_BAD_HEADER},
        {"address byte no BCD number", with(mode1, 14, 0x0A), 2352, 152, 1, CD_CHECK_BAD_HEADER},
        {"mode 1, EDC and ECC all zero: no check", bare1, 2352, 150, 1, CD_CHECK_NO_EDC},
        {"mode 1, EDC zero but ECC present: damage", no_edc_but_ecc, 2352, 152, 1, CD_CHECK_BAD_EDC},
        {"mode 2 form 1 intact", form1, 2352, 150, 2, CD_CHECK_OK},
        {"mode 2 form 1, a data byte flipped", flipped(form1, 24 + 7), 2352, 150, 2, CD_CHECK_BAD_EDC},
        {"mode 2 form 1, the subheader flipped", flipped(form1, 17), 2352, 150, 2, CD_CHECK_BAD_EDC},
        {"mode 2 form 1, EDC zero: no check", bare2, 2352, 150, 2, CD_CHECK_NO_EDC},
        {"mode 2 form 2 with its EDC at 2348", form2, 2352, 150, 2, CD_CHECK_OK},
        {"mode 2 form 2, a byte flipped", flipped(form2, 2000), 2352, 150, 2, CD_CHECK_BAD_EDC},
        {"cut before its EDC: the header alone", flipped(mode1, 100).substr(0, 1000), 1000, 152, 1, CD_CHECK_OK},
        {"cut inside its header", mode1.substr(0, 15), 15, 152, 1, CD_CHECK_BAD_HEADER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cd_check_sector(bytes_of(c.sector), c.have, c.frame, c.mode), c.want) << c.name;
}

// Every path of the parity and of the CRC16 over hunks of each sector
// kind (eight frames of 2352 sector bytes and 96 subcode bytes, as CHD
// stores them): the parity put back into sectors whose sync and parity
// were wiped gives the tests' own writer's bytes where it made them, and
// the same bytes on both paths everywhere; the CRC16 of each hunk is the
// tests' own, on both paths, damaged hunks included.
TEST(SectorCodes, EveryPathOnEverySectorKind)
{
    std::string damaged = ecc_sectors(8, 41);
    for (size_t at = 0; at < damaged.size(); at += 2352) {
        damaged[at + 100] ^= 0x20;  // data changed: the parity no longer fits
        damaged[at + 2065] ^= 0x01; // and a wrong EDC
    }
    const struct {
        const char *name;
        std::string sectors; // 8 of them
        bool writer_parity;  // their parity is the tests' writer's
    } cases[] = {
        {"MODE1, EDC and ECC by the tests' writer", ecc_sectors(8, 31), true},
        {"MODE2 form 1: the header out of the parity", form1_sectors_ecc(random_bytes(8 * 2048, 32)), true},
        {"audio frames, which carry no parity", tone_sectors(8), false},
        {"MODE1 with damaged data and EDC", damaged, false},
    };
    const std::string subcode = random_bytes(8 * 96, 33);
    for (const auto &c : cases) {
        ASSERT_EQ(c.sectors.size(), 8u * 2352) << c.name;
        std::string hunk;
        for (size_t f = 0; f < 8; f++) hunk += c.sectors.substr(f * 2352, 2352) + subcode.substr(f * 96, 96);
        for (size_t f = 0; f < 8; f++) {
            std::string sec = c.sectors.substr(f * 2352, 2352);
            sec.replace(0, 12, 12, '\x55');
            sec.replace(2076, 276, 276, '\xAA');
            std::vector<uint8_t> portable(sec.begin(), sec.end()), simd = portable, fastest = portable;
            cd_restore_ecc_path(CD_PATH_PORTABLE, portable.data());
            cd_restore_ecc_path(CD_PATH_SIMD, simd.data());
            cd_restore_ecc(fastest.data());
            ASSERT_EQ(simd, portable) << c.name << ", frame " << f;
            ASSERT_EQ(fastest, portable) << c.name << ", frame " << f;
            if (c.writer_parity) {
                ASSERT_EQ(std::string(portable.begin(), portable.end()), c.sectors.substr(f * 2352, 2352))
                    << c.name << ", frame " << f;
            }
        }
        std::string broken = hunk;
        broken[hunk.size() / 2] ^= 0x04; // one bit off: a hunk whose CRC must fail
        for (const std::string &h : {hunk, broken}) {
            uint16_t want = crc16_bits(h);
            for (int path : {CD_PATH_PORTABLE, CD_PATH_SIMD, CD_PATH_FASTEST})
                EXPECT_EQ(cd_crc16_path(path, bytes_of(h), h.size()), want) << c.name << ", path " << path;
        }
        EXPECT_NE(crc16_bits(broken), crc16_bits(hunk)) << c.name;
    }
}

// The CRC16's carry-less path against the portable one at every length
// to 300 and at random ones, from every alignment and continued from a
// running value, as a hunk's decoder may call it.
TEST(Crc16, CarrylessMatchesPortable)
{
    if (!cd_edc_has_clmul()) GTEST_SKIP() << "this CPU has no PCLMULQDQ: both paths are the portable one";
    std::string buf = random_bytes(80000, 12);
    std::mt19937 gen(6);
    for (int round = 0; round < 2000; round++) {
        size_t align = size_t(gen() % 16);
        size_t n = round < 300 ? size_t(round) : size_t(gen() % (buf.size() - 16));
        uint16_t init = round % 3 == 0 ? 0xFFFF : uint16_t(gen());
        const uint8_t *p = bytes_of(buf) + align;
        uint16_t portable = cd_crc16_path(CD_PATH_PORTABLE, p, n, init);
        ASSERT_EQ(cd_crc16_path(CD_PATH_SIMD, p, n, init), portable) << "length " << n << ", alignment " << align;
        size_t split = n / 3;
        ASSERT_EQ(cd_crc16_path(CD_PATH_SIMD, p + split, n - split, cd_crc16_path(CD_PATH_SIMD, p, split, init)),
                  portable)
            << "length " << n << " split at " << split;
    }
    // A hunk of 32 frames (chdman's -hs 78336) against the tests' own CRC16.
    EXPECT_EQ(cd_crc16_path(CD_PATH_SIMD, bytes_of(buf), 78336), crc16_bits(buf.substr(0, 78336)));
}

// ---- Through the binary ----

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class SectorImages : public TempDirTest {
protected:
    // Writes tree into a folder (*folder) and packs it into *dir/disc.iso;
    // the ISO's bytes.
    std::string packed(const SampleTree &tree, const std::string &tag, std::string *folder, std::string *dir)
    {
        *folder = write_sample_disc(tag, tree);
        dirs.push_back(*folder);
        *dir = temp(tag + "-img");
        EXPECT_TRUE(pack_iso(*folder, *dir + "/disc.iso")) << "xorriso could not pack the sample disc";
        return read_file(*dir + "/disc.iso");
    }
};

TEST_F(SectorImages, DamageCaughtUnlessToldNot)
{
    SampleTree tree;
    sample_events(&tree, SampleOptions());
    std::string folder, dir;
    const std::string iso = packed(tree, "sec-disc", &folder, &dir);
    TestRecord ev;
    ASSERT_TRUE(iso_find(iso, "EVENT/EV001.BMP", &ev));
    // A byte of the red of a pixel inside the picture (row 20, column 100
    // of the 512-word frame; the low byte of the colour word).
    const size_t byte = (20 * 512 + 100) * 2 + 1;
    ASSERT_GT(ev.size, byte);
    const uint64_t hit = ev.lba + byte / 2048;
    const std::string hit_text = ": sector " + std::to_string(hit) + ": ";
    auto damaged = [&](std::string raw, size_t data_offset) {
        size_t at = size_t(hit) * 2352 + data_offset + byte % 2048;
        raw[at] = char(raw[at] ^ 0x01);
        return raw;
    };
    const std::string mode1 = raw_sectors_ecc(iso), form1 = form1_sectors(iso);
    auto sheet = [](const std::string &bin, const char *mode) {
        return "FILE \"" + bin + "\" BINARY\r\n  TRACK 01 " + mode + "\r\n    INDEX 01 00:00:00\r\n";
    };
    ASSERT_TRUE(write_file(dir + "/m1.bin", damaged(mode1, 16)));
    ASSERT_TRUE(write_file(dir + "/m1.cue", sheet("m1.bin", "MODE1/2352")));
    ASSERT_TRUE(write_file(dir + "/m2.bin", damaged(form1, 24)));
    ASSERT_TRUE(write_file(dir + "/m2.cue", sheet("m2.bin", "MODE2/2352")));
    ASSERT_TRUE(write_file(dir + "/raw.bin", damaged(mode1, 16)));
    ASSERT_TRUE(chdman("createcd -f -c none -i " + shell_arg(dir + "/m1.cue") + " -o " + shell_arg(dir + "/none.chd")))
        << "chdman (mame-tools) could not make the uncompressed CHD";
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(dir + "/m1.cue") + " -o " + shell_arg(dir + "/packed.chd")));
    // A sector holding another sector's address, its EDC made right again.
    std::string moved = mode1;
    moved[size_t(hit) * 2352 + 14] = char(moved[size_t(hit) * 2352 + 14] + 1);
    put_le32(&moved, size_t(hit) * 2352 + 2064, edc_bits(moved.substr(size_t(hit) * 2352, 2352), 0, 2064));
    ASSERT_TRUE(write_file(dir + "/moved.bin", moved));
    ASSERT_TRUE(write_file(dir + "/moved.cue", sheet("moved.bin", "MODE1/2352")));

    std::string cwd = temp("sec-want");
    RunPlan want_plan;
    want_plan.cwd = cwd;
    want_plan.args = {"-q", "-o", "o", folder, "events"};
    RunResult folder_run = run_extractor(want_plan);
    ASSERT_EQ(folder_run.status, 0) << folder_run.err;
    const std::string intact = read_file(cwd + "/o/EV001.BMP");
    ASSERT_FALSE(intact.empty());

    struct Case {
        const char *name;
        std::string source;
        std::string image; // the file the message names
        const char *reason;
        bool data_damaged; // EV001.BMP read unchecked differs from the intact one
    };
    const Case cases[] = {
        {"MODE1/2352 BIN/CUE", dir + "/m1.cue", dir + "/m1.bin", "EDC mismatch", true},
        {"MODE2/2352 form 1 BIN/CUE", dir + "/m2.cue", dir + "/m2.bin", "EDC mismatch", true},
        {"raw BIN without a sheet", dir + "/raw.bin", dir + "/raw.bin", "EDC mismatch", true},
        {"uncompressed CHD", dir + "/none.chd", dir + "/none.chd", "EDC mismatch", true},
        {"compressed CHD made from the damaged rip (its hunk CRCs agree)", dir + "/packed.chd",
         dir + "/packed.chd", "EDC mismatch", true},
        {"a sector carrying the next one's address", dir + "/moved.cue", dir + "/moved.bin", "bad sector header", false},
    };
    for (const Case &c : cases) {
        std::string out = temp("sec-out");
        RunPlan p;
        p.cwd = out;
        p.args = {"-q", "-o", "o", c.source, "events"};
        p.time_limit = 60;
        RunResult r = run_extractor(p);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        const std::string line =
            "halvorn-extract: events: EVENT/EV001.BMP: cannot be read: " + c.image + hit_text + c.reason + "\n";
        EXPECT_NE(r.err.find(line), std::string::npos) << c.name << ": want " << line << "have " << r.err;
        EXPECT_FALSE(file_exists(out + "/o/EV001.BMP")) << c.name;

        p.args = {"-q", "--no-sector-check", "-o", "n", c.source, "events"};
        r = run_extractor(p);
        EXPECT_EQ(r.status, 0) << c.name << ", --no-sector-check: " << r.err;
        EXPECT_EQ(r.err.find("sector"), std::string::npos) << c.name << ", --no-sector-check: " << r.err;
        std::string have = read_file(out + "/n/EV001.BMP");
        EXPECT_FALSE(have.empty()) << c.name << ", --no-sector-check";
        EXPECT_EQ(have != intact, c.data_damaged) << c.name << ", --no-sector-check: the picture as the sectors hold it";
    }
}

TEST_F(SectorImages, NoEdcToldOnceAndShiftCaught)
{
    std::string folder, dir;
    const std::string iso = packed(small_tree(), "sec-small", &folder, &dir);
    const std::string sheet = "FILE \"d.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    ASSERT_TRUE(write_file(dir + "/bare.bin", raw_sectors(iso, 1)));
    ASSERT_TRUE(write_file(dir + "/bare2.bin", raw_sectors(iso, 2)));
    ASSERT_TRUE(system(("mkdir " + shell_arg(dir + "/bare") + " " + shell_arg(dir + "/shift")).c_str()) == 0);
    ASSERT_TRUE(write_file(dir + "/bare/d.bin", raw_sectors(iso, 1)));
    ASSERT_TRUE(write_file(dir + "/bare/d.cue", sheet));
    ASSERT_TRUE(write_file(dir + "/shift/d.bin", raw_sectors_ecc(iso).substr(5)));
    ASSERT_TRUE(write_file(dir + "/shift/d.cue", sheet));

    std::string cwd = temp("sec-bare-want");
    RunPlan want_plan;
    want_plan.cwd = cwd;
    want_plan.args = {"-q", "-o", "w", folder, "items", "faces"};
    ASSERT_EQ(run_extractor(want_plan).status, 0);
    const size_t want_files = list_files(cwd + "/w").size();
    ASSERT_GT(want_files, 100u);

    struct Case {
        const char *name;
        std::string source;
        int status;
        std::string err_has; // a whole line of standard error
    };
    const Case cases[] = {
        {"sheet over MODE1 sectors with zero EDC and ECC", dir + "/bare/d.cue", 0,
         "halvorn-extract: " + dir + "/bare/d.bin: the image carries no EDC; its sectors are read unchecked\n"},
        {"raw MODE1 BIN with zero EDC and ECC", dir + "/bare.bin", 0,
         "halvorn-extract: " + dir + "/bare.bin: the image carries no EDC; its sectors are read unchecked\n"},
        {"raw MODE2 form 1 BIN with zero EDC", dir + "/bare2.bin", 0,
         "halvorn-extract: " + dir + "/bare2.bin: the image carries no EDC; its sectors are read unchecked\n"},
        {"BIN with 5 bytes cut off its front", dir + "/shift/d.cue", 2,
         "halvorn-extract: " + dir + "/shift/d.cue: " + dir + "/shift/d.bin: sector 16: bad sector header\n"},
    };
    for (const Case &c : cases) {
        std::string out = temp("sec-bare-out");
        RunPlan p;
        p.cwd = out;
        p.args = {"-q", "-o", "o", c.source, "items", "faces"};
        p.time_limit = 60;
        RunResult r = run_extractor(p);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(count_of(r.err, c.err_has), 1u) << c.name << ": want once " << c.err_has << "have " << r.err;
        EXPECT_EQ(count_of(r.err, "halvorn-extract: "), c.status == 0 ? 4u : 1u)
            << c.name << ": the notice, two set lines and the total, or the one refusal: " << r.err;
        EXPECT_EQ(list_files(out + "/o").size(), c.status == 0 ? want_files : 0u) << c.name;
    }
}

// The dialogue shows a damaged sector as its read error, with nothing of
// the command line's words.
TEST_F(SectorImages, DialogueKeepsItsReadError)
{
    std::string folder, dir;
    const std::string iso = packed(small_tree(), "sec-dlg", &folder, &dir);
    TestRecord item;
    ASSERT_TRUE(iso_find(iso, "GAME/ITEM.GRP", &item));
    std::string raw = raw_sectors_ecc(iso);
    raw[size_t(item.lba) * 2352 + 16 + 3] ^= 0x40;
    ASSERT_TRUE(write_file(dir + "/d.bin", raw));
    Outcome have = choice_outcome(dir + "/d.bin", '3');
    EXPECT_EQ(have.run.status, 255);
    EXPECT_NE(have.run.out.find(kMsgError + kMsgRead), std::string::npos) << hexdump(have.run.out);
    EXPECT_EQ(have.run.out.find("EDC"), std::string::npos);
    EXPECT_EQ(have.run.err, "");
}

} // namespace
