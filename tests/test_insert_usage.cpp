// halvorn-insert's usage errors, through its binary: each names the option
// as the user wrote it (not the word getopt was reading), exits 2 and
// leaves the folder empty.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"

#ifdef HALVORN_INSERT_EXE

namespace {

// Runs the insert program once for each bad command line in a table and compares its exit status,
// the first line of its error output, its standard output and the listing of its working folder.
class InsertUsage : public TempDirTest {};

TEST_F(InsertUsage, RefusedOptionsAreNamedAsWritten)
{
    struct Case {
        const char *why;
        std::vector<std::string> args;
        std::string first_line;
    };
    // The expected name is not always the typed word: "-nz" is reported as '-z', and the
    // abbreviation "--out" as '--output'.
    const Case cases[] = {
        {"an unknown letter after a known one", {"-nz", "s", "p", "-o", "o"}, "halvorn-insert: unknown option '-z'"},
        {"a value for an option that takes none", {"--force=1", "s", "p", "-o", "o"},
         "halvorn-insert: option --force takes no argument"},
        {"a value missing at the end", {"s", "p", "-o"}, "halvorn-insert: option '-o' needs a value"},
        {"an abbreviated long option without its value", {"s", "p", "--out"},
         "halvorn-insert: option '--output' needs a value"},
        {"an unknown long option with a value", {"--colour=red", "s", "p", "-o", "o"},
         "halvorn-insert: unknown option '--colour'"},
    };
    for (const Case &c : cases) {
        const std::string cwd = temp("insert-usage");
        RunPlan plan;
        plan.program = HALVORN_INSERT_EXE;
        plan.args = c.args;
        // The relative operands s, p and o resolve in this folder, so an output made despite the
        // error shows up in the listing below.
        plan.cwd = cwd;
        plan.time_limit = 20;
        const RunResult r = run_extractor(plan);
        // Fatal, so a hang ends the whole test and the remaining cases do not run.
        ASSERT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, 2) << c.why;
        // With no newline, find gives npos and substr keeps the whole text; later lines are not
        // compared.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << c.why << ": have " << r.err;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_TRUE(list_files(cwd).empty()) << c.why;
    }
}

} // namespace

#endif
