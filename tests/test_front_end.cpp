// errormes, fread_chk and the drive-letter path mapping, called directly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fread_chk.h"
#include "app/errormes.h"
#include "base/status.h"
#include "disc/disc.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// Code page 932 bytes of the messages, encoded outside the program.

std::string captured_after(const std::function<void()> &call)
{
    // Capture begins just before the call and ends just after it, so the string holds only what
    // the call printed. The flush moves text still waiting in the stdio buffer into the capture
    // before it is read. GoogleTest allows one stdout capture at a time, so call must not start
    // another.
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// One call of errormes: label may be null, want_result is the value handed back to the caller, and
// want_out is the exact text on stdout, empty when the code must pass silently.
struct ErrCase {
    const char *name;
    int code;
    const char *label;
    int want_result;
    std::string want_out;
};

// The table pins two borders. Codes 0, 5 and -1 come back unchanged without output, while the
// error codes print the prefix and turn into -1. Among unnamed codes, -150 prints the prefix
// alone, while -200 and -999 add the label.
TEST(Errormes, CodesAndLabels)
{
    // In the null label case the prefix is wanted twice: once for the ERR_READ being reported,
    // then again for the bad-argument report that names errormes, because a labelled code has no
    // label to print.
    const ErrCase cases[] = {
        {"success passes silently", 0, "x", 0, ""},
        {"positive count passes unchanged", 5, "x", 5, ""},
        {"reported failure passes silently", -1, "x", -1, ""},
        {"bad drive ignores its label", ERR_BAD_DRIVE, "ignored", -1, kMsgError + kMsgBadDrive},
        {"bad drive without label", ERR_BAD_DRIVE, nullptr, -1, kMsgError + kMsgBadDrive},
        {"unnamed label-free code prints only the prefix", -150, "x", -1, kMsgError},
        {"-200 is on the labelled side", -200, "fread_chk", -1, kMsgError + "in fread_chk\n"},
        {"unnamed labelled code", -999, "lbl", -1, kMsgError + "in lbl\n"},
        {"missing label reports errormes itself", ERR_READ, nullptr, -1,
         kMsgError + kMsgError + kMsgBadArg + "errormes\n"},
        {"missing file names the path", ERR_NO_FILE, "E:\\GAME\\ITEM.GRP", -1,
         kMsgError + kMsgNoFile + "E:\\GAME\\ITEM.GRP\n"},
        {"unsupported names the file", ERR_UNSUPPORTED, "0", -1, kMsgError + kMsgUnsupported + "0\n"},
        {"bad argument", ERR_BAD_ARG, "Image No.", -1, kMsgError + kMsgBadArg + "Image No.\n"},
        {"no memory", ERR_NO_MEMORY, "cutimage", -1, kMsgError + kMsgNoMemory + "cutimage\n"},
        {"read", ERR_READ, "fread_chk", -1, kMsgError + kMsgRead + "fread_chk\n"},
        {"write", ERR_WRITE, "bmp_out", -1, kMsgError + kMsgWrite + "bmp_out\n"},
    };
    for (const ErrCase &c : cases) {
        int result = 0;
        // captured_after returns only the text, so the lambda stores the return value through the
        // reference to result.
        std::string out = captured_after([&] { result = errormes(c.code, c.label); });
        EXPECT_EQ(result, c.want_result) << c.name << ": have " << result << ", want " << c.want_result;
        EXPECT_EQ(out, c.want_out) << c.name << ": have " << hexdump(out) << ", want " << hexdump(c.want_out);
    }
}

// A disc folder mapped to drive T for the reads below.
class DiscFolder : public testing::Test {
protected:
    std::string root;
    // Runs before each test of the fixture, so a test may rename or delete parts of the tree
    // without affecting the next one.
    void SetUp() override
    {
        root = make_temp_dir("front");
        std::filesystem::create_directories(root + "/GAME");
        // SUB stays empty; it is there to be opened as if it were a file, which has to end in a
        // read error and not in a missing file.
        std::filesystem::create_directories(root + "/SUB");
        // Line ends and the end-of-file mark must arrive untranslated.
        write_file(root + "/GAME/F.BIN", std::string("\x0d\x0a\x1a\x00\x41\x42\x43\x44\x45\xff", 10));
        // The mapping of drive T to the new folder has to be in place before the first read of a
        // T: path.
        setenv("HALVORN_DRIVE_T", root.c_str(), 1);
    }
    void TearDown() override
    {
        // The variable is process-wide, so it is cleared along with the folder; otherwise later
        // tests would see drive T pointing at a deleted tree.
        unsetenv("HALVORN_DRIVE_T");
        remove_tree(root);
    }
};

// Reads up to 16 bytes of path from its start: DISC_NO_FILE when missing,
// else exactly want.
void expect_disc_read(const char *name, const char *path, const std::string &want, bool missing)
{
    // The contents compared here must fit in 16 bytes, as a longer file would be cut off at that
    // size.
    uint8_t buf[16] = {};
    int64_t n = disc_read(path, buf, sizeof buf, 0);
    if (missing) {
        // Another negative result does not pass for a missing file.
        EXPECT_EQ(n, DISC_NO_FILE) << name;
        return;
    }
    // A negative n is an error code; cast straight to size_t it would become a huge length, so it
    // counts as no bytes and then fails against a non-empty want.
    std::string have(reinterpret_cast<char *>(buf), n < 0 ? 0 : size_t(n));
    EXPECT_EQ(have, want) << name << ": have " << hexdump(have) << ", want " << hexdump(want);
}

// One fread_chk call on the fixture's tree. want_bytes is separate from want_result because a
// short exact read returns ERR_READ and still leaves the bytes it got in the buffer.
struct ReadCase {
    const char *name;
    const char *path;
    bool allow_short;
    int32_t size, offset;
    int want_result;
    int want_bytes;          // bytes of F.BIN expected from `offset` on
    std::string want_out;
};

// An exact read returns 0 or ERR_READ, an allow-short read returns the number of bytes. With 7
// bytes asked at offset 4 of the 10-byte file, 6 remain: exact gives ERR_READ, allow-short gives
// 6. A missing file is reported and gives -1 in both modes, but a folder is reported only in
// allow-short mode.
TEST_F(DiscFolder, FreadChkModes)
{
    // Must stay equal to what SetUp writes to F.BIN. The explicit length 10 is needed because the
    // fourth byte is zero and would end a plain C string.
    const std::string file = std::string("\x0d\x0a\x1a\x00\x41\x42\x43\x44\x45\xff", 10);
    const ReadCase cases[] = {
        {"exact, whole file", "T:\\GAME\\F.BIN", false, 10, 0, 0, 10, ""},
        {"allow-short, whole file", "T:\\GAME\\F.BIN", true, 10, 0, 10, 10, ""},
        {"exact, one byte past the end", "T:\\GAME\\F.BIN", false, 11, 0, ERR_READ, 10, ""},
        {"allow-short, one byte past the end", "T:\\GAME\\F.BIN", true, 11, 0, 10, 10, ""},
        {"exact, block ending at the end", "T:\\GAME\\F.BIN", false, 6, 4, 0, 6, ""},
        {"exact, block one past the end", "T:\\GAME\\F.BIN", false, 7, 4, ERR_READ, 6, ""},
        {"allow-short, block one past the end", "T:\\GAME\\F.BIN", true, 7, 4, 6, 6, ""},
        {"exact, offset at the end", "T:\\GAME\\F.BIN", false, 1, 10, ERR_READ, 0, ""},
        {"allow-short, offset beyond the end", "T:\\GAME\\F.BIN", true, 4, 20, 0, 0, ""},
        {"exact, size 0", "T:\\GAME\\F.BIN", false, 0, 0, 0, 0, ""},
        {"allow-short, size 0", "T:\\GAME\\F.BIN", true, 0, 0, 0, 0, ""},
        {"lower-case drive letter", "t:\\GAME\\F.BIN", false, 3, 0, 0, 3, ""},
        {"missing file, path as formatted", "t:\\GAME\\NOPE.BIN", false, 4, 0, -1, 0,
         kMsgError + kMsgNoFile + "t:\\GAME\\NOPE.BIN\n"},
        {"missing file, size 0 still reported", "T:\\NOPE", true, 0, 0, -1, 0,
         kMsgError + kMsgNoFile + "T:\\NOPE\n"},
        {"missing folder", "T:\\NOWHERE\\F.BIN", true, 4, 0, -1, 0, kMsgError + kMsgNoFile + "T:\\NOWHERE\\F.BIN\n"},
        {"folder, exact: read error, no message", "T:\\SUB", false, 4, 0, ERR_READ, 0, ""},
        {"folder, allow-short: reported read error", "T:\\SUB", true, 4, 0, -1, 0,
         kMsgError + kMsgRead + "fread_chk\n"},
        {"negative size", "T:\\GAME\\F.BIN", true, -1, 0, ERR_BAD_ARG, 0, ""},
        {"negative offset", "T:\\GAME\\F.BIN", true, 4, -1, ERR_BAD_ARG, 0, ""},
    };
    for (const ReadCase &c : cases) {
        // The buffer is larger than the largest size asked, 11, and filled with 0xEE, a value
        // absent from the file, so a write beyond the expected bytes shows up.
        std::vector<uint8_t> buf(32, 0xEE);
        int result = 0;
        std::string out = captured_after(
            [&] { result = fread_chk(c.path, buf.data(), c.allow_short, c.size, c.offset); });
        EXPECT_EQ(result, c.want_result) << c.name << ": have " << result << ", want " << c.want_result;
        EXPECT_EQ(out, c.want_out) << c.name << ": have " << hexdump(out) << ", want " << hexdump(c.want_out);
        for (int i = 0; i < 32; i++) {
            // For offset 4 and 6 wanted bytes, buf[0] must be file[4], 0x41, buf[5] must be
            // file[9], 0xff, and buf[6] onwards still 0xEE. The file is indexed only below
            // want_bytes, so offset 20 reads nothing from it. The cast keeps 0xff at 255 where
            // char is signed.
            int want = i < c.want_bytes ? uint8_t(file[size_t(c.offset + i)]) : 0xEE;
            ASSERT_EQ(buf[size_t(i)], want) << c.name << ": byte " << i;
        }
    }
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(fread_chk(nullptr, buf.data(), true, 4, 0), ERR_BAD_ARG);
    EXPECT_EQ(fread_chk("T:\\GAME\\F.BIN", nullptr, true, 4, 0), ERR_BAD_ARG);
}

TEST_F(DiscFolder, PathLookup)
{
    // Names as a Linux mount of an ISO 9660 disc shows them (lower case),
    // as other copies keep them (upper case, version suffix), and both.
    std::filesystem::create_directories(root + "/event");
    write_file(root + "/event/ev001.bmp", "lower");
    write_file(root + "/0.;1", "zero");
    write_file(root + "/FACEFONT.GRP;1", "suffix");
    write_file(root + "/item.grp", "exact");
    write_file(root + "/ITEM.GRP;1", "versioned");
    write_file(root + "/Dup.grp", "Dup");
    write_file(root + "/DUP.GRP", "DUP");
    // This file really exists beside the root, so a not-found result for the .. path shows that
    // the component was refused, not that the target was absent.
    write_file(root + "/../halvorn-outside", "outside");
    struct Case {
        const char *name;
        const char *path;
        const char *want; // content, or null for not found
    } cases[] = {
        {"folder and file in lower case", "T:\\EVENT\\EV001.BMP", "lower"},
        {"root file 0 stored as 0.;1", "T:\\0", "zero"},
        {"version suffix", "T:\\FACEFONT.GRP", "suffix"},
        {"exact name before other matches", "T:\\item.grp", "exact"},
        {"first match in byte order of names", "T:\\Item.Grp", "versioned"},
        {"upper case sorts before lower", "T:\\dup.GRP", "DUP"},
        {"missing component", "T:\\NOPE\\EV001.BMP", nullptr},
        {"parent folder is not a component", "T:\\..\\halvorn-outside", nullptr},
        {"empty component", "T:\\\\0", nullptr},
    };
    for (const Case &c : cases) expect_disc_read(c.name, c.path, c.want ? std::string(c.want) : std::string(), !c.want);
    // It lies outside root, so the remove_tree call in TearDown does not reach it.
    std::filesystem::remove(root + "/../halvorn-outside");
}

// A folder found once is not looked up again for each file; what the
// host tree holds at each read still decides what is read.
TEST_F(DiscFolder, LookupsFollowTheTreeBetweenReads)
{
    namespace fs = std::filesystem;
    write_file(root + "/TOP.BIN", "top");
    // The steps form one sequence: each starts from the tree the previous one left, so they can't
    // be reordered or run alone.
    struct Step {
        const char *name;
        std::function<void()> change; // done to the tree before the read
        const char *path;
        const char *want;             // content, or null for not found
    } steps[] = {
        {"first read of the folder", [&] { write_file(root + "/GAME/G.BIN", "gee"); }, "T:\\GAME\\G.BIN", "gee"},
        {"another file of the same folder", [&] { write_file(root + "/GAME/H.BIN", "aitch"); },
         "T:\\GAME\\H.BIN", "aitch"},
        {"a name the folder lacks", [] {}, "T:\\GAME\\NOPE.BIN", nullptr},
        {"the folder renamed to lower case", [&] { fs::rename(root + "/GAME", root + "/game"); },
         "T:\\GAME\\G.BIN", "gee"},
        {"the file renamed to lower case", [&] { fs::rename(root + "/game/G.BIN", root + "/game/g.bin"); },
         "T:\\GAME\\G.BIN", "gee"},
        {"a new exact-case folder before the old", [&] {
             // The lower-case folder still holds g.bin with "gee" at this point, so reading "new"
             // proves that the folder found earlier does not hide an exact match created since.
             fs::create_directories(root + "/GAME");
             write_file(root + "/GAME/G.BIN", "new");
         },
         "T:\\GAME\\G.BIN", "new"},
        {"the folder gone", [&] { fs::remove_all(root + "/GAME"); fs::remove_all(root + "/game"); },
         "T:\\GAME\\G.BIN", nullptr},
        {"a file in place of the folder", [&] { write_file(root + "/GAME", "flat"); }, "T:\\GAME\\G.BIN",
         nullptr},
        {"a file at the top", [] {}, "T:\\TOP.BIN", "top"},
        {"the top file replaced", [&] { write_file(root + "/TOP.BIN", "pot"); }, "T:\\TOP.BIN", "pot"},
        {"the top file gone", [&] { fs::remove(root + "/TOP.BIN"); }, "T:\\TOP.BIN", nullptr},
    };
    for (const Step &s : steps) {
        // The change comes between two reads in the same process, which is what would expose a
        // remembered folder that is no longer right.
        s.change();
        expect_disc_read(s.name, s.path, s.want ? std::string(s.want) : std::string(), !s.want);
    }
}

// disc_root is expected to succeed from the letter and the environment alone; the test creates no
// folder at the roots it names.
TEST(DiscRoot, EnvironmentAndDefault)
{
    std::string root;
    setenv("HALVORN_DRIVE_K", "/some/where", 1);
    ASSERT_TRUE(disc_root('k', &root));
    EXPECT_EQ(root, "/some/where") << "lower-case letter uses the upper-case variable";
    // Set but empty is a different state from unset, which is tried next; both must give the
    // default, with the letter in lower case.
    setenv("HALVORN_DRIVE_K", "", 1);
    ASSERT_TRUE(disc_root('K', &root));
    EXPECT_EQ(root, "/mnt/k") << "an empty variable falls back to /mnt/<letter>";
    unsetenv("HALVORN_DRIVE_K");
    ASSERT_TRUE(disc_root('K', &root));
    EXPECT_EQ(root, "/mnt/k");
    // A digit is not a drive letter, so the call has to report failure instead of building a
    // default such as /mnt/1.
    EXPECT_FALSE(disc_root('1', &root));
}

} // namespace
