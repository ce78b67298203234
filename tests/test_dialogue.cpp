// The dialogue through the real binary: answers on standard input, exact
// bytes of standard output, exit status.
#include <string>

#include <iconv.h>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// Code page 932 bytes, encoded outside the program.
// "パレット0の色を#010101にしますか？ (y/n) >"

// Everything up to and including the line feed after the drive answer.
std::string drive_part()
{
    // A refused letter ends the run before the menu appears, so the rows that refuse one expect
    // only this opening part of the text.
    std::string all = dialogue_prefix();
    const std::string marker = "drive letter >\n";
    return all.substr(0, all.find(marker) + marker.size());
}

const std::string kInvalidChoice = kMsgError + kMsgBadArg + "Image No.\n";

// The texts are std::string so that a row can carry NUL bytes: std::string("\0\n0\n", 4) keeps all
// four, where a plain literal would end at the first.
struct DialogueCase {
    const char *name;
    std::string input;
    std::string want_out;
    int want_status;
};

// The disc folder stays empty, so a set chosen here stops at its first missing file and the output
// is just the dialogue and that message.
class Dialogue : public testing::Test {
protected:
    std::string disc, out;  // an empty disc folder for drive Q, an output folder
    void SetUp() override
    {
        disc = make_temp_dir("dlg-disc");
        out = make_temp_dir("dlg-out");
    }
    void TearDown() override
    {
        remove_tree(disc);
        remove_tree(out);
    }
    RunResult run(const std::string &input)
    {
        RunPlan plan;
        plan.input = input;
        plan.cwd = out;
        // Both letters lead to the same folder because one row answers E instead of Q.
        plan.env = {"HALVORN_DRIVE_Q=" + disc, "HALVORN_DRIVE_E=" + disc};
        return run_extractor(plan);
    }
    // Compares the whole output, so a question printed once too often fails a row as surely as a
    // wrong message. Status 255 is -1 cut to its low eight bits.
    void check(const DialogueCase &c)
    {
        RunResult r = run(c.input);
        EXPECT_EQ(r.signal, 0) << c.name;
        EXPECT_EQ(r.status, c.want_status) << c.name << ": have " << r.status << ", want " << c.want_status;
        EXPECT_EQ(r.out, c.want_out) << c.name;
        EXPECT_EQ(r.err, "") << c.name << ": nothing goes to standard error";
    }
};

TEST_F(Dialogue, DriveAndMenuAnswers)
{
    const std::string menu = dialogue_prefix();
    const std::string bad_drive = drive_part() + kMsgError + kMsgBadDrive;
    // The first byte of a line decides and the rest, up to the line feed, is dropped. An empty
    // line costs one line more: in "\nQ\n0\n" the line feed itself is the answer, the Q line is
    // thrown away as its rest, and the run ends at the drive question.
    const DialogueCase cases[] = {
        {"choice 0 quits silently", "Q\n0\n", menu, 0},
        {"lower-case letter accepted", "q\n0\n", menu, 0},
        {"rest of the drive line thrown away", "E:\\GAME\\x y z\n0\n", menu, 0},
        {"rest of the menu line thrown away", "Q\n0 and more\n", menu, 0},
        {"menu line without line feed", "Q\n0", menu, 0},
        {"empty drive line swallows the next line", "\nQ\n0\n", bad_drive, 255},
        {"space refused", " Q\n0\n", bad_drive, 255},
        {"digit refused", "1\n0\n", bad_drive, 255},
        {"Shift-JIS lead byte refused", "\x82\x60\n0\n", bad_drive, 255},
        {"byte above 0x7F refused", "\xff\n", bad_drive, 255},
        {"NUL refused", std::string("\0\n0\n", 4), bad_drive, 255},
        {"end of input at the drive question", "", bad_drive, 255},
        {"choice 9 invalid", "Q\n9\n", menu + kInvalidChoice, 255},
        {"choice a invalid", "Q\na\n", menu + kInvalidChoice, 255},
        {"empty menu line swallows the next line", "Q\n\n0\n", menu + kInvalidChoice, 255},
        {"end of input at the menu", "Q\n", menu + kInvalidChoice, 255},
        {"NUL at the menu", std::string("Q\n\0\n", 4), menu + kInvalidChoice, 255},
        {"binary bytes at the menu", "Q\n\xff\xfe\x01\n", menu + kInvalidChoice, 255},
        {"very long drive line", "Q" + std::string(1 << 20, 'x') + "\n0\n", menu, 0},
        {"very long menu line", "Q\n0" + std::string(1 << 20, '\xff') + "\n", menu, 0},
        {"drive line of binary bytes after the letter", "Q\x01\x02\x80\xff\n0\n", menu, 0},
    };
    for (const DialogueCase &c : cases) check(c);
}

TEST_F(Dialogue, ChoiceTwelveRunsChoiceOne)
{
    RunResult one = run("Q\n1\n"), twelve = run("Q\n12\n");
    EXPECT_EQ(twelve.out, one.out);
    EXPECT_EQ(twelve.status, one.status);
    // Without this check the test would also pass if both answers were refused as invalid, since
    // their outputs would then be equal.
    EXPECT_NE(one.out, dialogue_prefix() + kInvalidChoice) << "choice 1 runs an extractor";
}

TEST_F(Dialogue, PaletteQuestion)
{
    // Choice 7 on an empty disc: the palette question, then the soldier set
    // fails at its first file.
    const std::string ask = kMsgAskPal0 + "\n";
    const std::string tail = kMsgError + kMsgNoFile + "Q:\\GAME\\HV10100.SBN\n";
    const std::string menu = dialogue_prefix();
    // A row holds one ask for each time the question is printed. For "x\n y\nY\n" that is three: x
    // is wrong, " y" is judged by its leading space, and Y is taken. The tail is the same after y
    // and n, so the rows show when an answer is accepted, not what it changes.
    const DialogueCase cases[] = {
        {"y answers at once", "Q\n7\ny\n", menu + ask + tail, 255},
        {"yes counts as y", "Q\n7\nyes\n", menu + ask + tail, 255},
        {"No counts as n", "Q\n7\nNo\n", menu + ask + tail, 255},
        {"x and a leading space ask again", "Q\n7\nx\n y\nY\n", menu + ask + ask + ask + tail, 255},
        {"empty line swallows the next line, then asks again", "Q\n7\n\ny\nn\n", menu + ask + ask + tail, 255},
        {"end of input counts as n, asked once", "Q\n7\n", menu + ask + tail, 255},
        {"end of input after a wrong answer", "Q\n7\nx\n", menu + ask + ask + tail, 255},
    };
    for (const DialogueCase &c : cases) check(c);
}

TEST_F(Dialogue, NoPaletteQuestionBeforeOtherSets)
{
    // Choice 2 on an empty disc fails at FACEFONT.GRP without asking.
    RunResult r = run("Q\n2\ny\n");
    // The spare y would answer the question if it were asked, and the question's text would then
    // break the exact match.
    EXPECT_EQ(r.out, dialogue_prefix() + kMsgError + kMsgNoFile + "Q:\\FACEFONT.GRP\n");
    EXPECT_EQ(r.status, 255);
}

// The same answers on a terminal and on a pipe, under different locales:
// UTF-8 only on a terminal whose locale's character set is UTF-8.
TEST_F(Dialogue, ConsoleEncoding)
{
    struct Case {
        const char *name;
        bool tty;
        std::vector<std::string> env;
        bool want_utf8;
    };
    // LC_ALL overrides LC_CTYPE, which overrides LANG, and an empty value counts as unset. The
    // rows about LANG or no locale therefore blank the stronger variables.
    const Case cases[] = {
        {"terminal, LC_ALL UTF-8", true, {"LC_ALL=C.UTF-8"}, true},
        {"terminal, LANG UTF-8, LC_ALL and LC_CTYPE empty", true, {"LC_ALL=", "LC_CTYPE=", "LANG=C.UTF-8"}, true},
        {"terminal, C locale", true, {"LC_ALL=C"}, false},
        {"terminal, no locale at all", true, {"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
        {"pipe, LC_ALL UTF-8", false, {"LC_ALL=C.UTF-8"}, false},
    };
    // Choice 9: the whole banner and menu, then an error message in Japanese.
    const std::string cp932 = dialogue_prefix() + kInvalidChoice;
    const std::string utf8 = cp932_to_utf8(cp932);
    // If the conversion changed nothing, the rows could not tell the two encodings apart.
    ASSERT_NE(utf8, cp932);
    for (const Case &c : cases) {
        RunPlan plan;
        plan.input = "Q\n9\n";
        plan.cwd = out;
        plan.env = c.env;
        plan.env.push_back("HALVORN_DRIVE_Q=" + disc);
        plan.stdout_tty = c.tty;
        RunResult r = run_extractor(plan);
        EXPECT_EQ(r.status, 255) << c.name;
        const std::string &want = c.want_utf8 ? utf8 : cp932;
        // Counts the equal leading bytes for the failure message. When one text is a prefix of the
        // other, at stops at the shorter length, where substr still gives an empty string.
        size_t at = 0;
        while (at < r.out.size() && at < want.size() && r.out[at] == want[at]) at++;
        EXPECT_EQ(r.out, want) << c.name << ": from byte " << at << " have "
                               << hexdump(r.out.substr(at, 16)) << ", want " << hexdump(want.substr(at, 16))
                               << (c.want_utf8 ? " (UTF-8)" : " (code page 932)");
        EXPECT_EQ(r.err, "") << c.name;
    }
}

} // namespace
