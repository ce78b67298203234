#include "disc/chd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>


#include "base/bytes.h"
#include "disc/cd_sector.h"
#include "disc/chd_codecs.h"
#include "platform/sync.h"

namespace {

enum {
    HEADER_V5 = 124,
    FRAME = 2448,
    USER = 2048,
    MAP_HEADER = 16,
    META_HEADER = 16,
    MAX_META_ENTRIES = 256, // a CD has at most 99 tracks; more entries mean a chain that loops
    MAX_TRACK_TEXT = 255,   // a track entry is a line of under 100 characters
    MAX_TRACKS = 99,
    MAX_HUNK_FRAMES = 256,  // chdman's hunks hold 8 frames by default, 32 with -hs 78336
    MIN_SLOTS = 8,
    MAX_THREADS = 4,     // decoding scales to about four threads
    JOBS_PER_THREAD = 4, // hunks held ahead of a read for each thread of the pool
    RUN_WINDOW = 128,    // hunks of the run's plan decoded ahead of the reads (2.5 MB)
    RUN_BATCH = 32,      // planned hunks handed to the pool at a time
};

// Stored hunks are read from the file this many bytes at a time.
const size_t kReadWindow = 256 * 1024;

// The decoded hunks kept: as many as fit, MIN_SLOTS at least. The sets
// read the disc's files in their own order, and a hunk that one set reads
// another often reads again several megabytes later (a file both use, or
// the ends of two neighbouring files); keeping that many spares decoding it
// twice.
const uint64_t kCacheBytes = 6u * 1024 * 1024;

// The largest disc taken: 100 minutes of frames with room for the padding
// of 99 tracks. A bigger logical size is a damaged header, and bounding it
// bounds the map.
const uint64_t kMaxFrames = 100ull * 60 * 75 + 99 * 4;
// Track lengths in frames far above any disc's are damage, not data.
const uint32_t kMaxTrackFrames = 10000000;

// Hunk kinds after the map is read.
enum Kind : uint8_t {
    K_CODEC, // compressed by compressors[comp]
    K_RAW,   // stored as it is, CRC16 known
    K_PLAIN, // stored as it is in an uncompressed CHD (no CRC)
    K_ZERO,  // not stored in an uncompressed CHD: all zero
    K_COPY,  // the same bytes as hunk `offset`, an earlier one that is stored
};

// Compressed-map symbols (after runs are expanded).
enum {
    M_CODEC0 = 0,
    M_CODEC3 = 3,
    M_RAW = 4,
    M_SELF = 5,
    M_PARENT = 6,
    M_RUN_SHORT = 7,
    M_RUN_LONG = 8,
    M_SELF_SAME = 9,
    M_SELF_NEXT = 10,
    M_PARENT_SELF = 11,
    M_PARENT_SAME = 12,
    M_PARENT_NEXT = 13,
};

struct Hunk {
    uint64_t offset = 0; // file offset, or for K_COPY the hunk copied
    uint32_t length = 0; // stored bytes (K_CODEC)
    uint16_t crc = 0;
    uint8_t kind = K_ZERO;
    uint8_t comp = 0; // compressors[comp] for K_CODEC
};

enum SlotState { S_EMPTY, S_OWNED, S_QUEUED, S_PENDING, S_READY, S_FAILED };

// One cached hunk. S_OWNED: the reading thread is filling it (decoding
// it, or reading its stored bytes for a worker); S_QUEUED: its stored
// bytes wait in job `job` for a worker, and the reading thread may take it
// back and decode it itself; S_PENDING: a worker decodes it, and no other
// thread touches its bytes until its state changes. `ahead` marks a hunk
// decoded for a read that has not reached it yet: it is not evicted.
struct Slot {
    int64_t hunk = -1; // hunk held (or being filled), -1 none
    int state = S_EMPTY;
    bool ahead = false;
    int job = -1;
    uint64_t used = 0; // when last used, for eviction
    // A hunk's bytes, then the EDC verdict of each of its frames (for a
    // track of raw sectors), left uninitialised: a decode fills them.
    std::unique_ptr<uint8_t[]> bytes;
};

// One read of the run's plan: data-track sectors [first, first + count),
// in hunks [hunk_first, hunk_last].
struct RunRead {
    uint64_t first = 0, count = 0;
    uint32_t hunk_first = 0, hunk_last = 0;
};

// The count of decodes of each hunk and whether a read used it, kept when
// HALVORN_CHD_STATS is set in the environment, and printed when the CHD
// is closed (for bench/chd.sh).
struct DecodeStats {
    bool on = false;
    std::vector<uint16_t> decodes;
    std::vector<uint8_t> used;
};

uint64_t be48(const uint8_t *p) { return uint64_t(be16(p)) << 32 | be32(p + 2); }
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The codecs by FourCC.
struct CodecName {
    uint32_t fourcc;
    int codec;
};
const CodecName kCdCodecs[] = {
    {0x63647A6C, CHD_CODEC_CDZL}, // "cdzl"
    {0x63646C7A, CHD_CODEC_CDLZ}, // "cdlz"
    {0x63647A73, CHD_CODEC_CDZS}, // "cdzs"
    {0x6364666C, CHD_CODEC_CDFL}, // "cdfl"
};

std::string fourcc_text(uint32_t v)
{
    char s[5];
    for (int i = 0; i < 4; i++) {
        char c = char(v >> (24 - 8 * i));
        if (c < 0x20 || c > 0x7E) {
            char hex[16];
            snprintf(hex, sizeof hex, "0x%08X", unsigned(v));
            return hex;
        }
        s[i] = c;
    }
    s[4] = '\0';
    return s;
}

// Where a track type keeps the 2048 bytes of a sector's user data.
// Also the bytes of a frame that a BIN holds for the type and the mode a
// CUE sheet names it by, as `chdman extractcd` writes them.
struct TrackType {
    const char *name;
    int user_offset; // -1: audio, -2: no 2048-byte user data
    uint32_t bin_bytes;
    const char *cue_mode;
};
const TrackType kTrackTypes[] = {
    {"MODE1_RAW", 16, 2352, "MODE1/2352"},  {"MODE1/2352", 16, 2352, "MODE1/2352"},
    {"MODE1", 0, 2048, "MODE1/2048"},       {"MODE1/2048", 0, 2048, "MODE1/2048"},
    {"MODE2_RAW", 24, 2352, "MODE2/2352"},  {"MODE2/2352", 24, 2352, "MODE2/2352"},
    {"CDI/2352", 24, 2352, "MODE2/2352"},   {"MODE2_FORM1", 0, 2048, "MODE2/2048"},
    {"MODE2", 8, 2336, "MODE2/2336"},       {"MODE2/2336", 8, 2336, "MODE2/2336"},
    {"MODE2_FORM_MIX", 8, 2336, "MODE2/2336"}, {"MODE2_FORM2", -2, 2324, "MODE2/2324"},
    {"AUDIO", -1, 2352, "AUDIO"},
};

struct Track {
    uint32_t number = 0;
    int user_offset = 0;
    std::string type;
    uint32_t frames = 0;
    uint32_t pregap = 0;
    bool pregap_stored = false;
    uint32_t postgap = 0;
};

// MSB-first bit reader over the map's bit stream. Reads past its end give
// zeros and set `over`, which the caller checks once at the end.
struct Bits {
    const uint8_t *p;
    size_t len;
    uint64_t pos = 0;
    bool over = false;
};

uint32_t bits_peek(const Bits &b, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        uint64_t at = b.pos + uint64_t(i);
        uint32_t bit = at / 8 < b.len ? (b.p[at / 8] >> (7 - at % 8)) & 1 : 0;
        v = v << 1 | bit;
    }
    return v;
}

uint32_t bits_read(Bits *b, int n)
{
    uint32_t v = bits_peek(*b, n);
    b->pos += uint64_t(n);
    if (b->pos > uint64_t(b->len) * 8) b->over = true;
    return v;
}

// The map's Huffman code: 16 symbols, codes of at most 8 bits, decoded by
// looking up the next 8 bits.
struct Huffman {
    uint8_t sym[256];
    uint8_t len[256]; // 0: no code starts with these bits
};

// Reads the code lengths and builds the lookup. False on a malformed code.
bool huffman_read(Bits *b, Huffman *h)
{
    uint8_t lengths[16];
    int n = 0;
    while (n < 16) {
        uint32_t v = bits_read(b, 4);
        if (v != 1) {
            lengths[n++] = uint8_t(v);
            continue;
        }
        v = bits_read(b, 4);
        if (v == 1) {
            lengths[n++] = 1;
            continue;
        }
        uint32_t count = bits_read(b, 4) + 3;
        if (count > uint32_t(16 - n)) return false;
        while (count--) lengths[n++] = uint8_t(v);
    }
    if (b->over) return false;
    for (int i = 0; i < 16; i++)
        if (lengths[i] > 8) return false;
    // Codes are handed out from the longest length down, each length's
    // symbols in increasing order, so the longest codes are the smallest.
    uint32_t count[9] = {0};
    for (int i = 0; i < 16; i++) count[lengths[i]]++;
    uint32_t first[9] = {0};
    uint32_t c = 0;
    for (int l = 8; l >= 1; l--) {
        first[l] = c;
        c = (c + count[l]) / 2;
    }
    memset(h->len, 0, sizeof h->len);
    for (int s = 0; s < 16; s++) {
        int l = lengths[s];
        if (l == 0) continue;
        uint32_t code = first[l]++;
        if (code >= (1u << l)) return false;
        uint32_t lo = code << (8 - l), hi = (code + 1) << (8 - l);
        for (uint32_t e = lo; e < hi; e++) {
            if (h->len[e] != 0) return false; // overlapping codes
            h->sym[e] = uint8_t(s);
            h->len[e] = uint8_t(l);
        }
    }
    return true;
}

// One symbol, or -1 where no code fits.
int huffman_next(Bits *b, const Huffman &h)
{
    uint32_t e = bits_peek(*b, 8);
    if (h.len[e] == 0) {
        b->over = true;
        return -1;
    }
    bits_read(b, h.len[e]);
    return h.sym[e];
}

// Parses one CHT2 or CHTR entry: "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE
// FRAMES:189 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0" (CHTR stops after
// FRAMES). False when a field is missing, not a number or out of range.
bool parse_track(const std::string &text, Track *t)
{
    bool have_track = false, have_type = false, have_frames = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string tok = text.substr(at, end - at);
        at = end + 1;
        size_t colon = tok.find(':');
        if (colon == std::string::npos) continue;
        std::string key = tok.substr(0, colon), val = tok.substr(colon + 1);
        bool numeric = key == "TRACK" || key == "FRAMES" || key == "PREGAP" || key == "POSTGAP";
        uint64_t num = 0;
        if (numeric) {
            if (val.empty() || val.size() > 9) return false;
            for (char ch : val) {
                if (ch < '0' || ch > '9') return false;
                num = num * 10 + uint64_t(ch - '0');
            }
        }
        if (key == "TRACK") {
            t->number = uint32_t(num);
            have_track = true;
        } else if (key == "TYPE") {
            t->type = val;
            have_type = true;
        } else if (key == "FRAMES") {
            if (num > kMaxTrackFrames) return false;
            t->frames = uint32_t(num);
            have_frames = true;
        } else if (key == "PREGAP") {
            if (num > kMaxTrackFrames) return false;
            t->pregap = uint32_t(num);
        } else if (key == "POSTGAP") {
            if (num > kMaxTrackFrames) return false;
            t->postgap = uint32_t(num);
        } else if (key == "PGTYPE") {
            // A pregap of type "V..." is stored in the track's frames.
            t->pregap_stored = !val.empty() && val[0] == 'V';
        }
    }
    if (!have_track || !have_type || !have_frames) return false;
    t->user_offset = -3;
    for (const TrackType &k : kTrackTypes)
        if (t->type == k.name) t->user_offset = k.user_offset;
    return t->user_offset != -3;
}

} // namespace

struct Chd {
    ChdReadAt read_at = nullptr;
    void *ctx = nullptr;
    uint64_t file_size = 0;
    uint32_t hunk_bytes = 0;
    uint64_t logical = 0;
    uint32_t hunk_count = 0;
    int codec[4] = {-1, -1, -1, -1}; // ChdCodec of each compressor slot, -1 empty
    std::vector<Hunk> map;
    // The data track: its sector 0 is frame first_frame.
    uint64_t first_frame = 0;
    uint64_t sectors = 0;
    uint32_t user_offset = 0;
    uint32_t track_number = 0;
    ChdCodecs *codecs = nullptr;
    std::vector<uint8_t> packed; // a hunk's stored bytes
    std::vector<uint8_t> window; // file bytes from window_at on (read_stored)
    uint64_t window_at = 0;
    // Decoded hunks: slot_of gives each hunk's slot (-1 none). Slots get
    // their bytes when first used.
    std::vector<Track> tracks; // every track, in order, for a writer of the whole disc
    std::vector<Slot> cache;
    std::vector<int32_t> slot_of;
    int slots_used = 0; // slots from this one on never held a hunk
    int last_slot = -1; // the slot whose bytes the last read handed out
    uint64_t clock = 0;
    // The plan: hunks that the reads under way will need next, in order;
    // they are handed to the pool up to `depth` at a time.
    uint64_t plan_next = 1, plan_end = 0;
    int depth = 0;
    int ahead_count = 0; // slots held for the plan
    // The run's plan (chd_plan_run): the reads the run will make, in
    // order, each as its sectors and its hunks, and where it starts in
    // the plan's hunks laid end to end (run_base). uses[h] counts the
    // planned reads from run_at on that want stored hunk h: such a hunk is
    // kept until the last of them has passed. run_pos is the place of the
    // hunk read last, run_next that of the next hunk to decode ahead.
    std::vector<RunRead> run;
    std::vector<uint64_t> run_base;
    std::vector<uint16_t> uses;
    size_t run_at = 0;
    uint64_t run_pos = 0, run_next = 0;
    bool run_given = false; // a plan was given, even an empty one
    // The pool: its threads, each with its own codec state, the queue of
    // slots to fill in the order the reads need them, the stored bytes of
    // each job, and one lock over the queue, the jobs and every slot's
    // state.
    int threads_wanted = -1; // -1: as many as the cores allow
    bool pool_tried = false;
    bool stop = false;
    int idle = 0;                // workers waiting for a job
    bool reader_waiting = false; // the reading thread waits for a slot
    std::vector<std::thread> workers;
    std::vector<ChdCodecs *> worker_codecs;
    std::vector<std::vector<uint8_t>> job_packed;
    std::vector<int> free_jobs;
    std::deque<int> jobs;
    plat_mutex lock;
    plat_cond wake, done;
    DecodeStats stats;
};

namespace {

int refuse(std::string *why, const std::string &text)
{
    if (why) *why = text;
    return CHD_REFUSED;
}

int damaged(std::string *why, const std::string &what) { return refuse(why, "damaged CHD: " + what); }

// Reads exactly n bytes at pos. CHD_OK, CHD_IO_ERROR, or CHD_REFUSED when
// the bytes lie past the end of the source.
int read_exact(Chd *c, uint64_t pos, uint8_t *dst, size_t n)
{
    if (span_past(pos, n, c->file_size)) return CHD_REFUSED;
    if (n == 0) return CHD_OK; // dst may be the null data of an empty buffer
    int64_t got = c->read_at(c->ctx, pos, dst, n);
    if (got < 0) return CHD_IO_ERROR;
    return uint64_t(got) == n ? CHD_OK : CHD_REFUSED;
}

// Reads the stored bytes of a hunk: through a window of the file that
// is read kReadWindow bytes at a time, since chdman stores the hunks one
// after another in order and a run of reads needs them so.
int read_stored(Chd *c, uint64_t pos, uint8_t *dst, size_t n)
{
    if (span_past(pos, n, c->file_size)) return CHD_REFUSED;
    if (n == 0) return CHD_OK;
    if (n > kReadWindow) return read_exact(c, pos, dst, n);
    if (pos < c->window_at || pos + n > c->window_at + c->window.size()) {
        uint64_t len = c->file_size - pos < kReadWindow ? c->file_size - pos : kReadWindow;
        c->window.resize(size_t(len));
        c->window_at = pos;
        int r = read_exact(c, pos, c->window.data(), c->window.size());
        if (r != CHD_OK) {
            c->window.clear();
            return r;
        }
    }
    memcpy(dst, c->window.data() + (pos - c->window_at), n);
    return CHD_OK;
}

// The header fields, checked in one place before anything is allocated.
int read_header(Chd *c, std::string *why)
{
    uint8_t h[HEADER_V5];
    if (c->file_size < 16) return damaged(why, "the header is cut short");
    int r = read_exact(c, 0, h, 16);
    if (r == CHD_IO_ERROR) return refuse(why, "the CHD cannot be read");
    if (r != CHD_OK || memcmp(h, "MComprHD", 8) != 0) return damaged(why, "the header is cut short");
    uint32_t version = be32(h + 12);
    if (version != 5)
        return refuse(why, "CHD version " + std::to_string(version) + ": convert it with `chdman copy`");
    r = read_exact(c, 0, h, HEADER_V5);
    if (r == CHD_IO_ERROR) return refuse(why, "the CHD cannot be read");
    if (r != CHD_OK) return damaged(why, "the header is cut short");
    if (be32(h + 8) != HEADER_V5) return damaged(why, "the header length is not 124");

    bool parent = false;
    for (int i = 104; i < 124; i++) parent = parent || h[i] != 0;
    if (parent)
        return refuse(why, "CHD with a parent: part of its data is in another CHD; make a whole copy with "
                           "`chdman copy -i CHILD.chd -ip PARENT.chd -o WHOLE.chd`");
    for (int s = 0; s < 4; s++) {
        uint32_t fourcc = be32(h + 16 + 4 * s);
        if (fourcc == 0) continue;
        for (const CodecName &k : kCdCodecs)
            if (k.fourcc == fourcc) c->codec[s] = k.codec;
        if (c->codec[s] < 0) return refuse(why, "codec '" + fourcc_text(fourcc) + "' is not a CD codec");
    }
    uint32_t unit = be32(h + 60);
    if (unit != FRAME)
        return refuse(why, "not a CD image: its units are " + std::to_string(unit) +
                               " bytes, not 2448 (a hard disk or DVD CHD)");
    c->logical = be64(h + 32);
    c->hunk_bytes = be32(h + 56);
    if (c->hunk_bytes == 0 || c->hunk_bytes % FRAME != 0 || c->hunk_bytes / FRAME > MAX_HUNK_FRAMES)
        return damaged(why, "hunk size " + std::to_string(c->hunk_bytes) + " is no whole number of frames");
    if (c->logical == 0 || c->logical % FRAME != 0 || c->logical / FRAME > kMaxFrames)
        return damaged(why, "logical size " + std::to_string(c->logical) + " is not a CD's");
    c->hunk_count = uint32_t((c->logical + c->hunk_bytes - 1) / c->hunk_bytes);
    return CHD_OK;
}

// Walks the metadata chain for the CD track entries.
int read_tracks(Chd *c, uint64_t first, std::vector<Track> *tracks, std::string *why)
{
    uint64_t at = first;
    for (int n = 0; at != 0; n++) {
        if (n == MAX_META_ENTRIES) return damaged(why, "the metadata chain does not end");
        uint8_t e[META_HEADER];
        if (at < HEADER_V5 || read_exact(c, at, e, sizeof e) != CHD_OK)
            return damaged(why, "a metadata entry lies outside the file");
        uint32_t tag = be32(e);
        uint32_t len = be32(e + 4) & 0xFFFFFF;
        uint64_t next = be64(e + 8);
        if (tag == 0x43484744 || tag == 0x43484754) // "CHGD", "CHGT"
            return refuse(why, "GD-ROM CHD: not a Saturn disc");
        if (tag == 0x44564420) // "DVD "
            return refuse(why, "DVD CHD: not a CD image");
        if (tag == 0x43484344) // "CHCD"
            return refuse(why, "CHD with the old binary track list (CHCD): unpack it with `chdman extractcd` and "
                               "pack it again with `chdman createcd`");
        if (tag == 0x43485432 || tag == 0x43485452) { // "CHT2", "CHTR"
            if (len == 0 || len > MAX_TRACK_TEXT) return damaged(why, "a track entry has a bad length");
            char text[MAX_TRACK_TEXT + 1];
            if (read_exact(c, at + META_HEADER, reinterpret_cast<uint8_t *>(text), len) != CHD_OK)
                return damaged(why, "a track entry lies outside the file");
            text[len] = '\0';
            Track t;
            if (tracks->size() == MAX_TRACKS || !parse_track(std::string(text, strnlen(text, len)), &t))
                return damaged(why, "a track entry does not parse");
            tracks->push_back(t);
        }
        at = next;
    }
    if (tracks->empty()) return refuse(why, "not a CD image: the CHD has no CD track list");
    // Entries come in track order; numbers are 1, 2, ... without gaps.
    for (size_t i = 0; i < tracks->size(); i++)
        if ((*tracks)[i].number != i + 1) return damaged(why, "the tracks are not numbered 1, 2, ...");
    return CHD_OK;
}

// Finds the first data track and where its sector 0 lies. Tracks are
// padded to a multiple of 4 frames inside the CHD.
int place_data_track(Chd *c, const std::vector<Track> &tracks, std::string *why)
{
    uint64_t start = 0;
    for (const Track &t : tracks) {
        uint64_t stored = t.pregap_stored ? t.pregap : 0;
        if (t.user_offset != -1) {
            if (t.user_offset < 0) return refuse(why, "the data track holds " + t.type + " sectors");
            if (stored > t.frames) return damaged(why, "a pregap longer than its track");
            if (start + t.frames > c->logical / FRAME)
                return damaged(why, "track " + std::to_string(t.number) + " has more frames than the CHD holds");
            c->first_frame = start + stored;
            c->sectors = t.frames - stored;
            c->user_offset = uint32_t(t.user_offset);
            c->track_number = t.number;
            return CHD_OK;
        }
        start += (uint64_t(t.frames) + 3) / 4 * 4;
    }
    return refuse(why, "no data track: an audio CD");
}

// The map of an uncompressed CHD: 4 bytes per hunk, the hunk's file offset
// in units of hunks, 0 for a hunk not stored (zeros).
int read_plain_map(Chd *c, uint64_t at, std::string *why)
{
    uint64_t bytes = uint64_t(c->hunk_count) * 4;
    if (span_past(at, bytes, c->file_size)) return damaged(why, "the map lies past the end of the file");
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    int r = read_exact(c, at, raw.data(), raw.size());
    if (r != CHD_OK) return r == CHD_IO_ERROR ? refuse(why, "the CHD cannot be read") : damaged(why, "the map is cut");
    for (uint32_t i = 0; i < c->hunk_count; i++) {
        uint32_t v = be32(&raw[size_t(i) * 4]);
        Hunk &h = c->map[i];
        h.kind = v == 0 ? K_ZERO : K_PLAIN;
        h.offset = uint64_t(v) * c->hunk_bytes;
    }
    return CHD_OK;
}

// The compressed map: a 16-byte header, then a bit stream of one Huffman
// coded type per hunk (with runs), then each hunk's fields in turn.
int read_packed_map(Chd *c, uint64_t at, std::string *why)
{
    uint8_t mh[MAP_HEADER];
    int r = read_exact(c, at, mh, sizeof mh);
    if (r == CHD_IO_ERROR) return refuse(why, "the CHD cannot be read");
    if (r != CHD_OK) return damaged(why, "the map lies past the end of the file");
    uint64_t stream_len = be32(mh);
    uint64_t offset = be48(mh + 4);
    uint16_t want_crc = uint16_t(be16(mh + 10));
    int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return damaged(why, "map field widths above 32 bits");
    if (span_past(at + MAP_HEADER, stream_len, c->file_size)) return damaged(why, "the map is cut");
    // A hunk takes at most 8 bits of type, 32 of length and 16 of CRC, the
    // code lengths a few more: a longer stream is no map of this CHD.
    if (stream_len > uint64_t(c->hunk_count) * 7 + 64) return damaged(why, "the map is longer than its hunks need");
    std::vector<uint8_t> stream(static_cast<size_t>(stream_len));
    r = read_exact(c, at + MAP_HEADER, stream.data(), stream.size());
    if (r != CHD_OK) return r == CHD_IO_ERROR ? refuse(why, "the CHD cannot be read") : damaged(why, "the map is cut");

    Bits b{stream.data(), stream.size()};
    Huffman huff;
    if (!huffman_read(&b, &huff)) return damaged(why, "the map's code is malformed");
    std::vector<uint8_t> types(c->hunk_count);
    int last = 0;
    uint32_t repeat = 0;
    for (uint32_t i = 0; i < c->hunk_count; i++) {
        if (repeat > 0) {
            types[i] = uint8_t(last);
            repeat--;
            continue;
        }
        int v = huffman_next(&b, huff);
        if (v == M_RUN_SHORT) {
            int n = huffman_next(&b, huff);
            repeat = uint32_t(n < 0 ? 0 : n) + 2;
            types[i] = uint8_t(last);
        } else if (v == M_RUN_LONG) {
            int hi = huffman_next(&b, huff), lo = huffman_next(&b, huff);
            repeat = uint32_t(hi < 0 ? 0 : hi) * 16 + uint32_t(lo < 0 ? 0 : lo) + 18;
            types[i] = uint8_t(last);
        } else {
            types[i] = uint8_t(v < 0 ? 0 : v);
            last = types[i];
        }
        if (b.over) return damaged(why, "the map is cut");
    }

    uint16_t crc = 0xFFFF;
    uint64_t last_self = 0;
    for (uint32_t i = 0; i < c->hunk_count; i++) {
        Hunk &h = c->map[i];
        int t = types[i];
        uint8_t kind_byte;
        if (t <= M_RAW) {
            h.kind = t == M_RAW ? K_RAW : K_CODEC;
            h.comp = uint8_t(t);
            h.length = t == M_RAW ? c->hunk_bytes : bits_read(&b, length_bits);
            h.offset = offset;
            h.crc = uint16_t(bits_read(&b, 16));
            offset += h.length;
            if (offset >> 48) return damaged(why, "hunk offsets past 2^48");
            if (h.kind == K_CODEC && c->codec[t] < 0) return damaged(why, "a hunk names an empty codec slot");
            kind_byte = uint8_t(t);
        } else if (t == M_SELF || t == M_SELF_SAME || t == M_SELF_NEXT) {
            if (t == M_SELF) last_self = bits_read(&b, self_bits);
            else if (t == M_SELF_NEXT) last_self++;
            h.kind = K_COPY;
            h.offset = last_self;
            kind_byte = M_SELF;
        } else if (t == M_PARENT || t == M_PARENT_SELF || t == M_PARENT_SAME || t == M_PARENT_NEXT) {
            return damaged(why, "a hunk refers to a parent CHD");
        } else {
            return damaged(why, "unknown hunk type " + std::to_string(t) + " in the map");
        }
        if (b.over) return damaged(why, "the map is cut");
        // The map's CRC is over 12-byte records: type, length (3 bytes),
        // offset (6 bytes), CRC16; length and CRC are 0 for copies.
        uint8_t rec[12];
        uint32_t len = h.kind == K_COPY ? 0 : h.length;
        uint64_t off = h.offset;
        uint16_t hc = h.kind == K_COPY ? 0 : h.crc;
        rec[0] = kind_byte;
        rec[1] = uint8_t(len >> 16);
        rec[2] = uint8_t(len >> 8);
        rec[3] = uint8_t(len);
        for (int k = 0; k < 6; k++) rec[4 + k] = uint8_t(off >> (40 - 8 * k));
        rec[10] = uint8_t(hc >> 8);
        rec[11] = uint8_t(hc);
        crc = cd_crc16(rec, sizeof rec, crc);
    }
    if (crc != want_crc) return damaged(why, "the map's CRC does not match");
    // A copy names an earlier hunk; chains end at a stored one, so every
    // copy can point straight at it.
    for (uint32_t i = 0; i < c->hunk_count; i++) {
        Hunk &h = c->map[i];
        if (h.kind != K_COPY) continue;
        if (h.offset >= i) return damaged(why, "a hunk is a copy of itself or of a later hunk");
        const Hunk &target = c->map[size_t(h.offset)];
        if (target.kind == K_COPY) h.offset = target.offset;
    }
    return CHD_OK;
}

// The hunk whose bytes stand for hunk i (itself, or the one it copies).
uint32_t stored_hunk(const Chd *c, uint32_t i)
{
    return c->map[i].kind == K_COPY ? uint32_t(c->map[i].offset) : i;
}

// A build without every codec refuses a CHD whose data track needs one it
// lacks, before any read fails on it.
int check_codecs(Chd *c, std::string *why)
{
    if (c->sectors == 0) return CHD_OK;
    uint64_t from = c->first_frame * FRAME / c->hunk_bytes;
    uint64_t to = ((c->first_frame + c->sectors) * FRAME - 1) / c->hunk_bytes;
    for (uint64_t i = from; i <= to && i < c->hunk_count; i++) {
        const Hunk &h = c->map[stored_hunk(c, uint32_t(i))];
        if (h.kind != K_CODEC || chd_codec_available(c->codec[h.comp])) continue;
        for (const CodecName &k : kCdCodecs)
            if (k.codec == c->codec[h.comp])
                return refuse(why, "CHD uses codec " + fourcc_text(k.fourcc) +
                                       ", which this Windows build cannot decode: convert it with "
                                       "`chdman extractcd`");
    }
    return CHD_OK;
}

// After the hunk bytes at out, the EDC verdict of each of its frames for
// a track of raw sectors (cd_check_edc), worked out by the thread that
// decoded them. Every frame gets one, inside the data track or not: the
// hunk may stand for a copy of it anywhere on the disc.
void mark_edc(const Chd *c, uint8_t *out)
{
    if (c->user_offset != 16 && c->user_offset != 24) return;
    int mode = c->user_offset == 24 ? 2 : 1;
    uint32_t frames = c->hunk_bytes / FRAME;
    for (uint32_t f = 0; f < frames; f++) out[c->hunk_bytes + f] = uint8_t(cd_check_edc(out + size_t(f) * FRAME, mode));
}

// Decodes the stored bytes of compressed hunk `hunk` (h) and checks its
// CRC.
bool decode_packed(const Chd *c, ChdCodecs *codecs, uint32_t hunk, const uint8_t *packed, uint8_t *out)
{
    const Hunk &h = c->map[hunk];
    if (!chd_codec_decode(codecs, c->codec[h.comp], packed, h.length, out) || cd_crc16(out, c->hunk_bytes) != h.crc)
        return false;
    mark_edc(c, out);
    return true;
}

// Reads the stored bytes of compressed hunk h into packed. False when they
// lie past the end of the file, cannot be read, or are implausibly many
// (a hunk a little larger stored than decoded is normal; more than twice
// is damage, not compression).
bool read_packed(Chd *c, const Hunk &h, std::vector<uint8_t> *packed)
{
    if (h.length > 2 * uint64_t(c->hunk_bytes) + 64) return false;
    try {
        if (packed->size() < h.length) packed->resize(h.length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return read_stored(c, h.offset, packed->data(), h.length) == CHD_OK;
}

// Decodes hunk i (a stored one) into out on the reading thread and checks
// it. CHD_OK or CHD_IO_ERROR.
int decode_hunk(Chd *c, uint32_t i, uint8_t *out)
{
    const Hunk &h = c->map[i];
    bool ok = false;
    switch (h.kind) {
    case K_ZERO:
        memset(out, 0, c->hunk_bytes);
        ok = true;
        break;
    case K_PLAIN:
        ok = read_stored(c, h.offset, out, c->hunk_bytes) == CHD_OK;
        break;
    case K_RAW:
        ok = read_stored(c, h.offset, out, c->hunk_bytes) == CHD_OK && cd_crc16(out, c->hunk_bytes) == h.crc;
        break;
    case K_CODEC:
        return read_packed(c, h, &c->packed) && decode_packed(c, c->codecs, i, c->packed.data(), out) ? CHD_OK
                                                                                                     : CHD_IO_ERROR;
    default:
        break;
    }
    if (ok) mark_edc(c, out);
    return ok ? CHD_OK : CHD_IO_ERROR;
}

// Called with the lock held.
void count_decode(Chd *c, int64_t hunk)
{
    if (c->stats.on && c->stats.decodes[size_t(hunk)] < 0xFFFF) c->stats.decodes[size_t(hunk)]++;
}

// A decode ends: the slot's new state, its job's bytes free again.
// Called with the lock held.
void finish_job(Chd *c, Slot &slot, bool ok)
{
    slot.state = ok ? S_READY : S_FAILED;
    c->free_jobs.push_back(slot.job);
    slot.job = -1;
    count_decode(c, slot.hunk);
}

void worker_loop(Chd *c, int w)
{
    std::unique_lock<plat_mutex> guard(c->lock);
    for (;;) {
        c->idle++;
        c->wake.wait(guard, [c] { return c->stop || !c->jobs.empty(); });
        c->idle--;
        if (c->stop) return;
        // The nearest hunk first: the reads need them in queue order.
        Slot &slot = c->cache[size_t(c->jobs.front())];
        c->jobs.pop_front();
        slot.state = S_PENDING;
        uint32_t hunk = uint32_t(slot.hunk);
        const uint8_t *packed = c->job_packed[size_t(slot.job)].data();
        guard.unlock();
        bool ok = decode_packed(c, c->worker_codecs[size_t(w)], hunk, packed, slot.bytes.get());
        guard.lock();
        finish_job(c, slot, ok);
        // Waking costs a system call: only when the reading thread waits.
        if (c->reader_waiting) c->done.notify_all();
    }
}

// Starts the pool once: as many threads as the cores allow, at most
// MAX_THREADS, one on a single core. A thread that cannot start leaves a
// smaller pool, or none: then every hunk is decoded by the reading thread.
void start_pool(Chd *c)
{
    c->pool_tried = true;
    int want = c->threads_wanted >= 0 ? c->threads_wanted : plat_usable_cpus();
    if (want > MAX_THREADS) want = MAX_THREADS;
    if (want < 1 && c->threads_wanted < 0) want = 1;
    for (int w = 0; w < want; w++) {
        ChdCodecs *codecs = chd_codecs_new(c->hunk_bytes);
        if (!codecs) break;
        try {
            c->worker_codecs.push_back(codecs);
        } catch (const std::bad_alloc &) {
            chd_codecs_free(codecs);
            break;
        }
        try {
            c->workers.emplace_back(worker_loop, c, w);
        } catch (const std::exception &) {
            c->worker_codecs.pop_back();
            chd_codecs_free(codecs);
            break;
        }
    }
    int n = int(c->workers.size());
    if (n == 0) return;
    // Enough hunks held for a read to keep every thread busy while the
    // reading thread uses them in turn. A run's plan has a job for every
    // hunk of its window, so that the pool works through the window while
    // the reading thread is busy with what it read. Never so many that the
    // slots for them crowd out the hunks kept: the jobs, the hunks held and
    // the hunk handed out last leave a slot free for the reading thread.
    int depth = JOBS_PER_THREAD * n, most = (int(c->cache.size()) - 1) / 2;
    c->depth = depth < most ? depth : most;
    int jobs = RUN_WINDOW > depth ? RUN_WINDOW : depth;
    if (jobs > most) jobs = most;
    try {
        c->job_packed.resize(size_t(jobs));
        for (int j = 0; j < jobs; j++) c->free_jobs.push_back(j);
    } catch (const std::bad_alloc &) {
        c->depth = 0;
    }
}

// The slot for a new hunk: the least recently used one that holds no
// job, is not held ahead, is not the one whose bytes the last read handed
// out and that no planned read still wants, or one never used. Without a
// run's plan a never used one comes first (any hunk may be read again);
// with one, a hunk that no planned read wants gives way first, so that
// the memory in use stays small and warm. When every such slot is wanted,
// and `any`, the least recently used of those. Emptied and taken out of
// slot_of. Called with the lock held; -1 when every slot is busy.
int take_slot(Chd *c, bool any)
{
    int k = -1;
    bool fresh = c->slots_used < int(c->cache.size());
    if (fresh && !c->run_given) {
        k = c->slots_used++;
    } else {
        int wanted = -1;
        for (int n = 0; n < c->slots_used; n++) {
            const Slot &s = c->cache[size_t(n)];
            if (n == c->last_slot || s.ahead || (s.state != S_READY && s.state != S_FAILED && s.state != S_EMPTY))
                continue;
            int &best = s.hunk >= 0 && !c->uses.empty() && c->uses[size_t(s.hunk)] > 0 ? wanted : k;
            if (best < 0 || s.used < c->cache[size_t(best)].used) best = n;
        }
        if (k < 0 && fresh) k = c->slots_used++;
        if (k < 0 && any) k = wanted;
        if (k < 0) return -1;
    }
    Slot &s = c->cache[size_t(k)];
    if (s.hunk >= 0) c->slot_of[size_t(s.hunk)] = -1;
    s.hunk = -1;
    s.state = S_EMPTY;
    s.ahead = false;
    return k;
}

// Gives a slot its bytes. False when memory runs out.
bool slot_bytes(Chd *c, Slot &s)
{
    if (!s.bytes) s.bytes.reset(new (std::nothrow) uint8_t[c->hunk_bytes + c->hunk_bytes / FRAME]);
    return s.bytes != nullptr;
}

// Hands stored hunk s to the pool: its slot taken and its stored bytes
// read, so that a worker only decodes. held: kept for the read under way
// until it takes it. 1 when queued, 0 when there is nothing to decode (it
// is kept or under way already, or not compressed), -1 when no job or
// slot is free or its bytes cannot be read (the read that needs it
// decodes it itself and meets the error).
int queue_hunk(Chd *c, uint32_t s, bool held, int *queued)
{
    if (c->map[s].kind != K_CODEC) return 0;
    int k, job;
    {
        std::lock_guard<plat_mutex> guard(c->lock);
        int have = c->slot_of[s];
        if (have >= 0) {
            // Kept from before: held until the read gets to it.
            if (held && !c->cache[size_t(have)].ahead) {
                c->cache[size_t(have)].ahead = true;
                c->ahead_count++;
            }
            return 0;
        }
        if (c->free_jobs.empty()) return -1;
        k = take_slot(c, false);
        if (k < 0) return -1;
        job = c->free_jobs.back();
        c->free_jobs.pop_back();
        Slot &slot = c->cache[size_t(k)];
        slot.hunk = s;
        slot.state = S_OWNED;
        slot.ahead = held;
        slot.job = job;
        slot.used = ++c->clock; // new: the last to go
        c->slot_of[s] = k;
        if (held) c->ahead_count++;
    }
    Slot &slot = c->cache[size_t(k)];
    bool ok = slot_bytes(c, slot) && read_packed(c, c->map[s], &c->job_packed[size_t(job)]);
    std::lock_guard<plat_mutex> guard(c->lock);
    if (!ok) {
        c->free_jobs.push_back(job);
        slot.job = -1;
        slot.hunk = -1;
        slot.state = S_EMPTY;
        if (slot.ahead) c->ahead_count--;
        slot.ahead = false;
        c->slot_of[s] = -1;
        return -1;
    }
    slot.state = S_QUEUED;
    c->jobs.push_back(k);
    // One wake-up a job, while threads wait: a system call each.
    if ((*queued)++ < c->idle) c->wake.notify_one();
    return 1;
}

// Hands the pool the hunks of the read under way, held for it, then
// those of the run's plan that follow, up to RUN_WINDOW hunks past the one
// read last. Nothing is guessed: without a plan, a hunk is decoded ahead
// only once a read has asked for it. At most `depth` hunks are held for
// the read under way; the run's planned hunks are kept by their uses.
void top_up(Chd *c)
{
    if (!c->pool_tried) start_pool(c);
    if (c->depth == 0) return;
    int queued = 0;
    for (; c->plan_next <= c->plan_end; c->plan_next++)
        if (c->ahead_count >= c->depth || queue_hunk(c, stored_hunk(c, uint32_t(c->plan_next)), true, &queued) < 0)
            return;
    // Refilled RUN_BATCH hunks at a time: one wake-up of the pool for
    // each batch rather than one for every hunk read.
    if (c->run_next > c->run_pos + (RUN_WINDOW - RUN_BATCH)) return;
    size_t e = c->run_at;
    while (e < c->run.size() && c->run_next < c->run_pos + RUN_WINDOW) {
        if (c->run_next >= c->run_base[e + 1]) {
            e++;
            continue;
        }
        uint64_t h = c->run[e].hunk_first + (c->run_next - c->run_base[e]);
        if (queue_hunk(c, stored_hunk(c, uint32_t(h)), false, &queued) < 0) return;
        c->run_next++;
    }
}

// Decodes queued slot k on the reading thread (taken off the queue by the
// caller), with the lock held on entry and on return.
void decode_here(Chd *c, std::unique_lock<plat_mutex> &guard, int k)
{
    Slot &slot = c->cache[size_t(k)];
    slot.state = S_PENDING;
    const uint8_t *packed = c->job_packed[size_t(slot.job)].data();
    uint32_t hunk = uint32_t(slot.hunk);
    guard.unlock();
    bool ok = decode_packed(c, c->codecs, hunk, packed, slot.bytes.get());
    guard.lock();
    finish_job(c, slot, ok);
}

// The bytes of hunk i, decoded now, by the pool, or kept from before; null
// on a read error. The pointer stays valid until the next call.
const uint8_t *get_hunk(Chd *c, uint32_t i)
{
    uint32_t s = stored_hunk(c, i);
    // A read that runs past the plan, or jumps into it, moves it on.
    if (i >= c->plan_next) c->plan_next = uint64_t(i) + 1;
    if (c->run_at < c->run.size()) {
        const RunRead &r = c->run[c->run_at];
        if (i >= r.hunk_first && i <= r.hunk_last) {
            c->run_pos = c->run_base[c->run_at] + (i - r.hunk_first);
            if (c->run_next < c->run_pos) c->run_next = c->run_pos;
        }
    }
    // The sectors of one hunk come one after another: the hunk handed out
    // last is READY and only this thread changes that.
    if (c->last_slot >= 0 && c->cache[size_t(c->last_slot)].hunk == int64_t(s))
        return c->cache[size_t(c->last_slot)].bytes.get();
    std::unique_lock<plat_mutex> guard(c->lock);
    int k = c->slot_of[s];
    if (k >= 0) {
        Slot &slot = c->cache[size_t(k)];
        if (slot.state == S_QUEUED) {
            // Not started: decoding it here keeps every thread busy.
            for (auto it = c->jobs.begin(); it != c->jobs.end(); ++it)
                if (*it == k) {
                    c->jobs.erase(it);
                    break;
                }
            decode_here(c, guard, k);
        }
        // While a thread decodes it, the reading thread decodes the next
        // hunk that no thread has started instead of sleeping: a sleep and
        // a wake-up cost more than the wait most often lasts.
        while (slot.state == S_PENDING && !c->jobs.empty()) {
            int next = c->jobs.front();
            c->jobs.pop_front();
            decode_here(c, guard, next);
        }
        if (slot.state == S_PENDING) {
            c->reader_waiting = true;
            c->done.wait(guard, [&slot] { return slot.state != S_PENDING; });
            c->reader_waiting = false;
        }
    } else {
        k = take_slot(c, true);
        if (k < 0) return nullptr; // never: the pool's jobs and held hunks leave a slot free
        Slot &slot = c->cache[size_t(k)];
        slot.hunk = s;
        slot.state = S_OWNED;
        c->slot_of[s] = k;
        guard.unlock();
        bool ok = slot_bytes(c, slot) && decode_hunk(c, s, slot.bytes.get()) == CHD_OK;
        guard.lock();
        slot.state = ok ? S_READY : S_FAILED;
        count_decode(c, s);
    }
    Slot &slot = c->cache[size_t(k)];
    if (slot.ahead) c->ahead_count--;
    slot.ahead = false;
    if (slot.state != S_READY) {
        c->slot_of[s] = -1;
        slot.hunk = -1;
        slot.state = S_EMPTY;
        return nullptr;
    }
    slot.used = ++c->clock;
    c->last_slot = k;
    if (c->stats.on) c->stats.used[s] = 1;
    const uint8_t *bytes = slot.bytes.get();
    guard.unlock();
    top_up(c);
    return bytes;
}

// The hunks that hold the data track's sectors [first, first + count),
// which lie inside the track.
void sector_hunks(const Chd *c, uint64_t first, uint64_t count, uint64_t *from, uint64_t *to)
{
    *from = (c->first_frame + first) * FRAME / c->hunk_bytes;
    *to = ((c->first_frame + first + count) * FRAME - 1) / c->hunk_bytes;
    if (*to >= c->hunk_count) *to = c->hunk_count - 1;
}

// The planned reads from run_at up to (not including) `to` are over:
// their hunks lose a use each.
void pass_run(Chd *c, size_t to)
{
    for (; c->run_at < to; c->run_at++) {
        const RunRead &r = c->run[c->run_at];
        for (uint64_t h = r.hunk_first; h <= r.hunk_last; h++) {
            uint16_t &u = c->uses[stored_hunk(c, uint32_t(h))];
            if (u > 0) u--;
        }
    }
}

// Finds the read of sectors [first, first + count) in the run's plan: the
// planned read under way or the first later one that shares a sector with
// it. Those before it are over. False when it is none of them (a
// directory, a file the plan did not foresee): the plan stays.
bool follow_run(Chd *c, uint64_t first, uint64_t count)
{
    for (size_t e = c->run_at; e < c->run.size(); e++) {
        const RunRead &r = c->run[e];
        if (first >= r.first + r.count || r.first >= first + count) continue;
        std::lock_guard<plat_mutex> guard(c->lock);
        pass_run(c, e);
        uint64_t from, to;
        sector_hunks(c, first > r.first ? first : r.first, 1, &from, &to);
        c->run_pos = c->run_base[e] + (from - r.hunk_first);
        if (c->run_next < c->run_pos) c->run_next = c->run_pos;
        return true;
    }
    return false;
}

// The plan of a read of the data track's sectors [first, first + count).
void plan_sectors(Chd *c, uint64_t first, uint64_t count)
{
    if (count == 0 || first >= c->sectors) return;
    if (count > c->sectors - first) count = c->sectors - first;
    uint64_t from, to;
    sector_hunks(c, first, count, &from, &to);
    if (!c->pool_tried) start_pool(c);
    // A read of the run's plan has its hunks queued by the plan.
    bool planned = follow_run(c, first, count);
    {
        std::lock_guard<plat_mutex> guard(c->lock);
        // What an earlier plan held ahead and no read took (it ended
        // early) may go again.
        if (c->ahead_count > 0) {
            for (Slot &slot : c->cache) slot.ahead = false;
            c->ahead_count = 0;
        }
        // Hunks held for an earlier read that went elsewhere give way;
        // those a planned read wants stay.
        for (auto it = c->jobs.begin(); it != c->jobs.end();) {
            Slot &slot = c->cache[size_t(*it)];
            if ((uint64_t(slot.hunk) >= from && uint64_t(slot.hunk) <= to) ||
                (!c->uses.empty() && c->uses[size_t(slot.hunk)] > 0)) {
                ++it;
                continue;
            }
            c->free_jobs.push_back(slot.job);
            c->slot_of[size_t(slot.hunk)] = -1;
            slot.job = -1;
            slot.hunk = -1;
            slot.state = S_EMPTY;
            it = c->jobs.erase(it);
        }
    }
    c->plan_next = planned ? 1 : from;
    c->plan_end = planned ? 0 : to;
    top_up(c);
}

// The run's plan: the reads given, each clipped to the data track (an
// empty one left out), their hunks' uses counted. False when memory runs
// out (no plan then).
bool set_run(Chd *c, const ChdExtent *reads, size_t n)
{
    try {
        c->run.clear();
        c->run_base.assign(1, 0);
        c->uses.assign(c->hunk_count, 0);
        for (size_t i = 0; i < n; i++) {
            RunRead r;
            r.first = reads[i].first;
            r.count = reads[i].count;
            if (r.first >= c->sectors || r.count == 0) continue;
            if (r.count > c->sectors - r.first) r.count = c->sectors - r.first;
            uint64_t from, to;
            sector_hunks(c, r.first, r.count, &from, &to);
            r.hunk_first = uint32_t(from);
            r.hunk_last = uint32_t(to);
            for (uint64_t h = from; h <= to; h++) {
                uint16_t &u = c->uses[stored_hunk(c, uint32_t(h))];
                if (u < 0xFFFF) u++;
            }
            c->run.push_back(r);
            c->run_base.push_back(c->run_base.back() + (to - from + 1));
        }
    } catch (const std::bad_alloc &) {
        c->run.clear();
        c->run_base.clear();
        c->uses.clear();
        return false;
    }
    c->run_at = 0;
    c->run_pos = c->run_next = 0;
    c->run_given = true;
    return true;
}

// The CHD whose decodes are counted: the program may end with it open,
// so its line is also written at exit.
Chd *g_counted = nullptr;

void print_stats(Chd *c)
{
    std::lock_guard<plat_mutex> guard(c->lock);
    uint32_t decoded = 0, again = 0, unused = 0;
    for (size_t i = 0; i < c->stats.decodes.size(); i++) {
        decoded += c->stats.decodes[i] > 0;
        again += c->stats.decodes[i] > 1;
        unused += c->stats.decodes[i] > 0 && !c->stats.used[i];
    }
    fprintf(stderr, "chd: %u hunks decoded, %u of them more than once, %u never read; %d decode threads\n",
            unsigned(decoded), unsigned(again), unsigned(unused), int(c->workers.size()));
}

void print_stats_at_exit()
{
    if (g_counted) print_stats(g_counted);
}

// chd_open's work once the structure is allocated: the header, the
// tracks, the map and the cache. On a refusal c is closed here.
int open_parts(Chd *c, Chd **out, std::string *why)
{
    std::vector<Track> tracks;
    uint8_t offsets[16];
    int r = read_header(c, why);
    if (r == CHD_OK && read_exact(c, 40, offsets, sizeof offsets) != CHD_OK)
        r = damaged(why, "the header is cut short");
    if (r == CHD_OK) r = read_tracks(c, be64(offsets + 8), &tracks, why);
    if (r == CHD_OK) r = place_data_track(c, tracks, why);
    if (r == CHD_OK) c->tracks = tracks;
    if (r == CHD_OK) {
        c->map.resize(c->hunk_count);
        uint64_t map_at = be64(offsets);
        r = c->codec[0] < 0 ? read_plain_map(c, map_at, why) : read_packed_map(c, map_at, why);
    }
    if (r == CHD_OK) r = check_codecs(c, why);
    if (r == CHD_OK) {
        c->codecs = chd_codecs_new(c->hunk_bytes);
        if (!c->codecs) r = refuse(why, "out of memory");
    }
    if (r == CHD_OK) {
        uint64_t fit = kCacheBytes / c->hunk_bytes;
        try {
            c->cache.resize(size_t(fit < uint64_t(MIN_SLOTS) ? uint64_t(MIN_SLOTS) : fit));
            c->slot_of.assign(c->hunk_count, -1);
            const char *stats = getenv("HALVORN_CHD_STATS");
            if (stats && *stats) {
                c->stats.on = true;
                c->stats.decodes.assign(c->hunk_count, 0);
                c->stats.used.assign(c->hunk_count, 0);
                static bool registered = false;
                if (!registered) registered = atexit(print_stats_at_exit) == 0;
                g_counted = c;
            }
        } catch (const std::bad_alloc &) {
            r = refuse(why, "out of memory");
        }
    }
    if (r != CHD_OK) {
        chd_close(c);
        return r;
    }
    *out = c;
    return CHD_OK;
}

} // namespace

bool chd_magic(const uint8_t *head, size_t len) { return len >= 8 && memcmp(head, "MComprHD", 8) == 0; }

int chd_open(ChdReadAt read_at, void *ctx, uint64_t file_size, Chd **out, std::string *why)
{
    *out = nullptr;
    Chd *c = new (std::nothrow) Chd;
    if (!c) return refuse(why, "out of memory");
    c->read_at = read_at;
    c->ctx = ctx;
    c->file_size = file_size;
    // The map and the cache are sized by the header: running out of
    // memory for them refuses the CHD instead of ending the program.
    try {
        return open_parts(c, out, why);
    } catch (const std::bad_alloc &) {
        chd_close(c);
        return refuse(why, "out of memory");
    }
}

uint64_t chd_data_bytes(const Chd *c) { return c->sectors * USER; }

int chd_read_data(Chd *c, uint64_t pos, uint8_t *dst, uint64_t n)
{
    if (n > 0) plan_sectors(c, pos / USER, (pos + n - 1) / USER - pos / USER + 1);
    while (n > 0) {
        uint64_t sector = pos / USER, within = pos % USER;
        uint64_t take = USER - within < n ? USER - within : n;
        uint64_t byte = (c->first_frame + sector) * FRAME + c->user_offset + within;
        uint64_t hunk = byte / c->hunk_bytes;
        if (sector >= c->sectors || hunk >= c->hunk_count) return CHD_IO_ERROR;
        const uint8_t *bytes = get_hunk(c, uint32_t(hunk));
        if (!bytes) return CHD_IO_ERROR;
        memcpy(dst, bytes + byte % c->hunk_bytes, size_t(take));
        dst += take;
        pos += take;
        n -= take;
    }
    return CHD_OK;
}

void chd_will_read(Chd *c, uint64_t first, uint64_t count) { plan_sectors(c, first, count); }

void chd_plan_run(Chd *c, const ChdExtent *reads, size_t n)
{
    {
        std::lock_guard<plat_mutex> guard(c->lock);
        if (!set_run(c, reads, n)) return;
    }
    top_up(c);
}

void chd_set_decode_threads(Chd *c, int n)
{
    if (!c->pool_tried) c->threads_wanted = n < 0 ? 0 : n;
}

uint32_t chd_track_number(const Chd *c) { return c->track_number; }

uint32_t chd_raw_data_offset(const Chd *c) { return c->user_offset == 16 || c->user_offset == 24 ? c->user_offset : 0; }

int chd_read_frames(Chd *c, uint64_t sector, uint64_t most, const uint8_t **frames, uint32_t *count,
                    const uint8_t **edc)
{
    uint64_t byte = (c->first_frame + sector) * FRAME;
    uint64_t hunk = byte / c->hunk_bytes;
    if (sector >= c->sectors || hunk >= c->hunk_count || most == 0) return CHD_IO_ERROR;
    // Hunks hold whole frames, so a frame never spans two.
    const uint8_t *bytes = get_hunk(c, uint32_t(hunk));
    if (!bytes) return CHD_IO_ERROR;
    uint32_t at = uint32_t(byte % c->hunk_bytes / FRAME), frames_in_hunk = c->hunk_bytes / FRAME;
    uint64_t n = frames_in_hunk - at;
    if (n > most) n = most;
    if (n > c->sectors - sector) n = c->sectors - sector;
    *frames = bytes + size_t(at) * FRAME;
    *count = uint32_t(n);
    // The verdicts follow the hunk's bytes, one a frame.
    if (edc) *edc = c->user_offset == 16 || c->user_offset == 24 ? bytes + c->hunk_bytes + at : nullptr;
    return CHD_OK;
}

int chd_read_frame(Chd *c, uint64_t sector, const uint8_t **frame, int *edc)
{
    const uint8_t *verdicts = nullptr;
    uint32_t count;
    int r = chd_read_frames(c, sector, 1, frame, &count, edc ? &verdicts : nullptr);
    if (r == CHD_OK && edc) *edc = verdicts ? *verdicts : -1;
    return r;
}

bool chd_track_info(const Chd *c, uint32_t index, ChdTrackInfo *info)
{
    uint64_t start = 0;
    for (uint32_t i = 0; i < c->tracks.size(); i++) {
        const Track &t = c->tracks[i];
        if (i == index) {
            ChdTrackInfo out;
            out.number = t.number;
            out.type = t.type;
            out.first_frame = start;
            out.frames = t.frames;
            out.pregap = t.pregap;
            out.pregap_stored = t.pregap_stored;
            out.postgap = t.postgap;
            out.audio = t.user_offset == -1;
            for (const TrackType &k : kTrackTypes)
                if (t.type == k.name) {
                    out.bytes = k.bin_bytes;
                    out.cue_mode = k.cue_mode;
                }
            *info = out;
            return true;
        }
        // Tracks are padded to a multiple of 4 frames inside the CHD.
        start += (uint64_t(t.frames) + 3) / 4 * 4;
    }
    return false;
}

int chd_read_any_frame(Chd *c, uint64_t frame, const uint8_t **bytes)
{
    uint64_t byte = frame * FRAME;
    uint64_t hunk = byte / c->hunk_bytes;
    if (frame >= c->logical / FRAME || hunk >= c->hunk_count) return CHD_IO_ERROR;
    const uint8_t *h = get_hunk(c, uint32_t(hunk));
    if (!h) return CHD_IO_ERROR;
    *bytes = h + byte % c->hunk_bytes;
    return CHD_OK;
}

void chd_close(Chd *c)
{
    if (!c) return;
    {
        std::lock_guard<plat_mutex> guard(c->lock);
        c->stop = true;
    }
    c->wake.notify_all();
    for (std::thread &t : c->workers) t.join();
    if (g_counted == c) {
        print_stats(c);
        g_counted = nullptr;
    }
    for (ChdCodecs *codecs : c->worker_codecs) chd_codecs_free(codecs);
    chd_codecs_free(c->codecs);
    delete c;
}
