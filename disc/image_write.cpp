/*
 * Copies a disc image or a folder tree to a new place with byte patches applied, and fills a
 * report of the sectors that change. SOURCE first becomes a Plan, a list of Out entries that each
 * say where one output file gets its bytes. Patches are then cut into per-sector Edits on those
 * entries and compared with SOURCE to find real changes. Nothing is written until planning, the
 * checks on OUTPUT and patch placement have succeeded, so a dry run stops just before writing.
 * Output goes to temporary names and is renamed at the end. The Plan carries the open CHD between
 * the steps.
 */
#include "disc/image_write.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/bytes.h"
#include "disc/cd_sector.h"
#include "disc/chd.h"
#include "disc/cue.h"
#include "disc/disc.h"
#include "disc/disc_image.h"
#include "disc/iso9660.h"
#include "platform/fs.h"
#include "platform/infile.h"
#include "platform/outfile.h"

namespace {

// The copy buffer: a whole number of sectors of every size a BIN holds,
// about 4 MB, so that one read and one write move a few milliseconds of
// image and a changed sector never straddles two buffers.
const uint64_t kBufferBytes = 4u * 1024 * 1024;

const uint64_t kMaxSheet = 64 * 1024; // as the reader takes sheets

// Mode 1: EDC over bytes 0-2063 at 2064, then 8 zero bytes. Mode 2 form 1:
// EDC over the subheader and data, 16-2071, at 2072. P and Q follow.
enum {
    MODE1_EDC_AT = 2064,
    MODE1_ZERO_AT = 2068,
    MODE1_ZERO_BYTES = 8,
    MODE2_EDC_FROM = 16,
    MODE2_EDC_AT = 2072,
    SUBMODE_FORM2 = 0x20,
};

// Plan::kind holds either this or one of the DI_ kinds, so the value has to differ from all of
// them.
enum {
    SRC_FOLDER = 100, // beside DI_ISO, DI_RAW, DI_SHEET, DI_CHD
};

// Decides how write_out gets the bytes: FROM_FILE and FROM_CHD go through read_out, FROM_TEXT
// comes straight from Out::text, and MAKE_DIR has no bytes at all.
enum OutFrom {
    FROM_FILE, // bytes [begin, begin + size) of a source file
    FROM_CHD,  // the frames of a CHD track
    FROM_TEXT, // bytes made here (the sheet)
    MAKE_DIR,  // a folder of a folder tree
};

// New bytes at one place of an output file, inside one sector.
struct Edit {
    // Counted from the start of the output file, with sector headers and any stored pregap
    // included; it is not an offset in the disc file.
    uint64_t at = 0;
    // Borrowed from the caller's DiscPatch, so the patch list must stay alive and unmoved for as
    // long as the plan is used.
    const uint8_t *bytes = nullptr;
    uint64_t len = 0;
    // Index into the caller's patch list, by which find_changes tells which patches really change
    // something.
    size_t patch = 0;
};

// One entry of the output, in the order it is written and renamed. The planning functions fill the
// source and size, place_patches adds the edits, and find_changes the changed sectors.
struct Out {
    int from = FROM_FILE;
    std::string path;   // the final name
    std::string temp;   // where it is written until every file is whole
    std::string source; // the SOURCE file it comes from
    // Start of the track inside the source file. It stays 0 for a whole-file copy, and is above 0
    // where several tracks of a sheet share one BIN.
    uint64_t begin = 0;
    uint64_t size = 0;
    // Index as chd_track_info takes it, counted from 0; the track number that appears in names and
    // messages is a separate value.
    uint32_t chd_track = 0;
    bool audio = false;     // CHD audio: samples turned to little-endian
    std::string text;
    // write_out divides by this, so it may not be 0. Text and folder files keep the default, which
    // there only sets the size of a copy step.
    uint32_t sector = 2048; // bytes of a sector in the file
    uint32_t report_sector = 0;
    // 0 leaves changed sectors as edited, which is right for plain 2048-byte sectors and folder
    // files, as they carry no EDC or parity.
    int seal_mode = 0;      // 1 or 2: changed sectors get EDC and ECC again
    std::vector<Edit> edits;
    // Sector numbers counted from the start of this output file, ascending and without repeats;
    // write_out and keep_changed_bytes walk them once, forwards.
    std::vector<uint64_t> changed;
    // Both are packed in the order of `changed`, one sector after another. The last may be short
    // when the file ends inside a sector.
    std::vector<uint8_t> changed_old, changed_new; // the changed sectors' bytes, before and after
};

// Where the data track's file-system sectors lie in the output.
struct DataPlace {
    // Index into Plan::outs, not a pointer, because outs still grows after the data track is
    // found.
    size_t out = 0;
    // Lies past the start of the file when the track's pregap is stored in it: 150 frames of 2352
    // bytes put sector 0 at byte 352800.
    uint64_t base = 0;      // byte of the output file holding sector 0
    uint32_t sector = 2048;
    uint32_t data_offset = 0;
};

// Everything one run knows. disc_write_patched owns it and closes chd and chd_file at the end,
// whichever step failed.
struct Plan {
    int kind = 0;
    std::vector<Out> outs;
    // check_output compares these with each output path, so an image copy can't replace a file it
    // is still reading from, even with force.
    std::vector<std::string> uses; // every file SOURCE is made of
    DataPlace data;
    std::string temp_root;         // a folder tree: written here, renamed to OUTPUT
    Chd *chd = nullptr;
    // The CHD reader reads through this handle for the whole run, so it has to stay open until chd
    // is closed.
    int chd_file = -1;
};

// Returns status unchanged so that a caller can set the message and leave in one statement. why
// may be null, in which case the text is dropped.
int fail(std::string *why, int status, const std::string &text)
{
    if (why) *why = text;
    return status;
}

// A zero err means the system gave no reason; the word "failed" then stands in for the misleading
// text that strerror has for 0.
std::string reason(int err) { return err ? std::string(strerror(err)) : std::string("failed"); }

// "a/b.cue" gives "a", "b.cue" gives ".", and "/b.cue" gives "/" rather than an empty string,
// which join would take for the current folder.
std::string dir_of(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Gives an empty string for a path that ends in a separator.
std::string base_of(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leaves "." out, so an OUTPUT without a folder gives track paths without one too, and adds no
// second separator after a dir that already ends in one.
std::string join(const std::string &dir, const std::string &name)
{
    if (dir.empty() || dir == ".") return name;
    char last = dir.back();
    return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// Pads but never cuts: 7 gives "07" and 100 gives "100".
std::string two_digits(uint32_t n)
{
    char b[16];
    snprintf(b, sizeof b, "%02u", n);
    return b;
}

// Minutes, seconds and frames at 75 frames a second, 4500 a minute. 10000 frames give "02:13:25":
// 2 whole minutes, 133 seconds less 120, and 25 frames over.
std::string msf(uint64_t frames)
{
    char b[32];
    snprintf(b, sizeof b, "%02u:%02u:%02u", unsigned(frames / 4500), unsigned(frames / 75 % 60),
             unsigned(frames % 75));
    return b;
}

// A disc path's components: "/" between folders, none empty, "." or "..".
bool split_disc_path(const std::string &path, std::vector<std::string> *parts)
{
    // On a false return *parts may hold the components before the bad one, so callers must not use
    // it then.
    parts->clear();
    size_t at = 0;
    // The <= lets the loop run once more after a final slash, where it finds an empty component
    // and refuses the path. "A//B", a leading slash and an empty path fail the same way.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string c = path.substr(at, slash - at);
        if (c.empty() || c == "." || c == ".." || c.find('\\') != std::string::npos) return false;
        parts->push_back(c);
        at = slash + 1;
    }
    return !parts->empty();
}

// A name beside final that nothing holds yet.
std::string free_temp_name(const std::string &final_path)
{
    // Tries the bare suffix first, then the suffix with 1, 2 and so on. The name is only looked
    // up, not created, so it is held by nothing until the caller makes the file or folder.
    for (int n = 0;; n++) {
        std::string t = final_path + ".halvorn-tmp" + (n ? std::to_string(n) : std::string());
        if (!fs_name_taken(t)) return t;
    }
}

// ---- Reading SOURCE bytes as an output file holds them ----

int64_t chd_file_read(void *ctx, uint64_t pos, uint8_t *dst, size_t n)
{
    // The handle travels inside the context pointer itself, so there is no object behind ctx to
    // keep alive or free. plan_chd does the matching cast.
    int64_t got = in_read(int(reinterpret_cast<intptr_t>(ctx)), dst, n, pos);
    return got < 0 ? -1 : got;
}

// Bytes [pos, pos + n) of output file o as SOURCE gives them. file is the
// open source file for FROM_FILE. 0, or IW_IO with *why.
int read_out(Plan *plan, const Out &o, int file, uint64_t pos, uint8_t *dst, uint64_t n, std::string *why)
{
    // Only FROM_FILE and FROM_CHD entries may come here, since anything that is not FROM_FILE is
    // read as a CHD track. pos counts from the start of the output file, so begin is added for a
    // track in the middle of a BIN.
    if (o.from == FROM_FILE) {
        int64_t got = in_read(file, dst, size_t(n), o.begin + pos);
        // A short read is an error as well: the size was measured while planning, so fewer bytes
        // mean that the file shrank since. A negative result has a system reason, a short one does
        // not.
        if (got == int64_t(n)) return IW_OK;
        return fail(why, IW_IO, o.source + ": " + (got < 0 ? reason(errno) : std::string("ends before its track does")));
    }
    ChdTrackInfo t;
    chd_track_info(plan->chd, o.chd_track, &t);
    while (n > 0) {
        // A request may start and end inside a frame. With 2352-byte frames, pos 5000 is frame 2,
        // byte 296, and the first round copies at most 2056 bytes; later rounds start at byte 0 of
        // the next frame.
        uint64_t frame = pos / t.bytes, within = pos % t.bytes;
        uint64_t take = std::min<uint64_t>(t.bytes - within, n);
        const uint8_t *f;
        if (chd_read_any_frame(plan->chd, t.first_frame + frame, &f) != CHD_OK)
            return fail(why, IW_IO, o.source + ": track " + std::to_string(t.number) + ", frame " +
                                        std::to_string(frame) + ": the hunk does not decode");
        // The ^ 1 works on the position within the frame, not within dst, so bytes 0 and 1 trade
        // places, 2 and 3 likewise, and a read that starts at an odd byte still gets the right
        // half of its sample.
        if (o.audio) {
            // The CHD keeps samples big-endian; a BIN holds them little-endian.
            for (uint64_t i = 0; i < take; i++) dst[i] = f[(within + i) ^ 1];
        } else {
            memcpy(dst, f + within, size_t(take));
        }
        dst += take;
        pos += take;
        n -= take;
    }
    return IW_OK;
}

// Opens a file of SOURCE for reading: IW_OK with *file and *size set, or
// IW_IO with the system's reason.
int open_input(const std::string &path, int accept, int *file, uint64_t *size, std::string *why)
{
    int64_t n = 0;
    // Cleared so that a failure that sets no errno is reported as "failed" and not with the reason
    // of some earlier call.
    errno = 0;
    int h = in_open(path.c_str(), accept, &n);
    if (h < 0) return fail(why, IW_IO, path + ": " + (h == IN_NOT_FILE ? std::string("not a regular file") : reason(errno)));
    *file = h;
    *size = uint64_t(n);
    return IW_OK;
}

// The size of a file of SOURCE, which is opened and closed again.
int input_size(const std::string &path, int accept, uint64_t *size, std::string *why)
{
    int h;
    int r = open_input(path, accept, &h, size, why);
    if (r == IW_OK) in_close(h);
    return r;
}

// Leaves *file at -1 for an entry that has no source file of its own to open. A CHD track is read
// through Plan::chd instead, and close_file accepts the -1.
int open_source_file(const Out &o, int *file, std::string *why)
{
    *file = -1;
    uint64_t size;
    return o.from == FROM_FILE ? open_input(o.source, IN_REGULAR | IN_BLOCK_DEVICE, file, &size, why) : IW_OK;
}

void close_file(int file)
{
    if (file >= 0) in_close(file);
}

void put_le32(uint8_t *p, uint32_t v)
{
    // Written byte by byte, low byte first, so the result does not depend on the byte order of the
    // machine.
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Puts back the EDC and the P and Q parity of a sector whose data changed.
void seal_sector(uint8_t *s, int mode)
{
    // The order matters: the P and Q parity also covers the EDC and, in mode 1, the zero bytes, so
    // those have to be in place before cd_restore_ecc runs. The sector's new data must already be
    // in s.
    if (mode == 1) {
        put_le32(s + MODE1_EDC_AT, cd_edc(s, MODE1_EDC_AT));
        memset(s + MODE1_ZERO_AT, 0, MODE1_ZERO_BYTES);
    } else {
        put_le32(s + MODE2_EDC_AT, cd_edc(s + MODE2_EDC_FROM, MODE2_EDC_AT - MODE2_EDC_FROM));
    }
    cd_restore_ecc(s);
}

// ---- The plan: what each output file holds ----

// The files of a folder tree, folders first on the way down.
int plan_tree(Plan *plan, const std::string &src, const std::string &rel, const std::string &output,
              int depth, std::string *why)
{
    // A tree deeper than any disc's is a loop of links.
    if (depth > 64) return fail(why, IW_IO, join(src, rel) + ": folders nested too deep (a loop of links?)");
    std::vector<FsEntry> entries;
    std::string here = rel.empty() ? src : join(src, rel);
    int err = fs_list(here, &entries);
    if (err != 0) return fail(why, IW_IO, here + ": " + reason(err));
    // Sorting by name makes the order of the plan and the report independent of the order in which
    // the file system lists a folder.
    std::sort(entries.begin(), entries.end(), [](const FsEntry &a, const FsEntry &b) { return a.name < b.name; });
    for (const FsEntry &e : entries) {
        std::string r = rel.empty() ? e.name : rel + "/" + e.name;
        Out o;
        o.source = join(src, r);
        o.path = join(output, r);
        o.temp = join(plan->temp_root, r);
        if (e.kind == PATH_FOLDER) {
            o.from = MAKE_DIR;
            // The folder goes in before its contents, because write_out takes the entries in this
            // order and a file's folder has to exist before the file is created.
            plan->outs.push_back(o);
            int s = plan_tree(plan, src, r, output, depth + 1, why);
            if (s != IW_OK) return s;
            continue;
        }
        if (e.kind != PATH_FILE) return fail(why, IW_IO, o.source + ": not a regular file or a folder");
        int status = input_size(o.source, IN_REGULAR, &o.size, why);
        if (status != IW_OK) return status;
        plan->outs.push_back(o);
    }
    return IW_OK;
}

// Opens path's sheet text into *text.
int read_sheet(const std::string &path, std::string *text, std::string *why)
{
    uint64_t size = 0;
    int h;
    int r = open_input(path, IN_REGULAR, &h, &size, why);
    if (r != IW_OK) return r;
    // Tested before the text is allocated, so a large file given as a sheet costs no memory.
    if (size > kMaxSheet) {
        in_close(h);
        return fail(why, IW_REFUSED, path + ": not a CUE sheet");
    }
    text->assign(size_t(size), '\0');
    int64_t got = in_read(h, reinterpret_cast<uint8_t *>(&(*text)[0]), size_t(size), 0);
    in_close(h);
    if (got != int64_t(size)) return fail(why, IW_IO, path + ": " + reason(errno));
    return IW_OK;
}

// Track file names after OUTPUT's sheet: "NAME (Track 1).bin", two digits
// from 10 tracks on.
std::string track_name(const std::string &output, uint32_t number, size_t tracks)
{
    std::string name = base_of(output);
    // The ending is dropped only when something is left in front of it. "Game.CUE" with 12 tracks
    // gives "Game (Track 01).bin" for track 1, while a file named just ".cue" keeps its name.
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char &c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (ext == ".cue") name.resize(name.size() - 4);
    }
    std::string n = tracks >= 10 ? two_digits(number) : std::to_string(number);
    return name + " (Track " + n + ").bin";
}

// Plans one output BIN per track, even where SOURCE keeps several tracks in one file, and writes a
// new sheet to match. Only the first data track is recorded as the place for patches; the other
// tracks are copied as they are.
int plan_sheet(Plan *plan, const std::string &source, const DiscImageLayout &layout, const std::string &output,
               std::string *sheet_text, std::string *why)
{
    std::string text;
    int r = read_sheet(source, &text, why);
    if (r != IW_OK) return r;
    std::vector<CueSheetTrack> tracks;
    std::string bad_mode;
    if (cue_sheet_tracks(text.data(), text.size(), &tracks, &bad_mode) != CUE_OK)
        return fail(why, IW_REFUSED,
                    source + (bad_mode.empty() ? std::string(": a sheet this writer cannot copy (a track without "
                                                             "INDEX 01, or split over two files)")
                                               : ": track mode " + bad_mode + " is not one this writer copies"));
    // The new sheet keeps the line ends of the old one.
    std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string cue;
    bool data_found = false;
    for (size_t i = 0; i < tracks.size(); i++) {
        const CueSheetTrack &t = tracks[i];
        std::string name = t.file, found;
        // A name with a leading separator or a drive letter is taken as it stands; others are
        // relative to the folder of the sheet, not to the current folder.
        std::string full = (!name.empty() && (name[0] == '/' || name[0] == '\\' ||
                                              (name.size() > 1 && name[1] == ':')))
                               ? name
                               : join(dir_of(source), name);
        if (!disc_find_entry(dir_of(full), base_of(full), &found))
            return fail(why, IW_IO, source + ": names the file \"" + t.file + "\", which is not there");
        uint64_t begin = 0, end = 0;
        r = input_size(found, IN_REGULAR, &end, why);
        if (r != IW_OK) return r;
        // Index frames count from the start of the file. INDEX 00 at frame 1000 of a 2352-byte
        // track gives begin 2352000. A product that overflows is refused like a start beyond the
        // end of the file.
        if (mulofl(t.indexes[0].frame, t.sector_size, &begin) || begin > end)
            return fail(why, IW_REFUSED, source + ": track " + std::to_string(t.number) + " starts past the end of \"" +
                                             t.file + "\"");
        // Two tracks in one file are split at the first index of the later one, so a pregap stored
        // there goes with the track it belongs to. For the last track of a file, end stays the
        // file's size.
        if (i + 1 < tracks.size() && tracks[i + 1].file == t.file) {
            uint64_t next;
            if (!mulofl(tracks[i + 1].indexes[0].frame, t.sector_size, &next) && next < end) end = next;
        }
        // Tracks that share a BIN would otherwise list it several times.
        if (std::find(plan->uses.begin(), plan->uses.end(), found) == plan->uses.end()) plan->uses.push_back(found);
        Out o;
        o.source = found;
        o.begin = begin;
        o.size = end - begin;
        o.sector = t.sector_size;
        o.report_sector = t.sector_size;
        o.path = join(dir_of(output), track_name(output, t.number, tracks.size()));
        // data_found makes this true once at most. A later data track is still copied, but it
        // takes no edits and is never sealed.
        bool is_data = !data_found && (t.mode == "MODE1/2352" || t.mode == "MODE2/2352" || t.mode == "MODE1/2048");
        if (is_data) {
            uint64_t index1 = 0;
            for (const CueIndex &ix : t.indexes)
                if (ix.number == 1) index1 = ix.frame;
            data_found = true;
            // The entry is pushed further down, so the present size of outs is the index it will
            // get.
            plan->data.out = plan->outs.size();
            // Sector 0 of the file system is at INDEX 01, while the output file starts at the
            // first index. With INDEX 00 at frame 1000 and INDEX 01 at 1150, base is 150 sectors
            // into the file.
            plan->data.base = (index1 - t.indexes[0].frame) * t.sector_size;
            plan->data.sector = t.sector_size;
            plan->data.data_offset = t.data_offset;
            if (t.sector_size == CD_SECTOR_BYTES) o.seal_mode = layout.mode;
        }
        plan->outs.push_back(o);
        cue += "FILE \"" + base_of(o.path) + "\" BINARY" + eol + "  TRACK " + two_digits(t.number) + " " + t.mode + eol;
        if (!t.flags.empty()) cue += "    FLAGS " + t.flags + eol;
        if (t.pregap) cue += "    PREGAP " + msf(t.pregap) + eol;
        // Each track now has a file to itself, so its indexes are counted from its own first one:
        // 1000 and 1150 become 00:00:00 and 00:02:00.
        for (const CueIndex &ix : t.indexes)
            cue += "    INDEX " + two_digits(ix.number) + " " + msf(ix.frame - t.indexes[0].frame) + eol;
        if (t.postgap) cue += "    POSTGAP " + msf(t.postgap) + eol;
    }
    if (!data_found) return fail(why, IW_REFUSED, source + ": the sheet has no data track");
    *sheet_text = cue;
    return IW_OK;
}

// Plans one BIN per CHD track and builds the sheet from the track list. The file and the CHD are
// opened straight into the plan and stay open, since read_out decodes frames from them during the
// checks and the copy.
int plan_chd(Plan *plan, const std::string &source, const DiscImageLayout &layout, const std::string &output,
             std::string *sheet_text, std::string *why)
{
    uint64_t size = 0;
    int r = open_input(source, IN_REGULAR, &plan->chd_file, &size, why);
    if (r != IW_OK) return r;
    int h = plan->chd_file;
    std::string chd_why;
    if (chd_open(chd_file_read, reinterpret_cast<void *>(intptr_t(h)), size, &plan->chd, &chd_why) != CHD_OK)
        return fail(why, IW_IO, source + ": " + chd_why);
    std::vector<ChdTrackInfo> tracks;
    ChdTrackInfo t;
    // The number of tracks is not asked for; the list ends at the first index that chd_track_info
    // turns down.
    for (uint32_t i = 0; chd_track_info(plan->chd, i, &t); i++) tracks.push_back(t);
    std::string cue;
    bool data_found = false;
    for (uint32_t i = 0; i < tracks.size(); i++) {
        const ChdTrackInfo &k = tracks[i];
        // Refusing a frame size of 0 here also protects the divisions by it in read_out and
        // write_out.
        if (k.bytes == 0) return fail(why, IW_REFUSED, source + ": track type " + k.type + " is not one this writer copies");
        Out o;
        o.from = FROM_CHD;
        o.source = source;
        o.chd_track = i;
        o.audio = k.audio;
        o.size = uint64_t(k.frames) * k.bytes;
        o.sector = k.bytes;
        o.report_sector = k.bytes;
        o.path = join(dir_of(output), track_name(output, k.number, tracks.size()));
        // Only a pregap whose frames are in the CHD moves the data: 150 stored frames put sector 0
        // at frame 150 of the file, while one that is merely noted leaves it at frame 0.
        uint32_t stored = k.pregap_stored ? k.pregap : 0;
        if (!data_found && !k.audio) {
            data_found = true;
            plan->data.out = plan->outs.size();
            plan->data.base = uint64_t(stored) * k.bytes;
            plan->data.sector = k.bytes;
            // A 2336-byte sector lacks the sync and header and starts with the 8-byte subheader,
            // and a 2048-byte one is data alone. For full sectors the offset depends on the mode,
            // which the layout knows.
            plan->data.data_offset = k.bytes == CD_SECTOR_BYTES ? layout.data_offset : k.bytes == 2336 ? 8 : 0;
            if (k.bytes == CD_SECTOR_BYTES) o.seal_mode = layout.mode;
        }
        plan->outs.push_back(o);
        // As `chdman extractcd` writes a track: a stored pregap is INDEX 00
        // at the file's start, one not stored a PREGAP line.
        cue += "FILE \"" + base_of(o.path) + "\" BINARY\n  TRACK " + two_digits(k.number) + " " + k.cue_mode + "\n";
        if (k.pregap_stored && k.pregap) {
            cue += "    INDEX 00 00:00:00\n    INDEX 01 " + msf(k.pregap) + "\n";
        } else {
            if (k.pregap) cue += "    PREGAP " + msf(k.pregap) + "\n";
            cue += "    INDEX 01 00:00:00\n";
        }
        if (k.postgap) cue += "    POSTGAP " + msf(k.postgap) + "\n";
    }
    *sheet_text = cue;
    return IW_OK;
}

// The output files of an image SOURCE.
int plan_image(Plan *plan, const std::string &source, const std::string &output, std::string *why)
{
    std::string probe_why;
    // The probe has to come first: disc_image_layout takes no path and reports on the image just
    // probed.
    if (disc_image_probe(source, &probe_why) != 0) return fail(why, IW_IO, source + ": " + probe_why);
    DiscImageLayout layout;
    disc_image_layout(&layout);
    plan->kind = layout.kind;
    plan->uses.push_back(source);
    std::string sheet;
    int r = IW_OK;
    // The one image kind whose output is a single file at OUTPUT itself. The other kinds go on to
    // the end, where OUTPUT becomes the sheet and the tracks get names beside it.
    if (layout.kind == DI_ISO) {
        uint64_t size = 0;
        r = input_size(source, IN_REGULAR | IN_BLOCK_DEVICE, &size, why);
        if (r != IW_OK) return r;
        Out o;
        o.source = source;
        o.path = output;
        // A drive's length may end in a part sector; the image holds whole ones.
        o.size = size / ISO_SECTOR * ISO_SECTOR;
        o.report_sector = ISO_SECTOR;
        plan->outs.push_back(o);
        plan->data = DataPlace();
        return IW_OK;
    }
    if (layout.kind == DI_RAW) {
        Out o;
        r = input_size(source, IN_REGULAR, &o.size, why);
        if (r != IW_OK) return r;
        o.source = source;
        o.sector = CD_SECTOR_BYTES;
        o.report_sector = CD_SECTOR_BYTES;
        o.seal_mode = layout.mode;
        o.path = join(dir_of(output), track_name(output, 1, 1));
        plan->outs.push_back(o);
        plan->data.out = 0;
        plan->data.base = 0;
        plan->data.sector = CD_SECTOR_BYTES;
        plan->data.data_offset = layout.data_offset;
        sheet = "FILE \"" + base_of(o.path) + "\" BINARY\n  TRACK 01 " +
                (layout.mode == 2 ? "MODE2/2352" : "MODE1/2352") + "\n    INDEX 01 00:00:00\n";
    } else if (layout.kind == DI_SHEET) {
        r = plan_sheet(plan, source, layout, output, &sheet, why);
    } else {
        r = plan_chd(plan, source, layout, output, &sheet, why);
    }
    if (r != IW_OK) return r;
    // The sheet is pushed last, which keeps Plan::data.out valid and makes it the last file to be
    // renamed into place.
    Out cue;
    cue.from = FROM_TEXT;
    cue.text = sheet;
    cue.size = sheet.size();
    cue.path = output;
    plan->outs.push_back(cue);
    return IW_OK;
}

// Splits the new bytes of a patch, lying at data byte pos of the data
// track (or of a folder's file), into edits of one sector each.
void add_edits(Out *o, const DataPlace &d, uint64_t pos, const DiscPatch &p, size_t index)
{
    // Example for 2352-byte sectors with data at 16 and base 0: 200 bytes at data byte 4000 start
    // in sector 1 at byte 1952. The first edit takes the 96 bytes left there and goes to 2352 + 16
    // + 1952 = 4320. The other 104 start sector 2, at 4704 + 16 = 4720, so headers and parity
    // between them are never overwritten.
    uint64_t done = 0;
    while (done < p.bytes.size()) {
        uint64_t at = pos + done;
        uint64_t sector = at / ISO_SECTOR, within = at % ISO_SECTOR;
        uint64_t take = std::min<uint64_t>(ISO_SECTOR - within, p.bytes.size() - done);
        Edit e;
        e.at = d.base + sector * d.sector + d.data_offset + within;
        e.bytes = p.bytes.data() + done;
        e.len = take;
        e.patch = index;
        o->edits.push_back(e);
        done += take;
    }
}

// Where each patch goes; refuses one outside its file, one that overlaps
// another, and a disc path that is not on the disc.
int place_patches(Plan *plan, const std::string &source, const std::vector<DiscPatch> &patches, std::string *why)
{
    // The range of one patch for the overlap test. In a folder tree, key separates the files. For
    // an image it is left unset, as positions there count along the whole data track, so patches
    // reached through two names for the same sectors are still found to collide.
    struct Span {
        std::string key;
        uint64_t from, to;
        size_t patch;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i < patches.size(); i++) {
        const DiscPatch &p = patches[i];
        std::vector<std::string> parts;
        if (!split_disc_path(p.path, &parts)) return fail(why, IW_REFUSED, p.path + ": not a disc path");
        uint64_t file_size = 0, pos = 0;
        size_t out = 0;
        std::string key;
        if (plan->kind == SRC_FOLDER) {
            // Walks down from SOURCE one component at a time, and each step uses the host name
            // that disc_find_entry found, which may be spelled differently from the patch's path.
            std::string host = source, next;
            for (const std::string &c : parts) {
                if (!disc_find_entry(host, c, &next)) return fail(why, IW_REFUSED, p.path + ": not on the disc");
                host = next;
            }
            // Matches by fs_same_file and not by comparing the strings, since the two paths were
            // built in different ways. A path that leads to a folder finds no FROM_FILE entry and
            // is refused below.
            for (out = 0; out < plan->outs.size(); out++)
                if (plan->outs[out].from == FROM_FILE && fs_same_file(plan->outs[out].source, host)) break;
            if (out == plan->outs.size()) return fail(why, IW_REFUSED, p.path + ": not a file of the disc");
            file_size = plan->outs[out].size;
            key = plan->outs[out].source;
        } else {
            uint64_t lba = 0;
            int r = disc_image_extent(source, parts, &lba, &file_size);
            if (r == DISC_NO_FILE) return fail(why, IW_REFUSED, p.path + ": not a file of the disc");
            if (r != 0) return fail(why, IW_IO, source + ": " + p.path + ": the image cannot be read");
            pos = lba * ISO_SECTOR;
            out = plan->data.out;
        }
        // The offset is tested first so that the subtraction can't wrap, and the sum of offset and
        // length is never used for the decision. A patch may end exactly at the end of the file
        // but can't make it longer.
        if (p.offset > file_size || p.bytes.size() > file_size - p.offset)
            return fail(why, IW_REFUSED, p.path + ": bytes " + std::to_string(p.offset) + " to " +
                                             std::to_string(p.offset + p.bytes.size()) + " lie past its end (" +
                                             std::to_string(file_size) + " bytes)");
        // An empty patch still has to name an existing file and a valid offset, but it adds no
        // edit and can't overlap anything.
        if (p.bytes.empty()) continue;
        spans.push_back(Span{key, pos + p.offset, pos + p.offset + p.bytes.size(), i});
        // The default DataPlace maps a position to itself, which is what a plain file in a folder
        // needs.
        DataPlace d = plan->kind == SRC_FOLDER ? DataPlace() : plan->data;
        add_edits(&plan->outs[out], d, pos + p.offset, p, i);
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span &a, const Span &b) { return a.key != b.key ? a.key < b.key : a.from < b.from; });
    // Neighbours are enough: when the spans are sorted by start, a span that reaches into a later
    // one also reaches into the one right after it. Touching ends, such as 0-10 and 10-20, are no
    // overlap.
    for (size_t i = 1; i < spans.size(); i++)
        if (spans[i].key == spans[i - 1].key && spans[i].from < spans[i - 1].to) {
            const DiscPatch &a = patches[spans[i - 1].patch], &b = patches[spans[i].patch];
            return fail(why, IW_REFUSED, "patches overlap: " + a.path + " at " + std::to_string(a.offset) + " (" +
                                             std::to_string(a.bytes.size()) + " bytes) and " + b.path + " at " +
                                             std::to_string(b.offset) + " (" + std::to_string(b.bytes.size()) +
                                             " bytes)");
        }
    // The later passes go through the edits once, front to back, together with the file, so they
    // rely on this order and not on the order of the patches.
    for (Out &o : plan->outs)
        std::sort(o.edits.begin(), o.edits.end(), [](const Edit &a, const Edit &b) { return a.at < b.at; });
    return IW_OK;
}

// The changed sectors' bytes as SOURCE has them and as OUTPUT will, for
// the report: each sector read, its edits put in, then sealed.
int keep_changed_bytes(Plan *plan, Out *o, int file, std::string *why)
{
    // Runs on across the changed sectors and is never reset, which works because both edits and
    // changed are ascending.
    size_t next_edit = 0;
    for (uint64_t s : o->changed) {
        // For a folder file of 5000 bytes, changed sector 2 starts at 4096 and has only 904 bytes.
        const uint64_t at = s * o->sector, len = std::min<uint64_t>(o->sector, o->size - at);
        const size_t old_size = o->changed_old.size();
        o->changed_old.resize(old_size + size_t(len));
        int r = read_out(plan, *o, file, at, o->changed_old.data() + old_size, len, why);
        if (r != IW_OK) return r;
        o->changed_new.insert(o->changed_new.end(), o->changed_old.begin() + old_size, o->changed_old.end());
        // Taken after the insert, which may move the vector's storage.
        uint8_t *now = o->changed_new.data() + old_size;
        for (; next_edit < o->edits.size() && o->edits[next_edit].at < at + len; next_edit++) {
            const Edit &e = o->edits[next_edit];
            // An edit below at lies in an earlier sector that was not recorded as changed, because
            // its bytes equal those of SOURCE. It is passed over, not copied.
            if (e.at >= at) memcpy(now + (e.at - at), e.bytes, size_t(e.len));
        }
        if (o->seal_mode && len == o->sector) seal_sector(now, o->seal_mode);
    }
    return IW_OK;
}

// Which sectors the edits change (bytes that differ from SOURCE's), which
// disc files, and whether each changed sector can be sealed again.
int find_changes(Plan *plan, const std::vector<DiscPatch> &patches, std::vector<bool> *patch_changes,
                 std::string *why)
{
    // Sized here for all patches, so fill_report can index it even when no entry has edits.
    patch_changes->assign(patches.size(), false);
    std::vector<uint8_t> have(CD_SECTOR_BYTES);
    for (Out &o : plan->outs) {
        if (o.edits.empty()) continue;
        int file;
        int r = open_source_file(o, &file, why);
        if (r != IW_OK) return r;
        for (const Edit &e : o.edits) {
            r = read_out(plan, o, file, e.at, have.data(), e.len, why);
            if (r != IW_OK) break;
            // Bytes that already match don't count: the patch is not marked by this edit and the
            // sector is not sealed again, so its old EDC and parity are copied as they were.
            if (memcmp(have.data(), e.bytes, size_t(e.len)) == 0) continue;
            (*patch_changes)[e.patch] = true;
            uint64_t s = e.at / o.sector;
            // Looking at the last entry is enough to avoid repeats, since sorted edits of one
            // sector follow each other.
            if (o.changed.empty() || o.changed.back() != s) o.changed.push_back(s);
        }
        // Only sectors that will be sealed need this test. The mode is read from each sector's own
        // header, as sealing with another mode would put the EDC in the wrong place; a form 2
        // sector has no 2048-byte data area with P and Q after it.
        for (size_t i = 0; r == IW_OK && o.seal_mode && i < o.changed.size(); i++) {
            uint8_t head[CD_SUBMODE_AT + 1];
            r = read_out(plan, o, file, o.changed[i] * o.sector, head, sizeof head, why);
            if (r != IW_OK) break;
            int mode = head[CD_MODE_AT];
            if (mode != o.seal_mode || (mode == 2 && (head[CD_SUBMODE_AT] & SUBMODE_FORM2)))
                r = fail(why, IW_REFUSED, o.source + ": sector " + std::to_string(o.changed[i]) +
                                              (mode == 2 ? " is a mode 2 form 2 sector: no 2048-byte data to patch"
                                                         : " has mode " + std::to_string(mode) +
                                                               ", not the track's"));
        }
        // Comes after the mode test, so no sector is sealed for the report before it is known to
        // fit. The source file is closed on the next line whether or not a step failed.
        if (r == IW_OK) r = keep_changed_bytes(plan, &o, file, why);
        close_file(file);
        if (r != IW_OK) return r;
    }
    return IW_OK;
}

// ---- Refusals about OUTPUT ----

int check_output(const Plan &plan, const std::string &source, const std::string &output, bool force,
                 std::string *why)
{
    if (output.empty()) return fail(why, IW_REFUSED, "no OUTPUT given");
    for (const Out &o : plan.outs) {
        // For a folder tree the single files are not looked at; OUTPUT as a whole is judged below.
        if (plan.kind == SRC_FOLDER) break;
        // Comes before the test of force, so force never permits writing over a file of SOURCE.
        for (const std::string &u : plan.uses)
            if (fs_same_file(o.path, u)) return fail(why, IW_REFUSED, o.path + ": is " + u + ", a file of SOURCE");
        PathKind k = fs_kind(o.path, nullptr);
        if (fs_name_taken(o.path) && !force)
            return fail(why, IW_REFUSED, o.path + ": exists (force replaces it)");
        if (k == PATH_FOLDER) return fail(why, IW_REFUSED, o.path + ": is a folder");
    }
    if (plan.kind == SRC_FOLDER) {
        // OUTPUT may be neither SOURCE nor inside it, else the copy would
        // hold itself.
        std::string abs;
        if (fs_absolute(output, &abs) != 0) abs = output;
        // Cuts the last component off in each round: for "/a/b/out" it compares that path, then
        // "/a/b", then "/a". Comparing the files and not the text also finds SOURCE when it is
        // spelled another way.
        for (std::string p = abs; !p.empty();) {
            if (fs_same_file(p, source)) return fail(why, IW_REFUSED, output + ": is SOURCE or lies inside it");
            size_t slash = p.find_last_of("/\\");
            if (slash == std::string::npos || slash == 0) break;
            p.resize(slash);
        }
        PathKind k = fs_kind(output, nullptr);
        if (!fs_name_taken(output)) return IW_OK;
        if (!force) return fail(why, IW_REFUSED, output + ": exists (force replaces it)");
        std::vector<FsEntry> entries;
        // Even with force a folder with something in it is refused, as the finished tree takes
        // OUTPUT's place in one rename and would not be merged with it.
        if (k != PATH_FOLDER || fs_list(output, &entries) != 0 || !entries.empty())
            return fail(why, IW_REFUSED, output + ": exists and is no empty folder; a folder tree replaces only an "
                                                  "empty one");
    }
    return IW_OK;
}

// ---- Writing ----

struct Written {
    // Holds closed files only; write_out discards the file it fails on by itself. For an image,
    // entry i belongs to Plan::outs[i], because such a plan has no MAKE_DIR entries, and write_all
    // depends on that.
    std::vector<std::string> files; // temporary files closed so far
    std::vector<std::string> dirs;  // temporary folders made so far
};

void remove_written(const Written &w)
{
    // Files go before folders, and folders in reverse order of making, so that each is empty when
    // its turn comes; the root of the tree was made first and goes last.
    for (size_t i = w.files.size(); i-- > 0;) fs_remove(w.files[i]);
    for (size_t i = w.dirs.size(); i-- > 0;) fs_remove(w.dirs[i]);
}

int write_out(Plan *plan, Out *o, std::vector<uint8_t> *buf, Written *w, std::string *why)
{
    if (o->from == MAKE_DIR) {
        int err = fs_make_dirs(o->temp);
        if (err != 0) return fail(why, IW_IO, o->temp + ": " + reason(err));
        w->dirs.push_back(o->temp);
        return IW_OK;
    }
    int file = -1;
    int r = open_source_file(*o, &file, why);
    if (r != IW_OK) return r;
    int h = out_create(o->temp.c_str());
    if (h < 0) {
        // Kept before close_file, which could replace the error of the failed create.
        const int err = out_last_error();
        close_file(file);
        return fail(why, IW_IO, o->path + ": " + reason(err));
    }
    // Rounded down to whole sectors: 2352-byte sectors give 1783 of them, 4193616 bytes. As an
    // edit stays inside one sector, each edit and each sealed sector lies completely in one chunk.
    uint64_t chunk = kBufferBytes / o->sector * o->sector;
    size_t next_edit = 0, next_changed = 0;
    // The second half of the condition gives an empty file one pass, which writes nothing and
    // leaves at the break, so that it is still created.
    for (uint64_t pos = 0; r == IW_OK && (pos < o->size || (pos == 0 && o->size == 0)); pos += chunk) {
        uint64_t n = std::min(chunk, o->size - pos);
        const uint8_t *bytes = buf->data();
        if (o->from == FROM_TEXT) {
            bytes = reinterpret_cast<const uint8_t *>(o->text.data());
        } else {
            r = read_out(plan, *o, file, pos, buf->data(), n, why);
            if (r != IW_OK) break;
            for (; next_edit < o->edits.size() && o->edits[next_edit].at < pos + n; next_edit++) {
                const Edit &e = o->edits[next_edit];
                memcpy(buf->data() + (e.at - pos), e.bytes, size_t(e.len));
            }
            // Has to follow the edits of this chunk, since the EDC and parity are computed from
            // the new data. Sectors that are not in changed keep what SOURCE had, even if their
            // EDC was wrong there.
            for (; next_changed < o->changed.size() && o->changed[next_changed] * o->sector < pos + n; next_changed++)
                if (o->seal_mode) seal_sector(buf->data() + (o->changed[next_changed] * o->sector - pos), o->seal_mode);
        }
        Slice s{bytes, size_t(n)};
        errno = 0;
        if (n > 0 && out_write(h, &s, 1) != 0) r = fail(why, IW_IO, o->path + ": " + reason(out_last_error()));
        if (o->size == 0) break;
    }
    close_file(file);
    if (r != IW_OK) {
        // This file is not in w->files yet, so remove_written would not reach it.
        out_discard(h, o->temp.c_str());
        return r;
    }
    errno = 0;
    if (out_close(h) != 0) return fail(why, IW_IO, o->path + ": " + reason(out_last_error()));
    w->files.push_back(o->temp);
    return IW_OK;
}

// Writes every file under its temporary name, then renames them into
// place: the track files before the sheet that names them, a folder tree
// as one rename.
int write_all(Plan *plan, const std::string &output, std::string *why)
{
    std::vector<uint8_t> buf;
    // Allocated before the first file or folder is made, so running out of memory here leaves
    // nothing to clean up.
    try {
        buf.resize(size_t(kBufferBytes));
    } catch (const std::bad_alloc &) {
        return fail(why, IW_IO, "out of memory for the copy buffer");
    }
    Written w;
    int r = IW_OK;
    if (plan->kind == SRC_FOLDER) {
        int err = fs_make_dirs(plan->temp_root);
        if (err != 0) return fail(why, IW_IO, plan->temp_root + ": " + reason(err));
        w.dirs.push_back(plan->temp_root);
    } else {
        // Temporary names lie beside the final ones, so the rename at the end stays in one folder.
        // A folder tree got its names in plan_tree, below temp_root.
        for (Out &o : plan->outs) o.temp = free_temp_name(o.path);
    }
    // No rename happens until this loop has finished without a failure, so an error while copying
    // leaves existing outputs untouched.
    for (size_t i = 0; r == IW_OK && i < plan->outs.size(); i++) r = write_out(plan, &plan->outs[i], &buf, &w, why);
    if (r == IW_OK) {
        if (plan->kind == SRC_FOLDER) {
            int err = fs_rename(plan->temp_root, output);
            if (err != 0) r = fail(why, IW_IO, output + ": " + reason(err));
        } else {
            // Goes in plan order, which puts the sheet after its tracks. If a rename fails, files
            // renamed before it stay at their final names; the temporaries of the others are
            // removed below.
            for (size_t i = 0; r == IW_OK && i < plan->outs.size(); i++) {
                int err = fs_rename(plan->outs[i].temp, plan->outs[i].path);
                if (err != 0) r = fail(why, IW_IO, plan->outs[i].path + ": " + reason(err));
                else w.files[i].clear();
            }
        }
    }
    if (r != IW_OK) remove_written(w);
    out_kept();
    return r;
}

void fill_report(const Plan &plan, const std::vector<DiscPatch> &patches, const std::vector<bool> &patch_changes,
                 DiscWriteReport *report)
{
    // Built aside and assigned at the end, so memory running out while it is filled leaves the
    // caller's report alone.
    DiscWriteReport rep;
    for (const Out &o : plan.outs) {
        if (o.from == MAKE_DIR) continue;
        DiscWriteReport::File f;
        f.path = o.path;
        f.source_path = o.source;
        f.size = o.size;
        f.changed_sectors = o.changed;
        // 0 tells the reader of the report that the file has no disc sectors. In a folder tree the
        // changed sector numbers still count units of 2048 bytes.
        f.sector_bytes = plan.kind == SRC_FOLDER ? 0 : o.report_sector;
        f.source_begin = o.begin;
        f.changed_old = o.changed_old;
        f.changed_new = o.changed_new;
        f.text = o.text;
        rep.sectors_changed += o.changed.size();
        rep.files.push_back(f);
    }
    static const struct {
        int plan;
        DiscWriteReport::Kind kind;
    } kKinds[] = {{SRC_FOLDER, DiscWriteReport::FOLDER}, {DI_ISO, DiscWriteReport::ISO},
                  {DI_RAW, DiscWriteReport::RAW_BIN}, {DI_SHEET, DiscWriteReport::SHEET},
                  {DI_CHD, DiscWriteReport::CHD}};
    for (const auto &k : kKinds)
        if (k.plan == plan.kind) rep.kind = k.kind;
    // Lists a disc file once however many patches touch it, and leaves out those whose patches
    // only repeat the bytes already there.
    for (size_t i = 0; i < patches.size(); i++)
        if (patch_changes[i] &&
            std::find(rep.disc_files.begin(), rep.disc_files.end(), patches[i].path) == rep.disc_files.end())
            rep.disc_files.push_back(patches[i].path);
    *report = rep;
}

int run(Plan *plan, const std::string &source, const std::vector<DiscPatch> &patches, const std::string &output,
        bool force, bool dry_run, DiscWriteReport *report, std::string *why)
{
    PathKind k = fs_kind(source, nullptr);
    if (k == PATH_FOLDER) {
        plan->kind = SRC_FOLDER;
        plan->uses.push_back(source);
        // Tested here as well as in check_output, because temp_root and the paths of the tree are
        // made from OUTPUT before that check runs.
        if (output.empty()) return fail(why, IW_REFUSED, "no OUTPUT given");
        plan->temp_root = free_temp_name(output);
        int r = plan_tree(plan, source, "", output, 0, why);
        if (r != IW_OK) return r;
    } else {
        int r = plan_image(plan, source, output, why);
        if (r != IW_OK) return r;
    }
    // check_output needs the finished plan, as the names of the track files are known only then.
    // It runs before place_patches, so a bad OUTPUT is reported ahead of a bad patch.
    int r = check_output(*plan, source, output, force, why);
    if (r == IW_OK) r = place_patches(plan, source, patches, why);
    std::vector<bool> patch_changes;
    if (r == IW_OK) r = find_changes(plan, patches, &patch_changes, why);
    if (r != IW_OK) return r;
    // Filled before anything is written, so a dry run and a real one report the same, and the
    // report is also there when write_all fails.
    if (report) fill_report(*plan, patches, patch_changes, report);
    if (dry_run) return IW_OK;
    return write_all(plan, output, why);
}

} // namespace

int disc_write_patched(const std::string &source, const std::vector<DiscPatch> &patches,
                       const std::string &output, bool force, bool dry_run, DiscWriteReport *report,
                       std::string *why)
{
    // Outside the try so that the handles in it can still be closed after an exception.
    Plan plan;
    int r;
    // The plan holds a few values per file of SOURCE and per sector
    // patched; memory that runs out for it fails the run, nothing written.
    try {
        r = run(&plan, source, patches, output, force, dry_run, report, why);
    } catch (const std::bad_alloc &) {
        r = fail(why, IW_IO, "out of memory");
    }
    // The CHD goes first, because it reads through chd_file.
    chd_close(plan.chd);
    close_file(plan.chd_file);
    return r;
}
