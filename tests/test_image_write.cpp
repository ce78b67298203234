// Patched copies of a disc (disc/image_write.h), called in process on the
// sample disc: a folder, its ISO made by xorriso, BIN/CUE rips made by the
// tests' own sector code (tests/cd_image.h) and CHDs made by chdman. What
// OUTPUT must hold is worked out here from the sources and the tests' own
// ISO 9660 walker, EDC and ECC, never from the writer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disc/disc_image.h"
#include "disc/image_write.h"
#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// Checks the patching disc writer from outside: tests hand it a source, a list of patches and an
// output path, then compare the status, the files written and, in many cases, the report. The
// fixture packs the ISO before a test body starts, and rips are built on demand from its bytes, so
// sector numbers mean the same in the ISO and in a rip's data track. Expected images come from
// placing patch bytes sector by sector into a copy of the source. Later tests turn to refusals and
// cut-off writes, where the listing of names in the folders must be unchanged or empty.
const uint64_t kPregap = 150;
const char kFile[] = "GAME/ITEM.GRP"; // a file of the small tree, several sectors long


// Every file under root, by path relative to it, with its bytes.
std::map<std::string, std::string> tree_files(const std::string &root)
{
    std::map<std::string, std::string> out;
    // The iterator is built and advanced with an error code, so a missing root or a failed step
    // ends the walk with what was gathered so far instead of throwing.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path().string());
    return out;
}

// Every name under dir, folders and files alike, for "nothing left behind".
std::set<std::string> names_in(const std::string &dir)
{
    // A missing dir gives an empty set, the same answer as an empty folder. Names are relative to
    // dir, so listings taken before and after a run can be compared directly.
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), dir).string());
    return out;
}

// Splits a disc path at its slashes into the list the reader takes: "GAME/ITEM.GRP" gives "GAME"
// and "ITEM.GRP". A path without a slash gives one part, and a doubled slash leaves an empty part
// between.
std::vector<std::string> parts_of(const std::string &path)
{
    std::vector<std::string> p;
    size_t at = 0;
    for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) p.push_back(path.substr(at, slash - at));
    // The loop stores a part only when a slash follows it, so the last part, or the whole path if
    // it has no slash, is added here.
    p.push_back(path.substr(at));
    return p;
}

// A disc file read back through the program's reader.
std::string read_back(const std::string &image, const std::string &path)
{
    // The close call takes no handle, so the reader's open image is state shared by the whole
    // process. Closing before and after keeps this read from leaning on an image opened earlier.
    disc_image_close();
    // One read into 16 MiB must take in the whole file; the buffer is then cut to the count
    // returned, and a longer file would come back shortened.
    std::string out(16u << 20, '\0');
    int64_t got = disc_image_read(image, parts_of(path), reinterpret_cast<uint8_t *>(&out[0]), int64_t(out.size()), 0);
    disc_image_close();
    out.resize(got < 0 ? 0 : size_t(got));
    // A negative result is turned into text, so that a failed read differs from the bytes a test
    // expects and does not pass for an empty file.
    return got < 0 ? "read failed: " + std::to_string(got) : out;
}

// Builds a sheet with CRLF line ends whose tracks share one BIN. The audio track's INDEX 00 stands
// where the data ends and its INDEX 01 after the pregap: with 1000 data sectors, at sectors 1000
// and 1150.
std::string sheet(const std::string &bin, const std::string &mode, uint64_t data_sectors, bool audio)
{
    std::string s = "FILE \"" + bin + "\" BINARY\r\n  TRACK 01 " + mode + "\r\n    INDEX 01 00:00:00\r\n";
    if (audio)
        s += "  TRACK 02 AUDIO\r\n    INDEX 00 " + msf(data_sectors) + "\r\n    INDEX 01 " +
             msf(data_sectors + kPregap) + "\r\n";
    return s;
}

// The sample disc as every kind of SOURCE, made once.
class ImageWrite : public TempDirTest {
protected:
    // Note the mix: folder and src are paths, but iso holds the bytes of the packed image, whose
    // path is src + "/disc.iso". Rips go into src as well.
    std::string folder, iso, src;
    void SetUp() override
    {
        src = temp("iw-src");
        folder = write_sample_disc("iw-disc", small_tree());
        dirs.push_back(folder);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
        // image that was not packed.
        ASSERT_TRUE(pack_iso(folder, src + "/disc.iso")) << "xorriso could not pack the sample disc";
        iso = read_file(src + "/disc.iso");
    }
    // Counts 2048-byte sectors of user data. The raw data track has the same number of sectors at
    // 2352 bytes, so sectors() * 2352 is where the audio part of a rip's BIN begins.
    uint64_t sectors() const { return iso.size() / 2048; }
    // A BIN/CUE in src: the data track in mode, optionally an audio track
    // (its pregap and a tone) after it in the same BIN.
    std::string rip(const std::string &name, int mode, bool ecc, bool audio, size_t tone = 200)
    {
        std::string data = ecc ? raw_sectors_ecc(iso, mode) : raw_sectors(iso, mode);
        // The pregap is stored as 150 sectors of zeros, followed directly by the tone. The sheet
        // below counts on this order, since it gives both indexes as positions in the same BIN.
        if (audio) data += std::string(kPregap * 2352, '\0') + tone_sectors(tone);
        write_file(src + "/" + name + ".bin", data);
        // The sheet names its BIN without a folder, so the two files have to stay side by side.
        // Calling rip again with the same name writes to the same two paths.
        write_file(src + "/" + name + ".cue",
                   sheet(name + ".bin", mode == 2 ? "MODE2/2352" : "MODE1/2352", sectors(), audio));
        return src + "/" + name + ".cue";
    }
};

// Moves force and dry to the end so that most calls can leave them out. Both are plain bools,
// force first: a dry run has to be written as "false, true".
int write(const std::string &source, const std::vector<DiscPatch> &patches, const std::string &output,
          DiscWriteReport *rep, std::string *why, bool force = false, bool dry = false)
{
    return disc_write_patched(source, patches, output, force, dry, rep, why);
}

// ---- Identity: no patch, OUTPUT is SOURCE byte for byte ----

TEST_F(ImageWrite, NoPatchCopiesEverySourceKindByteForByte)
{
    // The names are compared as a vector, so want_names must be in the order list_files returns,
    // and want_bytes must run parallel to it.
    struct Case {
        const char *name;
        std::string source;
        std::string output;                 // relative to the output folder
        std::vector<std::string> want_names; // files the output folder holds then
        std::vector<std::string> want_bytes; // their bytes, in that order
    };
    std::string mode1 = rip("m1", 1, true, false), mode2 = rip("m2", 2, true, false), audio = rip("au", 1, true, true);
    std::string m1 = read_file(src + "/m1.bin"), m2 = read_file(src + "/m2.bin"), au = read_file(src + "/au.bin");
    // Cuts the shared BIN in two: data sectors before this offset, pregap and tone from it on.
    size_t data_bytes = sectors() * 2352;
    // Two details of the sheets are pinned here. Line ends are CRLF when SOURCE had such a sheet
    // and LF for a bare BIN. And once track 2 has its own file, its indexes count from that file's
    // start: the pregap is at 00:00:00 and the tone 150 sectors later, at 75 a second 00:02:00.
    const Case cases[] = {
        {"an ISO gives the same ISO", src + "/disc.iso", "out.iso", {"out.iso"}, {iso}},
        {"a MODE1/2352 rip with EDC/ECC gives the same track",
         mode1,
         "out.cue",
         {"out (Track 1).bin", "out.cue"},
         {m1, "FILE \"out (Track 1).bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"}},
        {"a MODE2/2352 rip gives the same track",
         mode2,
         "out.cue",
         {"out (Track 1).bin", "out.cue"},
         {m2, "FILE \"out (Track 1).bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"}},
        {"a rip with an audio track in the same BIN gives one file per track, the pregap with its track",
         audio,
         "out.cue",
         {"out (Track 1).bin", "out (Track 2).bin", "out.cue"},
         {au.substr(0, data_bytes), au.substr(data_bytes),
          "FILE \"out (Track 1).bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
          "FILE \"out (Track 2).bin\" BINARY\r\n  TRACK 02 AUDIO\r\n    INDEX 00 00:00:00\r\n    INDEX 01 00:02:00\r\n"}},
        {"a raw BIN without a sheet gives a BIN/CUE of one track",
         src + "/m1.bin",
         "raw.cue",
         {"raw (Track 1).bin", "raw.cue"},
         {m1, "FILE \"raw (Track 1).bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = temp("iw-out");
        DiscWriteReport rep;
        std::string why;
        ASSERT_EQ(write(c.source, {}, out + "/" + c.output, &rep, &why), IW_OK) << why;
        std::vector<std::string> names = list_files(out);
        // The whole listing must match, so an extra file left in the output folder fails the case
        // too. It is an ASSERT because the loops below index want_bytes by position in names.
        ASSERT_EQ(names, c.want_names);
        // Contents are compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both
        // images.
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_TRUE(read_file(out + "/" + names[i]) == c.want_bytes[i]) << names[i] << " differs";
        EXPECT_EQ(rep.sectors_changed, 0u);
        EXPECT_TRUE(rep.disc_files.empty());
        // The report is matched by index as well, so it has to list the track files in order and
        // the sheet last.
        ASSERT_EQ(rep.files.size(), names.size());
        for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(rep.files[i].size, c.want_bytes[i].size());
    }
    // A folder tree: every file, under its own name, same bytes.
    std::string out = temp("iw-out");
    DiscWriteReport rep;
    std::string why;
    ASSERT_EQ(write(folder, {}, out + "/tree", &rep, &why), IW_OK) << why;
    EXPECT_TRUE(tree_files(out + "/tree") == tree_files(folder));
    EXPECT_EQ(names_in(out).count("tree"), 1u);
    // With a folder as SOURCE the report has one entry for each file copied, though no patch
    // touched any of them.
    EXPECT_EQ(rep.files.size(), tree_files(folder).size());
}

// From a CHD: each track file what `chdman extractcd` writes for that
// track (its BIN cut where the sheet it writes starts each track).
TEST_F(ImageWrite, FromChdEachTrackIsWhatChdmanExtractsForIt)
{
    std::string cue = rip("au", 1, true, true);
    ASSERT_TRUE(chdman("createcd -i " + shell_arg(cue) + " -o " + shell_arg(src + "/disc.chd"))) << "chdman is not there";
    std::string ex = temp("iw-ex");
    ASSERT_TRUE(chdman("extractcd -i " + shell_arg(src + "/disc.chd") + " -o " + shell_arg(ex + "/x.cue") + " -ob " + shell_arg(ex + "/x.bin")));
    std::string bin = read_file(ex + "/x.bin");
    // Where extractcd's sheet starts each track: its first INDEX.
    std::vector<uint64_t> starts;
    // Set at a TRACK line and cleared at the first INDEX after it. Track 2 therefore starts at its
    // INDEX 00, which keeps the pregap with its track, and the INDEX 01 that follows is passed
    // over.
    bool want_index = false;
    for (const std::string &line : lines_of(read_file(ex + "/x.cue"))) {
        if (line.find("TRACK") != std::string::npos) want_index = true;
        size_t at = line.find("INDEX");
        if (at != std::string::npos && want_index) {
            // The last eight characters are the time as MM:SS:FF, with 75 frames to a second.
            // 00:13:25 gives (0 * 60 + 13) * 75 + 25 = 1000 sectors, or byte 2352000 of the BIN.
            std::string t = line.substr(line.size() - 8);
            starts.push_back(((std::stoul(t.substr(0, 2)) * 60 + std::stoul(t.substr(3, 2))) * 75 +
                              std::stoul(t.substr(6, 2))) * 2352);
            want_index = false;
        }
    }
    // Both starts must be known before starts[1] is used to cut the BIN.
    ASSERT_EQ(starts.size(), 2u);
    std::string out = temp("iw-out");
    DiscWriteReport rep;
    std::string why;
    ASSERT_EQ(write(src + "/disc.chd", {}, out + "/c.cue", &rep, &why), IW_OK) << why;
    ASSERT_EQ(list_files(out), (std::vector<std::string>{"c (Track 1).bin", "c (Track 2).bin", "c.cue"}));
    EXPECT_TRUE(read_file(out + "/c (Track 1).bin") == bin.substr(0, starts[1])) << "track 1 differs";
    EXPECT_TRUE(read_file(out + "/c (Track 2).bin") == bin.substr(starts[1])) << "track 2 differs";
    // And both are the rip's own tracks again.
    std::string au = read_file(src + "/au.bin");
    EXPECT_TRUE(read_file(out + "/c (Track 1).bin") + read_file(out + "/c (Track 2).bin") == au);
}

// ---- Patches ----

struct Place {
    std::string image;   // the source bytes of the data track's file
    // The bytes in front of a sector's user data. A raw MODE1 sector has 12 bytes of sync and a
    // 4-byte header, 16 in all; MODE2 form 1 adds an 8-byte subheader, making 24.
    int data_offset = 0; // 0 (ISO), 16, 24
    uint32_t sector = 2048;
};

// Applies a patch to image bytes as the tests' own walker places it.
std::set<uint64_t> apply(const Place &p, const std::string &iso, const std::string &path, uint64_t offset,
                         const std::string &bytes, std::string *image)
{
    TestRecord r;
    std::set<uint64_t> touched;
    // A path the walker cannot find leaves the image untouched and returns an empty set.
    if (!iso_find(iso, path, &r)) return touched;
    // Going byte by byte lets a patch cross sectors without a special case. Five bytes at offset
    // 2046 put two at the end of the file's first sector and three at the start of the next,
    // skipping the codes and header between them in a raw image.
    for (size_t i = 0; i < bytes.size(); i++) {
        uint64_t pos = uint64_t(r.lba) * 2048 + offset + i;
        uint64_t s = pos / 2048;
        (*image)[s * p.sector + uint64_t(p.data_offset) + pos % 2048] = bytes[i];
        // The set drops repeats and keeps the numbers ascending, the order in which the report's
        // changed_sectors is expected.
        touched.insert(s);
    }
    return touched;
}

TEST_F(ImageWrite, PatchedBytesReadBackAndNothingElseChanges)
{
    TestRecord item;
    ASSERT_TRUE(iso_find(iso, kFile, &item));
    // The file must reach beyond its second sector, so that the edit across the boundary at 2048
    // lies well inside it.
    ASSERT_GT(item.size, 4096u);
    std::string original = read_back(src + "/disc.iso", kFile);
    ASSERT_EQ(original.size(), item.size);
    struct Edit {
        const char *name;
        uint64_t offset;
        std::string bytes;
    };
    // The last edit inverts every bit of the file's final byte, so it changes something whatever
    // that byte was.
    const Edit edits[] = {
        {"a few bytes inside the file", 100, "\x11\x22\x33\x44"},
        {"bytes spanning a sector boundary", 2046, "\xAA\xBB\xCC\xDD\xEE"},
        {"the last byte of the file", item.size - 1, std::string(1, char(~original.back()))},
    };
    std::string m1 = rip("m1", 1, true, true), m2 = rip("m2", 2, true, false);
    ASSERT_TRUE(chdman("createcd -i " + shell_arg(m1) + " -o " + shell_arg(src + "/m1.chd"))) << "chdman is not there";
    struct Source {
        const char *name;
        std::string path, output, data_file; // data_file: OUTPUT's file holding the data track
        Place place;
        bool raw;
    };
    // For the rip with audio and its CHD, the expected image is only the data part of the BIN,
    // because OUTPUT puts the audio into a file of its own. The MODE2 rip has no audio, so its BIN
    // is used whole.
    const Source sources[] = {
        {"ISO", src + "/disc.iso", "o.iso", "o.iso", {iso, 0, 2048}, false},
        {"MODE1/2352 rip with an audio track", m1, "o.cue", "o (Track 1).bin",
         {read_file(src + "/m1.bin").substr(0, sectors() * 2352), 16, 2352}, true},
        {"MODE2/2352 form 1 rip", m2, "o.cue", "o (Track 1).bin", {read_file(src + "/m2.bin"), 24, 2352}, true},
        {"CHD of the MODE1 rip", src + "/m1.chd", "o.cue", "o (Track 1).bin",
         {read_file(src + "/m1.bin").substr(0, sectors() * 2352), 16, 2352}, true},
    };
    for (const Source &s : sources)
        for (const Edit &e : edits) {
            SCOPED_TRACE(std::string(s.name) + ": " + e.name);
            std::vector<DiscPatch> patches(1);
            patches[0].path = kFile;
            patches[0].offset = e.offset;
            patches[0].bytes.assign(e.bytes.begin(), e.bytes.end());
            std::string out = temp("iw-out");
            DiscWriteReport dry, rep;
            std::string why;
            // The dry run gets the same output path as the real run below. It has to leave the
            // folder empty, or the real run, which is not given force, would meet an existing
            // OUTPUT.
            ASSERT_EQ(write(s.path, patches, out + "/" + s.output, &dry, &why, false, true), IW_OK) << why;
            EXPECT_TRUE(names_in(out).empty()) << "a dry run wrote something";
            ASSERT_EQ(write(s.path, patches, out + "/" + s.output, &rep, &why), IW_OK) << why;

            std::string want_file = original;
            want_file.replace(size_t(e.offset), e.bytes.size(), e.bytes);
            EXPECT_TRUE(read_back(out + "/" + s.output, kFile) == want_file) << "the file does not read back patched";

            std::string have = read_file(out + "/" + s.data_file);
            std::string want = s.place.image;
            std::set<uint64_t> touched = apply(s.place, iso, kFile, e.offset, e.bytes, &want);
            ASSERT_EQ(have.size(), want.size());
            // The changed sectors' EDC and ECC are the writer's to give;
            // every other byte is SOURCE's or the patch's.
            for (uint64_t t : touched)
                if (s.raw) {
                    // The codes begin where the 2048 bytes of user data end: 16 + 2048 = 2064 in
                    // MODE1, leaving 288 bytes, and 24 + 2048 = 2072 in MODE2 form 1, leaving 280.
                    size_t codes = s.place.data_offset == 16 ? 2064 : 2072;
                    // Takes the codes from the output itself, so the comparison below says nothing
                    // about them in touched sectors. The loop after it checks them separately, in
                    // every sector of the track.
                    want.replace(t * 2352 + codes, 2352 - codes, have, t * 2352 + codes, 2352 - codes);
                }
            EXPECT_TRUE(have == want) << "bytes outside the patched sectors' data and codes changed";
            if (s.raw) {
                for (size_t at = 0; at < have.size(); at += 2352)
                    ASSERT_TRUE(sector_codes_ok(have.substr(at, 2352))) << "sector " << at / 2352 << ": bad EDC/ECC";
            }

            std::vector<uint64_t> want_sectors(touched.begin(), touched.end());
            ASSERT_FALSE(rep.files.empty());
            // The data track's file has to come first in the report; the files after it, audio and
            // sheet, must list no changed sectors.
            const DiscWriteReport::File &f = rep.files[0];
            EXPECT_EQ(f.path, out + "/" + s.data_file);
            EXPECT_EQ(f.changed_sectors, want_sectors);
            EXPECT_EQ(f.sector_bytes, s.place.sector);
            EXPECT_EQ(rep.sectors_changed, want_sectors.size());
            EXPECT_EQ(rep.disc_files, std::vector<std::string>{kFile});
            ASSERT_EQ(dry.files.size(), rep.files.size());
            for (size_t i = 0; i < rep.files.size(); i++) {
                EXPECT_EQ(dry.files[i].path, rep.files[i].path);
                EXPECT_EQ(dry.files[i].size, rep.files[i].size);
                EXPECT_EQ(dry.files[i].changed_sectors, rep.files[i].changed_sectors);
            }
            EXPECT_EQ(dry.disc_files, rep.disc_files);
            for (size_t i = 1; i < rep.files.size(); i++) EXPECT_TRUE(rep.files[i].changed_sectors.empty());
        }
}

TEST_F(ImageWrite, FolderTreePatchChangesOnlyThatFile)
{
    std::vector<DiscPatch> patches(1);
    patches[0].path = kFile;
    // Two bytes at 2047 fall on either side of the 2048 boundary, so the report must count two
    // sectors even though OUTPUT is a folder of plain files.
    patches[0].offset = 2047;
    patches[0].bytes = {0x5A, 0xA5};
    std::string out = temp("iw-out");
    DiscWriteReport rep;
    std::string why;
    ASSERT_EQ(write(folder, patches, out + "/tree", &rep, &why), IW_OK) << why;
    std::map<std::string, std::string> want = tree_files(folder), have = tree_files(out + "/tree");
    ASSERT_EQ(want.size(), have.size());
    // The key of the patched file in the map is looked up by name, as the folder may spell it
    // differently from the disc path used in the patch.
    std::string host;
    for (auto &kv : want)
        if (kv.first == "GAME/ITEM.GRP" || kv.first == "GAME/item.grp" || kv.first.find("ITEM.GRP") != std::string::npos)
            host = kv.first;
    // Without a match, want[host] would create an empty string, and writing at index 2047 would
    // run outside it.
    ASSERT_FALSE(host.empty());
    want[host][2047] = char(0x5A);
    want[host][2048] = char(0xA5);
    EXPECT_TRUE(have == want);
    EXPECT_EQ(rep.sectors_changed, 2u);
    EXPECT_EQ(rep.disc_files, std::vector<std::string>{kFile});
}

// A patched BIN/CUE packed by chdman reads back to the patched file.
TEST_F(ImageWrite, ChdmanPacksThePatchedRip)
{
    std::string cue = rip("m1", 1, true, true);
    std::vector<DiscPatch> patches(1);
    patches[0].path = kFile;
    patches[0].offset = 3000;
    patches[0].bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string out = temp("iw-out");
    DiscWriteReport rep;
    std::string why;
    ASSERT_EQ(write(cue, patches, out + "/p.cue", &rep, &why), IW_OK) << why;
    ASSERT_TRUE(chdman("createcd -i " + shell_arg(out + "/p.cue") + " -o " + shell_arg(out + "/p.chd"))) << "chdman is not there";
    std::string want = read_back(src + "/disc.iso", kFile);
    want.replace(3000, 8, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_TRUE(read_back(out + "/p.chd", kFile) == want);
    EXPECT_TRUE(read_back(out + "/p.chd", "0") == read_back(src + "/disc.iso", "0"));
}

// ---- Refusals: IW_REFUSED, and the output folder as it was ----

TEST_F(ImageWrite, RefusalsLeaveNothingBehind)
{
    std::string cue = rip("m1", 1, true, false);
    // A sheet whose BIN is named as OUTPUT's first track would be.
    write_file(src + "/clash.cue", sheet("o (Track 1).bin", "MODE1/2352", sectors(), false));
    // With OUTPUT src/o.cue, track 1 would be written to this very file, which the clash sheet
    // names as its BIN. The writer has to compare its track files with the files behind SOURCE,
    // not just the two paths it was given.
    write_file(src + "/o (Track 1).bin", read_file(src + "/m1.bin"));
    TestRecord item;
    ASSERT_TRUE(iso_find(iso, kFile, &item));
    auto patch = [](const std::string &path, uint64_t offset, size_t n) {
        DiscPatch p;
        p.path = path;
        p.offset = offset;
        p.bytes.assign(n, 0x77);
        return p;
    };
    std::string out = temp("iw-out");
    write_file(out + "/taken.iso", "earlier");
    struct Case {
        const char *name;
        std::string source, output;
        std::vector<DiscPatch> patches;
    };
    // The patches sit right at the limits. Three bytes from size - 2 end one byte past the file;
    // eight bytes from 10 cover 10 to 17, so a patch starting at 17 overlaps by a single byte.
    const Case cases[] = {
        {"OUTPUT exists and force is not given", src + "/disc.iso", out + "/taken.iso", {}},
        {"OUTPUT is SOURCE", cue, cue, {}},
        {"OUTPUT's track file is the BIN of SOURCE's sheet", src + "/clash.cue", src + "/o.cue", {}},
        {"a patch past the end of its file", cue, out + "/a.cue", {patch(kFile, item.size - 2, 3)}},
        {"a patch starting past the end of its file", cue, out + "/a.cue", {patch(kFile, item.size + 1, 1)}},
        {"overlapping patches", cue, out + "/a.cue", {patch(kFile, 10, 8), patch(kFile, 17, 2)}},
        {"an unknown disc path", cue, out + "/a.cue", {patch("GAME/NOSUCH.GRP", 0, 1)}},
        {"a folder tree with an unknown disc path", folder, out + "/t", {patch("NOSUCH/ITEM.GRP", 0, 1)}},
        {"a folder tree inside SOURCE", folder, folder + "/COPY", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All three folders are listed, since some cases aim OUTPUT into src or into the source
        // tree. Only names are compared here; the bytes of the earlier file are checked after the
        // loop.
        std::set<std::string> before_out = names_in(out), before_src = names_in(src), before_tree = names_in(folder);
        DiscWriteReport rep;
        std::string why;
        EXPECT_EQ(write(c.source, c.patches, c.output, &rep, &why), IW_REFUSED);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(names_in(out), before_out);
        EXPECT_EQ(names_in(src), before_src);
        EXPECT_EQ(names_in(folder), before_tree);
    }
    EXPECT_EQ(read_file(out + "/taken.iso"), "earlier");
    // With force the earlier file is replaced whole.
    DiscWriteReport rep;
    std::string why;
    ASSERT_EQ(write(src + "/disc.iso", {}, out + "/taken.iso", &rep, &why, true), IW_OK) << why;
    EXPECT_TRUE(read_file(out + "/taken.iso") == iso);
}

// A write that fails (a file-size limit, in a child so that the limit is
// its own) leaves neither OUTPUT nor a temporary file.
TEST_F(ImageWrite, WriteFailureLeavesNothing)
{
    // The audio track longer than the data track, so that a limit can
    // let the first file through and stop the second.
    std::string cue = rip("au", 1, true, true, sectors() + 100);
    struct Case {
        const char *name;
        std::string source, output;
        long limit;
    };
    // RLIMIT_FSIZE applies to each file by itself. In the second case the data track fits with
    // 4096 bytes to spare, while the audio file, 150 + 100 sectors longer than the data track,
    // does not; the failure then comes when one file is already complete.
    const Case cases[] = {
        {"the first track file cut short", cue, "o.cue", 1 << 20},
        {"the second track file cut short", cue, "o.cue", long(sectors() * 2352 + 4096)},
        {"a folder tree cut short", folder, "tree", 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = temp("iw-out");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit rl = {rlim_t(c.limit), rlim_t(c.limit)};
            // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write call
            // fail with an error instead, so the writer's own failure handling runs.
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &rl);
            DiscWriteReport rep;
            std::string why;
            int r = write(c.source, {}, out + "/" + c.output, &rep, &why);
            // The outcome travels to the parent as an exit status: 0 for the expected IW_IO, 1 for
            // success, 2 for anything else. _exit leaves without running the exit handlers and
            // stdio flushes inherited from the test process.
            _exit(r == IW_IO ? 0 : r == IW_OK ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here, before its exit status is read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "not IW_IO (1: written whole, 2: refused)";
        // The parent looks only after waitpid has returned, so the child can no longer add or
        // remove files.
        EXPECT_TRUE(names_in(out).empty()) << "left behind: " << (names_in(out).empty() ? "" : *names_in(out).begin());
    }
}

} // namespace
