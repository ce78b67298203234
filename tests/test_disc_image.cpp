// Disc sources that are not folders: ISO images, BIN/CUE rips and raw BIN
// files mapped to a drive letter, read by the binary and by fread_chk, and
// damaged images that must end as a missing file.
//
// The images are made by xorriso from sample disc folders and wrapped into
// raw sectors by the tests' own helpers (tests/cd_image.h); what a source
// gives is compared with what the same folder gives.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fread_chk.h"
#include "base/status.h"
#include "disc/disc_image.h"
#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// Code page 932 bytes of the messages, encoded outside the program.

const uint64_t kPregap = 150; // the 2-second gap before an audio track

// A sheet with the data track in bin from frame lead on, and optionally
// an audio track after its data_sectors sectors (with its pregap).
std::string cue_sheet(const std::string &bin, const std::string &mode, uint64_t data_sectors, bool audio,
                      uint64_t lead = 0)
{
    // lead and data_sectors count frames, one sector each and 75 to the second. With lead 150 and
    // 1,000 data sectors, the data starts at frame 150 (two seconds), the audio pregap at 1,150
    // and the music at 1,300.
    std::string s = "FILE \"" + bin + "\" BINARY\r\n  TRACK 01 " + mode + "\r\n";
    if (lead) s += "    INDEX 00 00:00:00\r\n";
    s += "    INDEX 01 " + msf(lead) + "\r\n";
    if (audio)
        s += "  TRACK 02 AUDIO\r\n    INDEX 00 " + msf(lead + data_sectors) + "\r\n    INDEX 01 " +
             msf(lead + data_sectors + kPregap) + "\r\n";
    return s;
}

// The audio track that follows the data track in a rip: pregap and music.
std::string audio_track() { return std::string(kPregap * 2352, '\0') + audio_sectors(300); }

struct Source {
    const char *name;
    std::string root; // what the drive letter is mapped to
};

// The sample disc, packed and wrapped once for the whole tree.
class DiscImage : public TempDirTest {
protected:
    // Writes tree into a folder and packs it; the ISO bytes in *iso.
    std::string folder_and_iso(const SampleTree &tree, const std::string &dir, std::string *iso)
    {
        std::string folder = write_sample_disc("img-disc", tree);
        dirs.push_back(folder);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function
        // must return one. The callers therefore check for an empty iso themselves.
        EXPECT_TRUE(pack_iso(folder, dir + "/disc.iso")) << "xorriso could not pack the sample disc";
        *iso = read_file(dir + "/disc.iso");
        return folder;
    }
};

TEST_F(DiscImage, EveryChoiceAsFromTheFolder)
{
    std::string dir = temp("img-src");
    std::string iso;
    std::string folder = folder_and_iso(sample_disc_files(), dir, &iso);
    ASSERT_FALSE(iso.empty());
    // An ISO image holds 2048 bytes a sector, so this is also the frame at which the audio pregap
    // starts in the BIN.
    uint64_t sectors = iso.size() / 2048;
    std::string bin = raw_sectors(iso, 1);
    ASSERT_TRUE(write_file(dir + "/halvorn.bin", bin + audio_track()));
    bin.clear();
    ASSERT_TRUE(write_file(dir + "/halvorn.cue", cue_sheet("halvorn.bin", "MODE1/2352", sectors, true)));

    const Source sources[] = {
        {"ISO image", dir + "/disc.iso"},
        {"BIN/CUE with MODE1/2352 data and an audio track after", dir + "/halvorn.cue"},
        {"raw BIN without its sheet", dir + "/halvorn.bin"},
    };
    for (char choice = '1'; choice <= '8'; choice++) {
        // The folder's own run is the reference. Its status and file list are checked first,
        // because two runs that both wrote nothing could compare as equal.
        Outcome want = choice_outcome(folder, choice);
        ASSERT_EQ(want.run.status, 0) << "choice " << choice << " on the folder";
        ASSERT_FALSE(want.names.empty()) << "choice " << choice << " wrote nothing from the folder";
        for (const Source &s : sources) {
            std::string diff = outcome_difference(choice_outcome(s.root, choice), want);
            EXPECT_EQ(diff, "") << s.name << ", choice " << choice;
        }
    }
}

TEST_F(DiscImage, KindsRecognisedByContent)
{
    std::string dir = temp("img-kinds");
    std::string iso;
    std::string folder = folder_and_iso(small_tree(), dir, &iso);
    ASSERT_FALSE(iso.empty());
    uint64_t sectors = iso.size() / 2048;
    std::string raw1 = raw_sectors(iso, 1), raw2 = raw_sectors(iso, 2);
    std::string rips = dir + "/rips";
    ASSERT_EQ(system(("mkdir -p '" + rips + "'").c_str()), 0);

    // MODE2 form 1, the name quoted and holding spaces, the sheet elsewhere
    // than the current folder: the BIN is found relative to the sheet.
    write_file(rips + "/Halvorn (Disc 1).bin", raw2 + audio_track());
    // This sheet points at the BIN with spaces in its name, not at mode2.bin beside it, which is a
    // source of its own without audio.
    write_file(rips + "/mode2.cue", cue_sheet("Halvorn (Disc 1).bin", "MODE2/2352", sectors, true));
    write_file(rips + "/mode2.bin", raw2);
    // MODE1/2048 sectors are user data alone, without sync, header or check bytes, so the sheet
    // can name the ISO file itself.
    write_file(dir + "/iso2048.cue", cue_sheet("disc.iso", "MODE1/2048", sectors, false));
    write_file(dir + "/m1.bin", raw1);
    // On a file system that tells case apart, M1.BIN does not exist and the reader has to match it
    // with m1.bin.
    write_file(dir + "/case.cue", cue_sheet("M1.BIN", "MODE1/2352", sectors, false));
    // Two seconds of silence before the data in the same file.
    write_file(dir + "/lead.bin", std::string(kPregap * 2352, '\0') + raw1 + audio_track());
    // The data begins 150 * 2352 = 352,800 bytes into lead.bin; a reader that started at byte 0
    // would find only zeros.
    write_file(dir + "/lead.cue", cue_sheet("lead.bin", "MODE1/2352", sectors, true, kPregap));
    // The pregap in a file of its own, the data starting the next FILE.
    write_file(dir + "/gap.bin", std::string(kPregap * 2352, '\0'));
    // Track 01 spans two files, and index times count from the start of their own FILE, so INDEX
    // 01 at 00:00:00 is the first byte of m1.bin. The lines end in bare line feeds, where
    // cue_sheet writes CR LF.
    write_file(dir + "/split.cue", "FILE \"gap.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n"
                                   "FILE \"m1.bin\" BINARY\n    INDEX 01 00:00:00\n");
    write_file(dir + "/iso-named.bin", iso);
    write_file(dir + "/raw-named.iso", raw1);

    const Source sources[] = {
        {"MODE2/2352 sheet, quoted name with spaces, audio after", rips + "/mode2.cue"},
        {"raw MODE2 BIN without its sheet", rips + "/mode2.bin"},
        {"MODE1/2048 sheet over an ISO image", dir + "/iso2048.cue"},
        {"sheet naming its BIN in another case", dir + "/case.cue"},
        {"sheet with a pregap before the data track", dir + "/lead.cue"},
        {"sheet with the pregap in a FILE before the data's", dir + "/split.cue"},
        {"ISO image named .bin", dir + "/iso-named.bin"},
        {"raw sectors named .iso", dir + "/raw-named.iso"},
    };
    for (char choice : {'3', '4'}) {
        Outcome want = choice_outcome(folder, choice);
        ASSERT_EQ(want.run.status, 0) << "choice " << choice << " on the folder";
        ASSERT_FALSE(want.names.empty());
        for (const Source &s : sources) {
            std::string diff = outcome_difference(choice_outcome(s.root, choice), want);
            EXPECT_EQ(diff, "") << s.name << ", choice " << choice;
        }
    }
}

// Makes a repeatable byte sequence with a linear congruential generator, so a read from a wrong
// offset shows up as different bytes. The unsigned arithmetic wraps modulo 2^32. The top byte is
// taken because the low bits of such a generator repeat quickly; the lowest one just alternates.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return s;
}

TEST_F(DiscImage, FreadChkOnImages)
{
    // CR LF, 0x1A and NUL are bytes that a text-mode read or a C string could change or stop at.
    // The length is given because the literal contains a NUL.
    const std::string small = std::string("\x0d\x0a\x1a\x00\x41\x42\x43\x44\x45\xff", 10);
    // Neither length is a multiple of 2048: 5,000 is two sectors and 904 bytes, 300,000 is 146
    // sectors and 992 bytes. A read must stop inside the last sector.
    const std::string zero = pattern(5000, 1), big = pattern(300000, 2);
    SampleTree tree = {
        {"0", std::vector<uint8_t>(zero.begin(), zero.end())},
        {"GAME/F.BIN", std::vector<uint8_t>(small.begin(), small.end())},
        {"GAME/BIG.BIN", std::vector<uint8_t>(big.begin(), big.end())},
        {"EVENT/EV001.BMP", {1, 2, 3}},
    };
    std::string dir = temp("img-read");
    std::string iso;
    folder_and_iso(tree, dir, &iso);
    ASSERT_FALSE(iso.empty());
    write_file(dir + "/raw.bin", raw_sectors(iso, 1) + audio_track());
    write_file(dir + "/m2.bin", raw_sectors(iso, 2));
    write_file(dir + "/m2.cue", cue_sheet("m2.bin", "MODE2/2352", iso.size() / 2048, false));
    const Source sources[] = {
        {"ISO", dir + "/disc.iso"},
        {"raw MODE1 BIN", dir + "/raw.bin"},
        {"MODE2 sheet", dir + "/m2.cue"},
    };

    struct Case {
        const char *name;
        const char *path;
        // Also decides what success returns: 0 for an exact read, the number of bytes delivered
        // for an allow-short one.
        bool allow_short;
        int32_t size, offset;
        int want_result;
        const std::string *file; // whose bytes from offset on arrive
        // Kept apart from want_result because an exact read that fails still delivers what it
        // found: 7 bytes from offset 4 of the 10-byte file give ERR_READ and 6 bytes in the
        // buffer.
        int want_bytes;
        std::string want_out;
    };
    // In BIG.BIN's 300,000 bytes, 200,001 from offset 99,999 end exactly at the file's end, and
    // 100,000 from 250,001 are clipped to 49,999. Offset 99,999 lies 1,695 bytes into the file's
    // sector 48, so that read joins a partial sector, whole ones and a partial last one.
    const Case cases[] = {
        {"root file 0 stored as 0.;1", "I:\\0", false, 5000, 0, 0, &zero, 5000, ""},
        {"lower-case names, bytes untranslated", "i:\\game\\f.bin", false, 10, 0, 0, &small, 10, ""},
        {"exact, block ending at the end", "I:\\GAME\\F.BIN", false, 6, 4, 0, &small, 6, ""},
        {"exact, one byte past the end", "I:\\GAME\\F.BIN", false, 7, 4, ERR_READ, &small, 6, ""},
        {"allow-short, clipped at the end", "I:\\GAME\\F.BIN", true, 20, 4, 6, &small, 6, ""},
        {"allow-short, offset beyond the end", "I:\\GAME\\F.BIN", true, 4, 20, 0, &small, 0, ""},
        {"exact, offset at the end", "I:\\GAME\\F.BIN", false, 1, 10, ERR_READ, &small, 0, ""},
        {"size 0", "I:\\GAME\\F.BIN", false, 0, 0, 0, &small, 0, ""},
        {"many sectors from an odd offset", "I:\\GAME\\BIG.BIN", false, 200001, 99999, 0, &big, 200001, ""},
        {"clipped at the end of a long file", "I:\\GAME\\BIG.BIN", true, 100000, 250001, 49999, &big, 49999, ""},
        {"within the first sector, ends before the file", "I:\\Event\\Ev001.Bmp", false, 2, 1, 0, nullptr, 2, ""},
        {"missing file, path as formatted", "i:\\GAME\\NOPE.BIN", false, 4, 0, -1, &small, 0,
         kMsgError + kMsgNoFile + "i:\\GAME\\NOPE.BIN\n"},
        {"missing folder", "I:\\NOWHERE\\F.BIN", true, 4, 0, -1, &small, 0,
         kMsgError + kMsgNoFile + "I:\\NOWHERE\\F.BIN\n"},
        {"file taken for a folder", "I:\\0\\F.BIN", true, 4, 0, -1, &small, 0, kMsgError + kMsgNoFile + "I:\\0\\F.BIN\n"},
        {"folder, exact: read error, no message", "I:\\GAME", false, 4, 0, ERR_READ, &small, 0, ""},
        {"folder, allow-short: reported read error", "I:\\GAME", true, 4, 0, -1, &small, 0,
         kMsgError + kMsgRead + "fread_chk\n"},
    };
    const std::string ev = "\x01\x02\x03";
    for (const Source &s : sources) {
        // fread_chk runs inside the test process here, so the mapping goes into this process's own
        // environment and is replaced for each source.
        setenv("HALVORN_DRIVE_I", s.root.c_str(), 1);
        for (const Case &c : cases) {
            const std::string &file = c.file ? *c.file : ev;
            // The 32 extra bytes and the 0xEE fill reveal a write past size as well as one past
            // the bytes the file had to give.
            std::vector<uint8_t> buf(size_t(c.size) + 32, 0xEE);
            testing::internal::CaptureStdout();
            int result = fread_chk(c.path, buf.data(), c.allow_short, c.size, c.offset);
            fflush(stdout);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(result, c.want_result) << s.name << ", " << c.name << ": have " << result << ", want "
                                             << c.want_result;
            EXPECT_EQ(out, c.want_out) << s.name << ", " << c.name << ": have " << hexdump(out) << ", want "
                                       << hexdump(c.want_out);
            // The offset is clamped because substr throws when it starts past the end, as offset
            // 20 would in the 10-byte file. The rest of the buffer must still hold 0xEE: for size
            // 7 at offset 4 that is 6 file bytes, then 33 untouched ones.
            std::string want = file.substr(size_t(c.offset) < file.size() ? size_t(c.offset) : file.size(),
                                           size_t(c.want_bytes)) +
                               std::string(buf.size() - size_t(c.want_bytes), '\xEE');
            std::string have(buf.begin(), buf.end());
            // EXPECT_EQ would print both strings, up to 200,033 bytes each; the first differing
            // position says enough.
            EXPECT_TRUE(have == want) << s.name << ", " << c.name << ": buffer differs at byte "
                                      << std::mismatch(have.begin(), have.end(), want.begin()).first - have.begin();
        }
    }
    unsetenv("HALVORN_DRIVE_I");
    disc_image_close();
}

TEST_F(DiscImage, DamagedSourcesEndAsMissingFile)
{
    // Enough files before ITEM.GRP that the GAME directory takes several
    // sectors, the first ones ending in the zero bytes that pad them.
    SampleTree tree;
    sample_faces_items(&tree, SampleOptions());
    // ISO 9660 sorts a directory by name, so these come before ITEM.GRP. A record takes 33 fixed
    // bytes plus the name, here at least 41, so 120 of them need 4,920 bytes or more, over two
    // sectors of 2048.
    for (int i = 0; i < 120; i++) {
        char name[32];
        snprintf(name, sizeof name, "GAME/A%03d.BIN", i);
        tree.push_back({name, {uint8_t(i)}});
    }
    std::string dir = temp("img-bad");
    std::string iso;
    std::string folder = folder_and_iso(tree, dir, &iso);
    ASSERT_FALSE(iso.empty());
    TestRecord root, game, item;
    ASSERT_TRUE(iso_root(iso, &root));
    ASSERT_TRUE(iso_find(iso, "GAME", &game));
    ASSERT_TRUE(iso_find(iso, "GAME/ITEM.GRP", &item));
    ASSERT_GE(item.at / 2048, size_t(game.lba) + 1) << "ITEM.GRP must lie past the GAME directory's first sector";
    // The last record of the GAME directory's first sector, and the first record.
    std::vector<TestRecord> listed = iso_list(iso, game);
    ASSERT_FALSE(listed.empty());
    // Each record found in the first sector replaces the one before, so the last in directory
    // order remains.
    TestRecord last_in_first = listed[0];
    for (const TestRecord &r : listed)
        if (r.at / 2048 == game.lba) last_in_first = r;
    size_t first_end = (size_t(game.lba) + 1) * 2048;
    // A record's length field is one byte. The row that runs a record past its sector stores this
    // distance plus 1, so 60 becomes 61 and the largest distance that fits is 254.
    ASSERT_LT(first_end - last_in_first.at, size_t(255)) << "room for a record length one past the sector";

    // Edits a new copy of iso on each call, so the damage of one row does not reach another.
    auto patched = [&](const std::function<void(std::string *)> &edit) {
        std::string b = iso;
        edit(&b);
        return b;
    };
    std::string raw = raw_sectors(iso, 1);

    struct Case {
        const char *name;
        std::string bytes;   // the image, written as image_name
        std::string sheet;   // a sheet naming image_name, or "" for the image alone
        const char *image_name;
        bool readable;       // the file reads as from the folder
    };
    // The patches use ISO 9660 record offsets: extent at 2, data length at 10, name length at 32.
    // The root's record is at byte 156 of the descriptor in sector 16, which puts its length at
    // 32,768 + 166 = 32,934. The largest values overflow 32-bit arithmetic, as 0xFFFFFFFF * 2048
    // does. A record length of 0 means no more records in that sector, so ITEM.GRP is passed over.
    const Case cases[] = {
        {"intact, the directory goes on after a sector's padding", iso, "", "disc.img", true},
        {"empty file", "", "", "empty.iso", false},
        {"short text that is no image", "hello\n", "", "hello.cue", false},
        {"binary that is no image", audio_sectors(40), "", "noise.bin", false},
        {"ISO cut in the middle of the GAME directory", iso.substr(0, game.lba * 2048 + 1024), "", "cut.iso",
         false},
        {"ISO cut in the middle of ITEM.GRP", iso.substr(0, item.lba * 2048 + item.size / 2), "", "cut.iso",
         false},
        {"raw BIN cut in the middle of the GAME directory", raw.substr(0, game.lba * 2352 + 1024), "", "cut.bin",
         false},
        {"ITEM.GRP extent past the image's end",
         patched([&](std::string *b) { put_both32(b, item.at + 2, uint32_t(iso.size() / 2048 + 10)); }), "",
         "x.iso", false},
        {"ITEM.GRP extent at the last sector number",
         patched([&](std::string *b) { put_both32(b, item.at + 2, 0xFFFFFFFFu); }), "", "x.iso", false},
        {"ITEM.GRP length past the image's end",
         patched([&](std::string *b) { put_both32(b, item.at + 10, 0xFFFFFFF0u); }), "", "x.iso", false},
        {"GAME directory extent past the image's end",
         patched([&](std::string *b) { put_both32(b, game.at + 2, uint32_t(iso.size() / 2048)); }), "", "x.iso",
         false},
        {"root directory length past the image's end",
         patched([&](std::string *b) { put_both32(b, 16 * 2048 + 156 + 10, 0x7FFFFFFFu); }), "", "x.iso", false},
        {"record running past its sector",
         patched([&](std::string *b) {
             (*b)[last_in_first.at] = char(first_end - last_in_first.at + 1);
         }),
         "", "x.iso", false},
        {"record shorter than a record's fixed part",
         patched([&](std::string *b) { (*b)[listed[0].at] = char(20); }), "", "x.iso", false},
        {"name longer than its record", patched([&](std::string *b) { (*b)[item.at + 32] = char(200); }), "",
         "x.iso", false},
        {"zero length in place of ITEM.GRP's record pads the rest of its sector",
         patched([&](std::string *b) { (*b)[item.at] = 0; }), "", "x.iso", false},
        {"root directory listing itself as GAME",
         patched([&](std::string *b) {
             // Extent and length change together, so GAME lists exactly what the root lists.
             // ITEM.GRP is not found there, and the lookup has to end as for a missing file.
             put_both32(b, game.at + 2, root.lba);
             put_both32(b, game.at + 10, root.size);
         }),
         "", "x.iso", false},
        {"no volume descriptor", patched([&](std::string *b) { b->replace(16 * 2048 + 1, 5, "XXXXX"); }), "",
         "x.iso", false},
        {"sheet naming a missing BIN", "", "FILE \"gone.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n",
         nullptr, false},
        {"sheet without a data track", raw,
         "FILE \"d.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n", "d.bin", false},
        {"sheet giving the wrong mode", raw,
         "FILE \"d.bin\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n", "d.bin", false},
    };
    Outcome folder_run = choice_outcome(folder, '3');
    ASSERT_EQ(folder_run.run.status, 0);
    ASSERT_EQ(folder_run.names.size(), size_t(25));
    // Choice 3 asks nothing further, so the error follows the menu directly. Each unreadable row
    // expects this same text, whether the damage is in the image, a directory or the sheet.
    const std::string missing = dialogue_prefix() + kMsgError + kMsgNoFile + "Q:\\GAME\\ITEM.GRP\n";
    int n = 0;
    for (const Case &c : cases) {
        // Names such as x.iso and d.bin come up in several rows; a folder for each row keeps it
        // from reading what an earlier one left.
        std::string case_dir = dir + "/case" + std::to_string(n++);
        ASSERT_EQ(system(("mkdir '" + case_dir + "'").c_str()), 0);
        if (c.image_name) write_file(case_dir + "/" + c.image_name, c.bytes);
        // Without a sheet the drive is mapped to the image itself, even when that is called
        // hello.cue; a row with a sheet replaces this path with disc.cue.
        std::string source = case_dir + "/" + (c.image_name ? c.image_name : "");
        if (!c.sheet.empty()) {
            source = case_dir + "/disc.cue";
            write_file(source, c.sheet);
        }
        Outcome have = choice_outcome(source, '3');
        EXPECT_EQ(have.run.signal, 0) << c.name << ": have signal " << have.run.signal << ", want none";
        if (c.readable) {
            EXPECT_EQ(outcome_difference(have, folder_run), "") << c.name;
            continue;
        }
        EXPECT_EQ(have.run.status, 255) << c.name << ": have " << have.run.status << ", want 255";
        // The dialogue before it is the same in every row: only the tails are shown.
        size_t from = dialogue_prefix().size();
        // substr throws when it starts past the end, so an output shorter than the dialogue is
        // shown whole.
        std::string tail = have.run.out.size() > from ? have.run.out.substr(from) : have.run.out;
        EXPECT_EQ(have.run.out, missing) << c.name << ": have " << hexdump(tail) << ", want "
                                         << hexdump(missing.substr(from));
        EXPECT_TRUE(have.names.empty()) << c.name << ": have " << have.names.size() << " files, want none";
    }
}

} // namespace
