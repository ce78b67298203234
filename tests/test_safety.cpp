// The program among hostile files, through the real binary: FIFOs, links
// and devices where files are expected, runs killed or stopped by a
// file-size limit, re-runs that fail over good files, sprite banks that
// ask for millions of files, uninstalled locales and a standard output
// that cannot be written. Every run has a time limit of its own, so a
// hang fails the case instead of holding up the suite.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ios>
#include <map>
#include <string>
#include <vector>

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sprites/sprite_bank.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace {

// Long enough for a sanitized build to work through choice 1, short
// enough that a run waiting on a FIFO fails within seconds.
constexpr double kLimit = 20;
constexpr double kQuickLimit = 5;

const std::string kReadError = kMsgError + kMsgRead + "fread_chk\n";
const std::string kWriteError = kMsgError + kMsgWrite + "bmp_out\n";

std::string name_of(const char *pattern, int n)
{
    char b[32];
    snprintf(b, sizeof b, pattern, n);
    return b;
}

std::vector<std::string> names_of(const char *pattern, int first, int last)
{
    std::vector<std::string> v;
    for (int n = first; n <= last; n++) v.push_back(name_of(pattern, n));
    return v;
}

const std::vector<std::string> kItems = names_of("ITEM_%02d.BMP", 1, 25);
const std::vector<std::string> kEvents = names_of("EV%03d.BMP", 1, 169);

// Every entry of a folder, whatever its kind (hidden names too), sorted.
std::vector<std::string> all_entries(const std::string &dir)
{
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

bool is_plain_file(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A BMP whose header says its own length and which an independent decoder
// reads in full.
bool whole_bmp(const std::string &path)
{
    DecodedBmp d = decode_bmp(path);
    return d.ok && d.file_size == d.actual_size && d.actual_size == d.pixel_offset + d.image_bytes;
}

// A sample disc with the files of the sets these tests run.
SampleTree safety_tree()
{
    SampleTree t;
    SampleOptions opt;
    sample_faces_items(&t, opt);
    sample_events(&t, opt);
    sample_sprites(&t, opt);
    return t;
}

class Safety : public TempDirTest {
protected:
    std::string disc;
    void SetUp() override
    {
        disc = write_sample_disc("safe-disc", safety_tree());
        ASSERT_FALSE(disc.empty());
        dirs.push_back(disc);
    }
    // A run of choice into out with drive Q on root, under a time limit.
    RunPlan plan_for(const std::string &root, const std::string &out, char choice, double limit = kLimit,
                     const std::string &extra = "")
    {
        RunPlan p = drive_run(root, out, choice, extra);
        p.time_limit = limit;
        return p;
    }
    // The files of a clean run of choice into a fresh folder, by name: the
    // pictures that every other run must leave whole or not at all. Their
    // bytes are checked against the disc in the tests of each set.
    std::map<std::string, std::string> reference(char choice, const std::vector<std::string> &names,
                                                 const std::string &extra = "")
    {
        std::string out = temp("safe-ref");
        RunResult r = run_extractor(plan_for(disc, out, choice, kLimit, extra));
        EXPECT_EQ(r.status, 0);
        std::map<std::string, std::string> files;
        for (const std::string &n : names) files[n] = read_file(out + "/" + n);
        return files;
    }
};

// A FIFO where the program expects a file: a disc file, the BIN that a
// CUE sheet names, the drive root, an output name. Reading one would wait
// for a writer that never comes; each run must end at once. A device under
// a disc file's name is no disc file either.
TEST_F(Safety, FifosAndDevicesNeverHoldTheRunUp)
{
    struct Case {
        const char *why;
        std::string fifo_in_disc;   // a file of the disc replaced by a FIFO ("" for none)
        const char *device;         // ...or, when set, by a link to this device
        bool root_is_sheet;         // drive Q on a CUE sheet whose BIN is a FIFO
        bool root_is_fifo;          // drive Q on a FIFO
        std::string fifo_in_out;    // an output name taken by a FIFO ("" for none)
        std::string want_tail;
        std::vector<std::string> want_files;
    };
    const Case cases[] = {
        {"GAME/ITEM.GRP is a FIFO: a read error, as a folder there gives", "GAME/ITEM.GRP", nullptr, false,
         false, "", kReadError, {}},
        {"GAME/ITEM.GRP a link to /dev/zero: a read error, not endless zeros taken for items",
         "GAME/ITEM.GRP", "/dev/zero", false, false, "", kReadError, {}},
        {"the CUE sheet's BIN is a FIFO: a read error", "", nullptr, true, false, "", kReadError, {}},
        {"the drive root is a FIFO: no disc there", "", nullptr, false, true, "",
         kMsgError + kMsgNoFile + "Q:\\GAME\\ITEM.GRP\n", {}},
        {"ITEM_01.BMP is a FIFO: replaced by the picture, never opened", "", nullptr, false, false,
         "ITEM_01.BMP", done_lines(kItems), kItems},
    };
    std::map<std::string, std::string> ref = reference('3', kItems);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string root = disc, out = temp("safe-fifo-out");
        if (!c.fifo_in_disc.empty()) {
            root = write_sample_disc("safe-fifo-disc", safety_tree());
            dirs.push_back(root);
            ASSERT_EQ(unlink((root + "/" + c.fifo_in_disc).c_str()), 0);
            int made = c.device ? symlink(c.device, (root + "/" + c.fifo_in_disc).c_str())
                                : mkfifo((root + "/" + c.fifo_in_disc).c_str(), 0644);
            ASSERT_EQ(made, 0);
        }
        if (c.root_is_sheet) {
            std::string rip = temp("safe-fifo-rip");
            ASSERT_EQ(mkfifo((rip + "/disc.bin").c_str(), 0644), 0);
            ASSERT_TRUE(write_file(rip + "/disc.cue",
                                   "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
            root = rip + "/disc.cue";
        }
        if (c.root_is_fifo) {
            root = temp("safe-fifo-root") + "/drive";
            ASSERT_EQ(mkfifo(root.c_str(), 0644), 0);
        }
        if (!c.fifo_in_out.empty()) { ASSERT_EQ(mkfifo((out + "/" + c.fifo_in_out).c_str(), 0644), 0); }
        RunResult r = run_extractor(plan_for(root, out, '3', kQuickLimit));
        ASSERT_FALSE(r.timed_out) << "the run waited on the FIFO";
        int want_status = c.want_files.empty() ? 255 : 0;
        EXPECT_EQ(r.status, want_status) << "have " << r.status << ", want " << want_status;
        std::string want = dialogue_prefix() + c.want_tail;
        EXPECT_EQ(r.out, want) << "have " << hexdump(r.out.substr(dialogue_prefix().size()));
        EXPECT_EQ(all_entries(out), c.want_files);
        for (const std::string &n : c.want_files) {
            EXPECT_TRUE(is_plain_file(out + "/" + n)) << n;
            EXPECT_EQ(read_file(out + "/" + n), ref[n]) << n;
        }
    }
}

// Output names that already exist as links: the link is replaced, what it
// points to keeps its bytes, and the name holds the whole picture in a
// file of its own with the mode a plain create gives.
TEST_F(Safety, LinksUnderOutputNamesAreReplacedNotFollowed)
{
    struct Case {
        const char *why;
        std::string name;
        std::string kind;          // "symlink", "hardlink", "dangling", "dirlink", "file"
    };
    const Case cases[] = {
        {"ITEM_01.BMP a symbolic link to a file of the user's", "ITEM_01.BMP", "symlink"},
        {"ITEM_02.BMP a hard link: the other name keeps its data", "ITEM_02.BMP", "hardlink"},
        {"ITEM_03.BMP a dangling symbolic link: nothing made at its target", "ITEM_03.BMP", "dangling"},
        {"ITEM_04.BMP a symbolic link to a folder: nothing written into it", "ITEM_04.BMP", "dirlink"},
        {"ITEM_05.BMP an earlier file, read-only: replaced whole", "ITEM_05.BMP", "file"},
    };
    std::map<std::string, std::string> ref = reference('3', kItems);
    std::string out = temp("safe-link-out"), elsewhere = temp("safe-link-other");
    const std::string keep = "the user's own bytes\n";
    for (const Case &c : cases) {
        std::string target = elsewhere + "/" + c.kind, at = out + "/" + c.name;
        if (c.kind == "symlink" || c.kind == "hardlink") { ASSERT_TRUE(write_file(target, keep)); }
        if (c.kind == "dirlink") { ASSERT_EQ(mkdir(target.c_str(), 0755), 0); }
        if (c.kind == "hardlink") {
            ASSERT_EQ(link(target.c_str(), at.c_str()), 0);
        } else if (c.kind == "file") {
            ASSERT_TRUE(write_file(at, keep));
            ASSERT_EQ(chmod(at.c_str(), 0444), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
        }
    }
    RunPlan p = plan_for(disc, out, '3', kQuickLimit);
    RunResult r = run_extractor(p);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dialogue_prefix() + done_lines(kItems));
    EXPECT_EQ(all_entries(out), kItems) << "no temporary file is left";
    mode_t mask = umask(0);
    umask(mask);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string at = out + "/" + c.name, target = elsewhere + "/" + c.kind;
        EXPECT_TRUE(is_plain_file(at));
        EXPECT_EQ(read_file(at), ref[c.name]);
        struct stat st;
        ASSERT_EQ(stat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "have " << std::oct << (st.st_mode & 0777);
        if (c.kind == "symlink" || c.kind == "hardlink") { EXPECT_EQ(read_file(target), keep); }
        if (c.kind == "dangling") { EXPECT_FALSE(file_exists(target)); }
        if (c.kind == "dirlink") { EXPECT_TRUE(all_entries(target).empty()); }
    }
    struct stat fresh;
    ASSERT_EQ(stat((out + "/ITEM_25.BMP").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 0777, 0666 & ~mask) << "a fresh name: have " << std::oct << (fresh.st_mode & 0777);
}

// Runs that end early: whatever is left in the folder is whole pictures
// under their own names, and nothing else.
TEST_F(Safety, InterruptedRunsLeaveOnlyWholePictures)
{
    struct Case {
        const char *why;
        bool rerun;              // over the files of a complete first run
        long fsize;              // file size limit, -1 for none
        int signal_number, at_done;
        int want_signal;         // 0: the run ends by itself with want_status
        int want_status;
    };
    const Case cases[] = {
        {"file size limit 102,400 below EV001's 117,558, SIGXFSZ at its default: a write error", false,
         102400, 0, 0, 0, 255},
        {"SIGINT once the first done line has been read", false, -1, SIGINT, 1, SIGINT, -1},
        {"SIGINT later in the set, after 60 done lines", false, -1, SIGINT, 60, SIGINT, -1},
        {"SIGTERM after 20 done lines", false, -1, SIGTERM, 20, SIGTERM, -1},
        {"SIGHUP after 30 done lines", false, -1, SIGHUP, 30, SIGHUP, -1},
        {"SIGINT during a re-run over the first run's files", true, -1, SIGINT, 1, SIGINT, -1},
        {"file size limit during a re-run: the earlier files stay", true, 102400, 0, 0, 0, 255},
    };
    std::map<std::string, std::string> ref = reference('1', kEvents);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = temp("safe-int-out");
        if (c.rerun)
            for (const std::string &n : kEvents) { ASSERT_TRUE(write_file(out + "/" + n, ref[n])); }
        RunPlan p = plan_for(disc, out, '1');
        p.file_size_limit = c.fsize;
        p.xfsz_default = true;
        p.signal_number = c.signal_number;
        p.signal_at_done = c.at_done;
        // On a terminal each done line is written as it is made, so that
        // the signal lands while the set is being written.
        p.stdout_tty = c.signal_number != 0;
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, c.want_signal) << "have signal " << r.signal << ", status " << r.status;
        if (!c.want_signal) { EXPECT_EQ(r.status, c.want_status); }
        if (c.fsize >= 0) { EXPECT_EQ(r.out, dialogue_prefix() + kWriteError); }
        EXPECT_EQ(r.err, "") << "the dialogue adds nothing when a signal ends it";
        // Every entry is a whole picture of the set, byte for byte; the
        // names form the run's prefix EV001 on (all of them on a re-run).
        std::vector<std::string> have = all_entries(out);
        for (const std::string &n : have) {
            ASSERT_TRUE(ref.count(n)) << "unexpected entry " << n;
            EXPECT_TRUE(is_plain_file(out + "/" + n)) << n;
            EXPECT_EQ(read_file(out + "/" + n), ref[n]) << n << " is not the whole picture";
        }
        if (c.rerun) {
            EXPECT_EQ(have, kEvents);
        } else {
            std::vector<std::string> prefix(kEvents.begin(), kEvents.begin() + long(have.size()));
            EXPECT_EQ(have, prefix);
            size_t done = 0;
            for (size_t at = r.out.find("done > "); at != std::string::npos; at = r.out.find("done > ", at + 1)) done++;
            EXPECT_GE(have.size(), done) << "a file announced as done is gone";
            if (c.signal_number) { EXPECT_LT(have.size(), kEvents.size()) << "the signal came after the set"; }
        }
        for (const std::string &n : have) { EXPECT_TRUE(whole_bmp(out + "/" + n)) << n; }
    }
}

// Two runs over one folder: run A is held inside its first write (its
// ITEM_01.BMP created, empty), run B writes the whole set meanwhile, over
// A's file; then A ends, by a signal or by a failed write, and cleans up.
// B's files stay whole; A removes only a file that is still its own.
TEST_F(Safety, CleanUpNeverRemovesAnotherRunsFile)
{
    struct Case {
        const char *why;
        bool other_run;    // run B writes the set while A is held
        long fsize;        // A's file size limit, -1 for none
        int signal_number; // sent to A as it goes on (0 for none)
        int want_signal, want_status;
        std::vector<std::string> want_files;
    };
    const Case cases[] = {
        {"SIGTERM to A after B's run: B's ITEM_01.BMP stays", true, -1, SIGTERM, SIGTERM, -1, kItems},
        {"A's write fails (file size limit 20 bytes) after B's run: B's ITEM_01.BMP stays", true, 20, 0, 0, 255,
         kItems},
        {"SIGTERM to A alone: its own empty ITEM_01.BMP goes", false, -1, SIGTERM, SIGTERM, -1, {}},
        {"A's write fails alone: its own ITEM_01.BMP goes", false, 20, 0, 0, 255, {}},
    };
    std::map<std::string, std::string> ref = reference('3', kItems);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = temp("safe-two-out");
        RunPlan a = plan_for(disc, out, '3', kQuickLimit);
        a.file_size_limit = c.fsize;
        HeldRun held = start_held_at_first_write(a);
        if (held.pid < 0) GTEST_SKIP() << "cannot hold a run in its write: " << held.why;
        ASSERT_EQ(all_entries(out), std::vector<std::string>{"ITEM_01.BMP"});
        EXPECT_EQ(read_file(out + "/ITEM_01.BMP"), "") << "A is held before it writes";
        if (c.other_run) {
            RunResult b = run_extractor(plan_for(disc, out, '3', kQuickLimit));
            EXPECT_EQ(b.status, 0);
            EXPECT_EQ(b.out, dialogue_prefix() + done_lines(kItems));
        }
        RunResult r = finish_held(held, c.signal_number, kQuickLimit);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, c.want_signal);
        EXPECT_EQ(r.status, c.want_status);
        EXPECT_EQ(all_entries(out), c.want_files);
        for (const std::string &n : c.want_files) { EXPECT_EQ(read_file(out + "/" + n), ref[n]) << n; }
    }
}

// Command-line runs ended by each signal whose default action ends a
// program, sent once the output folder holds 20 files, standard output a
// pipe: the folder holds only whole pictures, standard output names
// exactly them, each on a whole line, standard error ends with the count,
// and the run ends by the signal itself. The processor's faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL) are left out: a sanitizer build reports those
// itself, through the handler it installed first.
TEST_F(Safety, EverySignalThatEndsARunLeavesWholeFilesAndWholeLines)
{
    struct Case {
        const char *why;
        int signal_number;
        bool png;
        bool quiet;
    };
    const Case cases[] = {
        {"SIGINT, PNG", SIGINT, true, false},
        {"SIGTERM, PNG", SIGTERM, true, false},
        {"SIGHUP, PNG", SIGHUP, true, false},
        {"SIGQUIT, PNG (dumps core by default)", SIGQUIT, true, false},
        {"SIGUSR1, PNG", SIGUSR1, true, false},
        {"SIGUSR2, PNG", SIGUSR2, true, false},
        {"SIGALRM, PNG", SIGALRM, true, false},
        {"SIGVTALRM, PNG", SIGVTALRM, true, false},
        {"SIGPROF, PNG", SIGPROF, true, false},
        {"SIGXCPU, PNG (as ulimit -t sends it)", SIGXCPU, true, false},
        {"SIGTRAP, PNG", SIGTRAP, true, false},
        {"SIGSYS, PNG", SIGSYS, true, false},
        {"SIGABRT, PNG", SIGABRT, true, false},
        {"SIGIO, PNG (ends a program on Linux)", SIGIO, true, false},
        {"SIGPWR, PNG", SIGPWR, true, false},
        {"SIGRTMIN + 3, PNG: real-time signals end a program too", SIGRTMIN + 3, true, false},
        {"SIGUSR1, BMP", SIGUSR1, false, false},
        {"SIGINT, BMP, quiet: no lines, the count alone", SIGINT, false, true},
    };
    // The pictures of complete runs, by line, in the order announced.
    std::map<bool, std::vector<std::string>> ref_lines;
    std::map<std::string, std::string> ref;
    for (bool png : {false, true}) {
        std::string cwd = temp("safe-sig-ref");
        RunPlan p;
        p.cwd = cwd;
        p.args = {"-o", "o", disc, "events"};
        if (png) p.args.insert(p.args.begin(), {"--format", "png"});
        p.time_limit = kLimit;
        RunResult r = run_extractor(p);
        ASSERT_EQ(r.status, 0);
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string line = r.out.substr(at, nl - at);
            ref_lines[png].push_back(line);
            ref[line] = read_file(cwd + "/" + line);
        }
        ASSERT_EQ(ref_lines[png].size(), kEvents.size());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string cwd = temp("safe-sig-run");
        RunPlan p;
        p.cwd = cwd;
        p.args = {"-o", "o", disc, "events"};
        if (c.png) p.args.insert(p.args.begin(), {"--format", "png"});
        if (c.quiet) p.args.insert(p.args.begin(), "-q");
        p.time_limit = kLimit;
        p.signal_number = c.signal_number;
        p.signal_dir = cwd + "/o";
        p.signal_at_entries = 20;
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, c.signal_number) << "have signal " << r.signal << ", status " << r.status;
        // The files left: a prefix of the set, each the whole picture.
        std::vector<std::string> have;
        for (const std::string &line : ref_lines[c.png]) {
            std::string path = cwd + "/" + line;
            if (!file_exists(path)) continue;
            have.push_back(line);
            EXPECT_EQ(read_file(path), ref[line]) << line << " is not the whole picture";
        }
        EXPECT_EQ(all_entries(cwd + "/o").size(), have.size()) << "an entry that is no picture of the set";
        // The 20th entry may have been the file being written, and gone.
        EXPECT_GE(have.size(), 19u);
        EXPECT_LT(have.size(), kEvents.size()) << "the signal came after the set";
        std::vector<std::string> prefix(ref_lines[c.png].begin(), ref_lines[c.png].begin() + long(have.size()));
        EXPECT_EQ(have, prefix);
        // Standard output: one whole line per file left, nothing else.
        std::string want_out;
        if (!c.quiet)
            for (const std::string &line : have) want_out += line + "\n";
        EXPECT_EQ(r.out, want_out);
        std::string last = "halvorn-extract: interrupted after " + std::to_string(have.size()) + " files\n";
        bool ends = r.err.size() >= last.size() && r.err.compare(r.err.size() - last.size(), last.size(), last) == 0;
        EXPECT_TRUE(ends) << "standard error: " << r.err;
    }
}

// A re-run that fails at once (file size limit 0, SIGXFSZ ignored) over a
// folder of good files of a first run: every file stays, byte for byte.
TEST_F(Safety, FailingRerunKeepsTheEarlierFiles)
{
    struct Case {
        const char *why;
        char choice;
        std::vector<std::string> names;
        std::string extra;
    };
    const Case cases[] = {
        {"choice 3, the items", '3', kItems, ""},
        {"choice 1, the events", '1', kEvents, ""},
        {"choice 7, the soldiers (after the palette question)", '7', {}, "n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = temp("safe-rerun-out");
        RunResult first = run_extractor(plan_for(disc, out, c.choice, kLimit, c.extra));
        ASSERT_EQ(first.status, 0);
        std::vector<std::string> names = all_entries(out);
        ASSERT_FALSE(names.empty());
        if (!c.names.empty()) { ASSERT_EQ(names, c.names); }
        std::map<std::string, std::string> before;
        for (const std::string &n : names) before[n] = read_file(out + "/" + n);
        RunPlan p = plan_for(disc, out, c.choice, kLimit, c.extra);
        p.file_size_limit = 0;
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out.substr(r.out.size() - kWriteError.size()), kWriteError);
        EXPECT_EQ(all_entries(out), names) << "no temporary file is left";
        for (const std::string &n : names) { EXPECT_EQ(read_file(out + "/" + n), before[n]) << n; }
    }
}

// Sprite banks whose header asks for absurd numbers of files, as the first
// soldier bank (HV10100.SBN, 52,000 bytes read): refused before anything
// is written.
std::vector<uint8_t> sprite_bank(uint32_t block_size, uint32_t blocks, uint32_t sprite_count,
                                 const std::vector<std::vector<uint16_t>> &entries)
{
    // Header of 76 bytes, the blocks, the sprite table, then the 8 pixel
    // bytes of an 8 x 2 4-bit sprite; offsets count from byte 4.
    const uint32_t palette_area = 72;
    const uint32_t table = palette_area + block_size * blocks;
    const uint32_t pixels = table + 4 + 16 * sprite_count;
    std::vector<uint8_t> b(size_t(pixels) + 4 + 8, 0);
    sample_be32(&b[4], palette_area);
    sample_be32(&b[8], block_size);
    sample_be32(&b[12], table);
    sample_be32(&b[44], pixels);
    for (size_t i = 76; i < size_t(table) + 4; i += 2) sample_colour_word(&b[i], int(i % 31), int(i / 31 % 31), 9, false);
    sample_be16(&b[table + 4], sprite_count);
    for (uint32_t n = 0; n < sprite_count; n++) {
        const std::vector<uint16_t> &e = entries[n < entries.size() ? n : entries.size() - 1];
        for (size_t k = 0; k < 4; k++) sample_be16(&b[table + 8 + 16 * n + 2 * k], e[k]);
    }
    return b;
}

TEST_F(Safety, BanksAskingForTooManyFilesAreRefused)
{
    // Width, height, depth, palette_offset; the last entry repeats.
    const std::vector<std::vector<uint16_t>> plain = {{8, 2, 0, 0}};
    struct Case {
        const char *why;
        uint32_t block_size, blocks, sprite_count;
    };
    const Case cases[] = {
        {"39,928 blocks of 1 byte and 749 sprites: 29.9 million files", 1, 39928, 749},
        {"blocks of 31 bytes, less than one 16-colour palette", 31, 2, 1},
        {"1,025 blocks of 32 bytes and 64 sprites: 65,600 files, above 65,536", 32, 1025, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string root = write_sample_disc("safe-bank-disc", safety_tree()), out = temp("safe-bank-out");
        dirs.push_back(root);
        std::vector<uint8_t> bank = sprite_bank(c.block_size, c.blocks, c.sprite_count, plain);
        ASSERT_LE(bank.size(), 52000u); // the first one is exactly 52,000 bytes
        ASSERT_TRUE(write_file(root + "/GAME/HV10100.SBN", std::string(bank.begin(), bank.end())));
        RunResult r = run_extractor(plan_for(root, out, '7', kQuickLimit, "n\n"));
        ASSERT_FALSE(r.timed_out) << "the bank was written out";
        EXPECT_EQ(r.status, 255);
        std::string want = dialogue_prefix() + kMsgAskPal0 + "\n" + kMsgError + kMsgUnsupported + "HV10100\n";
        EXPECT_EQ(r.out, want) << "have " << hexdump(r.out.substr(dialogue_prefix().size()));
        EXPECT_TRUE(all_entries(out).empty());
    }
}

// The limits themselves, through sbn_out: a bank of exactly 65,536 files'
// worth of blocks and entries (of which the selection writes only a few),
// blocks of exactly one palette, and one file more than the limit.
TEST(SafetyBank, LimitsAreExact)
{
    // Entry 1 has its palette at byte 32: written from block 1 only; the
    // other entries have rows of 24 bits, skipped without a file.
    const std::vector<std::vector<uint16_t>> few = {{8, 2, 0, 32}, {6, 2, 0, 0}};
    const std::vector<std::vector<uint16_t>> first_only = {{8, 2, 0, 0}};
    struct Case {
        const char *why;
        uint32_t block_size, blocks, sprite_count;
        const std::vector<std::vector<uint16_t>> *entries;
        int16_t limit;
        std::vector<std::string> want_files;  // empty: refused
    };
    const Case cases[] = {
        {"2 blocks x 32,768 entries = 65,536: written", 64, 2, 32768, &few, -1, {"B_01_001.BMP"}},
        {"2 blocks x 32,769 entries = 65,538: refused", 64, 2, 32769, &few, -1, {}},
        {"1,024 blocks x 64 entries = 65,536: written", 64, 1024, 64, &few, -1, {"B_01_001.BMP"}},
        {"65,537 blocks x 1 entry: refused", 32, 65537, 1, &few, -1, {}},
        {"blocks of 32 bytes, exactly one 16-colour palette: written", 32, 1, 1, &first_only, 0,
         {"B_00_001.BMP"}},
        {"blocks of 31 bytes: refused", 31, 1, 1, &first_only, 0, {}},
    };
    std::string dir = make_temp_dir("safe-limits");
    ASSERT_FALSE(dir.empty());
    std::string here = fs::current_path().string();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<uint8_t> bank = sprite_bank(c.block_size, c.blocks, c.sprite_count, *c.entries);
        testing::internal::CaptureStdout();
        int r = sbn_out(bmp_sink(), SbnOrigin{"soldiers", "B.SBN", 0, false}, "B", bank.data(), bank.size(), c.limit);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        std::string want = c.want_files.empty() ? kMsgError + kMsgUnsupported + "B\n" : done_lines(c.want_files);
        EXPECT_EQ(r, c.want_files.empty() ? -1 : 0);
        EXPECT_EQ(out, want) << "have " << hexdump(out);
        EXPECT_EQ(all_entries("."), c.want_files);
        // 8 x 2 pixels of 4 bits: rows of 4 bytes, 16 palette entries.
        for (const std::string &n : c.want_files)
            EXPECT_EQ(read_file(n).substr(0, 54), bmp_header(54 + 64 + 8, 54 + 64, 8, 2, 4, 8));
        for (const std::string &n : all_entries(".")) remove(n.c_str());
    }
    ASSERT_EQ(chdir(here.c_str()), 0);
    remove_tree(dir);
}

// On a terminal, a locale that the system does not have still says by its
// name whether the terminal shows UTF-8.
TEST_F(Safety, UninstalledLocalesAreReadByTheirName)
{
    struct Case {
        const char *why;
        std::vector<std::string> env;
        bool want_utf8;
    };
    const Case cases[] = {
        {"LANG ja_JP.UTF-8 (not installed here)", {"LC_ALL=", "LC_CTYPE=", "LANG=ja_JP.UTF-8"}, true},
        {"LANG en_US.utf8, lower case and no dash", {"LC_ALL=", "LC_CTYPE=", "LANG=en_US.utf8"}, true},
        {"LANG xx_YY.Utf-8@euro, mixed case with a modifier", {"LC_ALL=", "LC_CTYPE=", "LANG=xx_YY.Utf-8@euro"}, true},
        {"LC_CTYPE uninstalled UTF-8 over LANG C", {"LC_ALL=", "LC_CTYPE=xx_YY.UTF-8", "LANG=C"}, true},
        {"LANG ja_JP.eucJP: not UTF-8", {"LC_ALL=", "LC_CTYPE=", "LANG=ja_JP.eucJP"}, false},
        {"LANG xx_YY.UTF-16: not UTF-8", {"LC_ALL=", "LC_CTYPE=", "LANG=xx_YY.UTF-16"}, false},
        {"LANG xx_YY without a codeset", {"LC_ALL=", "LC_CTYPE=", "LANG=xx_YY"}, false},
        {"LC_ALL C over an uninstalled UTF-8 LANG (C is installed)", {"LC_ALL=C", "LANG=xx_YY.UTF-8"}, false},
    };
    const std::string kInvalidChoice = kMsgError + kMsgBadArg + "Image No.\n";
    const std::string cp932 = dialogue_prefix() + kInvalidChoice;
    const std::string utf8 = cp932_to_utf8(cp932);
    ASSERT_NE(utf8, cp932);
    std::string out = temp("safe-locale-out");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        RunPlan p = plan_for(disc, out, '9', kQuickLimit);
        p.env.insert(p.env.end(), c.env.begin(), c.env.end());
        p.stdout_tty = true;
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.want_utf8 ? utf8 : cp932) << (c.want_utf8 ? "want UTF-8" : "want code page 932");
    }
}

// A standard output that cannot be written: the run fails (status 255)
// whatever it wrote; the files already written stay.
TEST_F(Safety, UnwritableStandardOutputFailsTheRun)
{
    struct Case {
        const char *why;
        char choice;
        std::vector<std::string> want_files;
    };
    const Case cases[] = {
        {"choice 3 on /dev/full: the items are written, the done lines lost", '3', kItems},
        {"choice 0 on /dev/full: nothing but the dialogue, lost", '0', {}},
    };
    std::map<std::string, std::string> ref = reference('3', kItems);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string out = temp("safe-full-out");
        RunPlan p = plan_for(disc, out, c.choice, kQuickLimit);
        p.stdout_path = "/dev/full";
        RunResult r = run_extractor(p);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(all_entries(out), c.want_files);
        for (const std::string &n : c.want_files) { EXPECT_EQ(read_file(out + "/" + n), ref[n]) << n; }
    }
}

} // namespace
