// The documents and the sample-disc tool, through their binaries: the
// usage and the refused folder names of make-sample-disc, and every
// command of the manual page's EXAMPLES section run on the sample disc.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

class MakeSampleDisc : public TempDirTest {};

struct ToolCase {
    const char *name;               // the reason of the case
    std::vector<std::string> args;
    int status;
    const char *out_prefix;         // standard output begins with this ("" for empty output)
    const char *err_part;           // standard error holds this ("" for empty)
    const char *made;               // the folder, relative to the working one, that must exist ("" for none)
};

const ToolCase kToolCases[] = {
    {"help_prints_usage_and_makes_nothing", {"--help"}, 0, "usage: make-sample-disc FOLDER", "", ""},
    {"help_after_a_folder_still_only_prints_usage", {"disc", "--help"}, 0, "usage: make-sample-disc FOLDER", "", ""},
    {"short_option_taken_for_a_folder_is_refused", {"-h"}, 2, "",
     "make-sample-disc: a folder name may not begin with '-' (write ./NAME): -h\nusage:", ""},
    {"misplaced_option_taken_for_a_folder_is_refused", {"--full", "disc"}, 2, "",
     "may not begin with '-' (write ./NAME): --full\n", ""},
    {"seeds_folder_beginning_with_a_dash_is_refused", {"--seeds", "-o"}, 2, "", "may not begin with '-'", ""},
    {"no_folder_is_a_usage_error", {}, 2, "", "make-sample-disc: no folder given\nusage:", ""},
    {"unknown_option_after_the_folder_is_refused", {"disc", "--ful"}, 2, "", "unknown argument --ful\n", ""},
    {"dash_folder_named_through_dot_slash_is_written", {"./-x"}, 0, "", "", "-x/GAME/ITEM.GRP"},
    {"plain_folder_is_written", {"disc"}, 0, "", "", "disc/FACEFONT.GRP"},
};

TEST_F(MakeSampleDisc, UsageAndFolderNames)
{
    for (const ToolCase &c : kToolCases) {
        SCOPED_TRACE(c.name);
        std::string cwd = temp("msd");
        RunPlan plan;
        plan.program = MAKE_SAMPLE_DISC_EXE;
        plan.cwd = cwd;
        plan.args = c.args;
        plan.time_limit = 60;
        RunResult r = run_extractor(plan);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (*c.out_prefix) {
            EXPECT_EQ(r.out.compare(0, strlen(c.out_prefix), c.out_prefix), 0) << r.out;
        }
        if (c.status != 0) {
            EXPECT_EQ(r.out, "");
        }
        if (*c.err_part) {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        if (*c.made) {
            EXPECT_TRUE(file_exists(cwd + "/" + c.made));
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "something was made in the working folder";
        }
    }
}

TEST_F(MakeSampleDisc, HelpNamesEveryOption)
{
    RunPlan plan;
    plan.program = MAKE_SAMPLE_DISC_EXE;
    plan.args = {"--help"};
    plan.time_limit = 60;
    RunResult r = run_extractor(plan);
    ASSERT_EQ(r.status, 0);
    for (const char *opt : {"--full", "--noise", "--short PATH", "--omit PATH", "--seeds", "--help"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// The manual page's EXAMPLES: each example is a one-line command between
// .EX and .EE. Every command runs on the sample disc (a folder: the kind
// of SOURCE is recognised by its content, so a folder stands for the
// image, drive or mount of the example), in a fresh working folder, with
// the output folder of -o replaced by a fresh one.

// The lines between .EX and .EE of the section, with the roff escapes
// that the examples use turned back into the characters typed.
std::vector<std::vector<std::string>> example_blocks(const std::string &page)
{
    std::vector<std::vector<std::string>> blocks;
    size_t at = page.find("\n.SH EXAMPLES\n");
    if (at == std::string::npos) return blocks;
    size_t end = page.find("\n.SH ", at + 1);
    std::istringstream in(page.substr(at, end == std::string::npos ? std::string::npos : end - at));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == ".EX") {
            inside = true;
            blocks.emplace_back();
        } else if (line == ".EE") {
            inside = false;
        } else if (inside) {
            std::string typed;
            for (size_t i = 0; i < line.size(); i++) {
                if (line.compare(i, 2, "\\-") == 0) { typed += '-'; i += 1; }
                else if (line.compare(i, 4, "\\(aq") == 0) { typed += '\''; i += 3; }
                else if (line.compare(i, 2, "\\e") == 0) { typed += '\\'; i += 1; }
                else typed += line[i];
            }
            blocks.back().push_back(typed);
        }
    }
    return blocks;
}

// The sample disc's picture counts per menu choice (the default sample
// keeps the sprite banks small: 64 and 310 rather than 2149 and 3816).
const char *const kSetNames[] = {"events", "faces", "items", "screens", "battle", "icons", "soldiers", "generals"};
const int kSampleCounts[] = {169, 140, 25, 26, 64, 445, 64, 310};

// The menu choice 1-8 of a SET argument, 9 for all, 0 for none.
int set_choice(const std::string &arg)
{
    if (arg == "all") return 9;
    for (int i = 0; i < 8; i++)
        if (arg == kSetNames[i] || arg == std::to_string(i + 1)) return i + 1;
    return 0;
}

int files_under(const std::string &dir, const std::string &extension, int *wrong_extension)
{
    int n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            n++;
            if (e.path().extension() != extension) ++*wrong_extension;
        }
    return n;
}

class ManualExamples : public TempDirTest {};

TEST_F(ManualExamples, EveryExampleRunsOnTheSampleDisc)
{
    std::string page = read_file(HALVORN_MANUAL_PAGE);
    ASSERT_FALSE(page.empty());
    std::string disc = write_sample_disc("docs-disc", sample_disc_files());
    ASSERT_FALSE(disc.empty());
    dirs.push_back(disc);
    std::vector<std::vector<std::string>> blocks = example_blocks(page);
    ASSERT_GE(blocks.size(), 6u) << "the EXAMPLES section holds fewer examples than it did";
    for (const std::vector<std::string> &block : blocks) {
        ASSERT_EQ(block.size(), 1u) << "an example of more than one line: " << (block.empty() ? "" : block[0]);
        const std::string &command = block[0];
        SCOPED_TRACE(command);
        std::istringstream words(command);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        RunPlan plan;
        plan.cwd = temp("docs-cwd");
        plan.time_limit = 120;
        size_t i = 0;
        // printf 'ANSWERS' | ...: the dialogue's answers on standard input.
        if (w.size() > 2 && w[0] == "printf" && w[2] == "|" && w[1].size() > 2 && w[1].front() == '\'' &&
            w[1].back() == '\'') {
            std::string quoted = w[1].substr(1, w[1].size() - 2);
            for (size_t k = 0; k < quoted.size(); k++) {
                if (quoted.compare(k, 2, "\\n") == 0) { plan.input += '\n'; k++; }
                else plan.input += quoted[k];
            }
            i = 3;
        }
        // HALVORN_DRIVE_L=ROOT: the letter mapped to the sample disc.
        for (; i < w.size() && w[i].compare(0, 14, "HALVORN_DRIVE_") == 0 && w[i].size() > 15 && w[i][15] == '='; i++)
            plan.env.push_back(w[i].substr(0, 16) + disc);
        ASSERT_LT(i, w.size());
        ASSERT_EQ(w[i], "halvorn-extract") << "not a command of the program";
        std::string out = plan.cwd, extension = ".BMP";
        bool source_seen = false, by_set = false;
        int want = 0;
        bool null_lines = false;
        for (i++; i < w.size(); i++) {
            const std::string &a = w[i];
            // "| OTHER ...": the program's standard output goes to another
            // command, which the test stands in for by reading it.
            if (a == "|") break;
            null_lines = null_lines || a == "-0" || a == "--null";
            if ((a == "-o" || a == "--output") && i + 1 < w.size()) {
                out = temp("docs-out") + "/out";
                plan.args.insert(plan.args.end(), {a, out});
                i++;
            } else if ((a == "-f" || a == "--format") && i + 1 < w.size()) {
                extension = w[i + 1] == "png" ? ".png" : ".BMP";
                plan.args.insert(plan.args.end(), {a, w[++i]});
            } else if (a[0] == '-') {
                by_set = by_set || a == "--by-set";
                plan.args.push_back(a);
            } else if (!source_seen) {
                // A drive letter stays: its HALVORN_DRIVE_ variable names the disc.
                bool letter = a.size() == 2 && isalpha((unsigned char)a[0]) && a[1] == ':';
                plan.args.push_back(letter ? a : disc);
                source_seen = true;
            } else {
                int c = set_choice(a);
                ASSERT_NE(c, 0) << "not a set: " << a;
                for (int k = 0; k < 8; k++) want += c == 9 || c == k + 1 ? kSampleCounts[k] : 0;
                plan.args.push_back(a);
            }
        }
        if (plan.args.empty()) {
            // The dialogue: the menu answer is the second line of the input.
            size_t nl = plan.input.find('\n');
            ASSERT_NE(nl, std::string::npos);
            int c = set_choice(plan.input.substr(nl + 1, 1));
            ASSERT_TRUE(c >= 1 && c <= 8) << "no menu choice in the answers";
            want = kSampleCounts[c - 1];
        } else {
            ASSERT_TRUE(source_seen) << "no SOURCE";
            if (want == 0)
                for (int n : kSampleCounts) want += n;
        }
        RunResult r = run_extractor(plan);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        int wrong = 0;
        EXPECT_EQ(files_under(out, extension, &wrong), want);
        EXPECT_EQ(wrong, 0) << "files not named " << extension;
        if (null_lines) {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\0'), want) << "one NUL-ended path per file";
            EXPECT_EQ(r.out.find('\n'), std::string::npos);
        }
        if (by_set) {
            for (const std::string &a : plan.args)
                if (int c = set_choice(a); c >= 1 && c <= 8) {
                    EXPECT_TRUE(std::filesystem::is_directory(out + "/" + kSetNames[c - 1])) << a;
                }
        }
    }
}

} // namespace
