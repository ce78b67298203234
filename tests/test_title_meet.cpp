// Menu choice 4 (title pictures, meeting and game-over screens) through the
// real binary: exact console bytes, exit status, the files written, and
// every file checked against the disc bytes: its 54 header bytes against
// hex literals, its colour table against the colour words, and each pixel
// as stb_image decodes it against the colour of its index.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"
#include "tools/sample_disc.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Code page 932 bytes of the messages, encoded outside the program.

// One picture shape and the 54 header bytes of its BMP file.
struct Shape {
    int w, h, bpp;
    std::string header;
};

const Shape kScreen{320, 240, 8,
                    unhex("424d36300100 00000000 36040000 28000000 40010000 f0000000 0100 0800"
                          "00000000 002c0100 00000000 00000000 00000000 00000000")};
const Shape kKunshu{160, 240, 8,
                    unhex("424d369a0000 00000000 36040000 28000000 a0000000 f0000000 0100 0800"
                          "00000000 00960000 00000000 00000000 00000000 00000000")};
const Shape kTitle{32, 16, 4,
                   unhex("424d76010000 00000000 76000000 28000000 20000000 10000000 0100 0400"
                         "00000000 00010000 00000000 00000000 00000000 00000000")};
const Shape kGmover1{320, 240, 4,
                     unhex("424d76960000 00000000 76000000 28000000 40010000 f0000000 0100 0400"
                           "00000000 00960000 00000000 00000000 00000000 00000000")};
const Shape kGmover2{184, 24, 4,
                     unhex("424d16090000 00000000 76000000 28000000 b8000000 18000000 0100 0400"
                           "00000000 a0080000 00000000 00000000 00000000 00000000")};
const Shape kGmover3{48, 48, 8,
                     unhex("424d360d0000 00000000 36040000 28000000 30000000 30000000 0100 0800"
                           "00000000 00090000 00000000 00000000 00000000 00000000")};

// The signatures of "0", each followed by a record of 2^bpp colour words
// and the pixels; a signature with its record takes these many bytes.
const std::string kScreenSig = unhex("5050 0140 00f0");
const std::string kKunshuSig = unhex("5050 00a0 00f0");
const std::string kTitleSig = unhex("7070 0020 0010");
constexpr size_t kScreenLen = 6 + 512 + 76800;
constexpr size_t kKunshuLen = 6 + 512 + 38400;
constexpr size_t kTitleLen = 6 + 32 + 256;

constexpr size_t kDataAt = 46080;   // the part of "0" that is read
constexpr size_t kDataMax = 700000; // and at most this much of it
constexpr size_t kMinSpan = 636314; // from the first screen signature to the end

enum Kind { SCREEN, KUNSHU, TITLE };
struct KindInfo {
    const std::string *sig;
    size_t len;
    const Shape *shape;
};
const KindInfo kKinds[] = {{&kScreenSig, kScreenLen, &kScreen},
                           {&kKunshuSig, kKunshuLen, &kKunshu},
                           {&kTitleSig, kTitleLen, &kTitle}};

// Names in the order the scan writes them.
const std::vector<std::string> kTitleNames = {
    "TITLE_0",  "MAP",      "OPTION",   "READY",    "KUNSHU_0", "KUNSHU_1", "KUNSHU_2",
    "KUNSHU_3", "KUNSHU_4", "KUNSHU_5", "KUNSHU_6", "KUNSHU_7", "TITLE_1",  "TITLE_2",
    "TITLE_3",  "TITLE_4",  "TITLE_5",  "TITLE_6",  "TITLE_7"};
const std::vector<std::string> kMeetNames = {"MEET00.BMP", "MEET01.BMP", "MEET02.BMP", "MEET03.BMP"};
const std::vector<std::string> kGmoverNames = {"GMOVER_1.BMP", "GMOVER_2.BMP", "GMOVER_3.BMP"};
const int kPaletteDigit[4] = {0, 5, 3, 6};

std::string bmp(const std::string &base) { return base + ".BMP"; }

std::vector<std::string> first(const std::vector<std::string> &v, size_t n)
{
    return std::vector<std::string>(v.begin(), v.begin() + long(n));
}

std::vector<std::string> sorted_union(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

// Checks dir/name against a shape, 2^bpp colour words and the packed
// indices px (rows of stride bytes, top first, left pixel in the high bits).
void expect_picture(const std::string &dir, const std::string &name, const Shape &s, const uint8_t *words,
                    const uint8_t *px, size_t stride)
{
    std::string path = dir + "/" + name;
    std::string file = read_file(path);
    size_t entries = size_t(1) << s.bpp;
    size_t want_size = 54 + entries * 4 + size_t(s.w) * s.h * s.bpp / 8;
    ASSERT_EQ(file.size(), want_size) << name << ": have " << file.size() << " bytes, want " << want_size;
    EXPECT_EQ(hexdump(file.substr(0, 54)), hexdump(s.header)) << name << ": header";

    std::string table;
    for (size_t i = 0; i < entries; i++) {
        uint8_t rgb[3];
        colour_word_rgb(words[2 * i], words[2 * i + 1], rgb);
        table += std::string{char(rgb[2]), char(rgb[1]), char(rgb[0]), '\0'};
    }
    EXPECT_EQ(hexdump(file.substr(54, table.size())), hexdump(table)) << name << ": colour table";

    DecodedBmp d = decode_bmp(path);
    ASSERT_TRUE(d.ok) << name << ": stb_image cannot read it";
    ASSERT_TRUE(d.width == s.w && d.height == s.h)
        << name << ": have " << d.width << "x" << d.height << ", want " << s.w << "x" << s.h;
    for (int y = 0; y < s.h; y++)
        for (int x = 0; x < s.w; x++) {
            const uint8_t *row = px + size_t(y) * stride;
            int i = s.bpp == 8 ? row[x] : (x & 1) ? (row[x / 2] & 15) : (row[x / 2] >> 4);
            uint8_t want[3];
            colour_word_rgb(words[2 * i], words[2 * i + 1], want);
            const uint8_t *have = &d.rgb[(size_t(y) * s.w + x) * 3];
            if (have[0] != want[0] || have[1] != want[1] || have[2] != want[2]) {
                ADD_FAILURE() << name << ": pixel " << x << "," << y << ": have "
                              << hexdump(std::string(reinterpret_cast<const char *>(have), 3)) << ", want "
                              << hexdump(std::string(reinterpret_cast<const char *>(want), 3));
                return;
            }
        }
}

// The title picture whose signature stands at data position at of "0".
void expect_title(const std::string &dir, const std::string &name, const Bytes &zero, Kind k, size_t at)
{
    ASSERT_LE(kDataAt + at + kKinds[k].len, zero.size()) << name;
    const Shape &s = *kKinds[k].shape;
    const uint8_t *words = zero.data() + kDataAt + at + 6;
    expect_picture(dir, bmp(name), s, words, words + (size_t(2) << s.bpp), size_t(s.w) * s.bpp / 8);
}

const Bytes &file_of(const SampleTree &t, const std::string &path)
{
    static const Bytes none;
    for (const SampleFile &f : t)
        if (f.path == path) return f.data;
    ADD_FAILURE() << path << " is not on the disc";
    return none;
}

void expect_meet(const std::string &dir, const SampleTree &t, int count)
{
    for (int i = 0; i < count; i++) {
        char vdp[32], meet[32];
        snprintf(vdp, sizeof vdp, "GAME/MT_VDP%d.GRP", kPaletteDigit[i]);
        snprintf(meet, sizeof meet, "GAME/MEET%02d.BMP", i);
        const Bytes &pal = file_of(t, vdp);
        const Bytes &px = file_of(t, meet);
        ASSERT_TRUE(pal.size() >= 9440 + 512 && px.size() >= 131072) << meet;
        expect_picture(dir, kMeetNames[i], kScreen, pal.data() + 9440, px.data(), 512);
    }
}

// The three game-over pictures from the start byte at offset 7.
void expect_gmover(const std::string &dir, const SampleTree &t)
{
    const Bytes &gm = file_of(t, "GAME/GMOVER.BIN");
    const Bytes &face = file_of(t, "FACEFONT.GRP");
    ASSERT_TRUE(gm.size() >= 70400 && face.size() >= 512);
    const uint8_t *d = gm.data() + gm[7];
    expect_picture(dir, kGmoverNames[0], kGmover1, d, d + 32, 256);
    expect_picture(dir, kGmoverNames[1], kGmover2, d + 65568, d + 65568 + 32, 92);
    expect_picture(dir, kGmoverNames[2], kGmover3, face.data(), d + 67808, 48);
}

SampleTree choice4_tree()
{
    SampleTree t;
    sample_title(&t, SampleOptions());
    sample_meet(&t, SampleOptions());
    sample_faces_items(&t, SampleOptions());
    return t;
}

// A file "0" whose data (from offset 46,080) is n bytes of zeros with a
// signature and record of a kind at each position given. Colour words
// carry bit 15 and pixel bytes stay below 0x40, so no signature arises by
// chance at an even position; a record reaching past n is cut at n. The
// bytes before the data hold a screen signature that must not be found.
struct Placed {
    Kind kind;
    size_t at;
};

Bytes title_file(size_t n, const std::vector<Placed> &placed)
{
    Bytes f(kDataAt + n + kScreenLen, 0);
    std::copy(kScreenSig.begin(), kScreenSig.end(), f.begin() + 2048);
    for (const Placed &p : placed) {
        uint8_t *at = f.data() + kDataAt + p.at;
        const KindInfo &k = kKinds[p.kind];
        std::copy(k.sig->begin(), k.sig->end(), at);
        size_t colours = size_t(1) << k.shape->bpp;
        for (size_t i = 0; i < colours; i++)
            sample_be16(at + 6 + 2 * i, uint32_t(0x8000 | ((p.at / 2 + i * 1237) & 0x7FFF)));
        for (size_t i = 6 + 2 * colours; i < k.len; i++) at[i] = uint8_t((i / 3 + p.at / 2) & 0x3F);
    }
    f.resize(kDataAt + n);
    return f;
}

class TitleMeet : public testing::Test {
protected:
    std::vector<std::string> dirs;
    void TearDown() override
    {
        for (const std::string &d : dirs) remove_tree(d);
    }
    // Runs choice 4 on a disc written from tree, into a fresh output folder
    // in which a folder named blocked (if any) is made first.
    RunResult run(const SampleTree &tree, std::string *out, const std::string &extra = "",
                  const std::string &blocked = "")
    {
        std::string disc = write_sample_disc("tm-disc", tree);
        dirs.push_back(disc);
        *out = make_temp_dir("tm-out");
        dirs.push_back(*out);
        EXPECT_FALSE(disc.empty() || out->empty());
        if (!blocked.empty()) {
            EXPECT_TRUE(std::filesystem::create_directory(*out + "/" + blocked));
        }
        return run_extractor(drive_run(disc, *out, '4', extra));
    }
};

std::vector<std::string> title_files(size_t n)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++) v.push_back(bmp(kTitleNames[i]));
    return v;
}

const std::string kAllDone = done_lines(title_files(19)) + done_lines(kMeetNames) + done_lines(kGmoverNames);

TEST_F(TitleMeet, SampleDiscWritesAll26)
{
    SampleTree t = choice4_tree();
    const Bytes &zero = file_of(t, "0");
    ASSERT_EQ(zero.size(), kDataAt + kDataMax);

    // Choice 4 never asks the palette question, so a y after the menu
    // answer is thrown away unread and palette entry 0 keeps its colour
    // word's colour (checked in every colour table below).
    const char *const inputs[] = {"", "y\n"};
    for (const char *extra : inputs) {
        SCOPED_TRACE(std::string("input after the choice: \"") + extra + "\"");
        std::string out;
        RunResult r = run(t, &out, extra);
        EXPECT_EQ(r.status, 0) << "have " << r.status << ", want 0";
        EXPECT_EQ(r.out, dialogue_prefix() + kAllDone);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(list_files(out),
                  sorted_union(sorted_union(title_files(19), kMeetNames), kGmoverNames));

        // The sample's 19 records lie back to back from data position 64;
        // the earlier signatures (one before the data, a KUNSHU at 16, a
        // screen at the odd position 41) must not have been taken.
        size_t at = 64;
        for (size_t i = 0; i < 19; i++) {
            Kind k = i < 4 ? SCREEN : i < 12 ? KUNSHU : TITLE;
            expect_title(out, kTitleNames[i], zero, k, at);
            at += kKinds[k].len;
        }
        expect_meet(out, t, 4);
        expect_gmover(out, t);
    }
}

// Edge cases of the scan of "0", each with its own data; the meeting and
// game-over sets run after it unchanged.
TEST_F(TitleMeet, TitleScan)
{
    constexpr size_t S = kScreenLen, K = kKunshuLen, T = kTitleLen;
    struct ScanCase {
        const char *name;
        size_t n;                   // bytes of data after offset 46,080
        std::vector<Placed> placed;
        std::vector<Placed> want;    // the records written, in order
        bool unsupported;
    };
    std::vector<Placed> nine_kunshu_eight_title{{SCREEN, 0}};
    for (size_t i = 0; i < 9; i++) nine_kunshu_eight_title.push_back({KUNSHU, S + i * K});
    for (size_t i = 0; i < 8; i++) nine_kunshu_eight_title.push_back({TITLE, S + 9 * K + i * T});
    std::vector<Placed> eight_kunshu_seven_title{{SCREEN, 0}};
    for (size_t i = 0; i < 8; i++) eight_kunshu_seven_title.push_back({KUNSHU, S + i * K});
    for (size_t i = 0; i < 7; i++) eight_kunshu_seven_title.push_back({TITLE, S + 9 * K + i * T});

    const ScanCase cases[] = {
        {"exactly the minimum span after the first screen: the guard passes", 100 + kMinSpan,
         {{SCREEN, 100}, {SCREEN, 100 + S}}, {{SCREEN, 100}, {SCREEN, 100 + S}}, false},
        {"one byte under the minimum span: unsupported, nothing written", 100 + kMinSpan - 1,
         {{SCREEN, 100}, {SCREEN, 100 + S}}, {}, true},
        {"screen signatures only at odd positions: none found", kDataMax, {{SCREEN, 1}, {SCREEN, 1 + S}}, {}, true},
        {"no signature at all: unsupported", kDataMax, {}, {}, true},
        {"a file \"0\" of 46,080 bytes: no data, unsupported rather than a read error", 0, {}, {}, true},
        {"KUNSHU and TITLE before the first screen are never seen", kDataMax,
         {{KUNSHU, 0}, {TITLE, K}, {SCREEN, K + T}}, {{SCREEN, K + T}}, false},
        {"odd-position signatures after the first screen are passed over", kDataMax,
         {{SCREEN, 0}, {KUNSHU, S + 1}, {TITLE, S + K + 3}, {KUNSHU, S + K + T + 100}},
         {{SCREEN, 0}, {KUNSHU, S + K + T + 100}}, false},
        {"a fifth screen gives no file; the scan goes on inside its record", kDataMax,
         {{SCREEN, 0}, {SCREEN, S}, {SCREEN, 2 * S}, {SCREEN, 3 * S}, {SCREEN, 4 * S}, {TITLE, 4 * S + 1000}},
         {{SCREEN, 0}, {SCREEN, S}, {SCREEN, 2 * S}, {SCREEN, 3 * S}, {TITLE, 4 * S + 1000}}, false},
        {"a ninth KUNSHU and an eighth TITLE give no file", kDataMax, nine_kunshu_eight_title,
         eight_kunshu_seven_title, false},
        {"a record ending exactly at the end of the data is taken", 699700 + T, {{SCREEN, 0}, {TITLE, 699700}},
         {{SCREEN, 0}, {TITLE, 699700}}, false},
        {"a record one byte past the end is not taken", 699700 + T - 1, {{SCREEN, 0}, {TITLE, 699700}},
         {{SCREEN, 0}}, false},
        {"a screen record past the end is skipped, a whole TITLE inside it still taken", kDataMax,
         {{SCREEN, 0}, {SCREEN, kDataMax - 1000}, {TITLE, kDataMax - 500}}, {{SCREEN, 0}, {TITLE, kDataMax - 500}},
         false},
    };
    SampleTree base = choice4_tree();
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        SampleTree t = base;
        sample_find(&t, "0")->data = title_file(c.n, c.placed);
        const Bytes &zero = file_of(t, "0");
        std::string out;
        RunResult r = run(t, &out);

        // Names follow each kind's own counter.
        std::vector<std::string> names;
        size_t next[3] = {0, 4, 12};
        for (const Placed &f : c.want) names.push_back(kTitleNames[next[f.kind]++]);
        std::string want_out = dialogue_prefix();
        for (const std::string &n : names) want_out += "done > " + bmp(n) + "\n";
        if (c.unsupported) want_out += kMsgError + kMsgUnsupported + "0\n";
        want_out += done_lines(kMeetNames) + done_lines(kGmoverNames);
        int want_status = c.unsupported ? 255 : 0;

        EXPECT_EQ(r.status, want_status) << "have " << r.status << ", want " << want_status;
        EXPECT_EQ(r.out, want_out);
        std::vector<std::string> files;
        for (const std::string &n : names) files.push_back(bmp(n));
        EXPECT_EQ(list_files(out), sorted_union(sorted_union(files, kMeetNames), kGmoverNames));
        for (size_t i = 0; i < c.want.size(); i++) expect_title(out, names[i], zero, c.want[i].kind, c.want[i].at);
    }
}

// The start byte at offset 7 of GMOVER.BIN places the three pictures.
TEST_F(TitleMeet, GmoverStartByte)
{
    struct StartCase {
        const char *name;
        uint8_t start;
    };
    const StartCase cases[] = {
        {"start byte 0: the first eight bytes are the first four colour words", 0},
        {"start byte 255: all three pictures still inside the 70,400 bytes read", 255},
    };
    SampleTree base = choice4_tree();
    const Bytes &sample = file_of(base, "GAME/GMOVER.BIN");
    const size_t sample_start = sample[7];
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        SampleTree t = base;
        // The sample's records moved to the new start, the bytes in front
        // of them a pattern of their own, the file kept at 70,400 bytes.
        Bytes gm(70400);
        for (size_t i = 0; i < gm.size(); i++) gm[i] = uint8_t(i * 29 + 7);
        for (size_t i = c.start; i < gm.size() && sample_start + i - c.start < sample.size(); i++)
            gm[i] = sample[sample_start + i - c.start];
        gm[7] = c.start;
        sample_find(&t, "GAME/GMOVER.BIN")->data = gm;
        std::string out;
        RunResult r = run(t, &out);
        EXPECT_EQ(r.status, 0) << "have " << r.status << ", want 0";
        EXPECT_EQ(r.out, dialogue_prefix() + kAllDone);
        expect_gmover(out, t);
    }
}

// Failures in each of the three extractors: each is reported once, ends
// only its own extractor (the files before it stay) and the next ones
// still run; the status is -1 (255) if any failed.
TEST_F(TitleMeet, Failures)
{
    struct Change {
        std::string path;
        long size;              // new size, or -1 to leave the file off the disc
    };
    struct FailCase {
        const char *name;
        std::vector<Change> changes;
        std::string blocked;    // output name taken by a folder
        size_t title_n, meet_n, gm_n;
        std::string title_tail, meet_tail, gm_tail;
    };
    const std::string none;
    const FailCase cases[] = {
        {"\"0\" missing: the title set fails, meeting and game-over still run", {{"0", -1}}, "", 0, 4, 3,
         kMsgError + kMsgNoFile + "Q:\\0\n", none, none},
        {"MAP.BMP taken by a folder: the title scan stops after TITLE_0", {}, "MAP.BMP", 1, 4, 3,
         kMsgError + kMsgWrite + "bmp_out\n", none, none},
        {"MT_VDP0.GRP of exactly 9,952 bytes is enough", {{"GAME/MT_VDP0.GRP", 9952}}, "", 19, 4, 3, none, none,
         none},
        {"MT_VDP5.GRP of 9,951 bytes: read error at screen 1", {{"GAME/MT_VDP5.GRP", 9951}}, "", 19, 1, 3, none,
         kMsgError + kMsgRead + "fread_chk\n", none},
        {"MEET02.BMP missing: MEET00 and MEET01 stay", {{"GAME/MEET02.BMP", -1}}, "", 19, 2, 3, none,
         kMsgError + kMsgNoFile + "Q:\\GAME\\MEET02.BMP\n", none},
        {"MEET03.BMP one byte short: read error", {{"GAME/MEET03.BMP", 131071}}, "", 19, 3, 3, none,
         kMsgError + kMsgRead + "fread_chk\n", none},
        {"MEET01.BMP taken by a folder: write error", {}, "MEET01.BMP", 19, 1, 3, none,
         kMsgError + kMsgWrite + "bmp_out\n", none},
        {"GMOVER.BIN one byte short: nothing of it written", {{"GAME/GMOVER.BIN", 70399}}, "", 19, 4, 0, none, none,
         kMsgError + kMsgRead + "fread_chk\n"},
        {"FACEFONT.GRP missing: GMOVER_1 and GMOVER_2 stay", {{"FACEFONT.GRP", -1}}, "", 19, 4, 2, none, none,
         kMsgError + kMsgNoFile + "Q:\\FACEFONT.GRP\n"},
        {"FACEFONT.GRP of 511 bytes: read error", {{"FACEFONT.GRP", 511}}, "", 19, 4, 2, none, none,
         kMsgError + kMsgRead + "fread_chk\n"},
        {"GMOVER_2.BMP taken by a folder: write error", {}, "GMOVER_2.BMP", 19, 4, 1, none, none,
         kMsgError + kMsgWrite + "bmp_out\n"},
        {"all three fail: one message each",
         {{"0", 46080 + 1000}, {"GAME/MEET00.BMP", -1}, {"GAME/GMOVER.BIN", 7}}, "", 0, 0, 0,
         kMsgError + kMsgUnsupported + "0\n", kMsgError + kMsgNoFile + "Q:\\GAME\\MEET00.BMP\n", kMsgError + kMsgRead + "fread_chk\n"},
    };
    SampleTree base = choice4_tree();
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        SampleTree t = base;
        for (const Change &ch : c.changes) {
            SampleFile *f = sample_find(&t, ch.path);
            ASSERT_NE(f, nullptr) << ch.path;
            if (ch.size >= 0) {
                ASSERT_LE(size_t(ch.size), f->data.size()) << ch.path;
                f->data.resize(size_t(ch.size));
            } else {
                t.erase(t.begin() + (f - t.data()));
            }
        }
        std::string out;
        RunResult r = run(t, &out, "", c.blocked);
        bool ok = c.title_tail.empty() && c.meet_tail.empty() && c.gm_tail.empty();
        int want_status = ok ? 0 : 255;
        EXPECT_EQ(r.status, want_status) << "have " << r.status << ", want " << want_status;
        EXPECT_EQ(r.out, dialogue_prefix() + done_lines(title_files(c.title_n)) + c.title_tail +
                             done_lines(first(kMeetNames, c.meet_n)) + c.meet_tail +
                             done_lines(first(kGmoverNames, c.gm_n)) + c.gm_tail);
        EXPECT_EQ(list_files(out), sorted_union(sorted_union(title_files(c.title_n), first(kMeetNames, c.meet_n)),
                                                first(kGmoverNames, c.gm_n)));
        // What was written before a failure is whole.
        if (c.meet_n > 0) expect_meet(out, t, int(c.meet_n));
        if (c.gm_n > 0) {
            const Bytes &gm = file_of(t, "GAME/GMOVER.BIN");
            expect_picture(out, kGmoverNames[0], kGmover1, gm.data() + gm[7], gm.data() + gm[7] + 32, 256);
        }
    }
}

} // namespace
