#include "disc/chd.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "disc/chd_codecs.h"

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
    MAX_SLOTS = 16,          // hunks kept: recent ones and those decoded ahead
    MIN_SLOTS = 4,
    AHEAD = 6,               // hunks decoded ahead of a sequential read
};

// Stored hunks are read from the file this many bytes at a time.
const size_t kReadWindow = 256 * 1024;

// The cache's memory: as many hunks as fit, from MIN_SLOTS to MAX_SLOTS.
const uint64_t kCacheBytes = 2u * 1024 * 1024;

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

enum SlotState { S_EMPTY, S_QUEUED, S_PENDING, S_READY, S_FAILED };

// One cached hunk. A slot in S_QUEUED holds the hunk's stored bytes and
// waits for the worker; the reading thread may take it back and decode it
// itself. A slot in S_PENDING is being decoded (by whichever thread took
// it): no other thread touches its bytes until its state changes.
struct Slot {
    int64_t hunk = -1; // hunk held (or being decoded), -1 none
    int state = S_EMPTY;
    uint64_t used = 0; // when last used, for eviction
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> packed; // stored bytes of the hunk the worker decodes
};
// CRC16: polynomial 0x1021, MSB first, initial value 0xFFFF, no final
// XOR. Eight bytes a step: t[k][b] is the CRC change that byte b makes
// when k more bytes follow it.
struct Crc16Tables {
    uint16_t t[8][256];
};

const Crc16Tables &crc16_tables()
{
    static const Crc16Tables tables = [] {
        Crc16Tables c;
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t v = i << 8;
            for (int b = 0; b < 8; b++) v = (v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1;
            c.t[0][i] = uint16_t(v);
        }
        for (int k = 1; k < 8; k++)
            for (int i = 0; i < 256; i++)
                c.t[k][i] = uint16_t((c.t[k - 1][i] << 8) ^ c.t[0][c.t[k - 1][i] >> 8]);
        return c;
    }();
    return tables;
}

uint16_t crc16(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF)
{
    const Crc16Tables &c = crc16_tables();
    for (; n >= 8; n -= 8, p += 8)
        crc = uint16_t(c.t[7][(crc >> 8) ^ p[0]] ^ c.t[6][(crc & 0xFF) ^ p[1]] ^ c.t[5][p[2]] ^ c.t[4][p[3]] ^
                       c.t[3][p[4]] ^ c.t[2][p[5]] ^ c.t[1][p[6]] ^ c.t[0][p[7]]);
    for (; n > 0; n--, p++) crc = uint16_t((crc << 8) ^ c.t[0][((crc >> 8) ^ *p) & 0xFF]);
    return crc;
}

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
    std::vector<Track> tracks;
    // The data track: its sector 0 is frame first_frame.
    uint64_t first_frame = 0;
    uint64_t sectors = 0;
    uint32_t user_offset = 0;
    uint32_t track_number = 0;
    uint32_t last_data_hunk = 0; // the data track's last hunk: nothing past it is decoded ahead
    ChdCodecs *codecs = nullptr;
    std::vector<uint8_t> packed; // a hunk's stored bytes
    std::vector<uint8_t> window; // file bytes from window_at on (read_stored)
    uint64_t window_at = 0;
    Slot cache[MAX_SLOTS];
    int slots = MIN_SLOTS;
    uint64_t clock = 0;
    int64_t last_hunk = -2; // the hunk the last read needed, to tell sequential reads
    // The worker that decodes ahead: its own codec state, a queue of slots
    // to fill, and one lock over the queue and every slot's state.
    std::thread worker;
    bool worker_started = false;
    bool no_worker = false;      // the system would not start it: no look-ahead
    bool stop = false;
    bool worker_idle = false;    // the worker waits for a job
    bool reader_waiting = false; // the reading thread waits for a slot
    ChdCodecs *worker_codecs = nullptr;
    std::deque<int> jobs;
    std::mutex lock;
    std::condition_variable wake, done;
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
        crc = crc16(rec, sizeof rec, crc);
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

// Decodes the stored bytes of compressed hunk h and checks its CRC.
bool decode_packed(const Chd *c, ChdCodecs *codecs, const Hunk &h, const uint8_t *packed, uint8_t *out)
{
    return chd_codec_decode(codecs, c->codec[h.comp], packed, h.length, out) &&
           crc16(out, c->hunk_bytes) == h.crc;
}

// Reads the stored bytes of compressed hunk h into packed. False when they
// lie past the end of the file, cannot be read, or are implausibly many
// (a hunk a little larger stored than decoded is normal; more than twice
// is damage, not compression).
bool read_packed(Chd *c, const Hunk &h, std::vector<uint8_t> *packed)
{
    if (h.length > 2 * uint64_t(c->hunk_bytes) + 64) return false;
    if (packed->size() < h.length) packed->resize(h.length);
    return read_stored(c, h.offset, packed->data(), h.length) == CHD_OK;
}

// Decodes hunk i (a stored one) into out on the reading thread and checks
// it. CHD_OK or CHD_IO_ERROR.
int decode_hunk(Chd *c, uint32_t i, uint8_t *out)
{
    const Hunk &h = c->map[i];
    switch (h.kind) {
    case K_ZERO:
        memset(out, 0, c->hunk_bytes);
        return CHD_OK;
    case K_PLAIN:
        return read_stored(c, h.offset, out, c->hunk_bytes) == CHD_OK ? CHD_OK : CHD_IO_ERROR;
    case K_RAW:
        if (read_stored(c, h.offset, out, c->hunk_bytes) != CHD_OK) return CHD_IO_ERROR;
        return crc16(out, c->hunk_bytes) == h.crc ? CHD_OK : CHD_IO_ERROR;
    case K_CODEC:
        return read_packed(c, h, &c->packed) && decode_packed(c, c->codecs, h, c->packed.data(), out)
                   ? CHD_OK
                   : CHD_IO_ERROR;
    default:
        return CHD_IO_ERROR;
    }
}

void worker_loop(Chd *c)
{
    std::unique_lock<std::mutex> guard(c->lock);
    for (;;) {
        c->worker_idle = true;
        c->wake.wait(guard, [c] { return c->stop || !c->jobs.empty(); });
        c->worker_idle = false;
        if (c->stop) return;
        // The hunk furthest ahead: the reading thread takes the nearest
        // ones itself when it gets to them first, so both stay busy.
        Slot &slot = c->cache[c->jobs.back()];
        c->jobs.pop_back();
        slot.state = S_PENDING;
        const Hunk &h = c->map[size_t(slot.hunk)];
        guard.unlock();
        bool ok = decode_packed(c, c->worker_codecs, h, slot.packed.data(), slot.bytes.data());
        guard.lock();
        slot.state = ok ? S_READY : S_FAILED;
        // Waking costs a system call: only when the reading thread waits.
        if (c->reader_waiting) c->done.notify_all();
    }
}

// The slot to reuse: the least recently used one that the worker is not
// filling, other than the one whose bytes keep points to (the caller's).
// Called with the lock held.
Slot *pick_victim(Chd *c, const uint8_t *keep)
{
    Slot *victim = nullptr;
    for (int k = 0; k < c->slots; k++) {
        Slot &slot = c->cache[k];
        if (slot.state == S_PENDING || slot.state == S_QUEUED || slot.bytes.data() == keep) continue;
        if (!victim || slot.used < victim->used) victim = &slot;
    }
    return victim;
}

// Hands the compressed hunks after hunk i in the data track to the worker.
void decode_ahead(Chd *c, uint32_t i, uint32_t last, const uint8_t *keep)
{
    if (c->no_worker) return;
    if (!c->worker_started) {
        c->worker_codecs = chd_codecs_new(c->hunk_bytes);
        if (!c->worker_codecs) return;
        // A thread refused (a process limit, no room for its stack) only
        // costs the look-ahead: the reading thread decodes every hunk.
        try {
            c->worker = std::thread(worker_loop, c);
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
        if (!c->worker.joinable()) {
            chd_codecs_free(c->worker_codecs);
            c->worker_codecs = nullptr;
            c->no_worker = true;
            return;
        }
        c->worker_started = true;
    }
    for (uint32_t k = i + 1; k <= last && k <= i + AHEAD; k++) {
        uint32_t s = stored_hunk(c, k);
        const Hunk &h = c->map[s];
        if (h.kind != K_CODEC) continue;
        Slot *victim;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            bool have = false;
            for (int n = 0; n < c->slots && !have; n++) have = c->cache[n].hunk == int64_t(s);
            if (have) continue;
            victim = pick_victim(c, keep);
            if (!victim) return;
            victim->hunk = -1;
            victim->state = S_EMPTY;
        }
        // The slot is out of every lookup until it is queued.
        if (!read_packed(c, h, &victim->packed)) return;
        std::lock_guard<std::mutex> guard(c->lock);
        victim->hunk = s;
        victim->state = S_QUEUED;
        victim->used = ++c->clock;
        c->jobs.push_back(int(victim - c->cache));
        if (c->worker_idle) c->wake.notify_one();
    }
}

// The bytes of hunk i, decoded now, by the worker, or kept from before;
// null on a read error. The pointer stays valid until the next call.
const uint8_t *get_hunk(Chd *c, uint32_t i, uint32_t last)
{
    uint32_t s = stored_hunk(c, i);
    bool sequential = int64_t(i) == c->last_hunk + 1;
    c->last_hunk = i;
    const uint8_t *bytes = nullptr;
    {
        std::unique_lock<std::mutex> guard(c->lock);
        for (int k = 0; k < c->slots; k++) {
            Slot &slot = c->cache[k];
            if (slot.hunk != int64_t(s)) continue;
            if (slot.state == S_QUEUED) {
                // Not started: decoding it here keeps both threads busy.
                for (auto it = c->jobs.begin(); it != c->jobs.end(); ++it)
                    if (*it == k) {
                        c->jobs.erase(it);
                        break;
                    }
                slot.state = S_PENDING;
                guard.unlock();
                bool ok = decode_packed(c, c->codecs, c->map[s], slot.packed.data(), slot.bytes.data());
                guard.lock();
                slot.state = ok ? S_READY : S_FAILED;
            }
            c->reader_waiting = true;
            c->done.wait(guard, [&slot] { return slot.state != S_PENDING; });
            c->reader_waiting = false;
            if (slot.state != S_READY) {
                slot.hunk = -1;
                slot.state = S_EMPTY;
                return nullptr;
            }
            slot.used = ++c->clock;
            bytes = slot.bytes.data();
            break;
        }
    }
    if (!bytes) {
        Slot *victim;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            // Never null: the worker holds at most all slots but the one
            // handed out last.
            victim = pick_victim(c, nullptr);
            if (!victim) return nullptr;
            victim->hunk = -1;
            victim->state = S_EMPTY;
        }
        if (decode_hunk(c, s, victim->bytes.data()) != CHD_OK) return nullptr;
        std::lock_guard<std::mutex> guard(c->lock);
        victim->hunk = s;
        victim->state = S_READY;
        victim->used = ++c->clock;
        bytes = victim->bytes.data();
    }
    if (sequential) decode_ahead(c, i, last, bytes);
    return bytes;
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
    if (r == CHD_OK && c->sectors > 0)
        c->last_data_hunk = uint32_t(((c->first_frame + c->sectors) * FRAME - 1) / c->hunk_bytes);
    if (r == CHD_OK) {
        c->codecs = chd_codecs_new(c->hunk_bytes);
        if (!c->codecs) r = refuse(why, "out of memory");
        uint64_t fit = kCacheBytes / c->hunk_bytes;
        c->slots = int(fit < uint64_t(MIN_SLOTS) ? uint64_t(MIN_SLOTS) : fit > uint64_t(MAX_SLOTS) ? uint64_t(MAX_SLOTS) : fit);
        for (int k = 0; k < c->slots && r == CHD_OK; k++) c->cache[k].bytes.resize(c->hunk_bytes);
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
    while (n > 0) {
        uint64_t sector = pos / USER, within = pos % USER;
        uint64_t take = USER - within < n ? USER - within : n;
        uint64_t byte = (c->first_frame + sector) * FRAME + c->user_offset + within;
        uint64_t hunk = byte / c->hunk_bytes;
        if (sector >= c->sectors || hunk >= c->hunk_count) return CHD_IO_ERROR;
        const uint8_t *bytes = get_hunk(c, uint32_t(hunk), c->last_data_hunk);
        if (!bytes) return CHD_IO_ERROR;
        memcpy(dst, bytes + byte % c->hunk_bytes, size_t(take));
        dst += take;
        pos += take;
        n -= take;
    }
    return CHD_OK;
}

uint32_t chd_track_number(const Chd *c) { return c->track_number; }

uint32_t chd_raw_data_offset(const Chd *c) { return c->user_offset == 16 || c->user_offset == 24 ? c->user_offset : 0; }

int chd_read_frame(Chd *c, uint64_t sector, const uint8_t **frame)
{
    uint64_t byte = (c->first_frame + sector) * FRAME;
    uint64_t hunk = byte / c->hunk_bytes;
    if (sector >= c->sectors || hunk >= c->hunk_count) return CHD_IO_ERROR;
    // Hunks hold whole frames, so a frame never spans two.
    const uint8_t *bytes = get_hunk(c, uint32_t(hunk), c->last_data_hunk);
    if (!bytes) return CHD_IO_ERROR;
    *frame = bytes + byte % c->hunk_bytes;
    return CHD_OK;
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
    const uint8_t *h = get_hunk(c, uint32_t(hunk), c->hunk_count - 1);
    if (!h) return CHD_IO_ERROR;
    *bytes = h + byte % c->hunk_bytes;
    return CHD_OK;
}

void chd_close(Chd *c)
{
    if (!c) return;
    if (c->worker_started) {
        {
            std::lock_guard<std::mutex> guard(c->lock);
            c->stop = true;
        }
        c->wake.notify_all();
        c->worker.join();
    }
    chd_codecs_free(c->worker_codecs);
    chd_codecs_free(c->codecs);
    delete c;
}
