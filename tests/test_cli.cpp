// The command line, through the binary: every set gives the dialogue's
// files byte for byte, standard output lists exactly the paths written,
// the options and the sources, the messages and exit statuses of damaged
// discs and bad sources, usage errors, and the progress line.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
    std::vector<std::string> list = lines_of(run_extractor(cli({"-l"})).out);
    ASSERT_EQ(list.size(), 8u);
    const char *const counts[8] = {"169", "140", "25", "26", "64", "445", "2149", "3816"};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(list[size_t(i)].substr(0, 3 + strlen(kSetNames[i])), std::string(1, char('1' + i)) + "  " + kSetNames[i]);
        EXPECT_NE(list[size_t(i)].find(std::string(" ") + counts[i] + "  "), std::string::npos) << list[size_t(i)];
    }
}

TEST_F(CommandLine, ProgressOnlyOnATerminal)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    struct Case {
        const char *why;
        bool quiet, stdout_tty, stderr_tty, want;
    };
    const Case cases[] = {
        {"standard error on a terminal", true, false, true, true},
        {"standard error on a pipe", true, false, false, false},
        {"the file lines on a terminal too: they are the progress", false, true, true, false},
        {"the file lines on a pipe, standard error on a terminal", false, false, true, true},
        {"quiet with both on terminals", true, true, true, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-o", temp("cli-prog"), disc, "events"};
        if (c.quiet) args.insert(args.begin(), "-q");
        RunPlan p = cli(args);
        p.stdout_tty = c.stdout_tty;
        p.stderr_tty = c.stderr_tty;
        RunResult r = run_extractor(p);
        EXPECT_EQ(r.status, 0) << c.why;
        bool shown = r.err.find("\revents: ") != std::string::npos && r.err.find(" of 169 files") != std::string::npos;
        EXPECT_EQ(shown, c.want) << c.why << ": " << hexdump(r.err.substr(0, 200));
        EXPECT_NE(r.err.find("halvorn-extract: events: 169 files of 169\n"), std::string::npos) << c.why;
    }
}

TEST_F(CommandLine, OutputThatCannotBeWritten)
{
    std::string disc = write_sample_disc("cli-disc", sample_disc_files());
    dirs.push_back(disc);
    std::string cwd = temp("cli-wr");
    ASSERT_TRUE(write_file(cwd + "/taken", "a file where the folder should be"));
    RunResult r = run_extractor(cli({"-o", "taken", disc, "items"}, cwd));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "halvorn-extract: cannot make the output folder taken: Not a directory\n");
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
    RunResult png = run_extractor(cli({"-f", "png", "--transparent", "--pal0", "-o", "p", disc}, cwd));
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
