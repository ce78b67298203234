// Patches to share (halvorn-insert --patch DIR), through the binaries: the
// sample disc as a folder, an ISO packed by xorriso, a BIN/CUE with EDC and
// ECC made by the tests' own sector code, and a CHD made by chdman. Each
// .xdelta is applied with xdelta3 and must give OUTPUT's file; each .ppf
// is applied by an applier of this file's own, written from the PPF 3.0
// layout; patch.txt's sums are checked with coreutils and a bitwise CRC.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// Runs the insert program on one sample disc held as a folder, ISO, BIN/CUE and CHD, and proves
// its patches by applying them rather than by trusting its report. The sources are built once for
// the suite and shared through g_src, so tests must leave them unchanged. In the main test a case
// edits extracted pictures, inserts them with both an output and a patch folder, then applies the
// patches to the source and compares with that output. The changed files on stdout and the sector
// count on stderr decide which patches are expected and how large they may be. Two further tests
// cover wrong dumps and refused patch folders.
const uint64_t kSector = 2352;

// Works bit by bit without a table, low bit first, which is why the polynomial is in its reversed
// form 0xEDB88320. The text "123456789" gives cbf43926.
uint32_t crc32_bits(const std::string &bytes)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : bytes) {
        c ^= ch;
        for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    // The final inversion belongs to the usual CRC-32; with the all-ones start it gives 0 for
    // empty input.
    return ~c;
}

// "size N  crc32 X  md5 Y  sha1 Z" as the test computes it for a file.
std::string sums_of(const std::string &path)
{
    const std::string bytes = read_file(path);
    char crc[16];
    snprintf(crc, sizeof crc, "%08x", crc32_bits(bytes));
    // The spacing must match patch.txt to the character, because the main test searches the notes
    // for this whole string. The substr calls drop the newline that cut leaves after the digits.
    return "size " + std::to_string(bytes.size()) + "  crc32 " + crc + "  md5 " +
           shell_output("md5sum < " + shell_arg(path) + " | cut -c1-32") .substr(0, 32) + "  sha1 " +
           shell_output("sha1sum < " + shell_arg(path) + " | cut -c1-40").substr(0, 40);
}

// Applies a PPF 3.0 patch to image, or with undo its undo data; false
// with *why when the header or the block check refuses it.
bool ppf_apply(const std::string &ppf, std::string *image, bool undo, std::string *why)
{
    // The size test comes first so that the reads of bytes 5, 57 and 58 below stay inside the
    // header of 60 bytes.
    if (ppf.size() < 60 || ppf.compare(0, 5, "PPF30") != 0 || ppf[5] != 2) return *why = "no PPF 3.0 header", false;
    const bool block = ppf[57] == 1, has_undo = ppf[58] == 1;
    size_t pos = 60;
    if (block) {
        // 0x9320 is 37664, or 16 x 2352 + 32, so the block lies in raw sector 16. The check also
        // runs for undo, where the image is the patched one, so undo works only if the patch left
        // these 1024 bytes as they were.
        if (image->size() < 0x9320 + 1024 || image->compare(0x9320, 1024, ppf, 60, 1024) != 0)
            return *why = "block check fails: not the image the patch was made for", false;
        pos += 1024;
    }
    if (undo && !has_undo) return *why = "no undo data", false;
    // A record is an 8-byte little-endian offset, a count byte, the new bytes and, if the header
    // says so, as many old bytes. With undo data a count of 4 makes 9 + 2 x 4 = 17 bytes.
    while (pos + 9 <= ppf.size()) {
        uint64_t off = 0;
        for (int i = 0; i < 8; i++) off |= uint64_t(uint8_t(ppf[pos + i])) << (8 * i);
        const size_t n = uint8_t(ppf[pos + 8]);
        // The old bytes follow the new ones, so undo reads n bytes further on.
        const size_t data = pos + 9 + (undo ? n : 0);
        // The step must count the undo bytes even when they are not applied. Records before a bad
        // one have already been written, so the image is of no use after a false return.
        if (n == 0 || pos + 9 + n * (has_undo ? 2 : 1) > ppf.size() || off + n > image->size())
            return *why = "a record past the end", false;
        image->replace(size_t(off), n, ppf, data, n);
        pos += 9 + n * (has_undo ? 2 : 1);
    }
    // The loop stops when fewer than 9 bytes are left; anything but an exact end is refused.
    return pos == ppf.size() || (*why = "bytes after the last record", false);
}

// A picture edit: file, then byte offset -> xor mask (a pixel's or a
// palette entry's bytes in the BMP file).
struct PicEdit {
    const char *file;
    // Counted from the start of the BMP file, header and palette included.
    size_t at;
    uint8_t mask;
};

struct EditCase {
    const char *why;
    std::vector<PicEdit> edits;
    // Whether the insert must report changed disc files; false expects an empty stdout and a patch
    // folder with patch.txt alone.
    bool changes;
};

// Where a file's xdelta applies: the source file, and OUTPUT's file.
struct Expected {
    // patch is a name inside the patch folder, while source and output are full paths.
    std::string patch, source, output;
};

enum Kind { FOLDER, ISO, BINCUE, CHD };

struct Sources {
    // chd_track is the data track cut from what chdman extracts, since xdelta3 needs a plain file
    // as its source and not the CHD.
    std::string work, folder, iso, cue, bin, chd, chd_track, pictures;
    uint64_t data_bytes = 0; // the data track's bytes in the BIN
};

// Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite.
Sources *g_src = nullptr;

class Patch : public TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        g_src = new Sources;
        Sources &s = *g_src;
        s.work = make_temp_dir("patch-src");
        s.folder = write_sample_disc("patch-disc", sample_disc_files());
        s.iso = s.work + "/disc.iso";
        // An early return leaves the later paths empty; SetUp then fails each test because the
        // files are not there.
        if (!pack_iso(s.folder, s.iso)) return;
        const std::string data = raw_sectors_ecc(read_file(s.iso));
        s.data_bytes = data.size();
        s.bin = s.work + "/disc.bin";
        s.cue = s.work + "/disc.cue";
        // Track 2 starts with a pregap of 150 sectors, two seconds at 75 sectors a second. With n
        // = 300 the cue has INDEX 00 at 4 seconds and INDEX 01 at 6, and the zero bytes written
        // below fill the gap between them.
        const uint64_t n = data.size() / kSector, a = n + 150;
        write_file(s.bin, data + std::string(150 * kSector, '\0') + tone_sectors(150));
        write_file(s.cue, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                          "  TRACK 02 AUDIO\n    INDEX 00 " + msf(n) + "\n    INDEX 01 " + msf(a) + "\n");
        s.chd = s.work + "/game.chd";
        s.chd_track = s.work + "/game (Track 1).bin";
        // The track file is written only when both chdman runs succeed, so its presence is what
        // SetUp tests. Cutting at data_bytes drops the audio that follows.
        if (chdman_createcd(s.cue, s.chd) &&
            shell_ok("chdman extractcd -i " + shell_arg(s.chd) + " -o " + shell_arg(s.work + "/whole.cue") + " -ob " + shell_arg(s.work + "/whole.bin")))
            write_file(s.chd_track, read_file(s.work + "/whole.bin").substr(0, size_t(s.data_bytes)));
        s.pictures = s.work + "/pictures";
        RunPlan plan;
        // The unedited pictures are extracted once here; edited() takes its originals from this
        // folder.
        plan.args = {"-q", "-o", s.pictures, s.folder};
        plan.time_limit = 120;
        run_extractor(plan);
    }
    static void TearDownTestSuite()
    {
        remove_tree(g_src->work);
        remove_tree(g_src->folder);
        delete g_src;
    }
    void SetUp() override
    {
        // A missing xdelta3 skips the test, but a source that could not be built fails it.
        if (!shell_ok("command -v xdelta3")) GTEST_SKIP() << "xdelta3 is not installed";
        ASSERT_TRUE(file_exists(g_src->iso)) << "xorriso could not pack the sample disc";
        ASSERT_TRUE(file_exists(g_src->chd_track)) << "chdman could not make or extract the CHD";
    }

    RunResult insert(const std::vector<std::string> &args)
    {
        RunPlan plan;
        plan.program = HALVORN_INSERT_EXE;
        plan.args = args;
        plan.time_limit = 120;
        return run_extractor(plan);
    }

    // The edited pictures in a fresh folder.
    std::string edited(const EditCase &c)
    {
        const std::string dir = temp("patch-pics");
        std::map<std::string, std::string> files;
        for (const PicEdit &e : c.edits) {
            // Each file is read once, so that several edits of one picture add up instead of the
            // last one winning.
            if (!files.count(e.file)) files[e.file] = read_file(g_src->pictures + "/" + e.file);
            // A mask other than 0 is sure to change the byte, whatever the disc holds there.
            files[e.file][e.at] = char(uint8_t(files[e.file][e.at]) ^ e.mask);
        }
        // With no edits one picture still goes in unchanged, so the insert has input to compare
        // and must find no difference.
        if (c.edits.empty()) files["FACE_012.BMP"] = read_file(g_src->pictures + "/FACE_012.BMP");
        for (const auto &f : files) write_file(dir + "/" + f.first, f.second);
        return dir;
    }
};

std::string source_of(Kind k)
{
    const Sources &s = *g_src;
    return k == FOLDER ? s.folder : k == ISO ? s.iso : k == BINCUE ? s.cue : s.chd;
}

// The files each patch maps, for the disc files changed (stdout's lines).
std::vector<Expected> expected_for(Kind k, const std::string &out, const std::vector<std::string> &changed,
                                   const std::string &scratch)
{
    const Sources &s = *g_src;
    std::vector<Expected> e;
    if (k == FOLDER) {
        for (const std::string &d : changed) {
            std::string name = d;
            // Patches lie flat in one folder, so a disc path such as A/B.DAT gives A_B.DAT.xdelta.
            for (char &c : name) c = c == '/' ? '_' : c;
            e.push_back({name + ".xdelta", s.folder + "/" + d, out + "/" + d});
        }
    } else if (k == ISO) {
        e.push_back({"disc.xdelta", s.iso, out});
    } else if (k == BINCUE) {
        // The source BIN holds both tracks but OUTPUT has a file for each, so they are joined in
        // track order before the comparison. Dropping the 4 characters of ".cue" turns out.cue
        // into "out (Track 1).bin".
        const std::string whole = scratch + "/patched.bin";
        write_file(whole, read_file(out.substr(0, out.size() - 4) + " (Track 1).bin") +
                              read_file(out.substr(0, out.size() - 4) + " (Track 2).bin"));
        e.push_back({"disc.xdelta", s.bin, whole});
    } else {
        e.push_back({"game (Track 1).xdelta", s.chd_track, out.substr(0, out.size() - 4) + " (Track 1).bin"});
    }
    return e;
}

// Reads the number after the 16 characters of the label. A missing label gives 0, which the caller
// rejects.
uint64_t sectors_changed(const std::string &err)
{
    const size_t at = err.find("sectors changed ");
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + 16));
}

// Offsets count the 54 header bytes and a palette of 4 bytes an entry: 1024 for 256 colours, 64
// for 16. The palette case changes byte 54 + 4 x 5 + 1 = 75, the green of entry 5.
const EditCase kEdits[] = {
    {"one picture, one pixel", {{"FACE_012.BMP", 54 + 1024 + 700, 0x21}}, true},
    {"the faces' shared palette, one entry", {{"FACE_012.BMP", 54 + 4 * 5 + 1, 0x40}}, true},
    {"pictures of several sets", {{"FACE_012.BMP", 54 + 1024 + 900, 0x03}, {"ITEM_03.BMP", 54 + 64 + 20, 0x10},
                                  {"HV10100_01_001.BMP", 54 + 64 + 10, 0x01}}, true},
    {"the identity: a picture as the disc gives it", {}, false},
};

TEST_F(Patch, EveryPatchMakesOutputFromSourceAndRunsAgree)
{
    const struct {
        const char *why;
        Kind kind;
        const char *output;
    } kinds[] = {
        {"folder tree", FOLDER, "out"},
        {"ISO image", ISO, "out.iso"},
        {"BIN/CUE with EDC and ECC, data and audio in one BIN", BINCUE, "out.cue"},
        {"CHD, patches against its tracks", CHD, "out.cue"},
    };
    for (const auto &k : kinds)
        for (const EditCase &c : kEdits) {
            SCOPED_TRACE(std::string(k.why) + ", " + c.why);
            const std::string pics = edited(c), work = temp("patch-run");
            const std::string out = work + "/" + k.output, dir = work + "/patch", again = work + "/again";
            RunResult r = insert({source_of(k.kind), pics, "-o", out, "--patch", dir});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<std::string> changed = lines_of(r.out);
            // Stdout must list changed files exactly when the case expects a change.
            ASSERT_EQ(changed.empty(), !c.changes) << r.out;

            // The same run without OUTPUT gives the same bytes.
            RunResult r2 = insert({source_of(k.kind), pics, "--patch", again});
            ASSERT_EQ(r2.status, 0) << r2.err;
            const std::vector<std::string> names = list_files(dir);
            EXPECT_EQ(list_files(again), names);
            for (const std::string &n : names) EXPECT_EQ(read_file(dir + "/" + n), read_file(again + "/" + n)) << n;

            const std::string notes = read_file(dir + "/patch.txt");
            EXPECT_EQ(notes.find('\r'), std::string::npos);
            if (!c.changes) {
                EXPECT_EQ(names, std::vector<std::string>{"patch.txt"});
                EXPECT_NE(notes.find("changes nothing"), std::string::npos) << notes;
                continue;
            }
            const uint64_t sectors = sectors_changed(r.err);
            ASSERT_GT(sectors, 0u) << r.err;
            size_t patches = 0;
            for (const Expected &e : expected_for(k.kind, out, changed, work)) {
                SCOPED_TRACE(e.patch);
                const std::string got = work + "/applied";
                ASSERT_TRUE(shell_ok("xdelta3 -d -f -s " + shell_arg(e.source) + " " + shell_arg(dir + "/" + e.patch) + " " + shell_arg(got)));
                EXPECT_TRUE(shell_ok("cmp " + shell_arg(got) + " " + shell_arg(e.output))) << "xdelta3 gives OUTPUT's file";
                // Allows the full sector size for each changed sector plus 8192 bytes of overhead:
                // 3 sectors of an ISO give 3 x 2048 + 8192 = 14336. A patch that carried much
                // unchanged data would exceed it.
                const uint64_t bound = (k.kind == FOLDER || k.kind == ISO ? 2048 : kSector) * sectors + 8192;
                EXPECT_LE(read_file(dir + "/" + e.patch).size(), bound);
                EXPECT_NE(notes.find("    source  " + sums_of(e.source) + "\n"), std::string::npos) << notes;
                EXPECT_NE(notes.find("    patched " + sums_of(e.output) + "\n"), std::string::npos) << notes;
                patches++;
            }
            size_t xdeltas = 0;
            for (const std::string &n : names) xdeltas += n.size() > 7 && n.substr(n.size() - 7) == ".xdelta";
            // Catches an .xdelta that no expected entry accounts for.
            EXPECT_EQ(xdeltas, patches);
            if (k.kind == BINCUE || k.kind == CHD) {
                const std::string stem = k.kind == CHD ? "game" : "disc";
                const std::string ppf = read_file(dir + "/" + stem + ".ppf");
                // A whole raw sector takes 10 records of at most 255 bytes: 10 x 9 + 2 x 2352 =
                // 4794 bytes, about 2.038 times the sector. The constant leaves room for the
                // header and the check block.
                EXPECT_LE(double(ppf.size()), 2.04 * double(kSector * sectors) + 5120);
                const std::string before = k.kind == CHD ? read_file(g_src->chd_track)
                                                         : read_file(g_src->bin).substr(0, size_t(g_src->data_bytes));
                std::string track = before, why;
                ASSERT_TRUE(ppf_apply(ppf, &track, false, &why)) << why;
                EXPECT_TRUE(track == read_file(out.substr(0, out.size() - 4) + " (Track 1).bin")) << "the PPF gives OUTPUT's data track";
                // Starts from the track the call above has just patched, so the order of the two
                // calls matters.
                ASSERT_TRUE(ppf_apply(ppf, &track, true, &why)) << why;
                EXPECT_TRUE(track == before) << "its undo data gives the source back";
                const std::string cue = read_file(dir + "/" + stem + ".cue");
                EXPECT_NE(cue.find("FILE \"" + stem + (k.kind == CHD ? " (Track 1).bin" : ".bin") + "\""), std::string::npos) << cue;
                EXPECT_EQ(cue.find("out"), std::string::npos) << "nothing names OUTPUT";
            }
            // Matches the bare letters, so wording such as "without" or "about" in patch.txt would
            // fail here too.
            EXPECT_EQ(notes.find("out"), std::string::npos) << "nothing names OUTPUT";
        }
}

TEST_F(Patch, PatchOfAnotherDumpIsRefused)
{
    const std::string pics = edited(kEdits[0]), work = temp("patch-wrong"), dir = work + "/p";
    RunResult r = insert({g_src->cue, pics, "--patch", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bin = read_file(g_src->bin);
    const struct {
        const char *why;
        std::string dump;
    } dumps[] = {
        {"one byte changed in a sector far from the edit", bin.substr(0, bin.size() - 2 * kSector) + "Z" +
                                                                bin.substr(bin.size() - 2 * kSector + 1)},
        {"one sector short", bin.substr(0, bin.size() - kSector)},
    };
    for (const auto &d : dumps) {
        SCOPED_TRACE(d.why);
        write_file(work + "/dump.bin", d.dump);
        EXPECT_FALSE(shell_ok("xdelta3 -d -f -s " + shell_arg(work + "/dump.bin") + " " + shell_arg(dir + "/disc.xdelta") + " " + shell_arg(work + "/o")));
    }
    std::string track = bin.substr(0, size_t(g_src->data_bytes)), why;
    // Byte 100 of sector 16 lies inside the checked block, which covers bytes 32 to 1055 of that
    // sector.
    track[16 * kSector + 100] ^= 1;
    EXPECT_FALSE(ppf_apply(read_file(dir + "/disc.ppf"), &track, false, &why));
    EXPECT_NE(why.find("block check"), std::string::npos) << why;
}

TEST_F(Patch, DirRefusals)
{
    const std::string pics = edited(kEdits[0]), work = temp("patch-dir");
    const std::string dir = work + "/p";
    ASSERT_TRUE(shell_ok("mkdir " + shell_arg(dir)) && write_file(dir + "/keep", "mine"));
    RunResult r = insert({g_src->iso, pics, "--patch", dir});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(dir + ": exists (--force replaces it)"), std::string::npos) << r.err;
    // The refusal must leave the folder as it was, with no patch file beside the user's own.
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"keep"});
    r = insert({g_src->iso, pics, "--patch", dir, "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    // --force adds the patch files but keeps a file that is not one of them.
    EXPECT_EQ(list_files(dir), (std::vector<std::string>{"disc.xdelta", "keep", "patch.txt"}));

    const std::string inside = g_src->folder + "/GAME/patches";
    r = insert({g_src->folder, pics, "--patch", inside});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is SOURCE or lies inside it"), std::string::npos) << r.err;
    // Neither the folder nor its .halvorn-tmp name may be left behind, as the source folder is
    // shared by the whole suite.
    EXPECT_FALSE(file_exists(inside));
    EXPECT_FALSE(file_exists(g_src->folder + "/GAME/patches.halvorn-tmp"));
}

} // namespace
