// Menu choice 1, the event pictures, through the real binary on the sample
// disc: exact console bytes, exit status, and every BMP read back with
// stb_image and compared colour by colour with the frame words of the
// sample file, cut at the rectangle that this test takes from its own
// table.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// Code page 932 bytes, encoded outside the program.

constexpr size_t kFrameBytes = 262144;

struct Rect {
    int x, y, w, h;
};

// The visible rectangle by picture number.
Rect visible(int n)
{
    if (n <= 144) return {16, 16, 288, 136};
    if (n == 145) return {16, 16, 288, 138};
    if (n <= 154) return {16, 16, 288, 136};
    if (n <= 160) return {0, 0, 320, 240};
    return {0, 0, 320, 241};
}

std::string ev_name(int n)
{
    char b[24];
    snprintf(b, sizeof b, "EV%03d.BMP", n);
    return b;
}

std::string disc_path(int n) { return "EVENT/" + ev_name(n); }

const SampleTree &events()
{
    static SampleTree tree;
    if (tree.empty()) sample_events(&tree, SampleOptions());
    return tree;
}

// The sample's frames of pictures first to last, in order.
SampleTree events_range(int first, int last)
{
    SampleTree part;
    for (const SampleFile &f : events()) {
        int n = std::stoi(f.path.substr(8, 3));
        if (n >= first && n <= last) part.push_back(f);
    }
    return part;
}

std::vector<std::string> names(int first, int last)
{
    std::vector<std::string> v;
    for (int n = first; n <= last; n++) v.push_back(ev_name(n));
    return v;
}

// Checks out/EV<n>.BMP against the frame: header fields, size, and every
// pixel against the colour word at the rectangle's position.
void expect_picture(const std::string &out, int n, const std::vector<uint8_t> &frame)
{
    Rect r = visible(n);
    DecodedBmp b = decode_bmp(out + "/" + ev_name(n));
    ASSERT_TRUE(b.ok) << ev_name(n) << " does not decode";
    ASSERT_EQ(b.width, r.w) << ev_name(n) << ": have width " << b.width << ", want " << r.w;
    ASSERT_EQ(b.height, r.h) << ev_name(n) << ": have height " << b.height << ", want " << r.h;
    uint32_t image = uint32_t(r.w * r.h * 3); // widths are multiples of 4: no row filler
    EXPECT_EQ(b.bpp, 24) << ev_name(n);
    EXPECT_EQ(b.pixel_offset, 54u) << ev_name(n);
    EXPECT_EQ(b.image_bytes, image) << ev_name(n);
    EXPECT_EQ(b.file_size, 54 + image) << ev_name(n);
    EXPECT_EQ(b.actual_size, size_t(54 + image)) << ev_name(n);
    ASSERT_EQ(frame.size(), kFrameBytes);
    int bad = 0;
    for (int y = 0; y < r.h && bad < 3; y++)
        for (int x = 0; x < r.w && bad < 3; x++) {
            size_t at = (size_t(r.y + y) * 512 + size_t(r.x + x)) * 2;
            uint8_t want[3];
            colour_word_rgb(frame[at], frame[at + 1], want);
            const uint8_t *have = &b.rgb[(size_t(y) * r.w + x) * 3];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2]) {
                ADD_FAILURE() << ev_name(n) << " pixel " << x << "," << y << ": have " << int(have[0]) << ","
                              << int(have[1]) << "," << int(have[2]) << ", want " << int(want[0]) << ","
                              << int(want[1]) << "," << int(want[2]);
                bad++;
            }
            // The frame outside the rectangle is magenta; it must not show.
            if (have[0] == 248 && have[1] == 0 && have[2] == 248) {
                ADD_FAILURE() << ev_name(n) << " pixel " << x << "," << y << " shows the frame outside";
                bad++;
            }
        }
}

class Events : public testing::Test {
protected:
    std::string disc, out;
    void TearDown() override
    {
        if (!disc.empty()) remove_tree(disc);
        if (!out.empty()) remove_tree(out);
    }
    RunResult run(const SampleTree &tree, const std::string &short_path = "")
    {
        disc = write_sample_disc("ev-disc", tree, short_path);
        out = make_temp_dir("ev-out");
        EXPECT_FALSE(disc.empty() || out.empty());
        return run_extractor(drive_run(disc, out, '1'));
    }
};

TEST_F(Events, AllPictures)
{
    RunResult r = run(events());
    EXPECT_EQ(r.status, 0) << "have " << r.status << ", want 0";
    EXPECT_EQ(r.out, dialogue_prefix() + done_lines(names(1, 169)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_files(out), names(1, 169));
    for (const SampleFile &f : events()) expect_picture(out, std::stoi(f.path.substr(8, 3)), f.data);

    // The sizes at the borders of the table, against the numbers written
    // out here rather than the rectangle function above.
    struct SizeCase {
        const char *name;
        int n, w, h;
    };
    const SizeCase sizes[] = {
        {"144 is the common 288x136", 144, 288, 136},
        {"145 is two rows taller", 145, 288, 138},
        {"146 is back to 288x136", 146, 288, 136},
        {"154 is the last 288x136", 154, 288, 136},
        {"155 is the first full 320x240", 155, 320, 240},
        {"160 is the last 320x240", 160, 320, 240},
        {"161 is one row taller, 320x241", 161, 320, 241},
        {"169 is 320x241", 169, 320, 241},
    };
    for (const SizeCase &c : sizes) {
        DecodedBmp b = decode_bmp(out + "/" + ev_name(c.n));
        EXPECT_TRUE(b.width == c.w && b.height == c.h)
            << c.name << ": have " << b.width << "x" << b.height << ", want " << c.w << "x" << c.h;
    }
}

// The system's share of the run, seen with strace: each picture goes out
// as one write of the whole file (header and rows in one piece, not a
// slice per row), and the disc's folders are looked up once, not a stat
// of the root and of every component for each file.
TEST_F(Events, OneWritePerPictureAndOneLookupPerFolder)
{
    const char *strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    disc = write_sample_disc("ev-disc", events());
    out = make_temp_dir("ev-out");
    ASSERT_FALSE(disc.empty() || out.empty());
    const std::string log = out + "/../" + std::filesystem::path(out).filename().string() + ".strace";
    RunPlan plan = drive_run(disc, out, '1');
    plan.program = strace;
    plan.args = {"-f", "-qq", "-s", "0", "-o", log, "-e", "trace=write,writev,pwrite64,newfstatat,stat,lstat,statx",
                 HALVORN_EXE};
    plan.time_limit = 60;
    // LeakSanitizer cannot run under ptrace: in a sanitizer build its check
    // at exit would end the traced run with an error of its own.
    plan.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    RunResult r = run_extractor(plan);
    std::string trace = read_file(log);
    std::filesystem::remove(log);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, dialogue_prefix() + done_lines(names(1, 169)));

    // The results of the writes into files, in order (the console's writes
    // go to descriptor 1), against the file sizes 54 + rows x 3 x width.
    // strace's lines: "PID writev(FD, [...], PIECES)   = BYTES". A gathered
    // write counts only when it is of one piece (-1 otherwise).
    std::vector<long> writes, want;
    int disc_stats = 0;
    const std::regex write_call(R"(^\d+ +(write|writev)\((\d+), .*?(?:, (\d+))?\) += (-?\d+))");
    const std::regex stat_call("^\\d+ +[a-z0-9]*stat[a-z0-9]*\\([^\"]*\"" + disc);
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, write_call) && m[2] != "1" && m[2] != "2")
            writes.push_back(m[1] == "writev" && m[3] != "1" ? -1 : std::stol(m[4]));
        if (std::regex_search(line, stat_call)) disc_stats++;
    }
    for (int n = 1; n <= 169; n++) {
        Rect v = visible(n);
        want.push_back(54L + long(v.h) * v.w * 3);
    }
    EXPECT_EQ(writes, want) << "one write per picture, of the whole file";
    // The root once to tell a disc image (whose reader is handed the run's
    // plan of reads) from a folder, then the first file's walk alone: the
    // root, EVENT and EV001.BMP (169 files looked up one by one are over
    // 500).
    EXPECT_EQ(disc_stats, 4);
}

// One failure of each kind; the pictures before it stay, nothing after it
// is tried.
TEST_F(Events, Failures)
{
    struct FailCase {
        const char *name;
        int last_on_disc;        // the disc holds EV001 to this one
        int short_n;             // picture written one byte short, or 0
        size_t grow_1;           // bytes appended to EV001
        const char *folder;      // output name taken by a folder, or null
        int written;             // EV001 to this one are written
        std::string tail;        // console text after the done lines
    };
    const FailCase cases[] = {
        {"EV050 missing: 49 written, the disc path named", 49, 0, 0, nullptr, 49,
         kMsgError + kMsgNoFile + "Q:\\EVENT\\EV050.BMP\n"},
        {"EV002 of 262,143 bytes: read error", 2, 2, 0, nullptr, 1, kMsgError + kMsgRead + "fread_chk\n"},
        {"EV001 longer than a frame is fine; EV002 then missing", 1, 0, 100, nullptr, 1,
         kMsgError + kMsgNoFile + "Q:\\EVENT\\EV002.BMP\n"},
        {"EV002.BMP taken by a folder: write error", 3, 0, 0, "EV002.BMP", 1,
         kMsgError + kMsgWrite + "bmp_out\n"},
    };
    for (const FailCase &c : cases) {
        SampleTree tree = events_range(1, c.last_on_disc);
        tree[0].data.resize(tree[0].data.size() + c.grow_1, 0x5A);
        disc = write_sample_disc("ev-disc", tree, c.short_n ? disc_path(c.short_n) : "");
        out = make_temp_dir("ev-out");
        ASSERT_FALSE(disc.empty() || out.empty());
        if (c.folder) {
            ASSERT_TRUE(std::filesystem::create_directory(out + "/" + c.folder));
        }
        RunResult r = run_extractor(drive_run(disc, out, '1'));
        EXPECT_EQ(r.status, 255) << c.name << ": have " << r.status << ", want 255";
        EXPECT_EQ(r.out, dialogue_prefix() + done_lines(names(1, c.written)) + c.tail) << c.name;
        EXPECT_EQ(list_files(out), names(1, c.written)) << c.name;
        expect_picture(out, 1, events()[0].data);
        remove_tree(disc);
        remove_tree(out);
        disc.clear();
        out.clear();
    }
}

} // namespace
