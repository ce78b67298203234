/*
 * Writes the patched image through disc_write_patched and turns the writer's report into patch
 * files for a folder. run prepares a temporary folder and the image; make_patches then works in a
 * fixed order: gather_targets maps changed sectors to the files that hold them, hash_target reads
 * each file once for its sums, delta checksums and PPF block, and the deltas, PPF, sheet and notes
 * are built from those. The results stay in memory as Made until put_into_dir writes them out. The
 * targets point into the report's buffers, so the report must stay unchanged until make_patches
 * returns.
 */
#include "app/insert_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "app/digest.h"
#include "base/bytes.h"
#include "disc/ppf.h"
#include "disc/vcdiff.h"
#include "platform/fs.h"
#include "platform/infile.h"
#include "platform/outfile.h"

namespace {

// Files are hashed through a buffer of this size: a few milliseconds of
// reading, memory bounded whatever the image's size.
constexpr size_t kChunk = size_t(4) << 20;

const char kNotes[] = "patch.txt";
const char kPpfDescription[] = "halvorn-insert picture patch";

// New bytes at a place of a streamed file, and the bytes they replace.
struct Change {
    uint64_t at = 0;
    // Borrowed from the report's changed_old and changed_new; both hold len bytes.
    const uint8_t *was = nullptr, *now = nullptr;
    size_t len = 0;
};

// One file a patch applies to: read from disc as SOURCE's file (the
// patched bytes put in) or as OUTPUT's (SOURCE's bytes put back).
struct Target {
    std::string read_path;
    // False for the tracks of a CHD, which are read from the image just written; was and now below
    // keep their meaning whichever side is read.
    bool read_is_source = true;
    // One size serves both sides, because changes replace bytes in place and never lengthen or
    // shorten the file.
    uint64_t size = 0;
    // put_changes and read_new rely on this order, which gather_targets makes once all changes are
    // in.
    std::vector<Change> changes; // sorted by place
    std::string name;            // the file as the user has it, source and patched alike
    std::string patch;           // NAME.xdelta
    FileSums was, now;
    // Fed with the patched bytes, in file order, by hash_target; make_xdelta hands the result to
    // the encoder.
    VcdiffSums adler;
    // The data track when it lies in this file: where it begins, and its
    // bytes at the block check's place as SOURCE has them.
    bool holds_track = false;
    uint64_t track_begin = 0;
    uint8_t block[kPpfBlockBytes] = {};
};

// A finished file for DIR, held whole in memory so that nothing is written until all of them could
// be made.
struct Made {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::string base_of(const std::string &path)
{
    // Both separators count on every platform, so a backslash in a name also splits it.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string without_extension(const std::string &name)
{
    // Only the last extension goes, so "a.b.bin" gives "a.b"; a name whose only dot comes first,
    // such as ".bin", stays whole.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() || dir.back() == '/' || dir.back() == '\\' ? dir + name : dir + "/" + name;
}

// An error number of 0 has no useful text of its own, hence the plain word.
std::string reason(int err) { return err ? std::string(strerror(err)) : std::string("failed"); }

int fail(std::string *why, int status, const std::string &text)
{
    *why = text;
    return status;
}

// ---- Reading the files the patches apply to ----

// Puts the other side's bytes of the changes into buf, which holds
// [pos, pos + n) of the file as read.
void put_changes(const Target &t, size_t *next, uint64_t pos, uint8_t *buf, size_t n)
{
    while (*next < t.changes.size() && t.changes[*next].at + t.changes[*next].len <= pos) ++*next;
    // *next stays on the first change that ends after pos, because a change can reach into the
    // following chunk and is needed again there.
    for (size_t i = *next; i < t.changes.size() && t.changes[i].at < pos + n; i++) {
        const Change &c = t.changes[i];
        // Clips the change to the buffer. With 2352-byte sectors from the file's start, sector
        // 1783 covers 4193616 to 4195968 and crosses the first chunk's end at 4194304: that chunk
        // takes 688 bytes and the next one the other 1664.
        const uint64_t from = std::max(c.at, pos), to = std::min(c.at + c.len, pos + n);
        // The buffer holds one side as read, so the bytes put in are those of the opposite side.
        const uint8_t *src = t.read_is_source ? c.now : c.was;
        memcpy(buf + (from - pos), src + (from - c.at), size_t(to - from));
    }
}

void keep_block(Target *t, uint64_t pos, const uint8_t *was, size_t n)
{
    // The block may be split between two chunks, so each call copies just the part that overlaps.
    // It has to be given SOURCE's bytes, since the PPF patch checks the unpatched track.
    const uint64_t at = t->track_begin + kPpfBlockAt, end = at + kPpfBlockBytes;
    const uint64_t from = std::max(at, pos), to = std::min(end, pos + n);
    if (t->holds_track && from < to) memcpy(t->block + (from - at), was + (from - pos), size_t(to - from));
}

// One pass over the file: the sums of both sides and the windows'
// checksums of the patched side.
int hash_target(Target *t, std::vector<uint8_t> *read, std::vector<uint8_t> *other, std::string *why)
{
    int64_t got_size = 0;
    errno = 0;
    int h = in_open(t->read_path.c_str(), IN_REGULAR | IN_BLOCK_DEVICE, &got_size);
    if (h < 0) return fail(why, IW_IO, t->read_path + ": " + (h == IN_NOT_FILE ? "not a regular file" : reason(errno)));
    FileHash was, now;
    bool ok = file_hash_begin(&was) && file_hash_begin(&now);
    size_t next = 0;
    int r = ok ? IW_OK : fail(why, IW_IO, "out of memory for the file sums");
    for (uint64_t pos = 0; r == IW_OK && pos < t->size; pos += kChunk) {
        const size_t n = size_t(std::min<uint64_t>(kChunk, t->size - pos));
        const int64_t got = in_read(h, read->data(), n, pos);
        // A short read without an error means that the file no longer has the size noted by
        // gather_targets, and sums over part of it would be wrong.
        if (got != int64_t(n)) {
            r = fail(why, IW_IO, t->read_path + ": " + (got < 0 ? reason(errno) : std::string("changed while it was read")));
            break;
        }
        const uint8_t *as_read = read->data(), *other_side = as_read;
        const size_t first = next;
        // With a length of 0 this only moves next past the changes that end before this chunk, so
        // the test below looks at the first one that can still touch it.
        put_changes(*t, &next, pos, nullptr, 0);
        if (next < t->changes.size() && t->changes[next].at < pos + n) {
            // The copy is made just for chunks with a change in them; elsewhere both sides share
            // the one buffer, which saves a copy of 4 MiB each time.
            memcpy(other->data(), as_read, n);
            next = first;
            put_changes(*t, &next, pos, other->data(), n);
            other_side = other->data();
        }
        // From here src is SOURCE's side and dst the patched side, whichever of them was read from
        // disc.
        const uint8_t *src = t->read_is_source ? as_read : other_side, *dst = t->read_is_source ? other_side : as_read;
        file_hash_update(&was, src, n);
        file_hash_update(&now, dst, n);
        vcdiff_sums_feed(&t->adler, dst, n);
        keep_block(t, pos, src, n);
    }
    in_close(h);
    t->was.size = t->now.size = t->size;
    // The single & is deliberate in effect: both hashes are ended even when the first one fails,
    // where && would leave the second one open.
    const bool summed = file_hash_end(&was, &t->was) & file_hash_end(&now, &t->now);
    if (r == IW_OK && !summed) r = fail(why, IW_IO, t->read_path + ": the sums could not be made");
    return r;
}

// Gives the encoder patched bytes from the changes alone, without opening the file. It returns
// false unless the changes cover all n bytes, so a request that reaches into unchanged data fails
// rather than leaving dst partly filled.
bool read_new(void *ctx, uint64_t pos, uint8_t *dst, size_t n)
{
    const Target *t = static_cast<const Target *>(ctx);
    size_t next = 0;
    // Finds the first change that begins after pos and steps back one, since the one before may
    // still cover pos. For changes at 20480 and 22528 of 2048 bytes each, a request for 1000 bytes
    // at 22000 starts with the first, takes 528 bytes from it and 472 from the second.
    auto first = std::upper_bound(t->changes.begin(), t->changes.end(), pos,
                                  [](uint64_t p, const Change &c) { return p < c.at; });
    if (first != t->changes.begin()) next = size_t(first - t->changes.begin()) - 1;
    uint64_t covered = 0;
    for (size_t i = next; i < t->changes.size() && t->changes[i].at < pos + n; i++) {
        const Change &c = t->changes[i];
        const uint64_t from = std::max(c.at, pos), to = std::min(c.at + c.len, pos + n);
        if (from >= to) continue;
        memcpy(dst + (from - pos), c.now + (from - c.at), size_t(to - from));
        covered += to - from;
    }
    return covered == n;
}

int make_xdelta(const Target &t, std::vector<Made> *made, std::string *why)
{
    std::vector<ByteRange> added;
    for (const Change &c : t.changes) {
        // Changes that touch are joined into one range: sectors 10 and 11 of 2048 bytes become
        // 20480 to 24576. This needs the changes sorted, and read_new then has to serve requests
        // that span several of them.
        if (!added.empty() && added.back().to == c.at)
            added.back().to += c.len;
        else
            added.push_back(ByteRange{c.at, c.at + c.len});
    }
    Made m;
    m.name = t.patch;
    // The cast only fits the callback's plain pointer; read_new turns it back into a const Target.
    // The checksums must be complete, so hash_target has to run first.
    if (vcdiff_encode(t.size, added, t.adler.adler, read_new, const_cast<Target *>(&t), &m.bytes) != 0)
        return fail(why, IW_IO, t.patch + ": the delta could not be made");
    made->push_back(std::move(m));
    return IW_OK;
}

// ---- What the patches apply to, from the writer's report ----

bool is_sheet_entry(const DiscWriteReport::File &f) { return !f.text.empty(); }

// The changes of a report file, placed at begin in the file read.
void add_changes(const DiscWriteReport::File &f, uint64_t begin, Target *t)
{
    // A report file without a sector size counts as having sectors of 2048 bytes.
    const uint64_t sector = f.sector_bytes ? f.sector_bytes : 2048;
    size_t at = 0;
    for (uint64_t s : f.changed_sectors) {
        // The file's last sector may be short: with a size of 5000 and sectors of 2048 bytes,
        // sector 2 has 904. The report's buffers hold the changed sectors back to back, so at
        // advances by the length used and not by the sector number.
        const size_t len = size_t(std::min<uint64_t>(sector, f.size - s * sector));
        t->changes.push_back(Change{begin + s * sector, f.changed_old.data() + at, f.changed_new.data() + at, len});
        at += len;
    }
}

std::string relative_disc_path(const std::string &source, const std::string &file)
{
    // Cuts by length, so file must begin with source spelled the same way: "disc/GAME/ITEM.GRP"
    // under "disc" gives "GAME/ITEM.GRP".
    std::string rel = file.size() > source.size() ? file.substr(source.size()) : file;
    while (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) rel.erase(0, 1);
    return rel;
}

// The track name of a CHD's track as OUTPUT's writer named it, after the
// CHD instead: "NAME (Track 1).bin".
std::string after_chd(const std::string &written, const std::string &output_stem, const std::string &chd_stem)
{
    // With the output stem "out" and the CHD stem "disc", "out (Track 1).bin" becomes "disc (Track
    // 1).bin"; a name that does not begin with the output stem is kept.
    const std::string b = base_of(written);
    return b.compare(0, output_stem.size(), output_stem) == 0 ? chd_stem + b.substr(output_stem.size()) : b;
}

std::string sheet_stem(const std::string &output)
{
    std::string name = base_of(output);
    // Only .cue is cut, in either case, so "out.v2" keeps its dot; a name of just ".cue" stays, as
    // nothing would be left of it.
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char &c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (ext == ".cue") name.resize(name.size() - 4);
    }
    return name;
}

// Every file a patch applies to, with its changes; the data track's file.
int gather_targets(const std::string &source, const std::string &output, const DiscWriteReport &rep,
                   std::vector<Target> *targets, const DiscWriteReport::File **track, std::string *why)
{
    *track = nullptr;
    const std::string chd_stem = without_extension(base_of(source)), out_stem = sheet_stem(output);
    for (const DiscWriteReport::File &f : rep.files) {
        // The sheet's own entry carries text instead of sectors, and unchanged files need no
        // patch.
        if (f.changed_sectors.empty() || is_sheet_entry(f)) continue;
        // The first changed entry that qualifies becomes the data track and later ones do not
        // replace it. The pointer leads into rep.files.
        if (f.sector_bytes == 2352 || rep.kind == DiscWriteReport::SHEET || rep.kind == DiscWriteReport::CHD)
            if (!*track) *track = &f;
        Target t;
        if (rep.kind == DiscWriteReport::CHD) {
            // A CHD's tracks exist as files only in the written image, so the patched side is read
            // and SOURCE's bytes are put back. Each track is a file of its own, hence the offset 0
            // for its changes.
            t.read_path = f.path;
            t.read_is_source = false;
            t.size = f.size;
            t.name = after_chd(f.path, out_stem, chd_stem);
            add_changes(f, 0, &t);
        } else {
            // The file of SOURCE whole, tracks of a BIN holding several alike.
            auto same = std::find_if(targets->begin(), targets->end(),
                                     [&](const Target &o) { return o.read_path == f.source_path; });
            // Tracks that share a BIN are gathered in one target, each at its own source_begin, so
            // that the file gets a single patch with all its changes.
            if (same != targets->end()) {
                add_changes(f, f.source_begin, &*same);
                continue;
            }
            t.read_path = f.source_path;
            int64_t size = 0;
            errno = 0;
            int h = in_open(f.source_path.c_str(), IN_REGULAR | IN_BLOCK_DEVICE, &size);
            if (h < 0) return fail(why, IW_IO, f.source_path + ": " + reason(errno));
            in_close(h);
            // For a sheet the entry's size may be that of one track, while the patch applies to
            // the whole BIN, so the size of the opened file is used there.
            t.size = rep.kind == DiscWriteReport::ISO || rep.kind == DiscWriteReport::FOLDER ? f.size : uint64_t(size);
            t.name = rep.kind == DiscWriteReport::FOLDER ? relative_disc_path(source, f.source_path) : base_of(f.source_path);
            add_changes(f, f.source_begin, &t);
        }
        // A folder's files keep their extension and folders in the patch name, "GAME/ITEM.GRP"
        // giving "GAME_ITEM.GRP.xdelta"; other kinds lose the extension, "disc.bin" giving
        // "disc.xdelta".
        std::string stem = t.name;
        if (rep.kind == DiscWriteReport::FOLDER)
            std::replace(stem.begin(), stem.end(), '/', '_');
        else
            stem = without_extension(stem);
        t.patch = stem + ".xdelta";
        targets->push_back(std::move(t));
    }
    for (Target &t : *targets) {
        // Done after the loop, because later tracks may have added changes to a target made
        // earlier.
        std::sort(t.changes.begin(), t.changes.end(), [](const Change &a, const Change &b) { return a.at < b.at; });
        // Marks the file that contains the data track, so that hash_target knows where to pick up
        // the PPF block; track_begin is the track's place within that file.
        if (*track && (rep.kind == DiscWriteReport::SHEET || rep.kind == DiscWriteReport::CHD) &&
            t.read_path == (rep.kind == DiscWriteReport::CHD ? (*track)->path : (*track)->source_path)) {
            t.holds_track = true;
            t.track_begin = rep.kind == DiscWriteReport::CHD ? 0 : (*track)->source_begin;
        }
    }
    return IW_OK;
}

// ---- The notes ----

std::string hex(const uint8_t *b, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += std::string{kHex[b[i] >> 4], kHex[b[i] & 15]};
    return s;
}

std::string sums_line(const char *label, const FileSums &s)
{
    // Written out from the highest byte, so hex prints the checksum in its usual form with leading
    // zeros kept.
    const uint8_t crc[4] = {uint8_t(s.crc >> 24), uint8_t(s.crc >> 16), uint8_t(s.crc >> 8), uint8_t(s.crc)};
    return std::string("    ") + label + " size " + std::to_string(s.size) + "  crc32 " + hex(crc, 4) + "  md5 " +
           hex(s.md5, kMd5Bytes) + "  sha1 " + hex(s.sha1, kSha1Bytes) + "\n";
}

std::string notes(const std::string &source, const DiscWriteReport &rep, const InsertPlan &plan,
                  const std::vector<Target> &targets, const DiscWriteReport::File *track, const std::string &ppf,
                  const std::string &cue)
{
    const std::string src = base_of(source);
    std::string t = "Picture patch for the disc of Halvorn, made by halvorn-insert from " + src + ".\n\n";
    // Returning here also guarantees that targets[0] exists for the CHD text below.
    if (targets.empty()) return t + "This patch changes nothing: every picture given is as the disc has it.\n";
    t += "Pictures changed (" + std::to_string(plan.changed.size()) + "):\n";
    // Folders are dropped from the names so that the notes read the same wherever the pictures
    // lay.
    for (const std::string &p : plan.changed) t += "  " + base_of(p) + "\n";
    if (!plan.affected.empty()) {
        t += "Pictures that change with them, sharing their bytes (" + std::to_string(plan.affected.size()) + "):\n";
        for (const std::string &p : plan.affected) t += "  " + p + "\n";
    }
    t += "\nFiles (the source as a good dump holds it, and the same file patched):\n";
    for (const Target &x : targets) t += "  " + x.name + "\n" + sums_line("source ", x.was) + sums_line("patched", x.now);
    // For a CHD every changed entry becomes a target in report order, so targets[0] is the same
    // file as track, and its name and size can be used together.
    if (rep.kind == DiscWriteReport::CHD && track) {
        t += "\nThe patches apply to the tracks of " + src + " as files of their own. chdman makes them:\n"
             "  chdman extractcd -i \"" + src + "\" -o whole.cue -ob whole.bin\n"
             "The data track \"" + targets[0].name + "\" is the first " + std::to_string(track->size) +
             " bytes of whole.bin (all of it when the disc has one track):\n"
             "  head -c " + std::to_string(track->size) + " whole.bin > \"" + targets[0].name + "\"\n";
    }
    t += "\nApplying with xdelta3, in the folder of the files above, into the folder patched:\n  Linux:\n";
    for (const Target &x : targets)
        t += "    xdelta3 -d -s \"" + x.name + "\" \"" + x.patch + "\" \"patched/" + x.name + "\"\n";
    t += "  Windows:\n";
    for (const Target &x : targets) {
        std::string out = x.name;
        // Only the file names get backslashes; the patch name has had its slashes replaced
        // already.
        std::replace(out.begin(), out.end(), '/', '\\');
        t += "    xdelta3.exe -d -s \"" + out + "\" \"" + x.patch + "\" \"patched\\" + out + "\"\n";
    }
    t += "xdelta3 refuses a file that is not the source above (\"target window checksum mismatch\").\n";
    if (!cue.empty())
        t += "Put " + cue + " beside the patched track files: it names them.\n";
    if (!ppf.empty())
        t += "\n" + ppf + " is the same change as a PPF 3.0 patch of the data track, for emulators that apply\n"
             "NAME.ppf beside NAME.cue or NAME.chd; it checks the 1,024 bytes at 0x9320 of the track and\n"
             "carries undo data.\n";
    return t;
}

// ---- DIR ----

int check_dir(const std::string &dir, const std::string &source, bool force, std::string *why)
{
    // Compares DIR and each folder above it with SOURCE: for "/a/b/c" these are "/a/b/c", "/a/b"
    // and "/a". This comes before the look at force, so force cannot override it.
    std::string abs;
    if (fs_absolute(dir, &abs) != 0) abs = dir;
    for (std::string p = abs; !p.empty();) {
        if (fs_same_file(p, source)) return fail(why, IW_REFUSED, dir + ": is SOURCE or lies inside it");
        const size_t slash = p.find_last_of("/\\");
        if (slash == std::string::npos || slash == 0) break;
        p.resize(slash);
    }
    if (!fs_name_taken(dir)) return IW_OK;
    if (!force) return fail(why, IW_REFUSED, dir + ": exists (--force replaces it)");
    if (fs_kind(dir, nullptr) != PATH_FOLDER) return fail(why, IW_REFUSED, dir + ": exists and is no folder");
    return IW_OK;
}

std::string free_name(const std::string &path)
{
    // Only finds a name and does not reserve it: the caller has to create the folder before asking
    // for another, or it gets the same name twice. The first tries are "DIR.halvorn-tmp" and
    // "DIR.halvorn-tmp1".
    for (int n = 0;; n++) {
        const std::string t = path + ".halvorn-tmp" + (n ? std::to_string(n) : std::string());
        if (!fs_name_taken(t)) return t;
    }
}

int write_made(const std::string &dir, const std::vector<Made> &made, std::string *why)
{
    for (const Made &m : made) {
        const std::string path = join(dir, m.name);
        errno = 0;
        int h = out_create(path.c_str());
        if (h < 0) return fail(why, IW_IO, path + ": " + reason(out_last_error()));
        Slice s{m.bytes.data(), m.bytes.size()};
        if ((!m.bytes.empty() && out_write(h, &s, 1) != 0)) {
            // The error is fetched before out_discard, whose own work could replace it.
            const int err = out_last_error();
            out_discard(h, path.c_str());
            return fail(why, IW_IO, path + ": " + reason(err));
        }
        if (out_close(h) != 0) return fail(why, IW_IO, path + ": " + reason(out_last_error()));
        out_kept();
    }
    return IW_OK;
}

// Writes the files into a temporary folder, then moves them into DIR.
int put_into_dir(const std::string &dir, const std::string &temp, const std::vector<Made> &made, std::string *why)
{
    int r = write_made(temp, made, why);
    // When DIR does not exist, one rename of the whole folder makes it appear complete. Otherwise
    // the files are moved one at a time, which replaces those of the same name and leaves the
    // others in DIR.
    const bool fresh = !fs_name_taken(dir);
    int err = 0;
    if (r == IW_OK && fresh) {
        err = fs_rename(temp, dir);
        if (err != 0) r = fail(why, IW_IO, dir + ": " + reason(err));
    }
    for (size_t i = 0; r == IW_OK && !fresh && i < made.size(); i++) {
        err = fs_rename(join(temp, made[i].name), join(dir, made[i].name));
        if (err != 0) r = fail(why, IW_IO, join(dir, made[i].name) + ": " + reason(err));
    }
    // After a successful rename of the folder there is nothing left to clear. In the other cases
    // files already moved are simply not found here, and the rest go before the folder that holds
    // them.
    if (r != IW_OK || !fresh) {
        for (const Made &m : made) fs_remove(join(temp, m.name));
        fs_remove(temp);
    }
    return r;
}

int make_patches(const std::string &source, const InsertPlan &plan, const std::string &output,
                 const std::string &dir, const std::string &temp, const DiscWriteReport &rep, std::string *why)
{
    std::vector<Target> targets;
    const DiscWriteReport::File *track = nullptr;
    int r = gather_targets(source, output, rep, &targets, &track, why);
    if (r != IW_OK) return r;
    std::vector<uint8_t> read(kChunk), other(kChunk);
    // All files are hashed before any delta is made, because this pass also fills the checksums
    // and the PPF block used below. The two buffers are shared between files, so memory does not
    // grow with their number.
    for (size_t i = 0; r == IW_OK && i < targets.size(); i++) r = hash_target(&targets[i], &read, &other, why);
    std::vector<Made> made;
    for (size_t i = 0; r == IW_OK && i < targets.size(); i++) r = make_xdelta(targets[i], &made, why);
    if (r != IW_OK) return r;
    std::string ppf, cue;
    const bool sheet_kind = rep.kind == DiscWriteReport::SHEET || rep.kind == DiscWriteReport::CHD;
    if (sheet_kind && track) {
        const std::string stem = without_extension(base_of(source));
        ppf = stem + ".ppf";
        std::vector<PpfSector> sectors;
        size_t at = 0;
        for (uint64_t s : track->changed_sectors) {
            const size_t len = size_t(std::min<uint64_t>(track->sector_bytes, track->size - s * track->sector_bytes));
            // Offsets here count from the start of the track, unlike those in the targets. For a
            // track that begins at 235200 in its BIN, sector 20 of 2352 bytes is at 47040 here and
            // at 282240 in the target.
            sectors.push_back(PpfSector{s * track->sector_bytes, track->changed_old.data() + at,
                                        track->changed_new.data() + at, len});
            at += len;
        }
        const Target *holder = nullptr;
        for (const Target &t : targets)
            if (t.holds_track) holder = &t;
        Made m;
        m.name = ppf;
        if (!holder || ppf_encode(kPpfDescription, holder->block, sectors, &m.bytes) != 0)
            return fail(why, IW_IO, join(dir, ppf) + ": the PPF patch could not be made");
        made.push_back(std::move(m));
        Made c;
        c.name = cue = stem + ".cue";
        std::string text;
        for (const DiscWriteReport::File &f : rep.files)
            if (!f.text.empty()) text = f.text;
        if (rep.kind == DiscWriteReport::CHD) {
            // The writer named the tracks after OUTPUT; the sheet in DIR
            // names them after the CHD.
            const std::string from = "FILE \"" + sheet_stem(output) + " (Track ", to = "FILE \"" + stem + " (Track ";
            // Stepping over the new text is what ends this loop when both names are equal, as they
            // are when run names the scratch image after the CHD.
            for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
        } else {
            // SOURCE's own sheet: the patched files keep their names.
            int64_t size = 0;
            int h = in_open(source.c_str(), IN_REGULAR, &size);
            // A sheet is a short text, so more than 1 MiB is refused before memory is taken for
            // it.
            if (h < 0 || size < 0 || size > (int64_t(1) << 20)) {
                if (h >= 0) in_close(h);
                return fail(why, IW_IO, source + ": " + reason(errno));
            }
            text.assign(size_t(size), '\0');
            const int64_t got = in_read(h, reinterpret_cast<uint8_t *>(&text[0]), size_t(size), 0);
            in_close(h);
            if (got != size) return fail(why, IW_IO, source + ": " + reason(errno));
        }
        c.bytes.assign(text.begin(), text.end());
        made.push_back(std::move(c));
    }
    // ppf and cue are still empty when no such files were made, and the notes then leave out their
    // paragraphs.
    const std::string n = notes(source, rep, plan, targets, track, ppf, cue);
    Made m;
    m.name = kNotes;
    m.bytes.assign(n.begin(), n.end());
    made.push_back(std::move(m));
    // Sorted by name so that the files are written and moved in a fixed order.
    std::sort(made.begin(), made.end(), [](const Made &a, const Made &b) { return a.name < b.name; });
    return put_into_dir(dir, temp, made, why);
}

int run(const std::string &source, const InsertPlan &plan, const std::string &output, const std::string &dir,
        bool force, bool dry_run, DiscWriteReport *report, std::string *why)
{
    // A dry run never gets as far as DIR, so it makes no folders and no patches.
    if (dir.empty() || dry_run) {
        int w = disc_write_patched(source, plan.patches, output, force, dry_run, report, why);
        if (w != IW_OK) *why = output + ": " + *why;
        return w;
    }
    // DIR is checked and the temporary folder made before the image is written, so a refusal here
    // leaves OUTPUT untouched.
    int r = check_dir(dir, source, force, why);
    if (r != IW_OK) return r;
    const std::string temp = free_name(dir);
    int err = fs_make_dirs(temp);
    if (err != 0) return fail(why, IW_IO, temp + ": " + reason(err));
    // Without OUTPUT the patched bytes come from the writer's report; a
    // CHD's tracks, which only the writer decodes, are written for the
    // time it takes to read them.
    std::string out = output;
    std::string image_dir;
    bool scratch = output.empty();
    bool dry = false;
    if (scratch) {
        // A dry run of the writer tells the kind of SOURCE, which decides whether an image has to
        // be written at all.
        DiscWriteReport probe;
        r = disc_write_patched(source, plan.patches, join(temp, "image"), false, true, &probe, why); // names only
        if (r != IW_OK) {
            fs_remove(temp);
            *why = source + ": " + *why;
            return r;
        }
        // For every kind but CHD the probe's report is enough, since the unchanged bytes can be
        // read from SOURCE itself.
        dry = probe.kind != DiscWriteReport::CHD;
        // Asked for after temp was created, so the two folders get different names.
        image_dir = free_name(dir);
        if (dry) *report = probe;
        if (!dry) {
            err = fs_make_dirs(image_dir);
            if (err != 0) r = fail(why, IW_IO, image_dir + ": " + reason(err));
            out = join(image_dir, without_extension(base_of(source)) + ".cue");
        } else {
            out = image_dir;
        }
    }
    if (r == IW_OK && !dry) {
        r = disc_write_patched(source, plan.patches, out, force, dry, report, why);
        if (r != IW_OK) *why = (output.empty() ? source : output) + ": " + *why;
    }
    // Has to come before the scratch image is removed, because a CHD's targets are read from it.
    if (r == IW_OK) r = make_patches(source, plan, out, dir, temp, *report, why);
    if (scratch && !dry) {
        for (const DiscWriteReport::File &f : report->files) fs_remove(f.path);
        fs_remove(image_dir);
    }
    // Covers failures before put_into_dir, when the folder is still empty; that function clears
    // the folder itself when it fails.
    if (r != IW_OK) fs_remove(temp);
    return r;
}

} // namespace

int insert_write(const std::string &source, const InsertPlan &plan, const std::string &output,
                 const std::string &patch_dir, bool force, bool dry_run, DiscWriteReport *report, std::string *why)
{
    // A failed allocation anywhere below becomes an ordinary IW_IO with a message, so callers need
    // not expect std::bad_alloc from the work itself.
    try {
        return run(source, plan, output, patch_dir, force, dry_run, report, why);
    } catch (const std::bad_alloc &) {
        *why = (patch_dir.empty() ? output : patch_dir) + ": out of memory";
        return IW_IO;
    }
}
