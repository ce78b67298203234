#include "app/manifest.h"

#include <cerrno>
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// SSE2 is part of every x86-64 processor: its streaming stores need no
// run-time check.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define HALVORN_STREAM_STORES 1
#endif

#include "app/digest.h"
#include "base/status.h"
#include "image/bmp.h"
#include "platform/console.h"
#include "disc/disc.h"
#include "platform/outfile.h"
#include "platform/sync.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxWorkers = 4;
// The document's end, after the last record's line.
constexpr char kTail[] = "\n]\n}\n";
// The reads kept for the ranges of the records that follow them: an
// extractor puts its records from the last one or two reads (a palette
// file and a picture file), the game-over screen from two files.
constexpr size_t kReadsKept = 4;
constexpr uint64_t kReadBytesKept = uint64_t(8) << 20;
// Committed records go to the workers in batches: a batch is handed over
// once it holds kBatchRecords records or kBatchWork bytes to hash. The
// sprite sets commit thousands of small records, and a lock, a wake-up
// and a few allocations per record cost the main thread more than the
// copies; an event picture alone is about a third of kBatchWork.
constexpr size_t kBatchRecords = 64;
constexpr uint64_t kBatchWork = uint64_t(512) << 10;
constexpr uint64_t kBatchSlack = uint64_t(256) << 10;
// Bytes of handed batches whose hashes are still to come; the main thread
// waits beyond it, so that memory stays bounded when the workers fall
// behind.
constexpr uint64_t kBacklog = uint64_t(4) << 20;
// Buffers of the copies (reads, rows) and batches kept for reuse once
// their hashes are done: a new buffer per copy would fault in fresh pages
// and scatter the heap, so that the process grew by the bytes it hashed.
constexpr size_t kPoolKept = 32;
constexpr size_t kBatchesKept = 16;
// A file composed in a batch's room is at most this big; a larger one is
// handed over in pieces as it is written.
constexpr uint64_t kRoomMax = uint64_t(8) << 20;

// A byte buffer whose start is kBufAlign-aligned and that grows without
// filling what it adds: the BMP writer composes whole files in a batch's
// (the kernel's copy out of a misaligned buffer runs much slower than out
// of an aligned one), and the copies of reads fill theirs whole.
constexpr size_t kBufAlign = 64;
struct Buf {
    std::unique_ptr<uint8_t[]> store;
    uint8_t *data = nullptr;  // in store, aligned
    size_t size = 0, cap = 0;
};

// Room for n more bytes: grown (what it holds kept) when it has less, to
// twice its size when it is appended to, else (exact) to just the room.
// Throws std::bad_alloc.
void buf_reserve(Buf &f, size_t n, bool exact = false)
{
    if (f.cap - f.size >= n) return;
    const size_t cap = exact || f.size + n > 2 * f.cap ? f.size + n : 2 * f.cap;
    std::unique_ptr<uint8_t[]> store(new uint8_t[cap + kBufAlign]);
    uint8_t *data = store.get() + (kBufAlign - reinterpret_cast<uintptr_t>(store.get()) % kBufAlign) % kBufAlign;
    if (f.size) memcpy(data, f.data, f.size);
    f.store = std::move(store);
    f.data = data;
    f.cap = cap;
}

// A copy into a buffer that the main thread does not read again and a
// worker reads next, in stores that bypass the caches: the buffer's lines
// are likely in a worker's cache from its last use, and ordinary stores
// would fetch each line from there before overwriting it, which makes the
// copy several times slower than one into a warm buffer. The fence puts
// the stores before whatever hands the buffer over.
void copy_streaming(uint8_t *dst, const uint8_t *src, size_t n)
{
#ifdef HALVORN_STREAM_STORES
    size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
    if (head > n) head = n;
    memcpy(dst, src, head);
    dst += head;
    src += head;
    n -= head;
    for (; n >= 64; n -= 64, dst += 64, src += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 48), d);
    }
    for (; n >= 16; n -= 16, dst += 16, src += 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
    memcpy(dst, src, n);
    _mm_sfence();
#else
    memcpy(dst, src, n);
#endif
}

// A batch's file bytes, records and strings, once hashed, are put out of
// every cache: the main thread fills that batch again, and its stores to lines
// that the hashing worker's cache still holds would each wait for that
// cache to give the line up. With the event rows made in the room too, on
// 4 processors, 31 interleaved BMP rounds of bench/manifest.sh: 303 ms
// with the manifest against 320 ms for the build before.
void evict(const uint8_t *p, size_t n)
{
#ifdef HALVORN_STREAM_STORES
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
    for (uintptr_t line = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63); line < end; line += 64)
        _mm_clflush(reinterpret_cast<const void *>(line));
    _mm_sfence();
#else
    (void)p;
    (void)n;
#endif
}

// Free buffers, shared by the main thread (which takes) and the workers
// (which give back).
struct Pool {
    plat_mutex mu;
    std::vector<Buf> free;
};

// An empty buffer that holds n bytes without growing: the one given back
// last that is big enough, else the last one, grown. The last ones given
// back are the likeliest still in the caches: a copy into a buffer that
// has left them runs at a fraction of the speed of one into a warm buffer.
// Throws std::bad_alloc.
Buf pool_take(Pool &p, size_t n)
{
    Buf v;
    {
        std::lock_guard<plat_mutex> lock(p.mu);
        if (!p.free.empty()) {
            size_t pick = p.free.size() - 1;
            for (size_t i = p.free.size(); i-- > 0;)
                if (p.free[i].cap >= n) {
                    pick = i;
                    break;
                }
            v = std::move(p.free[pick]);
            p.free.erase(p.free.begin() + std::ptrdiff_t(pick));
        }
    }
    v.size = 0;
    buf_reserve(v, n, true);
    return v;
}

// Kept at the end; when the pool is full, the one given back first goes.
void pool_give(Pool &p, Buf &v)
{
    Buf old;
    if (v.cap) {
        std::lock_guard<plat_mutex> lock(p.mu);
        if (p.free.size() == kPoolKept) {
            old = std::move(p.free.front());
            p.free.erase(p.free.begin());
        }
        p.free.push_back(std::move(v));  // within the capacity reserved at the start: no allocation
    }
    v = Buf();
}

struct ReadCopy {
    std::string path;      // disc path, "GAME/ITEM.GRP"
    uint64_t offset;
    Buf bytes;
};

using ReadRef = std::shared_ptr<const ReadCopy>;

// A string of a batch: where it lies in the batch's strings.
struct Str {
    uint32_t at, len;
};

struct RangeRec {
    Str path;
    uint64_t offset, length;
    PicRole role;
    const uint8_t *bytes;  // in a read the batch holds; null: none
};

// A record of a batch. Its file bytes lie in the batch's bytes; the inputs
// of its content hash are there too (a BMP) or in rows.
struct Rec {
    Str file, name, set;
    int32_t width, height;
    uint16_t bpp;
    PicLayout layout;
    RangeRec ranges[kPicMaxRanges];
    uint8_t range_count;
    uint64_t file_at, file_len;
    bool rows_in_file;
    Buf rows;                      // the colour table (4 << bpp bytes, none for 24 bits), then
                                   // the rows top row first; empty when the BMP file bytes hold them
};

// A record staged, its file not yet whole: the reads its ranges lie in
// are held with it until it joins a batch.
struct Staged {
    Rec rec;
    std::string set;
    std::string paths[kPicMaxRanges];
    ReadRef reads[kPicMaxRanges];
    uint8_t read_count;
};

// A batch's lines, each after its joint ",\n"; ready once its worker is
// done with them.
struct Lines {
    std::string text;
    bool ready = false;
};

// Records committed one after another, hashed together by one worker,
// which puts their lines into out->text.
struct Batch {
    std::vector<Rec> recs;
    Buf bytes;               // the records' file bytes, in order
    std::string strs;              // the records' names and paths
    std::vector<ReadRef> reads;    // the reads that the ranges lie in
    uint64_t work;                 // bytes to hash
    Lines *out;
};

// How the document goes out.
enum DocState {
    DOC_AT_END,   // whole, at manifest_write, from the lines kept until then
    DOC_EARLY,    // into an unnamed file as the lines are ready (made with the first), named at the end
    DOC_FAILED,   // a write into the unnamed file failed: the manifest cannot be whole
};

} // namespace

struct Manifest {
    Pool pool;  // first: destroyed last, after every copy that returns to it
    ManifestHead head;
    std::string version, format, transparent, source_kind, source_name, prefix;
    std::deque<ReadRef> reads;
    uint64_t read_bytes = 0;
    std::deque<Staged> staged;
    std::unique_ptr<Batch> batch;            // being filled
    uint64_t file_mark = 0;                  // where the oldest staged record's file bytes start in it
    uint64_t ahead = 0;                      // bytes of a room handed out before its record was staged, at file_mark
    // The one read made after such a room was handed out, not copied: its
    // extractor leaves the bytes as read until it puts the record whose rows
    // it makes in the room, and that record's ranges are copied from them.
    struct HeldRead {
        bool on = false;
        std::string path;
        const uint8_t *bytes = nullptr;
        uint64_t count = 0, offset = 0;
    } held;
    std::deque<Lines> done;                  // batches' lines in the order written; growing, it moves none a worker fills
    bool failed = false;                     // memory ran out: the manifest cannot be whole
    // The document written early: the lines of the batches that are ready,
    // in order, each batch's let go once written, from whichever thread
    // finds the next ones ready (the one that sets `writing`, under mu).
    struct Doc {
        DocState state = DOC_AT_END;
        int folder = -1;          // the folder path is relative to
        std::string path;
        int fd = -1;              // the unnamed file, once made
        int err = 0;              // DOC_FAILED: the write's errno value
        size_t next = 0;          // the first entry of done not written
        bool head_out = false;    // the head is written
        bool first = true;        // the next line is the first record's: joint "\n", not ",\n"
        bool writing = false;
    } doc;

    plat_mutex mu;
    plat_cond work, finished;
    std::deque<Batch *> queue;
    std::vector<std::unique_ptr<Batch>> spare;  // hashed batches, emptied for reuse
    uint64_t backlog = 0;
    int idle = 0;                            // workers waiting for a batch
    bool lines_failed = false;               // memory ran out for a batch's lines
    bool stopping = false;
    std::thread workers[kMaxWorkers];
    int worker_count = 0;
};

namespace {

void put_line(std::string &out, const Batch &b, const Rec &r, const uint8_t file_sha[kDigestBytes],
              const uint8_t content_sha[kDigestBytes], const uint8_t range_sha[][kDigestBytes]);

void content_hash(const Batch &b, const Rec &r, uint8_t out[kDigestBytes])
{
    const uint64_t stride = pic_stride(r.width, r.bpp);
    if (r.rows_in_file) {
        // A BMP holds its colour table behind the headers and its rows
        // bottom row first.
        const uint8_t *file = b.bytes.data + r.file_at;
        const uint32_t pal_bytes = r.bpp == 24 ? 0 : 4u << r.bpp;
        const uint8_t *palette = r.bpp == 24 ? nullptr : file + kBmpHeaderBytes;
        const uint8_t *rows = file + kBmpHeaderBytes + pal_bytes;
        const uint8_t *top = r.height > 0 ? rows + stride * uint64_t(r.height - 1) : rows;
        digest_content(r.width, r.height, r.bpp, palette, top, -int64_t(stride), out);
    } else {
        const size_t pal_bytes = r.bpp == 24 ? 0 : size_t(4) << r.bpp;
        const uint8_t *top = r.rows.size > pal_bytes ? r.rows.data + pal_bytes : nullptr;
        digest_content(r.width, r.height, r.bpp, r.bpp == 24 ? nullptr : r.rows.data, top, int64_t(stride), out);
    }
}

// The hashes and lines of a batch's records; false when memory for the
// lines ran out. The reads and rows go back to the pool.
bool hash_batch(Manifest *m, Batch *b)
{
    bool ok = true;
    try {
        b->out->text.reserve(b->recs.size() * 700);
    } catch (const std::exception &) {
    }
    for (Rec &r : b->recs) {
        uint8_t file_sha[kDigestBytes], content_sha[kDigestBytes], range_sha[kPicMaxRanges][kDigestBytes];
        Slice whole{b->bytes.data + r.file_at, size_t(r.file_len)};
        digest_slices(&whole, 1, file_sha);
        for (uint8_t i = 0; i < r.range_count; i++) {
            const RangeRec &g = r.ranges[i];
            if (g.bytes) {
                Slice s{g.bytes, size_t(g.length)};
                digest_slices(&s, 1, range_sha[i]);
            } else {
                memset(range_sha[i], 0, kDigestBytes);
            }
        }
        content_hash(*b, r, content_sha);
        pool_give(m->pool, r.rows);
        // The line is made here, off the main thread, as the hashes are.
        try {
            if (ok) put_line(b->out->text, *b, r, file_sha, content_sha, range_sha);
        } catch (const std::exception &) {
            ok = false;
        }
    }
    b->reads.clear();
    return ok;
}

// Empties a hashed batch for reuse, keeping its buffers.
void batch_reset(Batch *b)
{
    b->recs.clear();
    b->bytes.size = 0;
    b->strs.clear();
    b->reads.clear();
    b->work = 0;
    b->out = nullptr;
}

// The bytes a handed batch counts against kBacklog: never 0, so that the
// backlog counts every batch until done.
uint64_t batch_held(const Batch *b) { return b->bytes.size + b->work + 1; }

std::string head_text(const Manifest *m);

// Writes count batches' lines, in order, into the unnamed file, made
// first (with the head) when it is not yet, and lets their text go. Runs
// on the thread that holds doc.writing, unlocked. False when the file
// cannot be made (the document then goes out at the end) or the write
// fails (doc.err).
bool doc_put(Manifest *m, Lines *const *lines, size_t count)
{
    Manifest::Doc &d = m->doc;
    std::vector<Slice> parts;
    std::string head;
    try {
        if (!d.head_out) head = head_text(m);
        parts.reserve(count + 1);
    } catch (const std::exception &) {
        return false;
    }
    if (d.fd < 0) {
        d.fd = out_unnamed(d.folder, d.path.c_str());
        if (d.fd < 0) return false;
    }
    if (!d.head_out) parts.push_back(Slice{reinterpret_cast<const uint8_t *>(head.data()), head.size()});
    for (size_t i = 0; i < count; i++) {
        const std::string &t = lines[i]->text;
        const size_t skip = d.first && !t.empty() ? 1 : 0;
        if (t.size() <= skip) continue;
        parts.push_back(Slice{reinterpret_cast<const uint8_t *>(t.data()) + skip, t.size() - skip});
        d.first = false;
    }
    d.err = out_unnamed_write(d.fd, parts.data(), parts.size());
    if (d.err) return false;
    d.head_out = true;
    for (size_t i = 0; i < count; i++) std::string().swap(lines[i]->text);
    return true;
}

// Writes the batches' lines that are ready, in order, unless another
// thread is at it; lock holds mu, given up while writing.
void doc_flush(Manifest *m, std::unique_lock<plat_mutex> &lock)
{
    Manifest::Doc &d = m->doc;
    if (d.state != DOC_EARLY || d.writing) return;
    d.writing = true;
    Lines *ready[kBatchesKept * 4];
    for (;;) {
        size_t count = 0;
        while (count < sizeof ready / sizeof *ready && d.next + count < m->done.size() &&
               m->done[d.next + count].ready)
            ready[count] = &m->done[d.next + count], count++;
        if (count == 0) break;
        lock.unlock();
        const bool ok = doc_put(m, ready, count);
        lock.lock();
        if (!ok) {
            // Nothing written yet: the document waits for the end, whole.
            d.state = d.err || d.head_out ? DOC_FAILED : DOC_AT_END;
            break;
        }
        d.next += count;
    }
    d.writing = false;
}

void worker(Manifest *m)
{
    std::unique_lock<plat_mutex> lock(m->mu);
    for (;;) {
        m->idle++;
        m->work.wait(lock, [m] { return m->stopping || !m->queue.empty(); });
        m->idle--;
        if (m->queue.empty()) return;
        Batch *b = m->queue.front();
        m->queue.pop_front();
        lock.unlock();
        const uint64_t held = batch_held(b);
        const bool ok = hash_batch(m, b);
        evict(b->bytes.data, b->bytes.size);
        evict(reinterpret_cast<const uint8_t *>(b->recs.data()), b->recs.size() * sizeof(Rec));
        evict(reinterpret_cast<const uint8_t *>(b->strs.data()), b->strs.size());
        Lines *lines = b->out;
        batch_reset(b);
        lock.lock();
        if (!ok) m->lines_failed = true;
        lines->ready = true;
        if (m->spare.size() < kBatchesKept) {
            try {
                m->spare.emplace_back(b);
                b = nullptr;
            } catch (const std::exception &) {
            }
        }
        delete b;
        m->backlog -= held;
        doc_flush(m, lock);
        m->finished.notify_all();
    }
}

void start_workers(Manifest *m)
{
    // One processor stays the main thread's: it reads the disc and writes
    // the files, and a worker woken on its processor holds up both. On 4
    // processors 3 workers measured 1.16-1.20 of the run without the
    // manifest against 1.26-1.40 for 4.
    const int usable = plat_usable_cpus();
    unsigned n = usable > 2 ? unsigned(usable - 1) : 1;
    if (n > kMaxWorkers) n = kMaxWorkers;
    for (unsigned i = 0; i < n; i++) {
        // A thread that cannot start is reported by a throw; the main
        // thread then hashes with the workers it has, or alone.
        try {
            m->workers[m->worker_count] = std::thread(worker, m);
            m->worker_count++;
        } catch (const std::system_error &) {
            break;
        }
    }
}

// "Q:\GAME\ITEM.GRP" -> "GAME/ITEM.GRP".
std::string disc_path(const char *drive_path)
{
    char buf[256];
    pic_disc_path(drive_path, buf, sizeof buf);
    return buf;
}

// A copy of count bytes (zeros when bytes is null) in a buffer of the
// pool, which takes the buffer back when the last holder lets go (a
// worker, once its ranges are hashed). Throws std::bad_alloc.
std::shared_ptr<ReadCopy> read_copy(Manifest *m, std::string path, uint64_t offset, const uint8_t *bytes,
                                    size_t count)
{
    std::unique_ptr<ReadCopy> c(new ReadCopy);
    c->path = std::move(path);
    c->offset = offset;
    c->bytes = pool_take(m->pool, count);
    if (bytes)
        copy_streaming(c->bytes.data, bytes, count);
    else if (count)
        memset(c->bytes.data, 0, count);
    c->bytes.size = count;
    Pool *pool = &m->pool;
    return std::shared_ptr<ReadCopy>(c.release(), [pool](ReadCopy *q) {
        pool_give(*pool, q->bytes);
        delete q;
    });
}

// The kept read that holds the whole range, newest first; else the range
// read again from the disc (a read of an extractor that the sink did not
// see); null when that fails too.
// Whether the range lies whole in count bytes of path read from offset at.
bool range_in(const PicRange &g, const std::string &path, uint64_t at, uint64_t count)
{
    return path == (g.file ? g.file : "") && g.offset >= at && g.length <= count && g.offset - at <= count - g.length;
}

const ReadRef *source_of(Manifest *m, const PicRange &g, ReadRef &fresh)
{
    const char *file = g.file ? g.file : "";
    for (auto it = m->reads.rbegin(); it != m->reads.rend(); ++it) {
        const ReadCopy &c = **it;
        if (range_in(g, c.path, c.offset, c.bytes.size)) return &*it;
    }
    if (g.length > uint64_t(INT32_MAX) || g.offset > uint64_t(INT32_MAX)) return nullptr;
    std::shared_ptr<ReadCopy> c = read_copy(m, file, g.offset, nullptr, size_t(g.length));
    std::string drive = "Q:\\" + c->path;
    for (char &ch : drive)
        if (ch == '/') ch = '\\';
    int64_t n = disc_read(drive.c_str(), c->bytes.data, int64_t(g.length), int64_t(g.offset));
    if (n != int64_t(g.length)) return nullptr;
    fresh = std::move(c);
    return &fresh;
}

std::string dump(const Json &j);

// A record has a fixed shape: its text is put together here, in the order
// and the compact form that nlohmann-json gives an ordered object, without
// building one (a tree per record costs as much as the record's hashes).
// Strings of printable ASCII other than '"' and '\' stand as they are; any
// other string (a name from the command line, say) goes through
// nlohmann-json's own escaping.
void put_string(std::string &out, const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += dump(Json(std::string(s, len)));
            return;
        }
    }
    out += '"';
    out.append(s, len);
    out += '"';
}

void put_str(std::string &out, const Batch &b, Str s) { put_string(out, b.strs.data() + s.at, s.len); }

void put_uint(std::string &out, uint64_t v)
{
    char text[20];
    size_t n = sizeof text;
    do {
        text[--n] = char('0' + v % 10);
        v /= 10;
    } while (v);
    out.append(text + n, sizeof text - n);
}

void put_int(std::string &out, int64_t v)
{
    if (v < 0) out += '-';
    put_uint(out, v < 0 ? 0 - uint64_t(v) : uint64_t(v));
}

void put_hex(std::string &out, const uint8_t *d)
{
    char text[2 * kDigestBytes + 1];
    digest_hex(d, text);
    out += '"';
    out.append(text, 2 * kDigestBytes);
    out += '"';
}

// The layout's fields as numbers, in the order they stand in a record.
struct LayoutField {
    const char *key;  // with its quotes, colon and the comma before it
    uint32_t PicLayout::*field;
};
const LayoutField kLayoutFields[] = {
    {",\"source_width\":", &PicLayout::src_w},       {",\"source_height\":", &PicLayout::src_h},
    {",\"cut_x\":", &PicLayout::cut_x},              {",\"cut_y\":", &PicLayout::cut_y},
    {",\"tile_width\":", &PicLayout::tile_w},        {",\"tile_height\":", &PicLayout::tile_h},
    {",\"tiles_across\":", &PicLayout::tiles_across}, {",\"colours\":", &PicLayout::colours},
    {",\"entry\":", &PicLayout::entry},              {",\"block\":", &PicLayout::block},
    {",\"palette_offset\":", &PicLayout::palette_offset},
};

// A record's line after its joint.
void put_line(std::string &out, const Batch &b, const Rec &r, const uint8_t file_sha[kDigestBytes],
              const uint8_t content_sha[kDigestBytes], const uint8_t range_sha[][kDigestBytes])
{
    out += ",\n{\"file\":";
    put_str(out, b, r.file);
    out += ",\"name\":";
    put_str(out, b, r.name);
    out += ",\"set\":";
    put_str(out, b, r.set);
    out += ",\"width\":";
    put_int(out, r.width);
    out += ",\"height\":";
    put_int(out, r.height);
    out += ",\"bits\":";
    put_uint(out, r.bpp);
    out += ",\"sha256\":";
    put_hex(out, file_sha);
    out += ",\"content_sha256\":";
    put_hex(out, content_sha);
    out += ",\"ranges\":[";
    const char *joint = "";
    for (uint8_t i = 0; i < r.range_count; i++) {
        const RangeRec &g = r.ranges[i];
        out += joint;
        out += "{\"path\":";
        put_str(out, b, g.path);
        out += ",\"offset\":";
        put_uint(out, g.offset);
        out += ",\"length\":";
        put_uint(out, g.length);
        out += ",\"role\":\"";
        out += manifest_role_name(g.role);
        out += "\",\"sha256\":";
        put_hex(out, range_sha[i]);
        out += '}';
        joint = ",";
    }
    out += "],\"layout\":{\"kind\":\"";
    out += manifest_layout_name(r.layout.kind);
    out += '"';
    for (const LayoutField &f : kLayoutFields) {
        out += f.key;
        put_uint(out, r.layout.*f.field);
    }
    out += ",\"palette_borrowed\":";
    out += r.layout.palette_borrowed ? "true" : "false";
    out += "}}";
}

// Names and paths from the command line need not be UTF-8: bytes that are
// not become U+FFFD rather than a failure.
std::string dump(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The document: its head on lines of its own, then one record per line,
// so that grep and diff see a picture per line. head_text is all before
// the first record; the records' lines go out as they are, one slice each,
// between the joints, not copied into one string.
std::string head_text(const Manifest *m)
{
    std::string out = "{\n";
    out += "\"format_version\": " + std::to_string(kManifestVersion) + ",\n";
    out += "\"program\": \"halvorn-extract\",\n";
    out += "\"program_version\": " + dump(Json(m->version)) + ",\n";
    Json options;
    options["format"] = m->format;
    options["transparent"] = m->transparent;
    options["pal0"] = m->head.pal0;
    options["full_range"] = m->head.full_range;
    options["every_sprite"] = m->head.every_sprite;
    out += "\"options\": " + dump(options) + ",\n";
    Json source;
    source["kind"] = m->source_kind;
    source["name"] = m->source_name;
    out += "\"source\": " + dump(source) + ",\n";
    out += "\"pictures\": [";
    return out;
}

// The slices of the whole document: head, then the batches' lines, the
// first joint "\n" rather than ",\n", then the tail.
std::vector<Slice> document(const Manifest *m, const std::string &head)
{
    std::vector<Slice> parts;
    parts.reserve(m->done.size() + 2);
    parts.push_back(Slice{reinterpret_cast<const uint8_t *>(head.data()), head.size()});
    size_t skip = 1;
    for (const Lines &l : m->done) {
        const std::string &t = l.text;
        if (t.size() <= skip) continue;
        parts.push_back(Slice{reinterpret_cast<const uint8_t *>(t.data()) + skip, t.size() - skip});
        skip = 0;
    }
    parts.push_back(Slice{reinterpret_cast<const uint8_t *>(kTail), sizeof kTail - 1});
    return parts;
}

void stop_workers(Manifest *m)
{
    {
        std::lock_guard<plat_mutex> lock(m->mu);
        m->stopping = true;
    }
    m->work.notify_all();
    for (int i = 0; i < m->worker_count; i++) m->workers[i].join();
    m->worker_count = 0;
}

} // namespace

const char *manifest_role_name(PicRole role)
{
    static const char *const kNames[] = {"pixels", "palette", "header"};
    return role <= PIC_HEADER ? kNames[role] : "?";
}

const char *manifest_layout_name(PicLayoutKind kind)
{
    static const char *const kNames[] = {"direct15", "indexed", "sprite"};
    return kind <= PIC_SPRITE ? kNames[kind] : "?";
}

Manifest *manifest_new(const ManifestHead &head)
{
    try {
        std::unique_ptr<Manifest> m(new Manifest);
        m->head = head;
        m->version = head.program_version ? head.program_version : "";
        m->format = head.format ? head.format : "";
        m->transparent = head.transparent ? head.transparent : "";
        m->source_kind = head.source_kind ? head.source_kind : "";
        m->source_name = head.source_name ? head.source_name : "";
#ifdef __GLIBC__
        // The copies of reads and files are up to a few hundred kilobytes
        // each: kept in the heap, not mapped and unmapped each time the
        // pool lets one go, they cost no page faults.
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
        m->pool.free.reserve(kPoolKept);
        start_workers(m.get());
        return m.release();
    } catch (const std::exception &) {
        return nullptr;
    }
}

void manifest_set_prefix(Manifest *m, const char *prefix)
{
    try {
        m->prefix = prefix ? prefix : "";
    } catch (const std::exception &) {
        m->failed = true;
    }
}

void manifest_note_read(Manifest *m, const char *drive_path, const uint8_t *bytes, int64_t count, int64_t offset)
{
    if (count < 0 || offset < 0 || !bytes) return;
    const bool hold = m->ahead && !m->held.on && m->staged.empty();
    m->held.on = false;
    try {
        if (hold) {
            m->held.path = disc_path(drive_path);
            m->held.bytes = bytes;
            m->held.count = uint64_t(count);
            m->held.offset = uint64_t(offset);
            m->held.on = true;
            return;
        }
        std::shared_ptr<ReadCopy> c = read_copy(m, disc_path(drive_path), uint64_t(offset), bytes, size_t(count));
        m->read_bytes += c->bytes.size;
        m->reads.push_back(std::move(c));
        while (m->reads.size() > 1 && (m->reads.size() > kReadsKept || m->read_bytes > kReadBytesKept)) {
            m->read_bytes -= m->reads.front()->bytes.size;
            m->reads.pop_front();
        }
    } catch (const std::exception &) {
        // Not kept: the ranges are read again from the disc.
    }
}

int manifest_stage(Manifest *m, const Picture *pic, uint64_t file_bytes)
{
    try {
        m->staged.emplace_back();
        Staged &st = m->staged.back();
        Rec &r = st.rec;
        st.set = pic->set ? pic->set : "";
        r.width = pic->width;
        r.height = pic->height;
        r.bpp = pic->bpp;
        r.layout = pic->layout;
        r.rows_in_file = file_bytes != 0;
        r.range_count = 0;
        r.file_at = r.file_len = 0;
        st.read_count = 0;
        for (uint8_t i = 0; i < pic->range_count && i < kPicMaxRanges; i++) {
            const PicRange &g = pic->ranges[i];
            RangeRec &k = r.ranges[r.range_count];
            st.paths[r.range_count++] = g.file ? g.file : "";
            k.offset = g.offset;
            k.length = g.length;
            k.role = g.role;
            k.bytes = nullptr;
            ReadRef fresh;
            const ReadRef *from = nullptr;
            const Manifest::HeldRead &held = m->held;
            if (pic->rows_in_room && held.on && range_in(g, held.path, held.offset, held.count)) {
                fresh = read_copy(m, held.path, g.offset, held.bytes + (g.offset - held.offset), size_t(g.length));
                from = &fresh;
            } else {
                from = source_of(m, g, fresh);
            }
            if (!from) continue;
            const ReadCopy *c = from->get();
            k.bytes = c->bytes.data + (g.offset - c->offset);
            uint8_t h = 0;
            while (h < st.read_count && st.reads[h].get() != c) h++;
            if (h == st.read_count) st.reads[st.read_count++] = *from;
        }
        if (!r.rows_in_file) {
            const uint64_t bytes = pic_stride(pic->width, pic->bpp) * uint64_t(pic->height > 0 ? pic->height : 0);
            const size_t pal_bytes = pic->bpp == 24 || pic->bpp > 8 ? 0 : size_t(4) << pic->bpp;
            r.rows = pool_take(m->pool, pal_bytes + size_t(bytes));
            if (pal_bytes) {
                if (pic->palette)
                    memcpy(r.rows.data, pic->palette, pal_bytes);
                else
                    memset(r.rows.data, 0, pal_bytes);
            }
            r.rows.size = pal_bytes;
            if (pic->pixels) {
                copy_streaming(r.rows.data + pal_bytes, pic->pixels, size_t(bytes));
                r.rows.size += size_t(bytes);
            }
        }
        m->held.on = false;
        return 0;
    } catch (const std::exception &) {
        m->held.on = false;
        if (!m->staged.empty()) m->staged.pop_back();
        return ERR_NO_MEMORY;
    }
}

namespace {

// A batch to fill: a spare one, else a new one. Throws std::bad_alloc.
std::unique_ptr<Batch> batch_take(Manifest *m)
{
    std::unique_ptr<Batch> b;
    {
        std::lock_guard<plat_mutex> lock(m->mu);
        if (!m->spare.empty()) {
            b = std::move(m->spare.back());
            m->spare.pop_back();
        }
    }
    if (!b) {
        b.reset(new Batch);
        b->recs.reserve(kBatchRecords);
        // Room for a full batch's file bytes and the record that fills it:
        // a growing buffer would copy what it holds at each step.
        buf_reserve(b->bytes, size_t(kBatchWork + kBatchSlack));
        b->strs.reserve(kBatchRecords * 64);
        b->work = 0;
        b->out = nullptr;
    }
    return b;
}

Str batch_str(Batch *b, const char *s, size_t len)
{
    Str r{uint32_t(b->strs.size()), uint32_t(len)};
    b->strs.append(s, len);
    return r;
}

// The filled batch goes to a worker (or is hashed here when there is
// none); its lines go to the next place in done.
void batch_hand(Manifest *m)
{
    Batch *b = m->batch.get();
    {
        // Under the lock: a worker writing the document early reads done.
        std::lock_guard<plat_mutex> lock(m->mu);
        m->done.emplace_back();
        b->out = &m->done.back();
    }
    m->file_mark = 0;
    if (m->worker_count == 0) {
        if (!hash_batch(m, b)) m->lines_failed = true;
        std::unique_lock<plat_mutex> lock(m->mu);
        b->out->ready = true;
        batch_reset(b);
        doc_flush(m, lock);
        return;
    }
    const uint64_t held = batch_held(b);
    bool wake;
    {
        std::unique_lock<plat_mutex> lock(m->mu);
        m->finished.wait(lock, [m] { return m->backlog <= kBacklog; });
        m->queue.push_back(m->batch.release());  // the worker that hashes it keeps or frees it
        m->backlog += held;
        wake = m->idle > 0;
    }
    // A busy worker takes the batch when it is done with its own: a signal
    // then would only cost the main thread (glibc's signal may wait for
    // earlier waiters to leave before it returns).
    if (wake) m->work.notify_one();
}

} // namespace

namespace {

// A room handed out ahead whose record did not follow: its bytes go.
void drop_ahead(Manifest *m)
{
    m->held.on = false;
    if (!m->ahead) return;
    if (m->batch) m->batch->bytes.size = m->file_mark;
    m->ahead = 0;
}

} // namespace

void manifest_file_bytes(Manifest *m, const Slice *parts, size_t count)
{
    drop_ahead(m);
    if (m->staged.empty()) return;
    try {
        if (!m->batch) {
            m->batch = batch_take(m);
            m->file_mark = 0;
        }
        Buf &bytes = m->batch->bytes;
        for (size_t i = 0; i < count; i++) {
            if (parts[i].len == 0) continue;
            buf_reserve(bytes, parts[i].len);
            memcpy(bytes.data + bytes.size, parts[i].ptr, parts[i].len);
            bytes.size += parts[i].len;
        }
    } catch (const std::exception &) {
        m->failed = true;
    }
}

uint8_t *manifest_file_room(Manifest *m, uint64_t n)
{
    // The room handed out ahead, asked for again by the file of the record
    // staged since.
    if (m->ahead) {
        if (m->ahead == n && m->staged.size() == 1 && m->batch) {
            m->ahead = 0;
            return m->batch->bytes.data + m->file_mark;
        }
        drop_ahead(m);
    }
    if (m->staged.size() > 1 || n > kRoomMax) return nullptr;
    try {
        if (m->batch && m->batch->bytes.size != m->file_mark) return nullptr;
        // The file starts aligned; a batch without the room for it goes to
        // the workers first, rather than grow and copy what it holds.
        if (m->batch && !m->batch->recs.empty() &&
            m->batch->bytes.cap - m->batch->bytes.size < size_t(n) + kBufAlign)
            batch_hand(m);
        if (!m->batch) m->batch = batch_take(m);
        Buf &bytes = m->batch->bytes;
        const size_t at = (bytes.size + kBufAlign - 1) / kBufAlign * kBufAlign;
        buf_reserve(bytes, at - bytes.size + size_t(n));
        bytes.size = at + size_t(n);
        m->file_mark = at;
        if (m->staged.empty()) m->ahead = n;
        return bytes.data + at;
    } catch (const std::exception &) {
        return nullptr;
    }
}

const uint8_t *manifest_room_ahead(const Manifest *m)
{
    return m->ahead && m->batch ? m->batch->bytes.data + m->file_mark : nullptr;
}

void manifest_commit(Manifest *m, const char *name)
{
    if (m->staged.empty()) return;
    try {
        if (!m->batch) {
            m->batch = batch_take(m);
            m->file_mark = 0;
        }
        Batch *b = m->batch.get();
        Staged &st = m->staged.front();
        b->recs.push_back(std::move(st.rec));
        Rec &r = b->recs.back();
        const size_t name_len = strlen(name);
        r.name = batch_str(b, name, name_len);
        r.file = batch_str(b, m->prefix.data(), m->prefix.size());
        b->strs.append(name, name_len);
        r.file.len += uint32_t(name_len);
        r.set = batch_str(b, st.set.data(), st.set.size());
        for (uint8_t i = 0; i < r.range_count; i++)
            r.ranges[i].path = batch_str(b, st.paths[i].data(), st.paths[i].size());
        for (uint8_t i = 0; i < st.read_count; i++)
            if (b->reads.empty() || b->reads.back() != st.reads[i]) b->reads.push_back(std::move(st.reads[i]));
        m->staged.pop_front();
        r.file_at = m->file_mark;
        r.file_len = b->bytes.size - m->file_mark;
        m->file_mark = b->bytes.size;
        b->work += r.rows.size;
        for (uint8_t i = 0; i < r.range_count; i++)
            if (r.ranges[i].bytes) b->work += r.ranges[i].length;
        if (b->recs.size() >= kBatchRecords || b->bytes.size + b->work >= kBatchWork) batch_hand(m);
    } catch (const std::exception &) {
        m->failed = true;
    }
}

void manifest_cancel(Manifest *m)
{
    m->staged.clear();
    m->ahead = 0;
    m->held.on = false;
    // The file bytes of the record that was being written.
    if (m->batch) m->batch->bytes.size = m->file_mark;
}

void manifest_write_early(Manifest *m, int folder, const char *path)
{
    if (folder < 0 || !path || strcmp(path, "-") == 0) return;
    try {
        m->doc.path = path;
    } catch (const std::exception &) {
        return;
    }
    m->doc.folder = folder;
    m->doc.state = DOC_EARLY;
}

namespace {

// The end of a document written early: the lines not yet out, the tail,
// and the name. 0, ERR_WRITE (out_last_error says why) or ERR_NO_MEMORY.
int finish_early(Manifest *m, const char *path)
{
    Manifest::Doc &d = m->doc;
    Lines *rest[1];
    while (d.next < m->done.size()) {
        rest[0] = &m->done[d.next];
        if (!doc_put(m, rest, 1)) break;
        d.next++;
    }
    const Slice tail{reinterpret_cast<const uint8_t *>(kTail), sizeof kTail - 1};
    if (d.next < m->done.size() || (d.err = out_unnamed_write(d.fd, &tail, 1)) != 0) {
        out_unnamed_drop(d.fd);
        d.fd = -1;
        if (!d.err) return ERR_NO_MEMORY;
        out_fail(d.err);
        return ERR_WRITE;
    }
    const int fd = out_name(d.fd, path);
    d.fd = -1;
    if (fd < 0) return ERR_WRITE;
    if (out_close(fd) != 0) {
        out_discard(OUT_FAILED, path);
        return ERR_WRITE;
    }
    out_kept();
    return 0;
}

} // namespace

int manifest_write(Manifest *m, const char *path)
{
    if (m->batch && !m->batch->recs.empty()) batch_hand(m);
    {
        std::unique_lock<plat_mutex> lock(m->mu);
        m->finished.wait(lock, [m] { return m->backlog == 0 && m->queue.empty() && !m->doc.writing; });
    }
    // The workers are done: the last batches' lines are in place, and so
    // is every line written early.
    Manifest::Doc &d = m->doc;
    if (m->failed || m->lines_failed || (d.state == DOC_FAILED && !d.err)) return ERR_NO_MEMORY;
    if (d.state == DOC_FAILED) {
        out_fail(d.err);
        return ERR_WRITE;
    }
    if (d.state == DOC_EARLY && d.fd >= 0) return finish_early(m, path);
    std::string head;
    std::vector<Slice> parts;
    try {
        head = head_text(m);
        parts = document(m, head);
    } catch (const std::exception &) {
        return ERR_NO_MEMORY;
    }
    if (strcmp(path, "-") == 0) {
        for (const Slice &s : parts) con_out_raw(reinterpret_cast<const char *>(s.ptr), s.len);
        return con_failed() ? ERR_WRITE : 0;
    }
    int fd = out_create(path);
    if (fd < 0) return ERR_WRITE;
    if (out_write(fd, parts.data(), parts.size()) != 0) {
        out_discard(fd, path);
        return ERR_WRITE;
    }
    if (out_close(fd) != 0) {
        out_discard(OUT_FAILED, path);
        return ERR_WRITE;
    }
    out_kept();
    return 0;
}

void manifest_free(Manifest *m)
{
    if (!m) return;
    stop_workers(m);
    // A document never named leaves nothing.
    out_unnamed_drop(m->doc.fd);
    for (Batch *b : m->queue) delete b;
    delete m;
}
