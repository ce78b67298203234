/*
 * Checks a disc against a manifest made earlier. The JSON text is read and validated into a
 * CheckManifest, then the extractors of each set it names run again with a sink that hashes their
 * pictures. CheckState is shared by the sink's callback and the run: it maps a set and file stem
 * to a picture and holds one verdict for each. Pictures that differ or did not turn up are then
 * printed with those of their disc ranges whose bytes no longer have the recorded hash. The index
 * and the verdicts must be filled in before the first extractor runs, since the callback looks
 * pictures up in them.
 */
#include "app/manifest_check.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "app/errormes.h"
#include "app/fread_chk.h"
#include "app/manifest.h"
#include "app/menu.h"
#include "app/read_plan.h"
#include "app/report.h"
#include "platform/console.h"
#include "disc/disc.h"
#include "platform/infile.h"

namespace {

using Json = nlohmann::json;

// CHECK_BAD means the manifest could not be used, and is returned before any extractor runs.
// CHECK_DIFFERS also covers memory running out during the check and output that could not be
// written, so CHECK_MATCH is left for a check that ran to its end.
enum { CHECK_MATCH = 0, CHECK_DIFFERS = 1, CHECK_BAD = 2 };

// Bounds that no manifest of this program comes near: the game's largest
// disc file is a few megabytes, its pictures some thousands.
constexpr uint64_t kTextMax = uint64_t(256) << 20;
// Limits a range's length when the manifest is parsed, because range_same allocates a buffer of
// that many bytes: 64 << 20 is 67108864.
constexpr uint64_t kRangeMax = uint64_t(64) << 20;

// Records the byte at which the text stops being JSON; every other event
// is taken as it comes (the parse proper builds the values).
struct ErrorAt : nlohmann::json_sax<Json> {
    size_t position = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t pos, const std::string &, const nlohmann::detail::exception &) override
    {
        // Returning false stops the parse, so the position kept is that of the first error.
        position = pos;
        return false;
    }
};

// Lines count from 1: for the text "a", newline, "b", position 2 has one newline before it and
// gives 2. A position past the end counts the newlines of the whole text.
uint32_t line_at(const char *text, size_t len, size_t pos)
{
    uint32_t line = 1;
    for (size_t i = 0; i < pos && i < len; i++) line += text[i] == '\n';
    return line;
}

// The line on which each element of the top object's array begins (the
// pictures are the only array there), by a scan of the JSON's structure
// that skips strings.
std::vector<uint32_t> element_lines(const char *text, size_t len)
{
    std::vector<uint32_t> lines;
    std::vector<char> stack;
    uint32_t line = 1;
    // element_due is set by the opening bracket of the array and by each comma directly in it. The
    // line is noted only at the next character that is not blank, so an element that starts below
    // its comma gets its own line and not the comma's.
    bool in_string = false, escaped = false, element_due = false;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\n') line++;
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and an escaped backslash does not escape what follows it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        const bool in_list = stack.size() == 2 && stack[0] == '{' && stack[1] == '[';
        if (in_list && element_due && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            lines.push_back(line);
            element_due = false;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            stack.push_back(c);
            if (stack.size() == 2 && stack[0] == '{' && c == '[') element_due = true;
        } else if ((c == '}' || c == ']') && !stack.empty()) {
            stack.pop_back();
        } else if (c == ',' && in_list) {
            element_due = true;
        }
    }
    return lines;
}

// Hashes are compared as text in check_put and range_same, where case matters, so upper-case
// digits are refused here instead of showing up later as a difference.
bool is_hex64(const std::string &s)
{
    if (s.size() != 2 * kDigestBytes) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The field readers: true with the value, or false with *why saying what
// is wrong with the field.
bool get_string(const Json &obj, const char *key, std::string *out, std::string *why)
{
    auto it = obj.find(key);
    // The assignment binds tighter than the comma, so this sets *why and returns false. The same
    // form is used for the errors throughout the parsing code.
    if (it == obj.end()) return *why = std::string("no '") + key + "'", false;
    if (!it->is_string()) return *why = std::string("'") + key + "' is not a string", false;
    *out = it->get_ref<const std::string &>();
    return true;
}

// The limit max is itself allowed. A number written with a fraction, such as 3.0, is refused, as
// is an integer too large for 64 bits, which the library holds as floating point.
bool get_uint(const Json &obj, const char *key, uint64_t max, uint64_t *out, std::string *why)
{
    auto it = obj.find(key);
    if (it == obj.end()) return *why = std::string("no '") + key + "'", false;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
        return *why = std::string("'") + key + "' is not a whole number of 0 or more", false;
    uint64_t v = it->get<uint64_t>();
    if (v > max) return *why = std::string("'") + key + "' is " + std::to_string(v) + ", above " + std::to_string(max), false;
    *out = v;
    return true;
}

bool get_hash(const Json &obj, const char *key, std::string *out, std::string *why)
{
    if (!get_string(obj, key, out, why)) return false;
    if (!is_hex64(*out)) return *why = std::string("'") + key + "' is not 64 lower-case hex digits", false;
    return true;
}

// Stops at the first fault, so *why names just that one. On false, *out may be partly filled, and
// parse drops it.
bool read_picture(const Json &p, CheckPicture *out, std::string *why)
{
    if (!p.is_object()) return *why = "not an object", false;
    uint64_t unused = 0;
    // Width, height and bits must be present and in range, but their values are not kept:
    // check_put hashes the size and depth of the picture the disc gives, so a change in them shows
    // in the content hash.
    if (!get_string(p, "set", &out->set, why) || !get_string(p, "name", &out->name, why) ||
        !get_uint(p, "width", UINT32_MAX, &unused, why) || !get_uint(p, "height", UINT32_MAX, &unused, why) ||
        !get_uint(p, "bits", 32, &unused, why) || !get_hash(p, "content_sha256", &out->content_sha256, why))
        return false;
    if (out->name.empty() || out->name.find_first_of("/\\") != std::string::npos)
        return *why = "'name' is not a file name", false;
    auto it = p.find("ranges");
    if (it == p.end()) return *why = "no 'ranges'", false;
    if (!it->is_array()) return *why = "'ranges' is not an array", false;
    size_t k = 0;
    // An empty array passes. Such a picture is still checked, but its line in the report can name
    // no range.
    for (const Json &g : *it) {
        k++;
        CheckRange r;
        std::string what;
        if (!g.is_object())
            what = "not an object";
        else if (get_string(g, "path", &r.path, &what) && get_uint(g, "offset", INT32_MAX, &r.offset, &what) &&
                 get_uint(g, "length", kRangeMax, &r.length, &what) && get_hash(g, "sha256", &r.sha256, &what))
            what.clear();
        // Manifest paths separate folders with '/', which range_same turns into '\\'. The test
        // runs only when no earlier fault was found, so that the first message is kept.
        if (what.empty() && (r.path.empty() || r.path.find('\\') != std::string::npos))
            what = "'path' is not a disc path";
        if (!what.empty()) return *why = "range " + std::to_string(k) + ": " + what, false;
        out->ranges.push_back(std::move(r));
    }
    return true;
}

int parse(const char *text, size_t len, CheckManifest *out, std::string *why)
{
    // With the last argument false the library gives a discarded value on bad text instead of
    // throwing. That value does not carry the position, hence the second pass with ErrorAt.
    Json doc = Json::parse(text, text + len, nullptr, false);
    if (doc.is_discarded()) {
        ErrorAt at;
        Json::sax_parse(text, text + len, &at);
        *why = "line " + std::to_string(line_at(text, len, at.position)) + ": not JSON";
        return -1;
    }
    if (!doc.is_object()) return *why = "line 1: not a JSON object", -1;
    auto v = doc.find("format_version");
    if (v == doc.end() || !v->is_number_integer()) return *why = "line 1: no whole-number 'format_version'", -1;
    out->version = v->get<int64_t>();
    if (out->version > kManifestVersion)
        return *why = "format version " + std::to_string(out->version) + " is newer than this program reads (" +
                      std::to_string(kManifestVersion) + ")",
               -1;
    if (out->version < 1) return *why = "format version " + std::to_string(out->version) + " is no version", -1;
    auto o = doc.find("options");
    if (o == doc.end() || !o->is_object()) return *why = "line 1: no 'options' object", -1;
    auto pal0 = o->find("pal0");
    if (pal0 == o->end() || !pal0->is_boolean()) return *why = "line 1: 'options' has no true or false 'pal0'", -1;
    out->pal0 = pal0->get<bool>();
    // Absent in the manifests written before the full range existed: the
    // default range.
    auto full = o->find("full_range");
    if (full != o->end() && !full->is_boolean()) return *why = "line 1: 'options': 'full_range' is not true or false", -1;
    out->full_range = full != o->end() && full->get<bool>();
    auto every = o->find("every_sprite");
    if (every != o->end() && !every->is_boolean())
        return *why = "line 1: 'options': 'every_sprite' is not true or false", -1;
    out->every_sprite = every != o->end() && every->get<bool>();
    std::string what;
    if (!get_string(*o, "format", &out->format, &what) || !get_string(*o, "transparent", &out->transparent, &what))
        return *why = "line 1: 'options': " + what, -1;
    auto src = doc.find("source");
    // The source is optional: when it or its kind is absent or of another type, source_kind is
    // left as it was and the manifest is still accepted.
    if (src != doc.end() && src->is_object()) {
        auto kind = src->find("kind");
        if (kind != src->end() && kind->is_string()) out->source_kind = kind->get<std::string>();
    }
    auto pics = doc.find("pictures");
    if (pics == doc.end() || !pics->is_array()) return *why = "line 1: no 'pictures' array", -1;
    const std::vector<uint32_t> lines = element_lines(text, len);
    size_t k = 0;
    for (const Json &p : *pics) {
        CheckPicture pic;
        // The lines are matched to the pictures by order alone; 0 stands for a line that the scan
        // did not find.
        pic.line = k < lines.size() ? lines[k] : 0;
        k++;
        if (!read_picture(p, &pic, &what))
            return *why = "line " + std::to_string(pic.line) + ": picture " + std::to_string(k) + ": " + what, -1;
        out->pictures.push_back(std::move(pic));
    }
    return 0;
}

// The name without its extension, in upper case: the key of a picture
// whatever format wrote it ("FACE_012.png" and "FACE_012.BMP" are one).
std::string stem(const std::string &name)
{
    // Only the last extension goes: "a.b.png" gives "A.B", and a name without a dot is kept whole.
    size_t dot = name.rfind('.');
    std::string s = name.substr(0, dot == std::string::npos ? name.size() : dot);
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The manifest is borrowed and must outlive the state. The values of index are positions in
// manifest->pictures, and seen has one entry for each of those positions.
struct CheckState {
    const CheckManifest *manifest;
    std::map<std::pair<std::string, std::string>, size_t> index;  // (set, stem) -> picture
    std::vector<uint8_t> seen;     // 0 not given, 1 same, 2 differs
    uint32_t extra = 0;            // pictures the disc gives that the manifest lacks
    bool failed = false;           // memory ran out
};

// Takes the place of a writer in the sink: the picture is hashed and only the verdict is kept. It
// returns 0 on every path; an exception is caught here, so that it does not pass through the
// extractor, and is left in failed for run to report after the sets.
int check_put(void *ctx, const Picture *pic)
{
    CheckState *s = static_cast<CheckState *>(ctx);
    try {
        // A null set or name is looked up as an empty string, since a std::string cannot be made
        // from a null pointer.
        auto it = s->index.find({pic->set ? pic->set : "", stem(pic->name ? pic->name : "")});
        if (it == s->index.end()) {
            s->extra++;
            return 0;
        }
        uint8_t d[kDigestBytes];
        char text[2 * kDigestBytes + 1];
        digest_content(pic->width, pic->height, pic->bpp, pic->palette, pic->pixels,
                       int64_t(pic_stride(pic->width, pic->bpp)), d);
        digest_hex(d, text);
        // If the disc gives the same set and stem twice, the later verdict replaces the earlier
        // one.
        s->seen[it->second] = s->manifest->pictures[it->second].content_sha256 == text ? 1 : 2;
    } catch (const std::exception &) {
        s->failed = true;
    }
    return 0;
}

int check_error(void *, int code, const char *label) { return errormes(code, label); }

// Reads go straight through without being hashed. The ranges are read again by range_same, and
// only for the pictures that differ or are missing.
int check_read(void *, const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset)
{
    return fread_chk(path, buffer, allow_short, size, offset);
}

void check_bound(void *, uint64_t bound, uint32_t game_files) { report_file_bound(bound, game_files); }

// True when the range's bytes on the disc still have its hash.
bool range_same(const CheckRange &g, int drive)
{
    // The drive is a character code: 'D' with the path "A/B.BIN" gives "D:\\A\\B.BIN" as written
    // in C.
    std::string path = std::string(1, char(drive)) + ":\\" + g.path;
    for (char &c : path)
        if (c == '/') c = '\\';
    std::vector<uint8_t> bytes(size_t(g.length));
    int64_t n = disc_read(path.c_str(), bytes.data(), int64_t(g.length), int64_t(g.offset));
    // A failed or short read counts as changed bytes, so the range is listed in the report.
    if (n != int64_t(g.length)) return false;
    uint8_t d[kDigestBytes];
    char text[2 * kDigestBytes + 1];
    Slice whole{bytes.data(), bytes.size()};
    digest_slices(&whole, 1, d);
    digest_hex(d, text);
    return g.sha256 == text;
}

// Reads the manifest file whole: 0, or -1 with *why.
int read_text(const char *path, std::string *text, std::string *why)
{
    int64_t size = 0;
    int h = in_open(path, IN_REGULAR, &size);
    if (h == IN_NOT_FILE) return *why = "not a regular file", -1;
    if (h < 0) return *why = strerror(errno), -1;
    int r = 0;
    // The size is tested before the resize, so an oversized file is refused without allocating
    // memory for it.
    if (size < 0 || uint64_t(size) > kTextMax) {
        *why = "larger than any manifest (" + std::to_string(size) + " bytes)";
        r = -1;
    } else {
        text->resize(size_t(size));
        // An empty file skips the read, giving 0 for both counts; the empty text is then refused
        // by the parser as not JSON.
        int64_t n = size ? in_read(h, reinterpret_cast<uint8_t *>(&(*text)[0]), size_t(size), 0) : 0;
        if (n != size) {
            *why = n < 0 ? std::string(strerror(errno)) : "the file changed while it was read";
            r = -1;
        }
    }
    in_close(h);
    return r;
}

// Works in four steps: read the manifest, index its pictures while collecting the sets, run the
// extractors of those sets, then report. The manifest's own faults all end the run in the first
// two steps.
int run(const char *manifest_path, int drive)
{
    std::string why;
    CheckManifest m;
    if (manifest_read(manifest_path, &m, &why) != 0) {
        report_message((std::string(manifest_path) + ": " + why).c_str());
        return CHECK_BAD;
    }
    CheckState s;
    s.manifest = &m;
    s.seen.assign(m.pictures.size(), 0);
    unsigned sets = 0;
    for (size_t i = 0; i < m.pictures.size(); i++) {
        const CheckPicture &p = m.pictures[i];
        // 8 is one past the last menu row and means that no row has this name.
        unsigned row = 8;
        for (unsigned r = 0; r < 8; r++)
            if (p.set == kMenu[r].name) row = r;
        if (row == 8) {
            report_message((std::string(manifest_path) + ": line " + std::to_string(p.line) + ": unknown set '" +
                            p.set.substr(0, 40) + "'")
                               .c_str());
            return CHECK_BAD;
        }
        // One bit for each menu row: pictures from rows 0 and 2 give 5. Only these sets are run,
        // so a manifest of a few sets is not charged with the pictures of the others.
        sets |= 1u << row;
        // emplace returns false when the key is taken. Without this refusal two entries would
        // share one key, and the second would be reported missing whatever the disc holds.
        if (!s.index.emplace(std::make_pair(p.set, stem(p.name)), i).second) {
            report_message((std::string(manifest_path) + ": line " + std::to_string(p.line) + ": " + p.set + "/" +
                            p.name.substr(0, 60) + " is listed twice")
                               .c_str());
            return CHECK_BAD;
        }
    }
    // The disc files the sets will read, for a CHD to decode ahead, as in
    // an extracting run.
    std::vector<DiscPlanRead> plan;
    read_plan_sets(sets, drive, &plan);
    disc_plan(plan);
    for (unsigned r = 0; r < 8; r++) {
        if (!(sets & (1u << r))) continue;
        const MenuRow &row = kMenu[r];
        report_set_begin(row.name, "", row.disc_files, row.damage);
        // The options come from the manifest, so that the extractors make the pictures under the
        // settings it records; pal0 is passed on only to the sets whose row asks for it.
        const PicSink sink{&s, check_put, check_error, check_read, check_bound, row.asks_pal0 && m.pal0, m.full_range};
        // A row has up to three extractors, ended early by a null. A picture that none of them
        // gives keeps 0 in seen and is reported as missing.
        for (size_t i = 0; i < 3 && row.run[i]; i++) menu_extractor(row.run[i], m.every_sprite)(drive, sink);
        report_set_end();
    }
    // After a failure some verdicts may be absent, so no list is printed that would call those
    // pictures missing.
    if (s.failed) {
        report_message("out of memory while checking");
        return CHECK_DIFFERS;
    }
    uint32_t same = 0, differ = 0, missing = 0;
    for (size_t i = 0; i < m.pictures.size(); i++) {
        const CheckPicture &p = m.pictures[i];
        if (s.seen[i] == 1) {
            same++;
            continue;
        }
        (s.seen[i] == 2 ? differ : missing)++;
        std::string line = std::string(s.seen[i] == 2 ? "differs " : "missing ") + p.set + "/" + p.name;
        // Each changed range is added as path:offset+length, for example " A/B.BIN:2048+512". A
        // line without ranges means that the recorded bytes are still on the disc, or that the
        // picture lists none.
        for (const CheckRange &g : p.ranges)
            if (!range_same(g, drive))
                line += " " + g.path + ":" + std::to_string(g.offset) + "+" + std::to_string(g.length);
        line += '\n';
        con_out_raw(line.data(), line.size());
    }
    std::string summary = "check: " + std::to_string(m.pictures.size()) + " pictures: " + std::to_string(same) +
                          " match, " + std::to_string(differ) + " differ, " + std::to_string(missing) + " missing";
    // Extra pictures are mentioned but do not alter the result, which depends on the manifest's
    // pictures alone.
    if (s.extra) summary += "; " + std::to_string(s.extra) + " pictures of the disc are not in the manifest";
    report_message(summary.c_str());
    // Tested after the last output, so that a lost line or summary turns even a full match into
    // CHECK_DIFFERS.
    if (report_output_failed() || con_failed()) {
        report_message("standard output could not be written");
        return CHECK_DIFFERS;
    }
    // A manifest with no pictures runs no set and matches, 0 being equal to 0.
    return same == m.pictures.size() ? CHECK_MATCH : CHECK_DIFFERS;
}

} // namespace

// *out is reset first, so nothing from an earlier parse remains in it. After -1 it may hold part
// of the manifest and only *why is of use. The text needs no terminating null, as its length is
// given.
int manifest_parse(const char *text, size_t len, CheckManifest *out, std::string *why)
{
    try {
        *out = CheckManifest{};
        return parse(text, len, out, why);
    } catch (const std::exception &) {
        // Out of memory, or a value of the library that the checks above
        // have not foreseen: refused all the same.
        *why = "cannot be read (out of memory or malformed)";
        return -1;
    }
}

// Memory running out while the file is read is caught here; manifest_parse turns its own
// exceptions into -1, so both kinds of failure reach the caller as a message in *why.
int manifest_read(const char *path, CheckManifest *out, std::string *why)
{
    std::string text;
    try {
        if (read_text(path, &text, why) != 0) return -1;
    } catch (const std::bad_alloc &) {
        *why = "out of memory";
        return -1;
    }
    return manifest_parse(text.data(), text.size(), out, why);
}

// Stops exceptions from leaving the check. Memory that runs out here gives CHECK_DIFFERS, while a
// manifest that could not be read is returned by run as CHECK_BAD.
int check_run(const char *manifest_path, int drive)
{
    try {
        return run(manifest_path, drive);
    } catch (const std::exception &) {
        report_message("out of memory while checking");
        return CHECK_DIFFERS;
    }
}
