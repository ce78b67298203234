// The command line, through the binary: every set gives the dialogue's
// files byte for byte, standard output lists exactly the paths written,
// the options and the sources, the messages and exit statuses of damaged
// discs and bad sources, usage errors, and the progress line.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// Every regular file under dir: path relative to dir -> bytes.
typedef std::map<std::string, std::string> Tree;

Tree read_tree(const std::string &dir)
{
    Tree t;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return t;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) t[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
    return t;
}

// "" when the trees hold the same names and bytes, else the first difference.
std::string tree_difference(const Tree &have, const Tree &want)
{
    for (const auto &w : want) {
        auto h = have.find(w.first);
        if (h == have.end()) return "missing " + w.first;
        if (h->second != w.second) return "bytes of " + w.first + " differ";
    }
    for (const auto &h : have)
        if (!want.count(h.first)) return "extra " + h.first;
    return "";
}

// The names in "done > NAME" lines of a dialogue run, in order.
std::vector<std::string> done_names(const std::string &console)
{
    std::vector<std::string> v;
    const std::string tag = "done > ";
    for (const std::string &l : lines_of(console)) {
        size_t at = l.find(tag);
        if (at != std::string::npos) v.push_back(l.substr(at + tag.size()));
    }
    return v;
}

RunPlan cli(const std::vector<std::string> &args, const std::string &cwd = "")
{
    RunPlan p;
    p.args = args;
    p.cwd = cwd;
    return p;
}

const char *const kSetNames[8] = {"events", "faces", "items", "screens", "battle", "icons", "soldiers", "generals"};

class CommandLine : public TempDirTest {
protected:
    // What the dialogue writes for a choice (palette answer pal0), and the
    // names it announces in order.
    Tree dialogue_tree(const std::string &disc, char choice, bool pal0, std::vector<std::string> *names = nullptr)
    {
        std::string out = temp("cli-dlg");
        RunResult r = run_extractor(drive_run(disc, out, choice, pal0 ? "y\n" : "n\n"));
        EXPECT_EQ(r.status, 0) << "dialogue choice " << choice;
        if (names) *names = done_names(r.out);
        return read_tree(out);
    }
};

TEST_F(CommandLine, EachSetByNumberAndNameGivesTheDialoguesFiles)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    Tree all_want;
    std::vector<std::string> all_lines;
    for (int i = 0; i < 8; i++) {
        char choice = char('1' + i);
        std::vector<std::string> names;
        Tree want = dialogue_tree(disc, choice, false, &names);
        ASSERT_FALSE(want.empty()) << "choice " << choice;
        for (const auto &w : want) all_want["out/" + w.first] = w.second;
        for (const std::string &n : names) all_lines.push_back("out/" + n);

        // By number into an output folder given relative to the working folder.
        std::string cwd = temp("cli-num");
        RunResult r = run_extractor(cli({"-o", "out", disc, std::string(1, choice)}, cwd));
        EXPECT_EQ(r.status, 0) << choice << ": " << r.err;
        EXPECT_EQ(tree_difference(read_tree(cwd + "/out"), want), "") << "set " << choice << " by number";
        std::vector<std::string> want_lines;
        for (const std::string &n : names) want_lines.push_back("out/" + n);
        EXPECT_EQ(lines_of(r.out), want_lines) << "set " << choice << ": standard output is the paths written";

        // By name into the default folder: the bare names.
        std::string here = temp("cli-name");
        r = run_extractor(cli({disc, kSetNames[i]}, here));
        EXPECT_EQ(r.status, 0) << kSetNames[i] << ": " << r.err;
        EXPECT_EQ(tree_difference(read_tree(here), want), "") << "set " << kSetNames[i] << " by name";
        EXPECT_EQ(lines_of(r.out), names) << kSetNames[i] << ": default folder lines";
    }

    // All sets, in menu order whatever order they are named in, each once.
    const std::vector<std::vector<std::string>> spellings = {
        {}, {"all"}, {"generals", "1", "events", "2", "3", "4", "5", "6", "7", "all"}};
    for (const auto &sets : spellings) {
        std::string cwd = temp("cli-all");
        std::vector<std::string> args = {"-o", "out", disc};
        args.insert(args.end(), sets.begin(), sets.end());
        RunResult r = run_extractor(cli(args, cwd));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree_difference(read_tree(cwd), all_want), "") << sets.size() << " set arguments";
        EXPECT_EQ(lines_of(r.out), all_lines) << sets.size() << " set arguments: lines in menu order";
    }
}

TEST_F(CommandLine, OptionsPal0BySetQuietAndNewFolders)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);

    // --pal0 is the dialogue's y for 6-8 and changes nothing in 1-5.
    Tree want;
    for (char c : {'3', '6', '7'}) {
        Tree t = dialogue_tree(disc, c, c != '3');
        for (const auto &w : t) want["o/" + w.first] = w.second;
    }
    ASSERT_NE(tree_difference(dialogue_tree(disc, '6', false), dialogue_tree(disc, '6', true)), "")
        << "the sample icons must show the palette-0 answer";
    std::string cwd = temp("cli-pal0");
    RunResult r = run_extractor(cli({"--pal0", "-o", "o", disc, "icons", "soldiers", "items"}, cwd));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_difference(read_tree(cwd), want), "") << "--pal0 with sets 3, 6 and 7";

    // --by-set: one subfolder per set, named after it; lines name it too.
    // The output folder does not exist yet, nor its parents.
    cwd = temp("cli-byset");
    r = run_extractor(cli({"--by-set", "-o", "a/b/c", disc, "items", "faces"}, cwd));
    EXPECT_EQ(r.status, 0) << r.err;
    Tree by_set;
    std::vector<std::string> lines;
    std::vector<std::string> names;
    for (char c : {'2', '3'}) {
        Tree t = dialogue_tree(disc, c, false, &names);
        const char *set = c == '2' ? "faces" : "items";
        for (const auto &w : t) by_set[std::string("a/b/c/") + set + "/" + w.first] = w.second;
        for (const std::string &n : names) lines.push_back(std::string("a/b/c/") + set + "/" + n);
    }
    EXPECT_EQ(tree_difference(read_tree(cwd), by_set), "") << "--by-set into a new nested folder";
    EXPECT_EQ(lines_of(r.out), lines);

    // -q: the same files, nothing on standard output, the summary on standard error.
    std::string quiet = temp("cli-quiet");
    r = run_extractor(cli({"-q", "--output", quiet + "/", disc, "3"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_tree(quiet).size(), 25u);
    EXPECT_NE(r.err.find("halvorn-extract: items: 25 files of 25\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("halvorn-extract: total: 25 files, 15750 bytes, "), std::string::npos) << r.err;
}

TEST_F(CommandLine, EverySourceKindAsTheFolder)
{
    SampleTree tree = sample_disc_files();
    std::string disc = write_sample_disc("cli-disc", tree);
    dirs.push_back(disc);
    std::string dir = temp("cli-img");
    ASSERT_TRUE(pack_iso(disc, dir + "/disc.iso"));
    std::string iso = read_file(dir + "/disc.iso");
    ASSERT_TRUE(write_file(dir + "/rip.bin", raw_sectors(iso, 1)));
    std::string sheet = "FILE \"rip.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n";
    ASSERT_TRUE(write_file(dir + "/rip.cue", sheet));

    std::string cwd = temp("cli-want");
    ASSERT_EQ(run_extractor(cli({"-q", "-o", "w", disc, "items", "battle"}, cwd)).status, 0);
    Tree want = read_tree(cwd + "/w");
    ASSERT_EQ(want.size(), 25u + 64u);

    struct Case {
        const char *why;
        std::string source;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"an ISO image", dir + "/disc.iso", {}},
        {"a BIN/CUE rip", dir + "/rip.cue", {}},
        {"a raw BIN without its sheet", dir + "/rip.bin", {}},
        {"a drive letter mapped by HALVORN_DRIVE_K", "k:", {"HALVORN_DRIVE_K=" + disc}},
        {"a drive letter mapped to an image", "K:", {"HALVORN_DRIVE_K=" + dir + "/rip.cue"}},
    };
    for (const Case &c : cases) {
        std::string out = temp("cli-have");
        RunPlan p = cli({"-q", "-o", out, c.source, "items", "battle"});
        p.env = c.env;
        RunResult r = run_extractor(p);
        EXPECT_EQ(r.status, 0) << c.why << ": " << r.err;
        EXPECT_EQ(tree_difference(read_tree(out), want), "") << c.why;
    }
}

TEST_F(CommandLine, DamagedDiscsAreReportedAndCounted)
{
    SampleTree tree = sample_disc_files();
    struct Case {
        const char *why;
        std::string omit, shorten;
        std::vector<std::string> sets;
        std::vector<std::string> err_has; // lines or parts of lines on standard error
        size_t files;                     // files written in all (FLD001-003 hold 7 pictures)
    };
    SampleFile *fld4 = sample_find(&tree, "GAME/FLD004.BIN");
    ASSERT_NE(fld4, nullptr);
    const std::string fld_size = std::to_string(fld4->data.size());
    const std::string fld_short = std::to_string(fld4->data.size() - 1);
    const Case cases[] = {
        {"a battle background missing: battle fails, the other sets are whole",
         "GAME/FLD004.BIN", "", {"items", "battle", "faces"},
         {"halvorn-extract: battle: GAME/FLD004.BIN: not on the disc\n",
          "halvorn-extract: battle: 7 files of 64, failed\n", "halvorn-extract: items: 25 files of 25\n",
          "halvorn-extract: faces: 140 files of 140\n"},
         25 + 7 + 140},
        {"a battle background one byte short: its size and the size needed",
         "", "GAME/FLD004.BIN", {"battle"},
         {"halvorn-extract: battle: GAME/FLD004.BIN: too short: " + fld_short + " bytes, " + fld_size +
              " needed\n",
          "battle: 7 files of 64, failed\n"},
         7},
    };
    for (const Case &c : cases) {
        std::string d = write_sample_disc("cli-dmg", tree, c.shorten, c.omit);
        dirs.push_back(d);
        std::string out = temp("cli-dmg-out");
        std::vector<std::string> args = {"-q", "-o", out, d};
        args.insert(args.end(), c.sets.begin(), c.sets.end());
        RunResult r = run_extractor(cli(args));
        EXPECT_EQ(r.status, 1) << c.why;
        for (const std::string &s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << c.why << ": want " << s << "have " << r.err;
        EXPECT_EQ(read_tree(out).size(), c.files) << c.why;
    }

    // A soldier bank cut inside its header: damaged, named by its disc
    // file, the set fails at the first bank.
    SampleTree cut = tree;
    SampleFile *bank = sample_find(&cut, "GAME/HV10100.SBN");
    ASSERT_NE(bank, nullptr);
    bank->data.resize(40);
    std::string cut_disc = write_sample_disc("cli-cut", cut);
    dirs.push_back(cut_disc);
    RunResult cut_run = run_extractor(cli({"-q", "-o", temp("cli-cut-out"), cut_disc, "soldiers"}));
    EXPECT_EQ(cut_run.status, 1);
    EXPECT_EQ(cut_run.err.substr(0, cut_run.err.find('\n') + 1),
              "halvorn-extract: soldiers: GAME/HV10100.SBN: damaged: its sprite bank reaches outside the file or "
              "is malformed\n");
    EXPECT_NE(cut_run.err.find("halvorn-extract: soldiers: 0 files of 2149, failed\n"), std::string::npos)
        << cut_run.err;

    // A title picture's signature broken: the scan passes over it without
    // a fault, so only the count tells that the set is incomplete.
    SampleTree scan = tree;
    SampleFile *zero = sample_find(&scan, "0");
    ASSERT_NE(zero, nullptr);
    const uint8_t kunshu[6] = {0x50, 0x50, 0x00, 0xA0, 0x00, 0xF0};
    // The data read starts at byte 46,080; a decoy signature comes before
    // the first screen, so the search starts at the first screen.
    const uint8_t screen[6] = {0x50, 0x50, 0x01, 0x40, 0x00, 0xF0};
    auto first = std::search(zero->data.begin() + 46080, zero->data.end(), screen, screen + 6);
    auto hit = std::search(first, zero->data.end(), kunshu, kunshu + 6);
    ASSERT_NE(hit, zero->data.end());
    hit[1] = 0x51;
    std::string scan_disc = write_sample_disc("cli-scan", scan);
    dirs.push_back(scan_disc);
    RunResult scan_run = run_extractor(cli({"-q", "-o", temp("cli-scan-out"), scan_disc, "screens"}));
    EXPECT_EQ(scan_run.status, 1);
    EXPECT_EQ(scan_run.err.substr(0, scan_run.err.find("halvorn-extract: total")),
              "halvorn-extract: screens: the title scan found fewer than its 19 pictures\n"
              "halvorn-extract: screens: 25 files of 26, incomplete\n");

    // Every general file missing: the dialogue ends with 0; the command line
    // says the set is incomplete and ends with 1.
    SampleTree no_generals;
    for (const SampleFile &f : tree)
        if (f.path.rfind("GAME/HV2", 0) != 0) no_generals.push_back(f);
    ASSERT_LT(no_generals.size(), tree.size());
    std::string d = write_sample_disc("cli-nogen", no_generals);
    dirs.push_back(d);
    RunResult r = run_extractor(cli({"-q", "-o", temp("cli-nogen-out"), d, "generals"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("halvorn-extract: generals: 0 files of 3816, incomplete\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("halvorn-extract: generals: GAME/HV2000.SBN: not on the disc\n"), std::string::npos)
        << r.err;
}

TEST_F(CommandLine, BadSourcesEndWithTwoAndWriteNothing)
{
    std::string dir = temp("cli-bad");
    ASSERT_TRUE(write_file(dir + "/notes.txt", "just some text\n"));
    ASSERT_TRUE(write_file(dir + "/lost.cue", "FILE \"lost.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n"
                                              "    INDEX 01 00:00:00\r\n"));
    struct Case {
        const char *why;
        std::string source;
        std::string message; // the one line on standard error
    };
    const Case cases[] = {
        {"a text file", dir + "/notes.txt",
         "halvorn-extract: " + dir +
             "/notes.txt: not a disc image: no CD sector sync, no ISO 9660 volume, no CUE sheet with a data track\n"},
        {"a sheet whose BIN is missing", dir + "/lost.cue",
         "halvorn-extract: " + dir + "/lost.cue: the CUE sheet names the file \"lost.bin\", which is not there\n"},
        {"nothing under the name", dir + "/nowhere", "halvorn-extract: " + dir + "/nowhere: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        std::string cwd = temp("cli-bad-cwd");
        RunResult r = run_extractor(cli({"-o", "out", c.source}, cwd));
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.err, c.message) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_TRUE(list_files(cwd).empty() && !file_exists(cwd + "/out")) << c.why << ": something was written";
    }
}

// A SOURCE that holds none of the game's key files (the first disc file
// of each set) is refused with one line before anything is made; one key
// file is enough for the sets to run.
TEST_F(CommandLine, NotAHalvornDisc)
{
    const std::string none = "not a Halvorn disc (no EVENT/EV001.BMP, FACEFONT.GRP, GAME/ITEM.GRP, 0, "
                             "GAME/FLD001.BIN, GAME/FIELD0.BIN, GAME/HV10100.SBN, GAME/HV2000.SBN)\n";
    std::string dir = temp("cli-nothv");
    std::string empty = dir + "/empty", repo = dir + "/repo", other = dir + "/other";
    for (const std::string &d : {empty, repo + "/app", repo + "/GAME", other + "/DATA"}) fs::create_directories(d);
    ASSERT_TRUE(write_file(repo + "/README.md", "# a project\n"));
    ASSERT_TRUE(write_file(repo + "/app/cli.cpp", "int main() {}\n"));
    ASSERT_TRUE(write_file(repo + "/GAME/ITEMS.GRP", std::string(14400, 'x')));
    ASSERT_TRUE(write_file(other + "/DATA/TRACK.BIN", std::string(5000, 'y')));
    ASSERT_TRUE(write_file(other + "/SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1\n"));
    ASSERT_TRUE(pack_iso(other, dir + "/other.iso"));
    struct Case {
        const char *why;
        std::string source; // as given, relative to dir
    };
    const Case cases[] = {
        {"an empty folder", "empty"},
        {"a source tree with a near name", "repo"},
        {"another disc's files", "other"},
        {"another disc's ISO image", "other.iso"},
    };
    for (const Case &c : cases) {
        RunResult r = run_extractor(cli({"-o", "out", c.source}, dir));
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.err, "halvorn-extract: " + c.source + ": " + none) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_FALSE(file_exists(dir + "/out")) << c.why << ": the output folder was made";
    }

    // One key file, in another case, in a folder and in an ISO image: the
    // run goes on; only its set is whole.
    SampleTree tree = sample_disc_files();
    SampleTree items_only;
    items_only.push_back(*sample_find(&tree, "GAME/ITEM.GRP"));
    items_only[0].path = "game/item.grp";
    std::string one = write_sample_disc("cli-onekey", items_only);
    dirs.push_back(one);
    ASSERT_TRUE(pack_iso(one, dir + "/one.iso"));
    for (const std::string &source : {one, dir + "/one.iso"}) {
        std::string out = temp("cli-onekey-out");
        RunResult r = run_extractor(cli({"-q", "-o", out, source, "items", "faces"}));
        EXPECT_EQ(r.status, 1) << source;
        EXPECT_EQ(read_tree(out).size(), 25u) << source;
        EXPECT_NE(r.err.find("halvorn-extract: items: 25 files of 25\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("halvorn-extract: faces: FACEFONT.GRP: not on the disc\n"), std::string::npos) << r.err;
    }
}

TEST_F(CommandLine, UsageErrorsAndInformation)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    const std::string usage = "usage: halvorn-extract [OPTION]... SOURCE [SET]...\n";
    struct Case {
        const char *why;
        std::vector<std::string> args;
        std::string first_line;
    };
    const Case errors[] = {
        {"unknown long option", {"--colour", disc}, "halvorn-extract: unknown option '--colour'\n"},
        {"unknown short option", {"-x", disc}, "halvorn-extract: unknown option '-x'\n"},
        {"unknown set", {disc, "items", "music"}, "halvorn-extract: unknown set 'music'\n"},
        {"set number out of the menu", {disc, "9"}, "halvorn-extract: unknown set '9'\n"},
        {"unknown format", {"-f", "gif", disc}, "halvorn-extract: unknown format 'gif' (bmp or png)\n"},
        {"option without its value", {disc, "-o"}, "halvorn-extract: option '-o' needs a value\n"},
        {"options and no SOURCE", {"-q", "-o", "out"}, "halvorn-extract: no SOURCE given\n"},
        {"--transparent with BMP", {"--transparent", disc}, "halvorn-extract: --transparent needs --format png\n"},
    };
    for (const Case &c : errors) {
        std::string cwd = temp("cli-usage");
        RunResult r = run_extractor(cli(c.args, cwd));
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.err.substr(0, c.first_line.size()), c.first_line) << c.why << ": " << r.err;
        EXPECT_NE(r.err.find(usage), std::string::npos) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_TRUE(read_tree(cwd).empty() && !file_exists(cwd + "/out")) << c.why << ": something was written";
    }

    const Case info[] = {
        {"--help", {"--help"}, usage},
        {"-h", {"-h"}, usage},
        {"--version", {"--version"}, std::string("halvorn-extract ") + HALVORN_VERSION_TEST + "\n"},
        {"-V", {"-V"}, std::string("halvorn-extract ") + HALVORN_VERSION_TEST + "\n"},
        {"--list", {"--list"}, "1  events      169  EV001.BMP-EV169.BMP\n"},
    };
    for (const Case &c : info) {
        RunResult r = run_extractor(cli(c.args));
        EXPECT_EQ(r.status, 0) << c.why;
        EXPECT_EQ(r.out.substr(0, c.first_line.size()), c.first_line) << c.why;
        EXPECT_EQ(r.err, "") << c.why;
    }
    // The help tells the options of the output rules and what the program
    // does without arguments.
    std::string help = run_extractor(cli({"--help"})).out;
    for (const char *has : {"  -v, --verbose ", "  -0, --null ", "      --transparent[=all]\n",
                            "interactive dialogue", "code page 932"})
        EXPECT_NE(help.find(has), std::string::npos) << has;
    EXPECT_EQ(help.find("Windows console"), std::string::npos);
    std::vector<std::string> list = lines_of(run_extractor(cli({"-l"})).out);
    ASSERT_EQ(list.size(), 8u);
    const char *const counts[8] = {"169", "140", "25", "26", "64", "445", "2149", "3816"};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(list[size_t(i)].substr(0, 3 + strlen(kSetNames[i])), std::string(1, char('1' + i)) + "  " + kSetNames[i]);
        EXPECT_NE(list[size_t(i)].find(std::string(" ") + counts[i] + "  "), std::string::npos) << list[size_t(i)];
    }
}

// Usage errors in full: the option as the user spelled it (a short
// option inside a cluster, a long option given a value it does not take),
// the nearest set names, then the usage; nothing is read or created.
TEST_F(CommandLine, UsageErrorsNameWhatWasGiven)
{
    const std::string usage = "usage: halvorn-extract [OPTION]... SOURCE [SET]...\n"
                              "       halvorn-extract                (the interactive dialogue)\n";
    const std::string sets = "halvorn-extract: the sets are 1-8, events, faces, items, screens, battle, icons, "
                             "soldiers, generals, all\n";
    // A SOURCE that does not exist: had it been looked at, its message would show.
    const std::string nowhere = "/nonexistent/halvorn-disc";
    struct Case {
        const char *why;
        std::vector<std::string> args;
        std::string err; // all of standard error
    };
    const Case cases[] = {
        {"an unknown letter after the output folder's value", {"-o", "o", "-disc"},
         "halvorn-extract: unknown option '-d'\n" + usage},
        {"an unknown letter first in a cluster, not the program's path", {"-dq", nowhere},
         "halvorn-extract: unknown option '-d'\n" + usage},
        {"an unknown letter after a known one", {"-qz", nowhere}, "halvorn-extract: unknown option '-z'\n" + usage},
        {"an unknown long option with a value: its name only", {"--colour=red", nowhere},
         "halvorn-extract: unknown option '--colour'\n" + usage},
        {"a value for an option that takes none", {"--pal0=1", nowhere},
         "halvorn-extract: option --pal0 takes no argument\n" + usage},
        {"a value for an option that has a letter too", {"--quiet=yes", nowhere},
         "halvorn-extract: option --quiet takes no argument\n" + usage},
        {"a long option without its value, abbreviated", {nowhere, "--out"},
         "halvorn-extract: option '--output' needs a value\n" + usage},
        {"a short option without its value", {nowhere, "-f"}, "halvorn-extract: option '-f' needs a value\n" + usage},
        {"an empty output folder name", {"-o", "", nowhere}, "halvorn-extract: empty output folder name\n" + usage},
        {"an empty output folder name after =", {"--output=", nowhere},
         "halvorn-extract: empty output folder name\n" + usage},
        {"a set name one letter short", {nowhere, "soldier"},
         "halvorn-extract: unknown set 'soldier'; did you mean 'soldiers'?\n" + sets + usage},
        {"a set name with two letters swapped, in capitals", {nowhere, "GENEARLS"},
         "halvorn-extract: unknown set 'GENEARLS'; did you mean 'generals'?\n" + sets + usage},
        {"all misspelt", {nowhere, "al"}, "halvorn-extract: unknown set 'al'; did you mean 'all'?\n" + sets + usage},
        {"a word near no set: no guess", {nowhere, "music"}, "halvorn-extract: unknown set 'music'\n" + sets + usage},
        {"a menu number past the menu", {nowhere, "9"}, "halvorn-extract: unknown set '9'\n" + sets + usage},
    };
    for (const Case &c : cases) {
        std::string cwd = temp("cli-usage2");
        RunResult r = run_extractor(cli(c.args, cwd));
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_TRUE(read_tree(cwd).empty() && fs::is_empty(cwd)) << c.why << ": something was created";
    }
}

// Set names, all and the format are matched without regard to case.
TEST_F(CommandLine, NamesInAnyCase)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    std::string out = temp("cli-case");
    RunResult r = run_extractor(cli({"-q", "-f", "PnG", "-o", out, disc, "ITEMS", "Battle"}));
    EXPECT_EQ(r.status, 0) << r.err;
    Tree files = read_tree(out);
    EXPECT_EQ(files.size(), 25u + 64u);
    EXPECT_EQ(files.count("ITEM_01.png"), 1u);
    EXPECT_EQ(files.count("FLD001_1.png"), 1u);
    std::string every = temp("cli-case-all");
    r = run_extractor(cli({"-q", "-o", every, disc, "All"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("halvorn-extract: generals: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("halvorn-extract: events: 169 files of 169\n"), std::string::npos) << r.err;
}

// An output folder name that holds something other than a folder is a
// usage error, told before SOURCE is looked at.
TEST_F(CommandLine, OutputNamedAfterAFile)
{
    std::string cwd = temp("cli-taken");
    ASSERT_TRUE(write_file(cwd + "/taken", "a file where the folder should be"));
    ASSERT_EQ(symlink("taken", (cwd + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((cwd + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char *why;
        std::string output;
    };
    const Case cases[] = {
        {"a regular file", "taken"},
        {"a link to a regular file", "link"},
        {"a FIFO", "fifo"},
        {"a character device", "/dev/null"},
    };
    for (const Case &c : cases) {
        RunPlan p = cli({"-o", c.output, "/nonexistent/halvorn-disc", "items"}, cwd);
        p.time_limit = 20;
        RunResult r = run_extractor(p);
        EXPECT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, 2) << c.why;
        EXPECT_EQ(r.err, "halvorn-extract: output folder '" + c.output + "' is not a folder\n") << c.why;
        EXPECT_EQ(r.out, "") << c.why;
    }
    EXPECT_EQ(read_file(cwd + "/taken"), "a file where the folder should be");
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator()), 3) << "only taken, link and fifo";
}

// -V: the version, the disc sources and the CHD codecs of this build;
// the version is the project's (CMake's) and the manual page's.
TEST_F(CommandLine, VersionSourcesAndCodecs)
{
#ifdef HALVORN_CHD_ALL_CODECS
    const std::string codecs = "CHD codecs: cdzl, cdlz, cdzs, cdfl, and uncompressed hunks\n";
#else
    const std::string codecs = "CHD codecs: cdzl, cdlz, and uncompressed hunks\n"
                               "CHD codecs not built in: cdzs (libzstd), cdfl (libFLAC)\n";
#endif
    const std::string version = HALVORN_VERSION_TEST;
    for (const char *option : {"-V", "--version"}) {
        RunResult r = run_extractor(cli({option}));
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, "halvorn-extract " + version + "\n" +
                             "disc sources: folder, ISO, BIN/CUE, raw BIN, CHD, optical drive\n" + codecs)
            << option;
        EXPECT_EQ(r.err, "") << option;
    }
    std::string page = read_file(std::string(HALVORN_SOURCE_DIR) + "/docs/halvorn-extract.1");
    std::string th = page.substr(0, page.find('\n'));
    ASSERT_EQ(th.substr(0, 4), ".TH ") << "the manual page starts with its title line";
    EXPECT_NE(th.find("\"halvorn-extract " + version + "\""), std::string::npos) << th;
}

// "DIR/EV001.BMP" to "DIR/EV169.BMP", each followed by end: what the
// sample disc's events set announces.
std::string event_lines(const std::string &dir, char end)
{
    std::string s;
    char name[32];
    for (int i = 1; i <= 169; i++) {
        snprintf(name, sizeof name, "/EV%03d.BMP", i);
        s += dir + name + end;
    }
    return s;
}

// On a terminal the file lines come only with -v (-q wins over it); piped
// they come as ever. The progress line is redrawn on standard error when
// that is a terminal, unless the file lines go to a terminal too.
TEST_F(CommandLine, ProgressOnlyOnATerminal)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    struct Case {
        const char *why;
        std::vector<std::string> options;
        bool stdout_tty, stderr_tty, want_progress, want_lines;
    };
    const Case cases[] = {
        {"quiet, standard error on a terminal", {"-q"}, false, true, true, false},
        {"quiet, both on pipes", {"-q"}, false, false, false, false},
        {"both on terminals: the progress, no file lines", {}, true, true, true, false},
        {"both on terminals with -v: the file lines are the progress", {"-v"}, true, true, false, true},
        {"the file lines on a pipe, standard error on a terminal", {}, false, true, true, true},
        {"the file lines on a pipe, -q", {"-q"}, false, false, false, false},
        {"quiet wins over verbose", {"-q", "--verbose"}, true, true, true, false},
        {"standard output on a terminal, standard error on a pipe", {}, true, false, false, false},
        {"the same with -v", {"-v"}, true, false, false, true},
    };
    for (const Case &c : cases) {
        std::string out = temp("cli-prog");
        std::vector<std::string> args = c.options;
        for (const std::string &a : {std::string("-o"), out, disc, std::string("events")}) args.push_back(a);
        RunPlan p = cli(args);
        p.stdout_tty = c.stdout_tty;
        p.stderr_tty = c.stderr_tty;
        p.time_limit = 60;
        RunResult r = run_extractor(p);
        EXPECT_EQ(r.status, 0) << c.why;
        bool shown = r.err.find("\revents: ") != std::string::npos && r.err.find(" of 169 files") != std::string::npos;
        EXPECT_EQ(shown, c.want_progress) << c.why << ": " << hexdump(r.err.substr(0, 200));
        EXPECT_EQ(r.out, c.want_lines ? event_lines(out, '\n') : "") << c.why;
        EXPECT_NE(r.err.find("halvorn-extract: events: 169 files of 169\n"), std::string::npos) << c.why;
        EXPECT_EQ(read_tree(out).size(), 169u) << c.why;
    }
}

// -0: each file line ends with a NUL, so that a folder name holding a
// space or a line feed reaches xargs -0 whole; on a terminal, with -v.
TEST_F(CommandLine, NullEndsEachFileLine)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    std::string cwd = temp("cli-null");
    const std::string odd = "two words\nand a line";
    struct Case {
        const char *why;
        std::vector<std::string> options;
        bool stdout_tty;
    };
    const Case cases[] = {
        {"-0 on a pipe", {"-0"}, false},
        {"--null on a terminal with -v", {"--null", "-v"}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.options;
        for (const std::string &a : {std::string("-o"), odd, disc, std::string("1")}) args.push_back(a);
        RunPlan p = cli(args, cwd);
        p.stdout_tty = c.stdout_tty;
        p.time_limit = 60;
        RunResult r = run_extractor(p);
        EXPECT_EQ(r.status, 0) << c.why << ": " << r.err;
        EXPECT_EQ(r.out, event_lines(odd, '\0')) << c.why;
        EXPECT_EQ(read_tree(cwd + "/" + odd).size(), 169u) << c.why;
    }
}

TEST_F(CommandLine, OutputThatCannotBeWritten)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    std::string cwd = temp("cli-wr");
    ASSERT_TRUE(write_file(cwd + "/taken", "a file where the folder should be"));
    // A part of the path a file: the folder cannot be made.
    RunResult r = run_extractor(cli({"-o", "taken/sub", disc, "items"}, cwd));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "halvorn-extract: cannot make the output folder taken/sub: Not a directory\n");
    EXPECT_EQ(read_file(cwd + "/taken"), "a file where the folder should be");

    // A file-size limit below the first event picture: the picture cannot
    // be written, nothing is announced, the set fails.
    RunPlan p = cli({"-o", "out", disc, "events"}, cwd);
    p.file_size_limit = 1000;
    r = run_extractor(p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("halvorn-extract: events: cannot write out/EV001.BMP: File too large\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(read_tree(cwd + "/out").empty());
}

// A name of the output that cannot take the picture gives the system's
// reason, with the name; the set fails and the run goes on. A folder under
// a picture's name is "Is a directory" (BMP and PNG alike); a file where a
// set's folder should be is "Not a directory". A read-only file under a
// picture's name is no obstacle on POSIX: the new file is renamed over it,
// which the folder's permission decides, not the file's; run as nobody,
// since root may write anything. An immutable file refuses the rename
// ("Operation not permitted"), the failure of the close, which ends the
// run like a folder that takes no file. What stood under the name is
// checked afterwards: a folder stays a folder, a file refused keeps its
// bytes, a replaced file holds the picture.
TEST_F(CommandLine, AnOutputNameThatTakesNoFileGivesTheReason)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    ASSERT_EQ(std::system(("chmod -R a+rX '" + disc + "'").c_str()), 0);
    std::string ref = temp("cli-name-ref");
    ASSERT_EQ(run_extractor(cli({"-o", "out", disc, "items"}, ref)).status, 0);
    struct Case {
        const char *why;
        std::string folder;            // made before the run, under the working folder
        std::string file;              // made before the run, holding "earlier"...
        std::string lock;              // ...and then locked with this command
        std::vector<std::string> args; // before SOURCE
        std::vector<std::string> sets;
        int status;
        std::string err; // standard error up to the total's numbers
    };
    const std::string items_line = "halvorn-extract: items: 25 files of 25\n";
    const Case cases[] = {
        {"a folder under a BMP's name", "out/EV001.BMP", "", "", {"-o", "out"}, {"events", "items"}, 1,
         "halvorn-extract: events: cannot write out/EV001.BMP: Is a directory\n"
         "halvorn-extract: events: 0 files of 169, failed\n" + items_line + "halvorn-extract: total: 25 files, "},
        {"a folder under a PNG's name", "out/EV001.png", "", "", {"-f", "png", "-o", "out"}, {"events", "items"}, 1,
         "halvorn-extract: events: cannot write out/EV001.png: Is a directory\n"
         "halvorn-extract: events: 0 files of 169, failed\n" + items_line + "halvorn-extract: total: 25 files, "},
        {"a file where a set's folder should be", "out", "out/events", "chmod 444", {"--by-set", "-o", "out"},
         {"events", "items"}, 1,
         "halvorn-extract: cannot make the output folder out/events: Not a directory\n"
         "halvorn-extract: events: 0 files of 169, failed\n" + items_line + "halvorn-extract: total: 25 files, "},
        {"a read-only file under a picture's name is replaced", "out", "out/ITEM_01.BMP", "chmod 444", {"-o", "out"},
         {"items"}, 0, items_line + "halvorn-extract: total: 25 files, "},
        {"an immutable file under a picture's name", "out", "out/ITEM_01.BMP", "chattr +i", {"-o", "out"},
         {"faces", "items"}, 1,
         "halvorn-extract: cannot write into out/: Operation not permitted\n"
         "halvorn-extract: faces: 140 files of 140\n"
         "halvorn-extract: items: 0 files of 25, failed\n"
         "halvorn-extract: total: 140 files, "},
    };
    const int nobody = 65534;
    std::string skipped;
    for (const Case &c : cases) {
        std::string cwd = temp("cli-name");
        ASSERT_EQ(chmod(cwd.c_str(), 0777), 0) << c.why;
        ASSERT_TRUE(fs::create_directories(cwd + "/" + c.folder)) << c.why;
        const std::string file = "'" + cwd + "/" + c.file + "'";
        if (!c.file.empty()) {
            ASSERT_TRUE(write_file(cwd + "/" + c.file, "earlier")) << c.why;
        }
        const std::string owner = std::to_string(nobody) + ":" + std::to_string(nobody);
        if (geteuid() == 0) {
            ASSERT_EQ(std::system(("chown -R " + owner + " '" + cwd + "'").c_str()), 0) << c.why;
        }
        if (!c.lock.empty() && std::system((c.lock + " " + file + " 2>/dev/null").c_str()) != 0) {
            // Only an immutable attribute can be missing (a file system
            // without it, no root).
            skipped += std::string(c.why) + " (" + c.lock + " failed); ";
            continue;
        }
        std::vector<std::string> args = c.args;
        args.push_back(disc);
        args.insert(args.end(), c.sets.begin(), c.sets.end());
        RunPlan p = cli(args, cwd);
        p.time_limit = 60;
        p.run_as_uid = nobody;
        RunResult r = run_extractor(p);
        if (c.lock == "chattr +i") { EXPECT_EQ(std::system(("chattr -i " + file).c_str()), 0) << c.why; }
        EXPECT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, c.status) << c.why << ": " << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.why;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::count(c.err.begin(), c.err.end(), '\n') + 1)
            << c.why << ": " << r.err;
        struct stat st;
        EXPECT_TRUE(lstat((cwd + "/" + c.folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.why;
        if (c.status == 0) {
            EXPECT_EQ(read_file(cwd + "/" + c.file), read_file(ref + "/" + c.file)) << c.why;
        } else if (!c.file.empty()) {
            EXPECT_EQ(read_file(cwd + "/" + c.file), "earlier") << c.why;
        }
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(cwd + "/out", ec))
            EXPECT_NE(e.path().filename().string().rfind(".halvorn-", 0), 0u) << c.why << ": left " << e.path();
    }
    if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// Runs script with sh in dir under a time limit: standard output and
// error of the script as a RunResult, its exit status from the script's
// last line (which writes it to the file "status" of dir).
RunResult run_script(const std::string &dir, const std::string &script)
{
    RunResult r;
    if (!write_file(dir + "/run.sh", script)) return r;
    std::string line = "cd '" + dir + "' && timeout -s KILL 60 sh run.sh >stdout 2>stderr";
    int st = std::system(line.c_str());
    r.timed_out = WIFEXITED(st) && WEXITSTATUS(st) == 137;
    r.out = read_file(dir + "/stdout");
    r.err = read_file(dir + "/stderr");
    std::string status = read_file(dir + "/status");
    r.status = status.empty() ? -1 : std::atoi(status.c_str());
    return r;
}

bool have_tool(const char *probe) { return std::system((std::string(probe) + " >/dev/null 2>&1").c_str()) == 0; }

// An output folder that no file can be written into (no permission, a
// read-only or full file system) ends the run at the first failure: one
// line naming the folder and the reason, then the summary, where the sets
// not reached are "not run"; exit 1. The same for BMP and PNG files. Root
// may write anywhere, so the permission case runs as nobody; the file
// systems are small tmpfs mounts in a mount namespace of their own.
TEST_F(CommandLine, AnOutputFolderThatTakesNoFileEndsTheRun)
{
    if (!have_tool("setpriv --version") || !have_tool("unshare -m true"))
        GTEST_SKIP() << "setpriv or unshare -m (as root) is not available here";
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    const std::string exe = HALVORN_EXE;
    struct Case {
        const char *why;
        std::string wrap;   // what the whole script runs under
        std::string ready;  // shell line that readies "out", run as root
        std::string runner; // what the program runs under
        std::string args;   // options before -o
        std::string reason; // the system's reason
        std::string first;  // the first line, when not "cannot write into out/"
    };
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string ns = "unshare -m ";
    const std::string full = "mkdir out && mount -t tmpfs -o size=300k tmpfs out";
    const Case cases[] = {
        {"a folder without write permission, BMP", "", "mkdir -m 555 out", nobody, "", "Permission denied", ""},
        {"a folder without write permission, PNG", "", "mkdir -m 555 out", nobody, "-f png", "Permission denied", ""},
        {"a folder without write permission, a set folder to make", "", "mkdir -m 555 out", nobody, "--by-set",
         "Permission denied", "halvorn-extract: cannot make the output folder out/events: Permission denied\n"},
        {"a full file system, BMP", ns, full, "", "", "No space left on device", ""},
        {"a full file system, PNG", ns, full, "", "-f png", "No space left on device", ""},
        {"a read-only file system", ns, "mkdir out && mount -t tmpfs -o ro tmpfs out", "", "",
         "Read-only file system", ""},
    };
    // The disc must be readable to nobody.
    ASSERT_EQ(std::system(("chmod -R a+rX '" + disc + "'").c_str()), 0);
    for (const Case &c : cases) {
        std::string dir = temp("cli-nowrite");
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        std::string body = c.ready + " || exit 1\n" + c.runner + "'" + exe + "' " + c.args + " -o out '" + disc +
                           "'\necho $? >status\nls -A out >listing\n";
        ASSERT_TRUE(write_file(dir + "/body.sh", body));
        std::string script = c.wrap + "sh body.sh\n";
        RunResult r = run_script(dir, script);
        ASSERT_FALSE(r.timed_out) << c.why;
        EXPECT_EQ(r.status, 1) << c.why << ": " << r.err;
        // Every file announced is whole on the disc, and no other is there.
        std::vector<std::string> announced = lines_of(r.out);
        std::vector<std::string> listed;
        for (const std::string &n : lines_of(read_file(dir + "/listing"))) listed.push_back("out/" + n);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, announced) << c.why;
        std::string want = c.first.empty() ? "halvorn-extract: cannot write into out/: " + c.reason + "\n" : c.first;
        want += "halvorn-extract: events: " + std::to_string(announced.size()) + " files of 169, failed\n";
        for (int i = 1; i < 8; i++) want += std::string("halvorn-extract: ") + kSetNames[i] + ": not run\n";
        want += "halvorn-extract: total: " + std::to_string(announced.size()) + " files, ";
        EXPECT_EQ(r.err.substr(0, want.size()), want) << c.why;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10) << c.why << ": " << r.err;
        std::system(("chmod -R u+w '" + dir + "'").c_str());
    }
}

// The chunk types of a PNG file in order, read from the bytes: after the
// 8-byte signature each chunk is a 4-byte big-endian length, the type, the
// data and a 4-byte CRC.
std::vector<std::string> png_chunks(const std::string &png)
{
    std::vector<std::string> types;
    size_t at = 8;
    while (at + 12 <= png.size()) {
        uint64_t len = uint64_t(uint8_t(png[at])) << 24 | uint64_t(uint8_t(png[at + 1])) << 16 |
                       uint64_t(uint8_t(png[at + 2])) << 8 | uint64_t(uint8_t(png[at + 3]));
        types.push_back(png.substr(at + 4, 4));
        at += 12 + size_t(len);
    }
    return types;
}

// --transparent gives a tRNS chunk to the palette pictures of the sets
// whose dialogue asks the palette-0 question (icons, soldiers, generals),
// --transparent=all to every palette picture, no option to none; a
// picture without a palette never has one.
TEST_F(CommandLine, TransparentColourZeroByDefaultOnlyWhereTheSpritesStandOnIt)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    const bool stands_on_zero[8] = {false, false, false, false, false, true, true, true};
    struct Case {
        const char *why;
        std::vector<std::string> option;
        int which; // 0 no set, 1 the sets of the palette-0 question, 2 every set
    };
    const Case cases[] = {
        {"no option", {}, 0},
        {"--transparent", {"--transparent"}, 1},
        {"--transparent=all", {"--transparent=all"}, 2},
        {"--transparent=ALL, in another case", {"--transparent=ALL"}, 2},
    };
    for (const Case &c : cases) {
        std::string out = temp("cli-trns");
        std::vector<std::string> args = {"-q", "-f", "png", "--by-set", "-o", out};
        args.insert(args.end(), c.option.begin(), c.option.end());
        args.push_back(disc);
        RunResult r = run_extractor(cli(args));
        ASSERT_EQ(r.status, 0) << c.why << ": " << r.err;
        for (int i = 0; i < 8; i++) {
            size_t palette = 0, with_trns = 0;
            for (const auto &f : read_tree(out + "/" + kSetNames[i])) {
                ASSERT_GT(f.second.size(), 26u) << f.first;
                std::vector<std::string> chunks = png_chunks(f.second);
                bool trns = std::find(chunks.begin(), chunks.end(), "tRNS") != chunks.end();
                bool has_palette = uint8_t(f.second[25]) == 3; // IHDR colour type
                palette += has_palette ? 1 : 0;
                with_trns += trns ? 1 : 0;
                if (!has_palette) {
                    EXPECT_FALSE(trns) << c.why << ": " << f.first;
                }
            }
            bool want = c.which == 2 || (c.which == 1 && stands_on_zero[i]);
            EXPECT_EQ(with_trns, want ? palette : 0u) << c.why << ", set " << kSetNames[i];
            if (i > 0) {
                EXPECT_GT(palette, 0u) << kSetNames[i] << " holds palette pictures";
            }
        }
    }
    RunResult r = run_extractor(cli({"-f", "png", "--transparent=some", disc}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "halvorn-extract: option --transparent takes =all or no value, not 'some'\n");
}

// -f png: the same pictures under the same stems as .png, announced in
// the same order; the pictures themselves are compared with their BMP
// forms by the PNG tests. The PNG signature and IHDR are read here.
TEST_F(CommandLine, PngFormatWritesTheSameStems)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    std::string cwd = temp("cli-png");
    RunResult bmp = run_extractor(cli({"--pal0", "-o", "o", disc}, cwd));
    ASSERT_EQ(bmp.status, 0) << bmp.err;
    RunResult png = run_extractor(cli({"-f", "png", "--transparent=all", "--pal0", "-o", "p", disc}, cwd));
    ASSERT_EQ(png.status, 0) << png.err;
    std::vector<std::string> want;
    for (std::string l : lines_of(bmp.out)) {
        ASSERT_EQ(l.substr(l.size() - 4), ".BMP");
        want.push_back("p/" + l.substr(2, l.size() - 6) + ".png");
    }
    EXPECT_EQ(lines_of(png.out), want);
    Tree files = read_tree(cwd + "/p");
    EXPECT_EQ(files.size(), want.size());
    const std::string sig = unhex("89504e470d0a1a0a0000000d49484452");
    for (const auto &f : files) {
        ASSERT_EQ(f.second.substr(0, 16), sig) << f.first;
        // IHDR: bit depth at byte 24, colour type at 25; BMP bpp at 28.
        const std::string &b = read_file(cwd + "/o/" + f.first.substr(0, f.first.size() - 4) + ".BMP");
        int bpp = uint8_t(b[28]);
        int depth = uint8_t(f.second[24]), type = uint8_t(f.second[25]);
        if (bpp == 24)
            EXPECT_TRUE(depth == 8 && type == 2) << f.first;
        else
            EXPECT_TRUE(depth == bpp && type == 3 && f.second.find("tRNS") != std::string::npos) << f.first;
    }

    // A PNG that cannot be written is handled as a BMP would be: under a
    // file-size limit the pictures that fit are written whole and
    // announced, the first that does not is named and left no trace, and
    // the set stops there.
    RunPlan p = cli({"-f", "png", "-o", "full", disc, "events"}, cwd);
    p.file_size_limit = 1000;
    RunResult r = run_extractor(p);
    EXPECT_EQ(r.status, 1);
    Tree fit = read_tree(cwd + "/full");
    ASSERT_LT(fit.size(), 169u);
    std::vector<std::string> written;
    for (const auto &f : fit) {
        written.push_back("full/" + f.first);
        EXPECT_EQ(f.second.substr(f.second.size() - 8), unhex("49454e44ae426082")) << f.first << " is cut";
    }
    EXPECT_EQ(lines_of(r.out), written);
    char failed[64];
    snprintf(failed, sizeof failed, "full/EV%03zu.png", fit.size() + 1);
    EXPECT_NE(r.err.find(std::string("halvorn-extract: events: cannot write ") + failed + ": File too large\n"),
              std::string::npos)
        << r.err;
}

} // namespace
