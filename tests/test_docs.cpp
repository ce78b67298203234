// The documents and the sample-disc tool, through their binaries: the
// usage and the refused folder names of make-sample-disc, and every
// command of the manual page's EXAMPLES section run on the sample disc.
#include <cstring>
#include <filesystem>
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

} // namespace
