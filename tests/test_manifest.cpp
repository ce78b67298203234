// The manifest and --check, through the binary on the sample disc: every
// record's hashes recomputed here (SHA-256 from libcrypto over the test's
// own serialization and decoding, written from docs/manifest.md), the
// same document from every kind of source, the ranges exact under byte
// flips, and --check's lines, summary and exit statuses.
#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "app/digest.h"
#include "tests/cd_image.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

using Json = nlohmann::json;

const char *const kSets[8] = {"events", "faces", "items", "screens", "battle", "icons", "soldiers", "generals"};

// The sets whose palette entry 0 --pal0 changes (the help's list).
bool asks_pal0(const std::string &set) { return set == "icons" || set == "soldiers" || set == "generals"; }

RunPlan plan(const std::vector<std::string> &args, const std::string &cwd = "")
{
    RunPlan p;
    p.args = args;
    p.cwd = cwd;
    p.time_limit = 120;
    return p;
}

Json parse(const std::string &text) { return Json::parse(text, nullptr, false); }

std::map<std::string, std::string> disc_files(const SampleTree &tree)
{
    std::map<std::string, std::string> m;
    for (const SampleFile &f : tree) m[f.path] = std::string(f.data.begin(), f.data.end());
    return m;
}

void put_le32(std::string *s, uint32_t v)
{
    for (int i = 0; i < 4; i++) *s += char(v >> (8 * i));
}

// 8-bit red, green, blue of the colour word at p (first byte high), 5-bit
// channels times 8.
void word_rgb(const std::string &b, uint64_t at, std::string *out)
{
    uint32_t v = uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]);
    *out += char((v & 31) << 3);
    *out += char(((v >> 5) & 31) << 3);
    *out += char(((v >> 10) & 31) << 3);
}

const Json *range_of(const Json &rec, const char *role)
{
    for (const Json &g : rec["ranges"])
        if (g["role"] == role) return &g;
    return nullptr;
}

// The content hash of a record as docs/manifest.md defines it, from the
// disc bytes its ranges name decoded by its layout; "" when the record
// lacks what its layout needs.
std::string content_from_disc(const Json &rec, const std::map<std::string, std::string> &disc, bool pal0)
{
    const uint32_t w = rec["width"], h = rec["height"], bits = rec["bits"];
    const Json &l = rec["layout"];
    const Json *px = range_of(rec, "pixels");
    if (!px || !disc.count((*px)["path"])) return "";
    const std::string &pf = disc.at((*px)["path"]);
    const uint64_t base = (*px)["offset"];
    std::string s;
    put_le32(&s, w);
    put_le32(&s, h);
    put_le32(&s, bits);
    put_le32(&s, bits == 24 ? 0 : 1u << bits);
    if (bits != 24) {
        const Json *pal = range_of(rec, "palette");
        if (!pal || !disc.count((*pal)["path"])) return "";
        const std::string &f = disc.at((*pal)["path"]);
        const uint64_t at = (*pal)["offset"];
        for (uint32_t k = 0; k < (1u << bits); k++) {
            if (k == 0 && pal0)
                s += std::string("\x01\x01\x01", 3);
            else
                word_rgb(f, at + 2 * k, &s);
        }
    }
    const std::string kind = l["kind"];
    const uint32_t sw = l["source_width"], cx = l["cut_x"], cy = l["cut_y"];
    const uint32_t tw = l["tile_width"], th = l["tile_height"], across = l["tiles_across"];
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            if (kind == "direct15") {
                word_rgb(pf, base + 2 * (uint64_t(y) * sw + x), &s);
                continue;
            }
            uint64_t pixel;
            if (kind == "sprite")
                pixel = uint64_t(y) * w + x;
            else if (tw)
                pixel = (uint64_t(y / th) * across + x / tw) * tw * th + uint64_t(y % th) * tw + x % tw;
            else
                pixel = uint64_t(y + cy) * sw + x + cx;
            uint64_t bit = pixel * bits;
            uint8_t byte = uint8_t(pf[base + bit / 8]);
            s += char(bits == 8 ? byte : bit % 8 == 0 ? byte >> 4 : byte & 15);
        }
    return sha_hex(s);
}

class Manifest : public TempDirTest {
protected:
    // The manifest of a run of sets over source, written to standard output.
    Json run_manifest(const std::string &source, const std::vector<std::string> &sets,
                      const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-o", temp("mf-out"), "--manifest", "-", source});
        args.insert(args.end(), sets.begin(), sets.end());
        RunResult r = run_extractor(plan(args));
        EXPECT_EQ(r.status, 0) << r.err;
        Json j = parse(r.out);
        EXPECT_FALSE(j.is_discarded()) << r.out.substr(0, 200);
        return j;
    }
};

// Every file's hash is the file's, every content hash is what the disc
// bytes of the record's ranges give by its layout, and every range's
// hash is its bytes'; in BMP and PNG, with and without --pal0.
TEST_F(Manifest, EveryRecordFromItsRangesAndTheDiscBytesAlone)
{
    SampleTree tree = sample_disc_files();
    const auto disc = disc_files(tree);
    std::string root = write_sample_disc("mf-disc", tree);
    dirs.push_back(root);
    struct Case {
        const char *why;
        std::vector<std::string> args;
        bool pal0;
    } const cases[] = {
        {"BMP files", {}, false},
        {"PNG files with transparency", {"-f", "png", "--transparent=all"}, false},
        {"BMP files with palette entry 0 #010101", {"--pal0"}, true},
    };
    std::map<std::string, std::string> plain; // set/name stem -> content hash of the first case
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string cwd = temp("mf-cwd");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", "-o", "out", "--manifest", "out/manifest.json", root});
        RunResult r = run_extractor(plan(args, cwd));
        ASSERT_EQ(r.status, 0) << r.err;
        Json m = parse(read_file(cwd + "/out/manifest.json"));
        ASSERT_TRUE(m.is_object());
        EXPECT_EQ(m["format_version"], 1);
        EXPECT_EQ(m["program"], "halvorn-extract");
        EXPECT_EQ(m["options"]["pal0"], c.pal0);
        EXPECT_EQ(m["source"]["kind"], "folder");
        EXPECT_EQ(m["source"]["name"], root);
        const Json &pics = m["pictures"];
        // One record per written file, in the order written.
        std::vector<std::string> files;
        for (const Json &p : pics) files.push_back(p["file"]);
        std::vector<std::string> listed = lines_of(run_extractor(plan({"-o", "out2", root}, cwd)).out);
        for (std::string &f : listed) f.replace(0, 5, "out/");
        if (c.args.empty()) {
            EXPECT_EQ(files, listed);
        }
        EXPECT_EQ(files.size(), list_files(cwd + "/out").size() - 1);
        int wrong = 0;
        for (const Json &p : pics) {
            const std::string name = p["name"], set = p["set"];
            SCOPED_TRACE(name);
            EXPECT_EQ(p["file"], "out/" + name);
            EXPECT_EQ(p["sha256"], sha_hex(read_file(cwd + "/" + std::string(p["file"]))));
            for (const Json &g : p["ranges"]) {
                const std::string &f = disc.at(g["path"]);
                EXPECT_EQ(g["sha256"], sha_hex(f.substr(g["offset"], g["length"])));
            }
            std::string want = content_from_disc(p, disc, c.pal0 && asks_pal0(set));
            if (p["content_sha256"] != want && wrong++ < 3) ADD_FAILURE() << "content hash " << p["content_sha256"];
            std::string key = set + "/" + name.substr(0, name.rfind('.'));
            if (plain.size() < pics.size())
                plain[key] = p["content_sha256"];
            else if (c.pal0 && asks_pal0(set))
                EXPECT_NE(plain[key], p["content_sha256"]) << "--pal0 changes the colours";
            else
                EXPECT_EQ(plain[key], p["content_sha256"]) << "the same picture as a BMP";
        }
    }
}

// A folder, an ISO, a BIN/CUE with EDC/ECC and a CHD of the same disc
// give one manifest but for its source, compared by jq.
TEST_F(Manifest, SameFromEveryKindOfSource)
{
    std::string root = write_sample_disc("mf-disc", sample_disc_files());
    dirs.push_back(root);
    std::string dir = temp("mf-img");
    ASSERT_TRUE(pack_iso(root, dir + "/disc.iso"));
    std::string data = raw_sectors_ecc(read_file(dir + "/disc.iso"));
    ASSERT_TRUE(write_file(dir + "/rip.bin", data));
    ASSERT_TRUE(write_file(dir + "/rip.cue", "FILE \"rip.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"));
    struct Case {
        const char *why;
        std::string source, kind;
    };
    std::vector<Case> cases = {
        {"the folder", root, "folder"},
        {"an ISO", dir + "/disc.iso", "iso"},
        {"a BIN/CUE", dir + "/rip.cue", "bin/cue"},
        {"a raw BIN", dir + "/rip.bin", "raw bin"},
    };
    if (chdman_createcd(dir + "/rip.cue", dir + "/disc.chd"))
        cases.push_back({"a CHD", dir + "/disc.chd", "chd"});
    else
        ADD_FAILURE() << "chdman (mame-tools) could not make the CHD";
    std::string want;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string cwd = temp("mf-cwd");
        RunResult r = run_extractor(plan({"-q", "-o", "out", "--manifest", "m.json", c.source}, cwd));
        ASSERT_EQ(r.status, 0) << r.err;
        RunPlan jq;
        jq.program = "/usr/bin/jq";
        jq.cwd = cwd;
        jq.args = {"-c", "del(.source)", "m.json"};
        RunResult body = run_extractor(jq);
        ASSERT_EQ(body.status, 0) << body.err;
        jq.args = {"-r", ".source.kind + \"|\" + .source.name", "m.json"};
        EXPECT_EQ(run_extractor(jq).out, c.kind + "|" + c.source + "\n");
        if (want.empty())
            want = body.out;
        else
            EXPECT_EQ(body.out, want);
    }
    EXPECT_GT(want.size(), 100000u);
}

// Flipping a byte outside every declared range of a file changes no
// picture; flipping a byte that a picture's layout uses changes only
// pictures that declare it, and at least one of them. A few bytes per
// set, picked by a fixed sequence.
TEST_F(Manifest, RangesAreExact)
{
    const SampleTree tree = sample_disc_files();
    std::string root = write_sample_disc("mf-disc", tree);
    dirs.push_back(root);
    uint32_t seed = 12345;
    auto next = [&seed](uint64_t n) {
        seed = seed * 1103515245u + 12345u;
        return n ? (uint64_t(seed >> 8) * 2654435761u) % n : 0;
    };
    for (const char *set : kSets) {
        SCOPED_TRACE(set);
        Json base = run_manifest(root, {set});
        const Json &pics = base["pictures"];
        ASSERT_FALSE(pics.empty());
        // Declared bytes per file, and the pixel and palette bytes in use.
        std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> declared;
        for (const Json &p : pics)
            for (const Json &g : p["ranges"]) declared[g["path"]].push_back({g["offset"], g["length"]});
        auto inside = [&](const std::string &path, uint64_t at, const Json &p) {
            for (const Json &g : p["ranges"])
                if (g["path"] == path && at >= uint64_t(g["offset"]) && at < uint64_t(g["offset"]) + uint64_t(g["length"]))
                    return true;
            return false;
        };
        struct Flip {
            std::string path;
            uint64_t at;
            bool used; // a pixel or palette byte that a picture's layout reads
        };
        std::vector<Flip> flips;
        // Outside: a byte of a declared file that no range holds.
        for (int k = 0, tries = 0; k < 2 && tries < 200; tries++) {
            auto it = declared.begin();
            std::advance(it, next(declared.size()));
            uint64_t size = 0;
            for (const SampleFile &f : tree)
                if (f.path == it->first) size = f.data.size();
            uint64_t at = next(size);
            bool covered = false;
            for (auto &r : it->second) covered |= at >= r.first && at < r.first + r.second;
            if (!covered) flips.push_back({it->first, at, false}), k++;
        }
        // Inside: the byte of a random pixel, or of a random colour word.
        for (int k = 0; k < 3; k++) {
            const Json &p = pics[next(pics.size())];
            const uint32_t w = p["width"], h = p["height"], bits = p["bits"];
            if (k == 2 && bits != 24) {
                const Json *pal = range_of(p, "palette");
                flips.push_back({(*pal)["path"], uint64_t((*pal)["offset"]) + next(uint64_t((*pal)["length"])), true});
                continue;
            }
            const Json &l = p["layout"];
            const Json *px = range_of(p, "pixels");
            uint32_t x = uint32_t(next(w)), y = uint32_t(next(h));
            uint64_t pixel, tw = l["tile_width"], th = l["tile_height"];
            if (l["kind"] == "sprite")
                pixel = uint64_t(y) * w + x;
            else if (l["kind"] == "direct15") // the range starts at the cut's first word
                pixel = uint64_t(y) * uint32_t(l["source_width"]) + x;
            else if (tw)
                pixel = (uint64_t(y / th) * uint64_t(l["tiles_across"]) + x / tw) * tw * th + (y % th) * tw + x % tw;
            else
                pixel = uint64_t(y + uint32_t(l["cut_y"])) * uint32_t(l["source_width"]) + x + uint32_t(l["cut_x"]);
            uint64_t byte = bits == 24 ? 2 * pixel + next(2) : pixel * bits / 8;
            flips.push_back({(*px)["path"], uint64_t((*px)["offset"]) + byte, true});
        }
        for (const Flip &f : flips) {
            SCOPED_TRACE(f.path + " byte " + std::to_string(f.at));
            SampleTree changed = tree;
            for (SampleFile &sf : changed)
                if (sf.path == f.path) sf.data[f.at] ^= 0xFF;
            std::string d = write_sample_disc("mf-flip", changed);
            dirs.push_back(d);
            Json now = run_manifest(d, {set});
            ASSERT_EQ(now["pictures"].size(), pics.size());
            int changed_pics = 0;
            for (size_t i = 0; i < pics.size(); i++) {
                const Json &p = pics[i];
                bool same = now["pictures"][i]["content_sha256"] == p["content_sha256"];
                EXPECT_EQ(now["pictures"][i]["name"], p["name"]);
                if (!same) {
                    changed_pics++;
                    EXPECT_TRUE(inside(f.path, f.at, p)) << p["name"] << " changed, but does not declare the byte";
                }
            }
            if (f.used) {
                EXPECT_GT(changed_pics, 0) << "a used byte changed no picture";
            } else {
                EXPECT_EQ(changed_pics, 0);
            }
        }
    }
}

// --check: nothing changed, a changed pixel byte of one face, a missing
// file, each with its lines, summary and status; nothing written.
TEST_F(Manifest, CheckFindsTheChangedPicturesAndRanges)
{
    SampleTree tree = sample_disc_files();
    std::string root = write_sample_disc("mf-disc", tree);
    dirs.push_back(root);
    std::string cwd = temp("mf-cwd");
    ASSERT_EQ(run_extractor(plan({"-q", "-f", "png", "-o", "out", "--manifest", "m.json", root, "faces", "items"}, cwd)).status, 0);
    Json m = parse(read_file(cwd + "/m.json"));
    const Json *face = nullptr;
    for (const Json &p : m["pictures"])
        if (p["name"] == "FACE_012.png") face = &p;
    ASSERT_NE(face, nullptr);
    const Json &px = *range_of(*face, "pixels");

    SampleTree changed = tree;
    for (SampleFile &f : changed)
        if (f.path == px["path"]) f.data[uint64_t(px["offset"]) + 5] ^= 0xFF;
    std::string bad = write_sample_disc("mf-bad", changed);
    dirs.push_back(bad);
    std::string none = write_sample_disc("mf-none", tree, "", "GAME/ITEM.GRP");
    dirs.push_back(none);

    const std::string range = std::string(px["path"]) + ":" + std::to_string(uint64_t(px["offset"])) + "+" +
                              std::to_string(uint64_t(px["length"]));
    struct Case {
        const char *why;
        std::string source;
        int status;
        std::string out, err;
    } const cases[] = {
        {"the same disc", root, 0, "", "halvorn-extract: check: 165 pictures: 165 match, 0 differ, 0 missing\n"},
        {"a face's pixel byte changed", bad, 1, "differs faces/FACE_012.png " + range + "\n",
         "halvorn-extract: check: 165 pictures: 164 match, 1 differ, 0 missing\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string here = temp("mf-check");
        RunResult r = run_extractor(plan({"--check", cwd + "/m.json", c.source}, here));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(list_files(here).empty()) << "--check writes nothing";
    }
    // Items gone: every item is missing, each with its ranges (the file
    // cannot be read), and the message of the missing file.
    RunResult r = run_extractor(plan({"--check", cwd + "/m.json", none}));
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0].rfind("missing items/ITEM_01.png GAME/ITEM.GRP:", 0), 0u) << lines[0];
    EXPECT_NE(r.err.find("check: 165 pictures: 140 match, 0 differ, 25 missing\n"), std::string::npos) << r.err;
}

// A damaged or hostile manifest is refused with its line and reason,
// exit status 2, nothing on standard output.
TEST_F(Manifest, CheckRefusesABadManifest)
{
    std::string root = write_sample_disc("mf-disc", sample_disc_files());
    dirs.push_back(root);
    std::string dir = temp("mf-bad");
    ASSERT_EQ(run_extractor(plan({"-q", "-o", dir + "/out", "--manifest", dir + "/good.json", root, "items"})).status, 0);
    std::string good = read_file(dir + "/good.json");
    auto replaced = [&good](const std::string &from, const std::string &to) {
        std::string s = good;
        size_t at = s.find(from);
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        const char *why;
        std::string text, message;
    } const cases[] = {
        {"a cut document", good.substr(0, good.size() / 2),
         ": line " + std::to_string(std::count(good.begin(), good.begin() + good.size() / 2, '\n') + 1) + ": not JSON"},
        {"a newer format version", replaced("\"format_version\": 1", "\"format_version\": 2"),
         ": format version 2 is newer than this program reads (1)"},
        {"a width as a string", replaced("\"width\":32", "\"width\":\"32\""),
         ": line 8: picture 1: 'width' is not a whole number of 0 or more"},
        {"a short hash", replaced("\"content_sha256\":\"", "\"content_sha256\":\"0"),
         ": line 8: picture 1: 'content_sha256' is not 64 lower-case hex digits"},
        {"an unknown set", replaced("\"set\":\"items\"", "\"set\":\"spells\""), ": line 8: unknown set 'spells'"},
        {"a range that is no object", replaced("\"ranges\":[", "\"ranges\":[7,"), ": line 8: picture 1: range 1: not an object"},
        {"an empty file", "", ": line 1: not JSON"},
        {"an array", "[1, 2]", ": line 1: not a JSON object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_NE(c.text, good);
        ASSERT_TRUE(write_file(dir + "/m.json", c.text));
        RunResult r = run_extractor(plan({"--check", dir + "/m.json", root}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "halvorn-extract: " + dir + "/m.json" + c.message + "\n");
    }
}

// A manifest that cannot be written fails the run (exit 1) with a message;
// with "-" it is standard output, which then has no line of the files.
TEST_F(Manifest, WrittenSafelyOrFailed)
{
    std::string root = write_sample_disc("mf-disc", sample_disc_files());
    dirs.push_back(root);
    std::string dir = temp("mf-w");
    RunResult r = run_extractor(plan({"-o", dir + "/out", "--manifest", dir + "/no/such/m.json", root, "items"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("halvorn-extract: cannot write the manifest " + dir + "/no/such/m.json: No such file or directory\n"),
              std::string::npos)
        << r.err;
    // A folder under the name: refused, the folder left as it was.
    ASSERT_EQ(system(("mkdir " + dir + "/taken").c_str()), 0);
    r = run_extractor(plan({"-o", dir + "/out", "--manifest", dir + "/taken", root, "items"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the manifest"), std::string::npos) << r.err;

    r = run_extractor(plan({"-v", "-o", dir + "/out2", "--manifest", "-", root, "items"}));
    EXPECT_EQ(r.status, 0);
    Json m = parse(r.out);
    ASSERT_TRUE(m.is_object()) << r.out.substr(0, 200);
    EXPECT_EQ(m["pictures"].size(), 25u);
    EXPECT_EQ(m["pictures"][0]["file"], dir + "/out2/ITEM_01.BMP");
}

// The document goes out while the run goes on, into a file that has no
// name until the end: the same bytes as the document written whole (on
// standard output), under a name relative to the folder the run started
// in though the run writes from its output folder (strace sees the
// unnamed file and its link). A name taken by a file, a link or a FIFO is
// replaced (the link's target keeps its bytes, no temporary file is
// left); a run that a signal ends leaves nothing in the manifest's folder.
TEST_F(Manifest, WrittenEarlyAndNamedAtTheEnd)
{
    const char *strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    std::string root = write_sample_disc("mf-disc", sample_disc_files());
    dirs.push_back(root);
    std::string dir = temp("mf-early");
    RunResult whole = run_extractor(plan({"-q", "-o", "out", "--manifest", "-", root, "all"}, dir));
    ASSERT_EQ(whole.status, 0) << whole.err;
    remove_tree(dir + "/out");
    const std::string log = dir + ".strace";
    RunPlan traced = plan({"-f", "-qq", "-o", log, "-e", "trace=openat,linkat", HALVORN_EXE, "-q", "-o", "out",
                           "--manifest", "m.json", root, "all"},
                          dir);
    traced.program = strace;
    // LeakSanitizer cannot run under ptrace.
    traced.env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    RunResult r = run_extractor(traced);
    std::string trace = read_file(log);
    std::filesystem::remove(log);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/m.json") == whole.out) << "the document written early differs from the whole one";
    EXPECT_NE(trace.find("O_TMPFILE"), std::string::npos) << trace.substr(0, 2000);
    EXPECT_NE(trace.find("\"m.json\""), std::string::npos) << "no link to the name:\n" << trace.substr(0, 2000);

    RunResult items = run_extractor(plan({"-q", "-o", "out", "--manifest", "-", root, "items"}, dir));
    ASSERT_EQ(items.status, 0) << items.err;
    struct Taken {
        const char *why;
        const char *make; // sh, in the folder
        int status;
    } const taken[] = {
        {"a file", "echo old >m.json", 0},
        {"a link to a file", "echo keep >target && ln -s target m.json", 0},
        {"a link that leads nowhere", "ln -s nowhere m.json", 0},
        {"a FIFO", "mkfifo m.json", 0},
        {"a folder", "mkdir m.json", 1},
    };
    for (const Taken &t : taken) {
        SCOPED_TRACE(t.why);
        std::string d = temp("mf-taken");
        ASSERT_EQ(std::system(("cd '" + d + "' && " + t.make).c_str()), 0);
        RunResult run = run_extractor(plan({"-q", "-o", "out", "--manifest", "m.json", root, "items"}, d));
        EXPECT_EQ(run.status, t.status) << run.err;
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(d)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        struct stat st;
        ASSERT_EQ(lstat((d + "/m.json").c_str(), &st), 0);
        if (t.status != 0) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(left, (std::vector<std::string>{"m.json", "out"}));
            continue;
        }
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(read_file(d + "/m.json") == items.out);
        const bool target = std::string(t.make).find("target") != std::string::npos;
        if (target) {
            EXPECT_EQ(read_file(d + "/target"), "keep\n");
        }
        EXPECT_EQ(left, target ? (std::vector<std::string>{"m.json", "out", "target"})
                               : (std::vector<std::string>{"m.json", "out"}));
    }

    std::string d = temp("mf-ended");
    ASSERT_EQ(mkdir((d + "/m").c_str(), 0755), 0);
    RunPlan ended = plan({"-q", "-o", "out", "--manifest", "m/m.json", root, "all"}, d);
    ended.signal_number = SIGTERM;
    ended.signal_dir = d + "/out";
    ended.signal_at_entries = 400;
    r = run_extractor(ended);
    EXPECT_EQ(r.signal, SIGTERM) << "status " << r.status;
    EXPECT_TRUE(std::filesystem::is_empty(d + "/m")) << "the manifest's folder is not empty";
}

// A file whose write fails (a full file system) leaves no record: the
// manifest, written beside the full folder, lists exactly the files that
// stand whole in it, each with the hash that sha256sum gives. The files
// live on a small tmpfs in a mount namespace of the script's own, so they
// are summed inside it.
TEST_F(Manifest, AFileThatFailsLeavesNoRecordAndTheRestStandWhole)
{
    if (std::system("unshare -m true >/dev/null 2>&1") != 0 || std::system("sha256sum --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -m (as root) or sha256sum is not available here";
    std::string root = write_sample_disc("mf-disc", sample_disc_files());
    dirs.push_back(root);
    struct Case {
        const char *why;
        const char *args;
    } const cases[] = {
        {"BMP files, composed where the manifest hashes them", ""},
        {"PNG files", "-f png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string dir = temp("mf-full");
        std::string body = "mkdir out && mount -t tmpfs -o size=300k tmpfs out || exit 1\n'" + std::string(HALVORN_EXE) +
                           "' -q " + c.args + " -o out --manifest manifest.json '" + root +
                           "' events 2>err\necho $? >status\n(cd out && sha256sum *) >sums\n";
        ASSERT_TRUE(write_file(dir + "/body.sh", body));
        ASSERT_EQ(std::system(("cd '" + dir + "' && timeout -s KILL 60 unshare -m sh body.sh").c_str()), 0);
        EXPECT_EQ(read_file(dir + "/status"), "1\n") << read_file(dir + "/err");
        std::map<std::string, std::string> sums; // file name -> sha256sum's hex
        for (const std::string &line : lines_of(read_file(dir + "/sums")))
            if (line.size() > 66) sums[line.substr(66)] = line.substr(0, 64);
        Json m = parse(read_file(dir + "/manifest.json"));
        ASSERT_TRUE(m.is_object());
        std::map<std::string, std::string> recorded;
        for (const Json &p : m["pictures"]) recorded["out/" + std::string(p["name"])] = p["sha256"];
        std::map<std::string, std::string> on_disc;
        for (const auto &kv : sums) on_disc["out/" + kv.first] = kv.second;
        EXPECT_EQ(recorded, on_disc);
        EXPECT_GT(recorded.size(), 0u);
        EXPECT_LT(recorded.size(), 169u);
    }
}

// A manifest whose own file system fills up while the run writes it: the
// run fails with the system's reason, and the manifest's folder is left
// empty (no part of the document, no temporary file); the pictures stand.
TEST_F(Manifest, AManifestThatCannotBeWrittenWholeLeavesNothing)
{
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -m (as root) is not available here";
    std::string root = write_sample_disc("mf-disc", sample_disc_files());
    dirs.push_back(root);
    std::string dir = temp("mf-fullm");
    std::string body = "mkdir m && mount -t tmpfs -o size=64k tmpfs m || exit 1\n'" + std::string(HALVORN_EXE) +
                       "' -q -o out --manifest m/manifest.json '" + root +
                       "' all 2>err\necho $? >status\nls -A m >left\n";
    ASSERT_TRUE(write_file(dir + "/body.sh", body));
    ASSERT_EQ(std::system(("cd '" + dir + "' && timeout -s KILL 60 unshare -m sh body.sh").c_str()), 0);
    EXPECT_EQ(read_file(dir + "/status"), "1\n");
    EXPECT_NE(read_file(dir + "/err").find("halvorn-extract: cannot write the manifest m/manifest.json: No space left on device\n"),
              std::string::npos)
        << read_file(dir + "/err");
    EXPECT_EQ(read_file(dir + "/left"), "");
    EXPECT_EQ(list_files(dir + "/out").size(), 1243u) << "every picture of the sample disc";
}

} // namespace

// The content hash straight from digest_content against the serialization
// of docs/manifest.md made here pixel by pixel, on pictures big enough that
// its 16 KB buffer fills inside a row (at odd pixels for 4 bits).
TEST(ContentHash, SameAsTheDocumentedSerialization)
{
    struct Case {
        const char *name;
        int32_t width, height;
        uint16_t bpp;
    };
    const Case cases[] = {
        {"4 bits, odd width: the buffer fills at odd pixels, inside a byte of two", 101, 400, 4},
        {"4 bits, rows longer than the buffer", 16333, 3, 4},
        {"4 bits, one pixel", 1, 1, 4},
        {"1 bit, eight pixels a byte", 20003, 2, 1},
        {"8 bits, rows longer than the buffer", 17000, 2, 8},
        {"24 bits, red and blue swapped from BMP order", 6001, 3, 24},
    };
    for (const Case &c : cases) {
        const size_t stride = (size_t(c.width) * c.bpp + 31) / 32 * 4;
        std::vector<uint8_t> rows(stride * size_t(c.height)), palette(c.bpp == 24 ? 0 : 4u << c.bpp);
        uint32_t seed = 12345;
        auto next = [&seed] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
        for (uint8_t &b : rows) b = next();
        for (uint8_t &b : palette) b = next();
        auto put32 = [](std::string &s, uint32_t v) {
            for (int i = 0; i < 4; i++) s += char(v >> (8 * i));
        };
        std::string want;
        put32(want, uint32_t(c.width));
        put32(want, uint32_t(c.height));
        put32(want, c.bpp);
        const uint32_t colours = c.bpp == 24 ? 0 : 1u << c.bpp;
        put32(want, colours);
        for (uint32_t k = 0; k < colours; k++) {
            want += char(palette[4 * k + 2]);
            want += char(palette[4 * k + 1]);
            want += char(palette[4 * k]);
        }
        for (int32_t y = 0; y < c.height; y++)
            for (int32_t x = 0; x < c.width; x++) {
                const uint8_t *row = rows.data() + stride * size_t(y);
                if (c.bpp == 24) {
                    want += char(row[3 * x + 2]);
                    want += char(row[3 * x + 1]);
                    want += char(row[3 * x]);
                } else {
                    const size_t bit = size_t(x) * c.bpp;
                    want += char((row[bit / 8] >> (8 - c.bpp - bit % 8)) & ((1 << c.bpp) - 1));
                }
            }
        uint8_t d[kDigestBytes];
        ASSERT_TRUE(digest_content(c.width, c.height, c.bpp, palette.empty() ? nullptr : palette.data(),
                                   rows.data(), int64_t(stride), d))
            << c.name;
        char hex[2 * kDigestBytes + 1];
        digest_hex(d, hex);
        EXPECT_EQ(hex, sha_hex(want)) << c.name;
    }
}
