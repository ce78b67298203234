#include "disc/disc_image.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <utility>

#include "base/bytes.h"
#include "disc/cd_sector.h"
#include "disc/chd.h"
#include "disc/cue.h"
#include "disc/disc.h"
#include "disc/disc_file.h"
#include "platform/infile.h"
#include "disc/iso9660.h"

namespace {

enum {
    RAW_SECTOR = 2352,
    RAW_SYNC_LEN = 12,
    RAW_MODE_BYTE = 15,   // after sync and the 3-byte address
    MODE1_DATA = 16,
    MODE2_FORM1_DATA = 24, // MODE2 adds an 8-byte subheader
    MAX_SHEET = 64 * 1024, // a CUE sheet is a few lines; anything bigger is no sheet
    MAX_DESCRIPTORS = 64,  // volume descriptors looked at before giving up
};

const uint64_t kRawChunk = 64; // raw sectors fetched per request

// A directory larger than this is taken as malformed: a CD's directories
// hold kilobytes, and this bounds what a hostile record can make us read.
const uint64_t kMaxDirBytes = 16u * 1024 * 1024;

const uint8_t kSync[RAW_SYNC_LEN] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Where the data track lies in the open file.
struct Track {
    uint64_t start = 0;       // byte of the file where the track's sector 0 begins
    uint32_t sector_size = 0; // 2048 or 2352
    uint32_t data_offset = 0; // 0, 16 or 24
    uint64_t data_bytes = 0;  // file-system bytes the track holds (sector 0 on)
    uint64_t sectors = 0;     // whole sectors the track holds
    Chd *chd = nullptr;       // set when the source is a CHD: the sectors come from its hunks
    bool raw = false;         // 2352-byte sectors with sync and header (a CHD's too)
    int mode = 1;             // the mode byte its sectors carry
    int64_t first_address = CD_FIRST_ADDRESS; // the disc time of sector 0; -1 until read from it
    int kind = 0;             // DI_ISO, DI_RAW, DI_SHEET or DI_CHD
};

struct Dir {
    int status = 0;        // 0, DISC_NO_FILE (malformed) or DISC_IO_ERROR
    bool past_end = false; // DISC_NO_FILE because its extent lies past the image's end
    std::vector<IsoEntry> entries;
};

// The open source of this run.
struct Image {
    std::string source;
    int file = -1;        // infile handle, -1 when no source is open
    Track track;
    IsoEntry root;
    uint64_t volume_sectors = 0; // the primary volume descriptor's volume space size
    std::map<std::pair<uint64_t, uint64_t>, Dir> dirs; // by (first sector, size)
    std::vector<uint8_t> scratch;                      // raw sectors on their way
    std::string sectors_file;                          // the file holding the sectors, for messages
    bool told_no_edc = false;
};

Image g_image;

// Why the last source was refused, in words for the command line.
std::string g_why;

// The sector check: on or off, who hears of an image without EDC, and
// why the last read failed on a sector.
bool g_sector_check = true;
void (*g_notice)(const char *text) = nullptr;
std::string g_sector_why;

const char kNotAnImage[] = "not a disc image: no CD sector sync, no ISO 9660 volume, "
                           "no CUE sheet with a data track";

// Sets the reason and passes the status on.
int refuse(int status, const std::string &why)
{
    g_why = why;
    return status;
}

// Reads up to n bytes at file byte pos. Returns the count delivered, or
// DISC_IO_ERROR when the system reports an error (not the end of the file).
int64_t read_at(int file, uint64_t pos, uint8_t *dst, size_t n)
{
    int64_t got = in_read(file, dst, n, pos);
    return got < 0 ? int64_t(DISC_IO_ERROR) : got;
}

// The CHD reader's way into the open file.
int64_t chd_source_read(void *ctx, uint64_t pos, uint8_t *dst, size_t n)
{
    return read_at(int(reinterpret_cast<intptr_t>(ctx)), pos, dst, n);
}

// Opens a disc source or the file a sheet names. A FIFO, a folder or a
// device where a file is wanted is a read error, as reading a folder in
// place of a file is; a name that cannot be opened is no disc image.
int open_source(const std::string &path, int accept, int64_t *size, int *file)
{
    int h = in_open(path.c_str(), accept, size);
    if (h == IN_NOT_FILE) return DISC_IO_ERROR;
    if (h < 0) return DISC_NO_FILE;
    *file = h;
    return 0;
}

// Opens the file that a sheet names: relative to the sheet's folder unless
// absolute; sheets written on systems that ignore case often differ from
// the file in case, so it is looked up as a disc folder's names are. Only
// a regular file: a sheet names a BIN, never a drive.
int open_sheet_file(const std::string &sheet, const std::string &name, int64_t *size, int *file,
                    std::string *path)
{
    namespace fs = std::filesystem;
    fs::path p(name);
    if (p.is_relative()) p = fs::path(sheet).parent_path() / p;
    std::string folder = p.parent_path().string(), found;
    if (folder.empty()) folder = ".";
    if (!disc_find_entry(folder, p.filename().string(), &found)) return DISC_NO_FILE;
    *path = found;
    return open_source(found, IN_REGULAR, size, file);
}

// File-system bytes in track bytes of sectors: 2048 per whole sector, and
// what a cut last sector holds of its data field.
uint64_t data_bytes_of(uint64_t track_bytes, uint32_t sector_size, uint32_t data_offset)
{
    uint64_t whole = track_bytes / sector_size;
    uint64_t part = track_bytes % sector_size;
    uint64_t bytes = whole * ISO_SECTOR;
    if (part > data_offset) bytes += part - data_offset < ISO_SECTOR ? part - data_offset : ISO_SECTOR;
    return bytes;
}

// Checks raw sector `sector` of the track, of which have bytes are at
// raw; edc is its EDC's verdict when the CHD reader worked it out as it
// decoded the sector (cd_check_edc), negative otherwise. 0, or
// DISC_IO_ERROR with the reason kept for disc_image_failure.
int check_sector(Image *img, uint64_t sector, const uint8_t *raw, size_t have, int edc)
{
    if (!g_sector_check) return 0;
    const Track &t = img->track;
    int r = cd_check_sector_edc(raw, have, t.first_address + int64_t(sector), t.mode, edc);
    if (r == CD_CHECK_OK) return 0;
    if (r == CD_CHECK_NO_EDC) {
        if (!img->told_no_edc && g_notice)
            g_notice((img->sectors_file + ": the image carries no EDC; its sectors are read unchecked").c_str());
        img->told_no_edc = true;
        return 0;
    }
    g_sector_why = img->sectors_file + ": sector " + std::to_string(sector) +
                   (r == CD_CHECK_BAD_EDC ? ": EDC mismatch" : ": bad sector header");
    return DISC_IO_ERROR;
}

// The data bytes [from, to) of a raw sector, checked first.
int take_sector(Image *img, uint64_t sector, const uint8_t *raw, size_t have, uint64_t from, uint64_t to,
                uint8_t **dst, int edc = -1)
{
    if (check_sector(img, sector, raw, have, edc) != 0) return DISC_IO_ERROR;
    memcpy(*dst, raw + img->track.data_offset + from, size_t(to - from));
    *dst += to - from;
    return 0;
}

// Reads n file-system bytes from byte pos of the track, which the caller
// has checked lie inside track.data_bytes. 0 or DISC_IO_ERROR.
int read_data(Image *img, uint64_t pos, uint8_t *dst, uint64_t n)
{
    const Track &t = img->track;
    if (n == 0) return 0;
    if (t.chd && !t.raw) return chd_read_data(t.chd, pos, dst, n) == CHD_OK ? 0 : DISC_IO_ERROR;
    if (t.sector_size == ISO_SECTOR) {
        int64_t got = read_at(img->file, t.start + pos, dst, size_t(n));
        return got == int64_t(n) ? 0 : DISC_IO_ERROR;
    }
    uint64_t first = pos / ISO_SECTOR, last = (pos + n - 1) / ISO_SECTOR;
    uint64_t end_in_last = (pos + n - 1) % ISO_SECTOR + 1;
    if (t.chd) {
        chd_will_read(t.chd, first, last - first + 1);
        // A hunk's sectors at a time, their data fields copied out of the
        // decoded frames.
        for (uint64_t sector = first; sector <= last;) {
            const uint8_t *frames, *edcs;
            uint32_t count;
            if (chd_read_frames(t.chd, sector, last - sector + 1, &frames, &count, &edcs) != CHD_OK)
                return DISC_IO_ERROR;
            for (uint32_t i = 0; i < count; i++, sector++) {
                const uint8_t *raw = frames + size_t(i) * CHD_FRAME_BYTES;
                if (check_sector(img, sector, raw, RAW_SECTOR, edcs ? edcs[i] : -1) != 0) return DISC_IO_ERROR;
                uint64_t from = sector == first ? pos % ISO_SECTOR : 0, to = sector == last ? end_in_last : ISO_SECTOR;
                memcpy(dst, raw + t.data_offset + from, size_t(to - from));
                dst += to - from;
            }
        }
        return 0;
    }
    // Raw sectors: fetch a run of them whole, so that each can be checked,
    // and keep the data field of each.
    img->scratch.resize(size_t(kRawChunk) * t.sector_size);
    for (uint64_t s = first; s <= last; s += kRawChunk) {
        uint64_t count = last - s + 1 < kRawChunk ? last - s + 1 : kRawChunk;
        bool final_run = s + count - 1 == last;
        // A cut last sector reads when it holds the last byte wanted.
        uint64_t want = (count - 1) * t.sector_size + t.data_offset + (final_run ? end_in_last : ISO_SECTOR);
        int64_t got = read_at(img->file, t.start + s * t.sector_size, img->scratch.data(),
                              size_t(count * t.sector_size));
        if (got < int64_t(want)) return DISC_IO_ERROR;
        for (uint64_t i = 0; i < count; i++) {
            uint64_t sector = s + i;
            uint64_t left = uint64_t(got) - i * t.sector_size;
            if (take_sector(img, sector, img->scratch.data() + i * t.sector_size,
                            size_t(left < t.sector_size ? left : t.sector_size), sector == first ? pos % ISO_SECTOR : 0,
                            sector == last ? end_in_last : ISO_SECTOR, &dst) != 0)
                return DISC_IO_ERROR;
        }
    }
    return 0;
}

// The disc time of the track's sector 0 when the source does not fix it
// (a later track than the first): what that sector's own header says.
void learn_first_address(Image *img)
{
    Track &t = img->track;
    if (t.first_address >= 0) return;
    t.first_address = CD_FIRST_ADDRESS;
    uint8_t head[RAW_MODE_BYTE + 1];
    const uint8_t *raw = head;
    if (t.chd) {
        if (chd_read_frame(t.chd, 0, &raw) != CHD_OK) return;
    } else if (read_at(img->file, t.start, head, sizeof head) != int64_t(sizeof head)) {
        return;
    }
    int64_t at = cd_address(raw);
    if (at >= 0) t.first_address = at;
}

// Finds the primary volume descriptor from sector 16 on and keeps its
// root directory. DISC_NO_FILE when there is none before the terminator.
int read_volume(Image *img)
{
    uint8_t sector[ISO_SECTOR];
    if (img->track.data_bytes < uint64_t(ISO_FIRST_VD + 1) * ISO_SECTOR)
        return refuse(DISC_NO_FILE, "its data track holds " + std::to_string(img->track.sectors) +
                                        " sectors, too few to reach the volume descriptor at sector 16");
    for (uint64_t s = ISO_FIRST_VD; s < ISO_FIRST_VD + MAX_DESCRIPTORS; s++) {
        if (span_past(s * ISO_SECTOR, ISO_SECTOR, img->track.data_bytes)) break;
        int r = read_data(img, s * ISO_SECTOR, sector, ISO_SECTOR);
        if (r != 0) return r;
        int kind = iso_volume_descriptor(sector, sizeof sector, &img->root);
        if (kind == ISO_VD_PRIMARY) {
            // Volume space size: both-endian at bytes 80-87, the big-endian
            // half second.
            img->volume_sectors = be32(sector + 84);
            return 0;
        }
        if (kind == ISO_BAD || kind == ISO_VD_TERMINATOR) break;
    }
    return refuse(DISC_NO_FILE, "its data track holds no ISO 9660 file system");
}

// Recognises the source and fills img->file and img->track. 0,
// DISC_NO_FILE (not a disc image) or DISC_IO_ERROR.
int probe(const std::string &source, Image *img)
{
    int f = -1;
    int64_t size = 0;
    errno = 0;
    int r = open_source(source, IN_REGULAR | IN_BLOCK_DEVICE, &size, &f);
    if (r == DISC_IO_ERROR) return refuse(r, "not a regular file or a drive");
    if (r != 0) return refuse(r, std::string("cannot be opened") + (errno ? std::string(": ") + strerror(errno) : ""));
    Track t;
    std::string sectors_file = source;
    uint8_t head[RAW_MODE_BYTE + 1];
    uint8_t magic[6];
    int64_t got = read_at(f, 0, head, sizeof head);
    if (got == DISC_IO_ERROR) {
        in_close(f);
        return DISC_IO_ERROR;
    }
    if (chd_magic(head, size_t(got < 0 ? 0 : got))) {
        std::string why;
        int c = chd_open(chd_source_read, reinterpret_cast<void *>(intptr_t(f)), uint64_t(size), &t.chd, &why);
        if (c != CHD_OK) {
            in_close(f);
            return refuse(c == CHD_IO_ERROR ? DISC_IO_ERROR : DISC_NO_FILE, why.empty() ? "a damaged CHD" : why);
        }
        t.kind = DI_CHD;
        t.data_bytes = chd_data_bytes(t.chd);
        t.data_offset = chd_raw_data_offset(t.chd);
        t.raw = t.data_offset != 0;
        if (t.raw) t.sector_size = RAW_SECTOR;
        t.mode = t.data_offset == MODE2_FORM1_DATA ? 2 : 1;
        if (chd_track_number(t.chd) != 1) t.first_address = -1;
        t.sectors = t.data_bytes / ISO_SECTOR;
    } else if (got == int64_t(sizeof head) && memcmp(head, kSync, RAW_SYNC_LEN) == 0) {
        // Raw sectors; the mode byte of the volume descriptor's sector tells
        // where the data field starts.
        uint8_t mode = head[RAW_MODE_BYTE];
        if (read_at(f, uint64_t(ISO_FIRST_VD) * RAW_SECTOR, head, sizeof head) == int64_t(sizeof head))
            mode = head[RAW_MODE_BYTE];
        t.kind = DI_RAW;
        t.sector_size = RAW_SECTOR;
        t.raw = true;
        t.mode = mode == 2 ? 2 : 1;
        t.data_offset = mode == 2 ? MODE2_FORM1_DATA : MODE1_DATA;
        t.data_bytes = data_bytes_of(uint64_t(size), t.sector_size, t.data_offset);
        t.sectors = uint64_t(size) / RAW_SECTOR;
    } else if (read_at(f, uint64_t(ISO_FIRST_VD) * ISO_SECTOR, magic, sizeof magic) == int64_t(sizeof magic) &&
               memcmp(magic + 1, "CD001", 5) == 0) {
        t.kind = DI_ISO;
        t.sector_size = ISO_SECTOR;
        t.data_bytes = uint64_t(size);
        t.sectors = uint64_t(size) / ISO_SECTOR;
    } else if (size <= MAX_SHEET) {
        std::vector<char> text(size_t(size) + 1);
        got = read_at(f, 0, reinterpret_cast<uint8_t *>(text.data()), size_t(size));
        in_close(f);
        f = -1;
        if (got != size) return got == DISC_IO_ERROR ? DISC_IO_ERROR : DISC_NO_FILE;
        CueTrack cue;
        if (cue_first_data_track(text.data(), size_t(size), &cue) != CUE_OK) return refuse(DISC_NO_FILE, kNotAnImage);
        r = open_sheet_file(source, cue.file, &size, &f, &sectors_file);
        if (r == DISC_IO_ERROR)
            return refuse(r, "the CUE sheet names the file \"" + cue.file + "\", which is not a regular file");
        if (r != 0) return refuse(r, "the CUE sheet names the file \"" + cue.file + "\", which is not there");
        uint64_t end = uint64_t(size);
        if (mulofl(cue.start_frame, cue.sector_size, &t.start) || t.start > end) {
            in_close(f);
            return refuse(DISC_NO_FILE, "the CUE sheet's data track starts at sector " +
                                            std::to_string(cue.start_frame) + ", past the end of \"" + cue.file +
                                            "\" (" + std::to_string(end / cue.sector_size) + " sectors)");
        }
        uint64_t track_end;
        if (cue.has_end && !mulofl(cue.end_frame, cue.sector_size, &track_end) && track_end < end)
            end = track_end;
        t.kind = DI_SHEET;
        t.sector_size = cue.sector_size;
        t.data_offset = cue.data_offset;
        t.raw = cue.sector_size == RAW_SECTOR;
        t.mode = cue.data_offset == MODE2_FORM1_DATA ? 2 : 1;
        // Track 1 begins at 00:02:00 whether or not its pregap is in the
        // file; where a later track begins, only its first sector says.
        if (cue.number != 1) t.first_address = -1;
        t.data_bytes = data_bytes_of(end - t.start, t.sector_size, t.data_offset);
        t.sectors = (end - t.start) / t.sector_size;
    } else {
        in_close(f);
        return refuse(DISC_NO_FILE, kNotAnImage);
    }
    img->file = f;
    img->track = t;
    img->sectors_file = sectors_file;
    learn_first_address(img);
    r = read_volume(img);
    if (r != 0) {
        in_close(f);
        chd_close(img->track.chd);
        img->file = -1;
        img->track.chd = nullptr;
    }
    return r;
}

// Makes source the open image, opening and recognising it unless it is
// the one already open.
int use_source(const std::string &source)
{
    if (g_image.file >= 0 && g_image.source == source) return 0;
    disc_image_close();
    int r = probe(source, &g_image);
    if (r == 0) g_image.source = source;
    return r;
}

// Reads and parses directory e into *d.
void read_dir(Image *img, const IsoEntry &e, Dir *d)
{
    uint64_t pos;
    if (e.size > kMaxDirBytes || mulofl(e.lba, ISO_SECTOR, &pos) ||
        span_past(pos, e.size, img->track.data_bytes)) {
        d->status = DISC_NO_FILE;
        d->past_end = e.size <= kMaxDirBytes && !mulofl(e.lba, ISO_SECTOR, &pos);
        return;
    }
    std::vector<uint8_t> bytes(size_t(e.size));
    d->status = read_data(img, pos, bytes.data(), e.size);
    for (uint64_t at = 0; d->status == 0 && at < e.size; at += ISO_SECTOR) {
        uint64_t limit = e.size - at < ISO_SECTOR ? e.size - at : ISO_SECTOR;
        if (iso_dir_sector(bytes.data() + at, size_t(limit), &d->entries) != ISO_OK) d->status = DISC_NO_FILE;
    }
    if (d->status != 0) d->entries.clear();
}

// The entries of directory e, read and parsed on first use. A directory
// that does not fit in memory is not kept: a later read tries again.
const Dir &load_dir(Image *img, const IsoEntry &e)
{
    static const Dir no_memory = [] {
        Dir d;
        d.status = DISC_NO_MEMORY;
        return d;
    }();
    std::pair<uint64_t, uint64_t> key(e.lba, e.size);
    auto found = img->dirs.find(key);
    if (found != img->dirs.end()) return found->second;
    try {
        Dir d;
        read_dir(img, e, &d);
        return img->dirs.emplace(key, std::move(d)).first->second;
    } catch (const std::bad_alloc &) {
        return no_memory;
    }
}

// Follows the components from the root. 0 with *out filled, DISC_NO_FILE
// or DISC_IO_ERROR.
int look_up(Image *img, const std::vector<std::string> &components, IsoEntry *out)
{
    IsoEntry cur = img->root;
    std::vector<uint64_t> visited;
    for (const std::string &c : components) {
        if (!cur.is_dir) return DISC_NO_FILE;
        // A directory met again on the way down is a loop in a damaged
        // image; nothing below it can be trusted.
        for (uint64_t v : visited)
            if (v == cur.lba) return DISC_NO_FILE;
        visited.push_back(cur.lba);
        const Dir &d = load_dir(img, cur);
        if (d.past_end) disc_note_failure(DISC_WHY_PAST_END, 0);
        if (d.status != 0) return d.status;
        std::string want = iso_name_key(c.data(), c.size());
        const IsoEntry *hit = nullptr;
        for (const IsoEntry &e : d.entries)
            if (e.key == want) {
                hit = &e;
                break;
            }
        if (!hit) return DISC_NO_FILE;
        cur = *hit;
    }
    *out = cur;
    return 0;
}

// disc_image_read once its arguments are checked; may throw std::bad_alloc.
int64_t read_file(const std::string &source, const std::vector<std::string> &components, uint8_t *buf,
                  int64_t size, int64_t offset)
{
    g_sector_why.clear();
    int r = use_source(source);
    if (r != 0) return r;
    IsoEntry e;
    r = look_up(&g_image, components, &e);
    if (r != 0) return r;
    if (e.is_dir) return size == 0 ? 0 : DISC_IO_ERROR;
    uint64_t pos;
    if (mulofl(e.lba, ISO_SECTOR, &pos)) return DISC_NO_FILE;
    if (span_past(pos, e.size, g_image.track.data_bytes)) {
        disc_note_failure(DISC_WHY_PAST_END, 0);
        return DISC_NO_FILE;
    }
    if (uint64_t(offset) >= e.size) return 0;
    uint64_t n = e.size - uint64_t(offset);
    if (n > uint64_t(size)) n = uint64_t(size);
    r = read_data(&g_image, pos + uint64_t(offset), buf, n);
    return r != 0 ? r : int64_t(n);
}

} // namespace

int64_t disc_image_read(const std::string &source, const std::vector<std::string> &components,
                        uint8_t *buf, int64_t size, int64_t offset)
{
    if (size < 0 || offset < 0) return DISC_NO_FILE;
    // The sizes of directories, of a CHD's map and of its hunks come from
    // the disc; memory that runs out for them fails this read only.
    try {
        return read_file(source, components, buf, size, offset);
    } catch (const std::bad_alloc &) {
        return DISC_NO_MEMORY;
    }
}

int disc_image_probe(const std::string &source, std::string *why)
{
    g_why = "cannot be read";
    g_sector_why.clear();
    int r;
    try {
        r = use_source(source);
    } catch (const std::bad_alloc &) {
        disc_image_close();
        r = refuse(DISC_NO_MEMORY, "out of memory");
    }
    if (r != 0 && why) *why = g_sector_why.empty() ? g_why : g_sector_why;
    return r;
}

bool disc_image_sectors(uint64_t *held, uint64_t *volume)
{
    if (g_image.file < 0) return false;
    *held = g_image.track.sectors;
    *volume = g_image.volume_sectors;
    return true;
}

bool disc_image_layout(DiscImageLayout *layout)
{
    if (g_image.file < 0) return false;
    const Track &t = g_image.track;
    DiscImageLayout l;
    l.kind = t.kind;
    l.file = t.kind == DI_SHEET ? g_image.sectors_file : g_image.source;
    l.start = t.start;
    l.sector_size = t.sector_size ? t.sector_size : ISO_SECTOR;
    l.data_offset = t.data_offset;
    l.mode = t.mode;
    l.sectors = t.sectors;
    *layout = l;
    return true;
}

int disc_image_extent(const std::string &source, const std::vector<std::string> &components, uint64_t *lba,
                      uint64_t *size)
{
    try {
        int r = use_source(source);
        if (r != 0) return r;
        IsoEntry e;
        r = look_up(&g_image, components, &e);
        if (r != 0) return r;
        uint64_t pos;
        if (e.is_dir || mulofl(e.lba, ISO_SECTOR, &pos) || span_past(pos, e.size, g_image.track.data_bytes))
            return DISC_NO_FILE;
        *lba = e.lba;
        *size = e.size;
        return 0;
    } catch (const std::bad_alloc &) {
        return DISC_NO_MEMORY;
    }
}

void disc_image_plan(const std::string &source, const std::vector<DiscImageRead> &reads)
{
    try {
        if (use_source(source) != 0 || !g_image.track.chd) return;
        std::vector<ChdExtent> extents;
        for (const DiscImageRead &r : reads) {
            IsoEntry e;
            uint64_t pos;
            if (look_up(&g_image, r.components, &e) != 0 || e.is_dir || r.offset >= e.size ||
                mulofl(e.lba, ISO_SECTOR, &pos) || span_past(pos, e.size, g_image.track.data_bytes))
                continue;
            uint64_t len = e.size - r.offset < r.length ? e.size - r.offset : r.length;
            if (len == 0) continue;
            pos += r.offset;
            uint64_t first = pos / ISO_SECTOR;
            extents.push_back({first, (pos + len - 1) / ISO_SECTOR - first + 1});
        }
        chd_plan_run(g_image.track.chd, extents.data(), extents.size());
    } catch (const std::bad_alloc &) {
        // No plan: the reads decode as they come.
    }
}

void disc_image_close()
{
    if (g_image.file >= 0) in_close(g_image.file);
    chd_close(g_image.track.chd);
    g_image = Image();
}

void disc_image_set_sector_check(bool on) { g_sector_check = on; }

void disc_image_set_notice(void (*notice)(const char *text)) { g_notice = notice; }

const std::string &disc_image_failure() { return g_sector_why; }
