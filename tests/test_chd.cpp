// CHD images as disc sources: made by chdman (Debian's mame-tools) from a
// redump-style BIN/CUE of the sample disc (MODE1/2352 data with correct
// EDC/ECC, so that chdman strips them, and an audio track with a tone, so
// that FLAC hunks occur) and from its ISO; and CHDs written here from the
// hunks of chdman's uncompressed CHD, where a test needs a codec chdman
// lacks (cdzs) or a map field set to a chosen value. What a CHD gives is
// compared with what the folder gives, byte for byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#ifdef HALVORN_CHD_ALL_CODECS
#include <zstd.h>
#endif

#include "disc/cd_sector.h"
#include "disc/chd.h"
#include "disc/disc.h"
#include "disc/disc_image.h"
#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

const uint64_t kPregap = 150; // the silent INDEX 00 before the audio track

// What `chdman info -v` says of a CHD.
std::string chdman_info(const std::string &chd) { return shell_output("chdman info -v -i " + shell_arg(chd) + " 2>&1"); }

// A rip of iso as one BIN and its sheet in dir: the data track, then the
// audio track's pregap (silence, stored as INDEX 00) and its tone.
std::string write_rip(const std::string &dir, const std::string &iso, size_t tone_frames)
{
    std::string data = raw_sectors_ecc(iso);
    uint64_t sectors = data.size() / 2352;
    write_file(dir + "/rip.bin", data + std::string(kPregap * 2352, '\0') + tone_sectors(tone_frames));
    std::string cue = "FILE \"rip.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
                      "  TRACK 02 AUDIO\r\n    INDEX 00 " +
                      msf(sectors) + "\r\n    INDEX 01 " + msf(sectors + kPregap) + "\r\n";
    write_file(dir + "/rip.cue", cue);
    return dir + "/rip.cue";
}

// ---- A CHD writer of the tests' own, from the format ----

uint32_t get32(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
}
uint64_t get64(const std::string &b, size_t at) { return uint64_t(get32(b, at)) << 32 | get32(b, at + 4); }
void put(std::string *b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) (*b)[at + size_t(i)] = char(v >> (8 * (bytes - 1 - i)));
}
std::string be(uint64_t v, int bytes)
{
    std::string s(size_t(bytes), '\0');
    put(&s, 0, v, bytes);
    return s;
}

struct BitWriter {
    std::string bytes;
    int used = 8; // bits used in the last byte
    void put(uint64_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (used == 8) {
                bytes += '\0';
                used = 0;
            }
            if ((v >> i) & 1) bytes.back() = char(uint8_t(bytes.back()) | (0x80 >> used));
            used++;
        }
    }
};

struct BuiltHunk {
    int type = 0;        // 0: compressors[0], 5: same as hunk `target`
    std::string stored;  // bytes in the file
    uint32_t length = 0; // length the map gives
    uint16_t crc = 0;    // CRC16 the map gives
    uint64_t target = 0;
};

// A compressed CHD as the test lays it out: header, metadata from 124,
// the hunks, the map. Fields left as they are make a valid file; tests
// change one to make a damaged one.
struct BuiltChd {
    std::string header;
    std::vector<std::string> meta; // each entry's 16-byte head and data, next pointer filled in when written
    std::vector<BuiltHunk> hunks;
    int length_bits = 24, self_bits = 24;       // widths the stream is written with
    int header_length_bits = -1, header_self_bits = -1; // widths the map header claims, -1 the same
    uint16_t map_crc_xor = 0;
};

typedef std::string (*Packer)(const std::string &);

std::string deflate_raw(const std::string &in)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(in.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END ? out : "";
}

#ifdef HALVORN_CHD_ALL_CODECS
std::string zstd_frame(const std::string &in)
{
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress(&out[0], out.size(), in.data(), in.size(), 19);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}
#endif

// Rebuilds chdman's uncompressed CHD (-c none) as a compressed one whose
// hunks are all compressors[0] (fourcc) through the CD front end, packing
// the sector and subcode streams with pack, and whose repeated hunks are
// copies of the first one like them. The SHA-1s carry over: the logical
// bytes and the metadata are the same.
bool build_chd(const std::string &plain, uint32_t fourcc, Packer pack, BuiltChd *out)
{
    if (plain.size() < 124 || plain.compare(0, 8, "MComprHD") != 0 || get32(plain, 16) != 0) return false;
    uint64_t logical = get64(plain, 32), map_at = get64(plain, 40), meta_at = get64(plain, 48);
    uint32_t hunk_bytes = get32(plain, 56), frames = hunk_bytes / 2448;
    uint64_t count = (logical + hunk_bytes - 1) / hunk_bytes;
    out->header = plain.substr(0, 124);
    put(&out->header, 16, fourcc, 4);
    for (uint64_t at = meta_at; at != 0; at = get64(plain, size_t(at) + 8)) {
        uint32_t len = get32(plain, size_t(at) + 4) & 0xFFFFFF;
        out->meta.push_back(plain.substr(size_t(at), 16 + len));
        if (out->meta.size() > 200) return false;
    }
    std::map<std::string, uint64_t> seen;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t unit = get32(plain, size_t(map_at + 4 * i));
        std::string hunk = unit == 0 ? std::string(hunk_bytes, '\0') : plain.substr(size_t(unit * hunk_bytes), hunk_bytes);
        BuiltHunk h;
        h.crc = crc16_bits(hunk);
        auto found = seen.find(hunk);
        if (found != seen.end()) {
            h.type = 5;
            h.target = found->second;
        } else {
            seen[hunk] = i;
            std::string sectors, sub;
            for (uint32_t f = 0; f < frames; f++) {
                sectors += hunk.substr(size_t(f) * 2448, 2352);
                sub += hunk.substr(size_t(f) * 2448 + 2352, 96);
            }
            std::string base = pack(sectors), rest = pack(sub);
            if (base.empty() || rest.empty()) return false;
            // No frame had its ECC removed; then the sector stream's length.
            h.stored = std::string((frames + 7) / 8, '\0') + be(base.size(), hunk_bytes < 65536 ? 2 : 3) + base + rest;
            h.length = uint32_t(h.stored.size());
        }
        out->hunks.push_back(h);
    }
    return true;
}

// The file: header, metadata chain, hunks, then the map with a Huffman
// code giving every symbol 4 bits (so a symbol's code is its value).
std::string write_chd(const BuiltChd &c)
{
    std::string file = c.header;
    put(&file, 48, c.meta.empty() ? 0 : 124, 8);
    for (size_t i = 0; i < c.meta.size(); i++) {
        std::string e = c.meta[i];
        put(&e, 8, i + 1 < c.meta.size() ? file.size() + e.size() : 0, 8);
        file += e;
    }
    uint64_t first = file.size(), offset = first;
    for (const BuiltHunk &h : c.hunks) file += h.stored;
    BitWriter bits;
    for (int s = 0; s < 16; s++) bits.put(4, 4);
    for (const BuiltHunk &h : c.hunks) bits.put(uint64_t(h.type), 4);
    std::string records;
    for (const BuiltHunk &h : c.hunks) {
        if (h.type == 5) {
            bits.put(h.target, c.self_bits);
            records += std::string(1, char(5)) + be(0, 3) + be(h.target, 6) + be(0, 2);
        } else {
            bits.put(h.length, c.length_bits);
            bits.put(h.crc, 16);
            records += std::string(1, char(h.type)) + be(h.length, 3) + be(offset, 6) + be(h.crc, 2);
            // Offsets follow from the lengths the map gives, as a reader
            // computes them, so a changed length keeps the map's CRC right.
            offset += h.length;
        }
    }
    uint16_t crc = uint16_t(crc16_bits(records) ^ c.map_crc_xor);
    int lb = c.header_length_bits < 0 ? c.length_bits : c.header_length_bits;
    int sb = c.header_self_bits < 0 ? c.self_bits : c.header_self_bits;
    put(&file, 40, file.size(), 8);
    file += be(bits.bytes.size(), 4) + be(first, 6) + be(crc, 2) + char(lb) + char(sb) + char(0) + char(0);
    file += bits.bytes;
    return file;
}

// ---- Sample discs ----

class Chd : public TempDirTest {
protected:
    // Writes tree into a folder, packs it with xorriso and rips it as a
    // BIN/CUE into dir. Returns the folder; *iso is the ISO's path.
    std::string disc(const SampleTree &tree, const std::string &dir, std::string *iso, std::string *cue)
    {
        std::string folder = write_sample_disc("chd-disc", tree);
        dirs.push_back(folder);
        *iso = dir + "/disc.iso";
        EXPECT_TRUE(pack_iso(folder, *iso)) << "xorriso could not pack the sample disc";
        *cue = write_rip(dir, read_file(*iso), 300);
        return folder;
    }

    // The sample disc ripped into dir and packed by chdman with its
    // defaults: the CHD's bytes, the ISO's and the rip's raw data sectors.
    void packed_rip(const std::string &dir, std::string *chd, std::string *iso, std::string *raw)
    {
        std::string iso_path, cue;
        disc(sample_disc_files(), dir, &iso_path, &cue);
        ASSERT_TRUE(chdman_createcd(cue, dir + "/disc.chd"));
        *chd = read_file(dir + "/disc.chd");
        *iso = read_file(iso_path);
        *raw = raw_sectors_ecc(*iso);
    }
};

// One way of packing the sample disc with chdman.
struct Pack {
    const char *name; // for the test's name
    const char *options;
    bool from_iso;    // packs the ISO, not the BIN/CUE rip
};

const Pack kPacks[] = {
    {"DefaultCodecs", "", false},          // cdlz, cdzl and cdfl
    {"Cdzl", "-c cdzl", false},
    {"Cdlz", "-c cdlz", false},
    {"Cdfl", "-c cdfl", false},            // the data sectors as FLAC too
    {"Uncompressed", "-c none", false},    // the 4-byte map
    {"Hunks32Frames", "-hs 78336", false}, // 3-byte stream lengths, lengthbits 17
    {"FromIso", "", true},                 // a MODE1 track: user data at frame byte 0
};

// Test names and messages show a packing by its name.
void PrintTo(const Pack &p, std::ostream *os) { *os << p.name; }

class ChdEveryChoice : public Chd, public testing::WithParamInterface<Pack> {};

// One test per packing, so that each runs in its own time limit (the
// sanitizer build is slow).
TEST_P(ChdEveryChoice, AsFromTheFolder)
{
    const Pack &p = GetParam();
    std::string dir = temp("chd-all"), iso, cue;
    std::string folder = disc(sample_disc_files(), dir, &iso, &cue);
    std::string chd = dir + "/disc.chd";
    ASSERT_TRUE(chdman_createcd(p.from_iso ? iso : cue, chd, p.options));
    if (std::string(p.name) == "DefaultCodecs") {
        // The rip makes chdman use all three of its CD codecs.
        std::string info = chdman_info(chd);
        for (const char *codec : {"CD LZMA", "CD Deflate", "CD FLAC"})
            EXPECT_NE(info.find(codec), std::string::npos) << "no " << codec << " hunk in the CHD:\n" << info;
    }
    for (char choice = '1'; choice <= '8'; choice++) {
        Outcome want = choice_outcome(folder, choice);
        ASSERT_EQ(want.run.status, 0) << "choice " << choice << " on the folder";
        ASSERT_FALSE(want.names.empty()) << "choice " << choice << " wrote nothing from the folder";
        EXPECT_EQ(outcome_difference(choice_outcome(chd, choice), want), "") << p.name << ", choice " << choice;
    }
}

INSTANTIATE_TEST_SUITE_P(Chdman, ChdEveryChoice, testing::ValuesIn(kPacks),
                         [](const testing::TestParamInfo<Pack> &info) { return std::string(info.param.name); });

// The CHD's bytes from memory, for the reader's own interface.
int64_t read_from_string(void *ctx, uint64_t pos, uint8_t *dst, size_t n)
{
    const std::string &file = *static_cast<const std::string *>(ctx);
    if (pos >= file.size()) return 0;
    size_t take = file.size() - pos < n ? size_t(file.size() - pos) : n;
    memcpy(dst, file.data() + pos, take);
    return int64_t(take);
}

// Decoding ahead on pools of 0, 1, 2 and 4 threads, over reads in the
// order a run makes them (files one after another) and out of it (a jump
// back, overlapping reads, the last sector alone): every frame is the
// rip's own sector, every data byte the ISO's.
TEST_F(Chd, EveryPoolSizeGivesTheRipsBytes)
{
    std::string file, iso, raw;
    ASSERT_NO_FATAL_FAILURE(packed_rip(temp("chd-pool"), &file, &iso, &raw));
    const uint64_t sectors = iso.size() / 2048;
    std::vector<std::pair<uint64_t, uint64_t>> reads; // first sector, count
    for (uint64_t s = 0; s < sectors; s += 150) reads.push_back({s, sectors - s < 150 ? sectors - s : 150});
    reads.push_back({3, 40});
    reads.push_back({20, 400});
    reads.push_back({sectors - 1, 1});
    for (int threads : {0, 1, 2, 4}) {
        ::Chd *chd = nullptr;
        std::string why;
        ASSERT_EQ(chd_open(read_from_string, const_cast<std::string *>(&file), file.size(), &chd, &why), CHD_OK) << why;
        chd_set_decode_threads(chd, threads);
        ASSERT_EQ(chd_data_bytes(chd), sectors * 2048);
        for (const auto &r : reads) {
            chd_will_read(chd, r.first, r.second);
            for (uint64_t s = r.first; s < r.first + r.second; s++) {
                const uint8_t *frame = nullptr;
                ASSERT_EQ(chd_read_frame(chd, s, &frame), CHD_OK) << threads << " threads, sector " << s;
                ASSERT_EQ(std::string(reinterpret_cast<const char *>(frame), 2352), raw.substr(s * 2352, 2352))
                    << threads << " threads, sector " << s;
            }
        }
        // Byte reads that start and end inside sectors, planned by the
        // reader itself.
        std::string bytes(size_t(777777), '\0');
        ASSERT_EQ(chd_read_data(chd, 1000, reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size()), CHD_OK);
        EXPECT_EQ(bytes, iso.substr(1000, bytes.size())) << threads << " threads";
        chd_close(chd);
    }
}

// A hunk's sectors at a time: chdman's hunks hold 8 frames, and the rip's
// data track starts at the CHD's first frame, so sector s lies in hunk
// s / 8 and the count is what is left of that hunk, of `most` and of the
// track, whichever is least. Every frame given is the rip's own sector,
// and every verdict that of a sector with a good EDC.
TEST_F(Chd, HunkAtATimeGivesTheRestOfTheHunk)
{
    std::string file, iso, raw;
    ASSERT_NO_FATAL_FAILURE(packed_rip(temp("chd-frames"), &file, &iso, &raw));
    const uint64_t sectors = iso.size() / 2048;
    ASSERT_GT(sectors, 40u);
    struct Case {
        const char *name;
        uint64_t first, most;
    };
    const Case cases[] = {
        {"one sector asked for", 0, 1},
        {"a whole hunk from its first sector", 8, 100},
        {"from the middle of a hunk to its end", 13, 100},
        {"fewer than the rest of the hunk", 17, 2},
        {"the hunk's last sector alone", 23, 5},
        {"the track's last sector", sectors - 1, 50},
        {"the track ends before the hunk's frames do", sectors - 2, 8},
    };
    for (int threads : {0, 2}) {
        ::Chd *chd = nullptr;
        std::string why;
        ASSERT_EQ(chd_open(read_from_string, const_cast<std::string *>(&file), file.size(), &chd, &why), CHD_OK) << why;
        chd_set_decode_threads(chd, threads);
        for (const Case &k : cases) {
            uint64_t left_in_hunk = 8 - k.first % 8, want = k.most;
            if (left_in_hunk < want) want = left_in_hunk;
            if (sectors - k.first < want) want = sectors - k.first;
            const uint8_t *frames = nullptr, *edcs = nullptr;
            uint32_t count = 0;
            ASSERT_EQ(chd_read_frames(chd, k.first, k.most, &frames, &count, &edcs), CHD_OK) << k.name;
            ASSERT_EQ(count, want) << k.name;
            ASSERT_NE(edcs, nullptr) << k.name;
            for (uint32_t i = 0; i < count; i++) {
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(frames) + size_t(i) * CHD_FRAME_BYTES, 2352),
                          raw.substr((k.first + i) * 2352, 2352))
                    << k.name << ", sector " << k.first + i << ", " << threads << " threads";
                EXPECT_EQ(edcs[i], CD_CHECK_OK) << k.name << ", sector " << k.first + i;
            }
        }
        const uint8_t *frames = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(chd_read_frames(chd, 0, 0, &frames, &count), CHD_IO_ERROR) << "no sector asked for";
        EXPECT_EQ(chd_read_frames(chd, sectors, 1, &frames, &count), CHD_IO_ERROR) << "past the track";
        chd_close(chd);
    }
}

// The counts line HALVORN_CHD_STATS makes the reader write: hunks
// decoded, decoded more than once, decoded and never read; false when err
// holds no such line.
bool decode_counts(const std::string &err, unsigned *decoded, unsigned *again, unsigned *unused)
{
    size_t at = err.find("chd: ");
    return at != std::string::npos &&
           sscanf(err.c_str() + at, "chd: %u hunks decoded, %u of them more than once, %u never read", decoded, again,
                  unused) == 3;
}

// The reader's counts line, written to standard error when chd is closed,
// caught in a file.
std::string close_counted(::Chd *chd, const std::string &file)
{
    fflush(stderr);
    int saved = dup(2);
    FILE *f = fopen(file.c_str(), "w");
    if (saved < 0 || !f) {
        chd_close(chd);
        return "";
    }
    dup2(fileno(f), 2);
    chd_close(chd);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    return read_file(file);
}

// A run's plan on a CHD larger than the reader's 6 MB of kept hunks: a
// file read, then 7 MB of others, then the first file again. With the
// plan given, the first file's hunks are kept for its second read, every
// hunk the reads take is decoded once, on every pool size, and none that
// no read takes; the bytes are the rip's. The hunks expected are counted
// here from the sectors read (8 frames a hunk, no hunk a copy of another:
// each sector's bytes are its own).
TEST_F(Chd, PlannedRunDecodesEachHunkOnce)
{
    const uint64_t sectors = 4000;
    std::string iso(size_t(sectors) * 2048, '\0');
    for (uint64_t s = 0; s < sectors; s++)
        for (size_t i = 0; i < 2048; i++) iso[size_t(s * 2048 + i)] = char((s * 7 + i / 64 + (i % 5) * s) & 0xFF);
    std::string dir = temp("chd-plan");
    const std::string raw = raw_sectors_ecc(iso);
    ASSERT_TRUE(write_file(dir + "/big.bin", raw));
    ASSERT_TRUE(write_file(dir + "/big.cue", "FILE \"big.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"));
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(dir + "/big.cue") + " -o " + shell_arg(dir + "/big.chd")));
    ASSERT_EQ(chdman_info(dir + "/big.chd").find("Copy from self"), std::string::npos) << "a hunk is a copy";
    const std::string file = read_file(dir + "/big.chd");
    // Sectors [first, first + count): a file at 40, 3,000 sectors of others
    // in files of 150 (23 hunks more than the 6 MB hold), then the first
    // file again and one beside it.
    std::vector<ChdExtent> plan = {{40, 100}};
    for (uint64_t s = 200; s < 3200; s += 150) plan.push_back({s, 150});
    plan.push_back({40, 100});
    plan.push_back({3500, 30});
    std::vector<bool> wanted(size_t(sectors / 8 + 1), false);
    for (const ChdExtent &e : plan)
        for (uint64_t s = e.first; s < e.first + e.count; s++) wanted[size_t(s / 8)] = true;
    unsigned want = 0;
    for (bool w : wanted) want += w;
    setenv("HALVORN_CHD_STATS", "1", 1);
    for (int threads : {0, 1, 4}) {
        ::Chd *chd = nullptr;
        std::string why;
        ASSERT_EQ(chd_open(read_from_string, const_cast<std::string *>(&file), file.size(), &chd, &why), CHD_OK) << why;
        chd_set_decode_threads(chd, threads);
        chd_plan_run(chd, plan.data(), plan.size());
        for (const ChdExtent &e : plan) {
            chd_will_read(chd, e.first, e.count);
            for (uint64_t s = e.first; s < e.first + e.count; s++) {
                const uint8_t *frame = nullptr;
                ASSERT_EQ(chd_read_frame(chd, s, &frame), CHD_OK) << threads << " threads, sector " << s;
                ASSERT_EQ(std::string(reinterpret_cast<const char *>(frame), 2352), raw.substr(size_t(s) * 2352, 2352))
                    << threads << " threads, sector " << s;
            }
        }
        std::string err = close_counted(chd, dir + "/counts");
        unsigned decoded = 0, again = 0, unused = 0;
        ASSERT_TRUE(decode_counts(err, &decoded, &again, &unused)) << err;
        EXPECT_EQ(decoded, want) << threads << " threads: " << err;
        EXPECT_EQ(again, 0u) << threads << " threads: " << err;
        EXPECT_EQ(unused, 0u) << threads << " threads: " << err;
    }
    unsetenv("HALVORN_CHD_STATS");
}

// The command line hands the reader the plan of the sets it runs: on the
// sample disc's CHD, every hunk it decodes is read, and none twice, for
// all the sets at once, for sets that read the same file (faces and the
// screens both read FACEFONT.GRP), and for one set; the pictures are the
// folder's.
TEST_F(Chd, CommandLineDecodesEachHunkOnce)
{
    std::string dir = temp("chd-cli"), iso, cue;
    std::string folder = disc(sample_disc_files(), dir, &iso, &cue);
    std::string chd = dir + "/disc.chd";
    ASSERT_TRUE(chdman_createcd(cue, chd));
    struct Case {
        const char *why;
        std::vector<std::string> sets;
    };
    const Case cases[] = {
        {"every set, in one run", {"all"}},
        {"two sets that read one file", {"faces", "screens"}},
        {"one set of many files", {"generals"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> outs;
        for (const std::string &source : {folder, chd}) {
            std::string out = temp("chd-cli-out");
            RunPlan p;
            p.args = {"-q", "-o", out, source};
            p.args.insert(p.args.end(), c.sets.begin(), c.sets.end());
            p.env = {"HALVORN_CHD_STATS=1"};
            p.time_limit = 120;
            RunResult r = run_extractor(p);
            ASSERT_EQ(r.status, 0) << c.why << ", " << source << ": " << r.err;
            std::string listing;
            for (const std::string &n : list_files(out)) listing += n + "\n" + read_file(out + "/" + n);
            outs.push_back(listing);
            if (source != chd) continue;
            unsigned decoded = 0, again = 0, unused = 0;
            ASSERT_TRUE(decode_counts(r.err, &decoded, &again, &unused)) << c.why << ": " << r.err;
            EXPECT_GT(decoded, 0u) << c.why;
            EXPECT_EQ(again, 0u) << c.why << ": " << r.err;
            EXPECT_EQ(unused, 0u) << c.why << ": " << r.err;
        }
        EXPECT_TRUE(outs[0] == outs[1]) << c.why << ": the CHD's pictures differ from the folder's";
    }
    // --check re-reads every set a manifest names, with the same plan.
    std::string out = temp("chd-cli-manifest");
    RunPlan make;
    make.args = {"-q", "-o", out, "--manifest", out + "/manifest.json", folder, "all"};
    make.time_limit = 120;
    ASSERT_EQ(run_extractor(make).status, 0);
    RunPlan check;
    check.args = {"--check", out + "/manifest.json", chd};
    check.env = {"HALVORN_CHD_STATS=1"};
    check.time_limit = 120;
    RunResult r = run_extractor(check);
    EXPECT_EQ(r.status, 0) << r.err;
    unsigned decoded = 0, again = 0, unused = 0;
    ASSERT_TRUE(decode_counts(r.err, &decoded, &again, &unused)) << r.err;
    EXPECT_EQ(again, 0u) << "--check: " << r.err;
    EXPECT_EQ(unused, 0u) << "--check: " << r.err;
}

// CHDs the tests write: a cdzl one that chdman itself verifies (so the
// writer is right), and its cdzs twin, which Debian's chdman cannot make.
TEST_F(Chd, WrittenHereAsFromTheFolder)
{
    std::string dir = temp("chd-own"), iso, cue;
    std::string folder = disc(small_tree(), dir, &iso, &cue);
    ASSERT_TRUE(chdman("createcd -f -c none -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/none.chd")));
    std::string plain = read_file(dir + "/none.chd");
    BuiltChd zl;
    ASSERT_TRUE(build_chd(plain, 0x63647A6C, deflate_raw, &zl));
    ASSERT_TRUE(write_file(dir + "/own-cdzl.chd", write_chd(zl)));
    ASSERT_TRUE(chdman("verify -i " + shell_arg(dir + "/own-cdzl.chd"))) << "chdman does not accept the test's CHD";
    Outcome want = choice_outcome(folder, '3');
    ASSERT_EQ(want.run.status, 0);
    EXPECT_EQ(outcome_difference(choice_outcome(dir + "/own-cdzl.chd", '3'), want), "") << "cdzl written here";
#ifdef HALVORN_CHD_ALL_CODECS
    BuiltChd zs;
    ASSERT_TRUE(build_chd(plain, 0x63647A73, zstd_frame, &zs));
    ASSERT_TRUE(write_file(dir + "/own-cdzs.chd", write_chd(zs)));
    EXPECT_EQ(outcome_difference(choice_outcome(dir + "/own-cdzs.chd", '3'), want), "") << "cdzs written here";
#endif
}

// Other places of the data track's sectors: MODE2 form 1 sectors (user
// data at frame byte 24), a pregap stored before INDEX 01 of track 1 (the
// track's sector 0 is its 151st frame), and the older CHTR track entries.
TEST_F(Chd, TrackLayoutsAsFromTheFolder)
{
    std::string dir = temp("chd-tracks"), iso_path, cue;
    std::string folder = disc(small_tree(), dir, &iso_path, &cue);
    const std::string iso = read_file(iso_path);
    const uint64_t sectors = iso.size() / 2048;
    ASSERT_TRUE(write_file(dir + "/m2.bin", raw_sectors(iso, 2)));
    ASSERT_TRUE(write_file(dir + "/m2.cue", "FILE \"m2.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"));
    ASSERT_TRUE(write_file(dir + "/gap.bin", std::string(kPregap * 2352, '\0') + raw_sectors_ecc(iso)));
    ASSERT_TRUE(write_file(dir + "/gap.cue", "FILE \"gap.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n"
                                             "    INDEX 01 " + msf(kPregap) + "\n"));
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(dir + "/m2.cue") + " -o " + shell_arg(dir + "/m2.chd")));
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(dir + "/gap.cue") + " -o " + shell_arg(dir + "/gap.chd")));
    ASSERT_NE(chdman_info(dir + "/m2.chd").find("TYPE:MODE2_RAW"), std::string::npos);
    ASSERT_NE(chdman_info(dir + "/gap.chd").find("PREGAP:150 PGTYPE:V"), std::string::npos)
        << chdman_info(dir + "/gap.chd");
    // The rip's entries rewritten as CHTR: tag and the first four fields.
    ASSERT_TRUE(chdman("createcd -f -c none -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/none.chd")));
    BuiltChd chtr;
    ASSERT_TRUE(build_chd(read_file(dir + "/none.chd"), 0x63647A6C, deflate_raw, &chtr));
    ASSERT_EQ(chtr.meta.size(), size_t(2));
    for (size_t i = 0; i < chtr.meta.size(); i++) {
        std::string text = chtr.meta[i].substr(16);
        text = text.substr(0, text.find(" PREGAP:")) + std::string(1, '\0');
        chtr.meta[i] = "CHTR" + chtr.meta[i].substr(4, 1) + be(text.size(), 3) + be(0, 8) + text;
    }
    // Track 2's CHTR entry counts no pregap; the data track is the same.
    ASSERT_EQ(chtr.meta[0].substr(16), "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:" + std::to_string(sectors) +
                                           std::string(1, '\0'));
    ASSERT_TRUE(write_file(dir + "/chtr.chd", write_chd(chtr)));

    struct Case {
        const char *name;
        std::string chd;
    };
    const Case cases[] = {
        {"MODE2/2352 BIN/CUE (MODE2_RAW)", dir + "/m2.chd"},
        {"stored pregap before track 1's INDEX 01", dir + "/gap.chd"},
        {"CHTR track entries", dir + "/chtr.chd"},
    };
    Outcome want = choice_outcome(folder, '3');
    ASSERT_EQ(want.run.status, 0);
    for (const Case &c : cases) EXPECT_EQ(outcome_difference(choice_outcome(c.chd, '3'), want), "") << c.name;
}

// The index of the first hunk holding a byte of path's data in a CHD of
// the rip (data track = track 1 from frame 0, MODE1_RAW).
uint64_t hunk_of(const std::string &iso, const std::string &path, uint32_t hunk_bytes)
{
    TestRecord r;
    if (!iso_find(iso, path, &r)) return 0;
    return (uint64_t(r.lba) * 2448 + 16) / hunk_bytes;
}

TEST_F(Chd, DamagedEndAsMissingFileOrReadError)
{
    std::string dir = temp("chd-bad"), iso_path, cue;
    std::string folder = disc(small_tree(), dir, &iso_path, &cue);
    std::string iso = read_file(iso_path);
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/good.chd")));
    ASSERT_TRUE(chdman("createcd -f -c none -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/none.chd")));
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/child.chd") + " -op " +
                       shell_arg(dir + "/good.chd")));
    const std::string good = read_file(dir + "/good.chd");
    BuiltChd built;
    ASSERT_TRUE(build_chd(read_file(dir + "/none.chd"), 0x63647A6C, deflate_raw, &built));
    const uint32_t hunk_bytes = get32(good, 56);
    const uint64_t item_hunk = hunk_of(iso, "GAME/ITEM.GRP", hunk_bytes);
    ASSERT_GT(item_hunk, 0u);
    ASSERT_EQ(built.hunks[item_hunk].type, 0) << "ITEM.GRP's first hunk must be stored, not a copy";
    uint64_t copy = 0; // a hunk that is a copy of an earlier one
    for (uint64_t i = 0; i < built.hunks.size() && !copy; i++)
        if (built.hunks[i].type == 5) copy = i;
    ASSERT_GT(copy, 0u);
    const uint64_t meta = get64(good, 48);
    const std::string first_text = good.substr(size_t(meta) + 16, 40);
    ASSERT_EQ(first_text.compare(0, 30, "TRACK:1 TYPE:MODE1_RAW SUBTYPE"), 0) << first_text;

    auto edit_good = [&](const std::function<void(std::string *)> &f) {
        std::string b = good;
        f(&b);
        return b;
    };
    auto edit_built = [&](const std::function<void(BuiltChd *)> &f) {
        BuiltChd b = built;
        f(&b);
        return write_chd(b);
    };
    enum Want { READS, MISSING, READ_ERROR };
    struct Case {
        const char *name;
        std::string bytes;
        Want want;
    };
    const Case cases[] = {
        {"chdman's CHD intact", good, READS},
        {"the tests' CHD intact", write_chd(built), READS},
        {"cut in the header", good.substr(0, 60), MISSING},
        {"cut in the map (at the end of the file)", good.substr(0, good.size() - 7), MISSING},
        {"cut in a hunk (the map lost with it)", good.substr(0, good.size() / 2), MISSING},
        {"map CRC changed", edit_built([](BuiltChd *b) { b->map_crc_xor = 0x0100; }), MISSING},
        {"hunk CRC of ITEM.GRP's hunk changed",
         edit_built([&](BuiltChd *b) { b->hunks[item_hunk].crc ^= 0x8001; }), READ_ERROR},
        {"hunk length of ITEM.GRP's hunk one byte longer",
         edit_built([&](BuiltChd *b) { b->hunks[item_hunk].length += 1; }), READ_ERROR},
        {"hunk length changed, the map's CRC left as it was",
         [&] {
             std::string intact = write_chd(built);
             std::string b = edit_built([&](BuiltChd *x) { x->hunks[item_hunk].length += 1; });
             size_t crc_at = size_t(get64(b, 40)) + 10;
             b.replace(crc_at, 2, intact, crc_at, 2);
             return b;
         }(),
         MISSING},
        {"hunk length of ITEM.GRP's hunk 0",
         edit_built([&](BuiltChd *b) { b->hunks[item_hunk].length = 0; }), READ_ERROR},
        {"a hunk's stored bytes changed",
         edit_built([&](BuiltChd *b) { b->hunks[item_hunk].stored[10] ^= 0x40; }), READ_ERROR},
        {"self reference to a later hunk",
         edit_built([&](BuiltChd *b) { b->hunks[copy].target = copy + 1; }), MISSING},
        {"self reference to the same hunk", edit_built([&](BuiltChd *b) { b->hunks[copy].target = copy; }),
         MISSING},
        {"self reference past the last hunk",
         edit_built([&](BuiltChd *b) { b->hunks[copy].target = 0xFFFFFF; }), MISSING},
        {"lengthbits 0 in the map header", edit_built([](BuiltChd *b) { b->header_length_bits = 0; }), MISSING},
        {"lengthbits 32 in the map header", edit_built([](BuiltChd *b) { b->header_length_bits = 32; }), MISSING},
        {"selfbits 0 in the map header", edit_built([](BuiltChd *b) { b->header_self_bits = 0; }), MISSING},
        {"selfbits 32 in the map header", edit_built([](BuiltChd *b) { b->header_self_bits = 32; }), MISSING},
        {"lengthbits 200 in the map header", edit_built([](BuiltChd *b) { b->header_length_bits = 200; }),
         MISSING},
        {"metadata chain that loops to its first entry", edit_good([&](std::string *b) { put(b, size_t(meta) + 8, meta, 8); }),
         MISSING},
        {"metadata entry past the end of the file",
         edit_good([&](std::string *b) { put(b, 48, b->size() - 4, 8); }), MISSING},
        {"data track with FRAMES beyond the logical size",
         edit_good([&](std::string *b) {
             size_t at = b->find("FRAMES:", size_t(meta));
             b->replace(at + 7, 5, "99999");
         }),
         MISSING},
        {"logical size of 0", edit_good([](std::string *b) { put(b, 32, 0, 8); }), MISSING},
        {"hunk size not a multiple of 2448", edit_good([](std::string *b) { put(b, 56, 19585, 4); }), MISSING},
        {"map offset past the end", edit_good([](std::string *b) { put(b, 40, uint64_t(1) << 62, 8); }), MISSING},
        {"version 4 (refused)", edit_good([](std::string *b) { put(b, 12, 4, 4); }), MISSING},
        {"hard disk codec (refused)", edit_good([](std::string *b) { put(b, 16, 0x7A6C6962, 4); }), MISSING},
        {"child CHD made with -op (refused)", read_file(dir + "/child.chd"), MISSING},
    };

    Outcome folder_run = choice_outcome(folder, '3');
    ASSERT_EQ(folder_run.run.status, 0);
    const std::string missing = dialogue_prefix() + kMsgError + kMsgNoFile + "Q:\\GAME\\ITEM.GRP\n";
    const std::string read_error = dialogue_prefix() + kMsgError + kMsgRead + "fread_chk\n";
    int n = 0;
    for (const Case &c : cases) {
        std::string path = dir + "/case" + std::to_string(n++) + ".chd";
        ASSERT_TRUE(write_file(path, c.bytes));
        Outcome have = choice_outcome(path, '3');
        EXPECT_EQ(have.run.signal, 0) << c.name << ": have signal " << have.run.signal << ", want none";
        // The reader's own reason, for the messages below.
        std::string why = "opens";
        disc_image_probe(path, &why);
        disc_image_close();
        if (c.want == READS) {
            EXPECT_EQ(outcome_difference(have, folder_run), "") << c.name;
            continue;
        }
        size_t from = dialogue_prefix().size();
        std::string tail = have.run.out.size() > from ? have.run.out.substr(from) : have.run.out;
        if (c.want == MISSING) {
            EXPECT_EQ(have.run.status, 255) << c.name;
            EXPECT_EQ(have.run.out, missing) << c.name << " (" << why << "): have " << hexdump(tail);
        } else {
            // A bad hunk is a read error, reported by fread_chk.
            EXPECT_EQ(have.run.status, 255) << c.name;
            EXPECT_EQ(have.run.out, read_error) << c.name << " (" << why << "): have " << hexdump(tail);
        }
        EXPECT_TRUE(have.names.empty()) << c.name << ": have " << have.names.size() << " files, want none";
    }
}

// The reason given for a CHD that is refused, through disc_image_probe
// (the text that a command line shows).
TEST_F(Chd, RefusalReasons)
{
    std::string dir = temp("chd-why"), iso, cue;
    disc(small_tree(), dir, &iso, &cue);
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/good.chd")));
    ASSERT_TRUE(chdman("createcd -f -i " + shell_arg(cue) + " -o " + shell_arg(dir + "/child.chd") + " -op " +
                       shell_arg(dir + "/good.chd")));
    const std::string good = read_file(dir + "/good.chd");
    const uint64_t meta = get64(good, 48);
    auto edit = [&](const std::function<void(std::string *)> &f) {
        std::string b = good;
        f(&b);
        return b;
    };
    struct Case {
        const char *name;
        std::string bytes;
        int want_result;
        std::string want_why; // the reason's beginning
    };
    const Case cases[] = {
        {"intact", good, 0, ""},
        {"child of another CHD", read_file(dir + "/child.chd"), DISC_NO_FILE, "CHD with a parent: "},
        {"version 4", edit([](std::string *b) { put(b, 12, 4, 4); }), DISC_NO_FILE,
         "CHD version 4: convert it with `chdman copy`"},
        {"laserdisc codec avhu", edit([](std::string *b) { put(b, 20, 0x61766875, 4); }), DISC_NO_FILE,
         "codec 'avhu' is not a CD codec"},
        {"GD-ROM track entry", edit([&](std::string *b) { b->replace(size_t(meta), 4, "CHGD"); }), DISC_NO_FILE,
         "GD-ROM CHD: "},
        {"DVD metadata", edit([&](std::string *b) { b->replace(size_t(meta), 4, "DVD "); }), DISC_NO_FILE,
         "DVD CHD: "},
        {"unit of 2048 bytes", edit([](std::string *b) { put(b, 60, 2048, 4); }), DISC_NO_FILE, "not a CD image: "},
        {"map CRC changed", edit([](std::string *b) { (*b)[size_t(get64(*b, 40)) + 10] ^= 1; }), DISC_NO_FILE,
         "damaged CHD: the map's CRC does not match"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string path = dir + "/why" + std::to_string(n++) + ".chd";
        ASSERT_TRUE(write_file(path, c.bytes));
        std::string why = "untouched";
        int r = disc_image_probe(path, &why);
        EXPECT_EQ(r, c.want_result) << c.name;
        if (c.want_result != 0) {
            EXPECT_EQ(why.compare(0, c.want_why.size(), c.want_why), 0) << c.name << ": have " << why;
        }
    }
    disc_image_close();
}

} // namespace
