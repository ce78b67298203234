// Faults of the source and of the system, through the command line: a
// disc image cut short, disc files the system refuses, sheets that point
// past their BIN, a working folder deeper than a path can name, and runs
// short of memory or of threads. Each must be told in its own words, and
// none may end the run by a signal.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

RunPlan cli(const std::vector<std::string> &args, const std::string &cwd = "")
{
    RunPlan p;
    p.args = args;
    p.cwd = cwd;
    p.time_limit = 120;
    return p;
}

// n with a comma before each group of three digits from the right.
std::string with_commas(uint64_t n)
{
    std::string s = std::to_string(n);
    for (int at = int(s.size()) - 3; at > 0; at -= 3) s.insert(size_t(at), ",");
    return s;
}

uint32_t be32_at(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}

class SourceFaults : public TempDirTest {
protected:
    // The whole sample disc as a folder and an ISO image of it in dir.
    std::string sample_iso(const std::string &dir, std::string *folder = nullptr)
    {
        std::string disc = write_sample_disc("flt-disc", sample_disc_files());
        dirs.push_back(disc);
        EXPECT_TRUE(pack_iso(disc, dir + "/disc.iso")) << "xorriso could not pack the sample disc";
        if (folder) *folder = disc;
        return read_file(dir + "/disc.iso");
    }
};

TEST_F(SourceFaults, CutImageSaidOnceAndItsLaterFilesLiePastTheEnd)
{
    std::string dir = temp("flt-cut");
    std::string iso = sample_iso(dir);
    ASSERT_GT(iso.size(), size_t(40 * 2048));
    // The volume space size as the primary volume descriptor records it
    // (big-endian copy at bytes 84-87).
    const uint32_t volume = be32_at(iso, 16 * 2048 + 84);
    ASSERT_EQ(uint64_t(volume) * 2048, iso.size()) << "xorriso's volume is its file";
    const uint64_t held = volume / 2;
    std::string bin = raw_sectors_ecc(iso);

    struct Case {
        const char *why;
        std::string file, bytes; // the image file written into the run's folder
        std::string sheet;       // a sheet naming it, given as SOURCE; "" for the image itself
    };
    const Case cases[] = {
        {"an ISO cut at a sector's end", "t.iso", iso.substr(0, held * 2048), ""},
        // 10 bytes of the next raw sector hold none of its data field: the
        // whole sectors count, the same files lie past the end.
        {"a BIN cut 10 bytes into a sector, given by its sheet", "t.bin", bin.substr(0, held * 2352 + 10),
         "FILE \"t.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"},
    };
    TestRecord rec;
    for (const Case &c : cases) {
        std::string cwd = temp("flt-cut-run");
        ASSERT_TRUE(write_file(cwd + "/" + c.file, c.bytes));
        std::string source = c.file;
        if (!c.sheet.empty()) {
            source = "t.cue";
            ASSERT_TRUE(write_file(cwd + "/t.cue", c.sheet));
        }
        RunResult r = run_extractor(cli({"-o", "out", source}, cwd));
        ASSERT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, 1) << c.why << ": " << r.err;
        const std::string cut_line = "halvorn-extract: " + source + ": image cut short: " + with_commas(held) +
                                     " of " + with_commas(volume) + " sectors (the ISO volume says " +
                                     with_commas(volume) + ")";
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_FALSE(err.empty()) << c.why;
        EXPECT_EQ(err[0], cut_line) << c.why;
        EXPECT_EQ(std::count(err.begin(), err.end(), cut_line), 1) << c.why;
        // Every file said to lie past the end does so by the test's own
        // walk of the directories; none is said to be missing.
        int past = 0;
        const std::string tail = ": lies past the end of the image";
        for (const std::string &l : err) {
            EXPECT_EQ(l.find("not on the disc"), std::string::npos) << c.why << ": " << l;
            if (l.size() < tail.size() || l.compare(l.size() - tail.size(), tail.size(), tail) != 0) continue;
            past++;
            size_t name_at = l.find(": ", std::string("halvorn-extract: ").size()) + 2;
            std::string name = l.substr(name_at, l.size() - tail.size() - name_at);
            ASSERT_TRUE(iso_find(iso, name, &rec)) << c.why << ": " << name;
            EXPECT_GT(uint64_t(rec.lba) * 2048 + rec.size, held * 2048) << c.why << ": " << name;
        }
        EXPECT_GT(past, 0) << c.why << ": " << r.err;
        // The files before the cut are still written, each announced.
        std::vector<std::string> out = lines_of(r.out);
        EXPECT_FALSE(out.empty()) << c.why;
        for (const std::string &path : out) EXPECT_TRUE(file_exists(cwd + "/" + path)) << c.why << ": " << path;
    }
}

// Cut before the first of the game's key files: the disc is still the
// game's, cut short, not another disc.
TEST_F(SourceFaults, ImageCutBeforeEveryKeyFileIsStillTheGame)
{
    std::string dir = temp("flt-early");
    std::string iso = sample_iso(dir);
    const char *const keys[] = {"EVENT/EV001.BMP", "FACEFONT.GRP", "GAME/ITEM.GRP", "0",
                                "GAME/FLD001.BIN", "GAME/FIELD0.BIN", "GAME/HV10100.SBN", "GAME/HV2000.SBN"};
    uint64_t first = iso.size() / 2048;
    TestRecord rec;
    for (const char *k : keys) {
        ASSERT_TRUE(iso_find(iso, k, &rec)) << k;
        first = std::min<uint64_t>(first, rec.lba);
    }
    ASSERT_GT(first, 17u) << "the key files lie after the volume descriptors";
    std::string cwd = temp("flt-early-run");
    ASSERT_TRUE(write_file(cwd + "/t.iso", iso.substr(0, first * 2048)));
    RunResult r = run_extractor(cli({"-o", "out", "t.iso"}, cwd));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("not a Halvorn disc"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("t.iso: image cut short: " + with_commas(first) + " of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("GAME/ITEM.GRP: lies past the end of the image"), std::string::npos) << r.err;
}

} // namespace

namespace {

TEST_F(SourceFaults, WorkingFolderDeeperThanAPathCanName)
{
    // 24 folders of 200 characters: the working folder's name is longer
    // than the 4,096 bytes a path given to the system may have, so it can
    // only be reached, made and read step by step.
    std::string base = temp("flt-deep");
    int at = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    std::string deep = base;
    const std::string step(200, 'd');
    for (int i = 0; i < 24; i++) {
        ASSERT_EQ(mkdirat(at, step.c_str(), 0777), 0) << strerror(errno);
        int next = openat(at, step.c_str(), O_RDONLY | O_DIRECTORY);
        close(at);
        at = next;
        ASSERT_GE(at, 0);
        deep += "/" + step;
    }
    ASSERT_GT(deep.size(), size_t(4096));
    std::string disc = write_sample_disc("flt-deep-disc", small_tree());
    ASSERT_EQ(renameat(AT_FDCWD, disc.c_str(), at, "disc"), 0) << strerror(errno);

    // A relative SOURCE, and each set's folder left for the next.
    RunResult r = run_extractor(cli({"--by-set", "-o", "out", "disc", "faces", "items"}, deep));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines_of(r.out);
    EXPECT_EQ(out.size(), size_t(140 + 25)) << r.err;
    EXPECT_EQ(std::count(out.begin(), out.end(), "out/items/ITEM_25.BMP"), 1);
    for (const std::string &path : out) {
        struct stat st;
        EXPECT_EQ(fstatat(at, path.c_str(), &st, 0), 0) << path << " announced, not there";
    }
    struct stat st;
    EXPECT_NE(fstatat(at, "out/faces/items", &st, 0), 0) << "the items went into the faces' folder";
    close(at);
    // Removed by a tool that walks the tree by descriptors.
    EXPECT_EQ(system(("rm -rf '" + base + "'").c_str()), 0);
}

} // namespace

namespace {

// An unprivileged user of the tests' own (no other test runs as it), for
// the limits that bind no root.
int test_uid() { return 60000 + int(getpid() % 5000); }

bool under_sanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Every regular file of a folder with its bytes, by name.
std::vector<std::pair<std::string, std::string>> folder_files(const std::string &dir)
{
    std::vector<std::pair<std::string, std::string>> v;
    for (const std::string &n : list_files(dir)) v.emplace_back(n, read_file(dir + "/" + n));
    return v;
}

TEST_F(SourceFaults, NoThreadOrNoMemoryNeverEndsTheRun)
{
    // A sanitizer's shadow memory needs more address space than any
    // limit here leaves.
    if (under_sanitizer()) GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
    std::string dir = temp("flt-mem");
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string iso = sample_iso(dir);
    ASSERT_TRUE(chdman_createcd(dir + "/disc.iso", dir + "/disc.chd"))
        << "chdman could not make the CHD";
    // The GAME directory's record made to say 16 MB (the most a directory
    // may have): reading it needs that much memory at once.
    TestRecord game;
    ASSERT_TRUE(iso_find(iso, "GAME", &game));
    ASSERT_GT(iso.size(), size_t(game.lba) * 2048 + 16 * 1024 * 1024);
    put_both32(&iso, game.at + 10, 16u * 1024 * 1024);
    ASSERT_TRUE(write_file(dir + "/big-dir.iso", iso));

    std::string want_dir = temp("flt-mem-want");
    ASSERT_EQ(run_extractor(cli({"-q", "-o", want_dir, dir + "/disc.chd", "items"})).status, 0);
    const auto want = folder_files(want_dir);
    ASSERT_EQ(want.size(), size_t(25));

    struct Case {
        const char *why;
        std::string source;
        long address_space, processes;
        int status;
        std::vector<std::string> err_has; // lines of standard error
        size_t items;                     // item pictures written, as from the CHD without limits
    };
    const Case cases[] = {
        {"no thread for the CHD read-ahead (one process for the user): read without it", dir + "/disc.chd", -1, 1,
         0, {"halvorn-extract: items: 25 files of 25\n"}, 25},
        {"no address space for the read-ahead thread's stack: read without it", dir + "/disc.chd", 14000L * 1024,
         -1, 0, {"halvorn-extract: items: 25 files of 25\n"}, 25},
        {"a 16 MB GAME directory in 18,000 KB of address space: the set fails, the next one runs",
         dir + "/big-dir.iso", 18000L * 1024, -1, 1,
         {"halvorn-extract: items: out of memory reading GAME/ITEM.GRP\n",
          "halvorn-extract: items: 0 files of 25, failed\n", "halvorn-extract: faces: 140 files of 140\n"},
         0},
    };
    for (const Case &c : cases) {
        std::string cwd = temp("flt-mem-run");
        ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
        RunPlan p = cli({"-q", "-o", "out", c.source, "faces", "items"}, cwd);
        p.address_space_limit = c.address_space;
        p.process_limit = c.processes;
        p.run_as_uid = c.processes >= 0 ? test_uid() : -1;
        RunResult r = run_extractor(p);
        EXPECT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.signal, 0) << c.why << ": " << r.err;
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.err;
        for (const std::string &line : c.err_has)
            EXPECT_NE(r.err.find(line), std::string::npos) << c.why << ": want " << line << "have " << r.err;
        auto have = folder_files(cwd + "/out");
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto &f : have)
            if (f.first.rfind("ITEM_", 0) == 0) items.push_back(f);
        EXPECT_EQ(items.size(), c.items) << c.why;
        if (c.items == want.size()) {
            EXPECT_TRUE(items == want) << c.why << ": the items differ from an unlimited run";
        }
    }

    // The dialogue says the same in its own words, and ends with -1.
    std::string out = temp("flt-mem-dlg");
    RunPlan p = drive_run(dir + "/big-dir.iso", out, '3');
    p.address_space_limit = 18000L * 1024;
    p.time_limit = 60;
    RunResult r = run_extractor(p);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, dialogue_prefix() + kMsgError + kMsgNoMemory + "fread_chk\n") << hexdump(r.out);
}

} // namespace

namespace {

TEST_F(SourceFaults, WhatIsWrongIsSaid)
{
    std::string disc = write_sample_disc("flt-msg-disc", small_tree());
    dirs.push_back(disc);
    ASSERT_EQ(chmod(disc.c_str(), 0755), 0);
    std::string dir = temp("flt-msg");
    ASSERT_TRUE(pack_iso(disc, dir + "/disc.iso"));
    std::string bin = raw_sectors_ecc(read_file(dir + "/disc.iso"));
    ASSERT_GT(bin.size(), size_t(40 * 2352));
    const std::string sheet = "FILE \"t.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 ";

    struct Case {
        const char *why;
        std::string bin;      // t.bin in the run's folder, "" for none
        std::string sheet;    // t.cue beside it, given as SOURCE; "" to read the disc folder
        const char *refused;  // a disc file made unreadable for the unprivileged user, or null
        int status;
        std::string err_has;  // a whole line of standard error
    };
    const Case cases[] = {
        {"a disc file the user may not read: the system's reason", "", "", "GAME/ITEM.GRP", 1,
         "halvorn-extract: items: GAME/ITEM.GRP: cannot be opened: Permission denied\n"},
        {"a disc folder the user may not enter: the system's reason", "", "", "GAME", 1,
         "halvorn-extract: items: GAME/ITEM.GRP: cannot be opened: Permission denied\n"},
        {"a sheet whose INDEX lies past the end of its BIN", bin.substr(0, 40 * 2352), sheet + "00:06:50\n",
         nullptr, 2,
         "halvorn-extract: t.cue: the CUE sheet's data track starts at sector 500, past the end of \"t.bin\" "
         "(40 sectors)\n"},
        {"a track too short to hold sector 16", bin.substr(0, 10 * 2352), sheet + "00:00:00\n", nullptr, 2,
         "halvorn-extract: t.cue: its data track holds 10 sectors, too few to reach the volume descriptor at "
         "sector 16\n"},
    };
    for (const Case &c : cases) {
        std::string cwd = temp("flt-msg-run");
        ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
        std::string source = disc;
        if (!c.sheet.empty()) {
            ASSERT_TRUE(write_file(cwd + "/t.bin", c.bin));
            ASSERT_TRUE(write_file(cwd + "/t.cue", c.sheet));
            source = "t.cue";
        }
        std::string refused = c.refused ? disc + "/" + c.refused : "";
        if (c.refused) {
            ASSERT_EQ(chmod(refused.c_str(), 0), 0);
        }
        RunPlan p = cli({"-o", "out", source, "items"}, cwd);
        p.run_as_uid = test_uid();
        RunResult r = run_extractor(p);
        if (c.refused) {
            // The dialogue's words stay those of a missing file.
            RunPlan d = drive_run(disc, cwd + "/dlg", '3');
            d.run_as_uid = test_uid();
            d.time_limit = 60;
            ASSERT_EQ(mkdir((cwd + "/dlg").c_str(), 0777), 0);
            ASSERT_EQ(chmod((cwd + "/dlg").c_str(), 0777), 0);
            RunResult dr = run_extractor(d);
            EXPECT_EQ(dr.status, 255) << c.why;
            EXPECT_EQ(dr.out, dialogue_prefix() + kMsgError + kMsgNoFile + "Q:\\GAME\\ITEM.GRP\n")
                << c.why << ": " << hexdump(dr.out);
            ASSERT_EQ(chmod(refused.c_str(), 0755), 0);
        }
        EXPECT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.err;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.why << ": want " << c.err_has << "have " << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.err, c.err_has) << c.why << ": one line only";
        }
    }
}

} // namespace
