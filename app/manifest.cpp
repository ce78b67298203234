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
// The reads kept for the ranges of the records that follow them: an
// extractor puts its records from the last one or two reads (a palette
// file and a picture file), the game-over screen from two files.
constexpr size_t kReadsKept = 4;
constexpr uint64_t kReadBytesKept = uint64_t(8) << 20;
// Bytes of committed records whose hashes are still to come; the main
// thread waits beyond it, so that memory stays bounded when the workers
// fall behind.
constexpr uint64_t kBacklog = uint64_t(2) << 20;
// Records queued before a worker is woken: the sprite sets commit
// thousands of small ones, and a wake-up per record costs more than its
// hashes.
constexpr size_t kBatch = 32;
constexpr uint64_t kBatchBytes = uint64_t(1) << 20;
// Buffers of the copies (reads, file bytes, rows) kept for reuse once
// their hashes are done: a new buffer per copy would fault in fresh pages
// and scatter the heap, so that the process grew by the bytes it hashed.
constexpr size_t kPoolKept = 32;

// Free buffers, shared by the main thread (which takes) and the workers
// (which give back).
struct Pool {
    plat_mutex mu;
    std::vector<std::vector<uint8_t>> free;
};

// An empty buffer that holds n bytes without growing: the smallest kept
// one that is big enough, else the biggest, grown. Throws std::bad_alloc.
std::vector<uint8_t> pool_take(Pool &p, size_t n)
{
    std::vector<uint8_t> v;
    {
        std::lock_guard<plat_mutex> lock(p.mu);
        size_t pick = p.free.size();
        for (size_t i = 0; i < p.free.size(); i++) {
            const size_t cap = p.free[i].capacity();
            if (pick == p.free.size()) {
                pick = i;
                continue;
            }
            const size_t best = p.free[pick].capacity();
            if (best >= n ? cap >= n && cap < best : cap > best) pick = i;
        }
        if (pick < p.free.size()) {
            v = std::move(p.free[pick]);
            if (pick + 1 < p.free.size()) p.free[pick] = std::move(p.free.back());
            p.free.pop_back();
        }
    }
    v.clear();
    v.reserve(n);
    return v;
}

void pool_give(Pool &p, std::vector<uint8_t> &v)
{
    std::lock_guard<plat_mutex> lock(p.mu);
    if (v.capacity() && p.free.size() < kPoolKept)
        p.free.push_back(std::move(v));  // within the capacity reserved at the start: no allocation
    std::vector<uint8_t>().swap(v);
}

struct ReadCopy {
    std::string path;      // disc path, "GAME/ITEM.GRP"
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

struct RangeRec {
    std::string path;
    uint64_t offset, length;
    PicRole role;
    const uint8_t *bytes;  // in one of the record's held reads, until hashed; null: none
    uint8_t sha[kDigestBytes];
};

struct Rec {
    std::string file, name, set;
    int32_t width, height;
    uint16_t bpp;
    PicLayout layout;
    RangeRec ranges[kPicMaxRanges];
    uint8_t range_count;
    // Inputs of the hashes, freed once they are done. A record holds each
    // read its ranges lie in once, not once per range: the count is shared
    // with the worker threads, and every change of it is a trip of its
    // cache line between cores.
    std::shared_ptr<const ReadCopy> reads[kPicMaxRanges];
    uint8_t read_count;
    std::vector<uint8_t> file_bytes;
    std::vector<uint8_t> rows;     // the colour table (4 << bpp bytes, none for 24 bits), then
                                   // the rows top row first; empty when the BMP file bytes hold them
    bool rows_in_file;
    uint64_t held;                 // bytes counted against kBacklog
    uint8_t file_sha[kDigestBytes], content_sha[kDigestBytes];
    struct Line *out;              // where its JSON goes, made with its hashes
};

// A written record's JSON, all the manifest keeps of it once hashed: the
// rest of the record is freed by the worker that made the line.
struct Line {
    std::string text;
    bool failed = false;  // memory ran out for it
};

} // namespace

struct Manifest {
    Pool pool;  // first: destroyed last, after every copy that returns to it
    ManifestHead head;
    std::string version, format, transparent, source_kind, source_name, prefix;
    std::deque<std::shared_ptr<const ReadCopy>> reads;
    uint64_t read_bytes = 0;
    std::deque<std::unique_ptr<Rec>> staged;
    std::deque<Line> done;  // in the order written; growing, it moves no line a worker fills
    bool failed = false;                     // memory ran out: the manifest cannot be whole

    plat_mutex mu;
    plat_cond work, finished;
    std::deque<Rec *> queue;
    uint64_t backlog = 0;
    uint64_t unwoken = 0;   // bytes queued since the workers were last woken
    bool stopping = false;
    std::thread workers[kMaxWorkers];
    int worker_count = 0;
};

namespace {

std::string record_line(const Rec &r);

void hash_rec(Manifest *m, Rec *r)
{
    Slice whole{r->file_bytes.data(), r->file_bytes.size()};
    digest_slices(&whole, 1, r->file_sha);
    for (uint8_t i = 0; i < r->range_count; i++) {
        RangeRec &g = r->ranges[i];
        if (g.bytes) {
            Slice s{g.bytes, size_t(g.length)};
            digest_slices(&s, 1, g.sha);
        } else {
            memset(g.sha, 0, sizeof g.sha);
        }
        g.bytes = nullptr;
    }
    for (uint8_t i = 0; i < r->read_count; i++) r->reads[i].reset();
    r->read_count = 0;
    const uint64_t stride = pic_stride(r->width, r->bpp);
    if (r->rows_in_file) {
        // A BMP holds its colour table behind the headers and its rows
        // bottom row first.
        const uint32_t pal_bytes = r->bpp == 24 ? 0 : 4u << r->bpp;
        const uint8_t *palette = r->bpp == 24 ? nullptr : r->file_bytes.data() + kBmpHeaderBytes;
        const uint8_t *rows = r->file_bytes.data() + kBmpHeaderBytes + pal_bytes;
        const uint8_t *top = r->height > 0 ? rows + stride * uint64_t(r->height - 1) : rows;
        digest_content(r->width, r->height, r->bpp, palette, top, -int64_t(stride), r->content_sha);
    } else {
        const size_t pal_bytes = r->bpp == 24 ? 0 : size_t(4) << r->bpp;
        const uint8_t *top = r->rows.size() > pal_bytes ? r->rows.data() + pal_bytes : nullptr;
        digest_content(r->width, r->height, r->bpp, r->bpp == 24 ? nullptr : r->rows.data(), top, int64_t(stride),
                       r->content_sha);
    }
    pool_give(m->pool, r->file_bytes);
    pool_give(m->pool, r->rows);
    // The line is made here, off the main thread, as the hashes are.
    try {
        r->out->text = record_line(*r);
    } catch (const std::exception &) {
        r->out->failed = true;
    }
}

void worker(Manifest *m)
{
    std::unique_lock<plat_mutex> lock(m->mu);
    for (;;) {
        m->work.wait(lock, [m] { return m->stopping || !m->queue.empty(); });
        if (m->queue.empty()) return;
        Rec *r = m->queue.front();
        m->queue.pop_front();
        // Woken one at a time: a worker that leaves a batch's worth behind
        // wakes the next, so that wake-ups follow the work rather than
        // every batch waking them all.
        const bool more = m->queue.size() >= kBatch / 2 || (m->stopping && !m->queue.empty());
        lock.unlock();
        if (more) m->work.notify_one();
        hash_rec(m, r);
        const uint64_t held = r->held;
        delete r;
        lock.lock();
        m->backlog -= held;
        m->finished.notify_all();
    }
}

void start_workers(Manifest *m)
{
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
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
        c->bytes.assign(bytes, bytes + count);
    else
        c->bytes.resize(count);
    Pool *pool = &m->pool;
    return std::shared_ptr<ReadCopy>(c.release(), [pool](ReadCopy *q) {
        pool_give(*pool, q->bytes);
        delete q;
    });
}

// The kept read that holds the whole range, newest first; else the range
// read again from the disc (a read of an extractor that the sink did not
// see); null when that fails too.
const std::shared_ptr<const ReadCopy> *source_of(Manifest *m, const PicRange &g,
                                                  std::shared_ptr<const ReadCopy> &fresh)
{
    const char *file = g.file ? g.file : "";
    for (auto it = m->reads.rbegin(); it != m->reads.rend(); ++it) {
        const ReadCopy &c = **it;
        if (c.path == file && g.offset >= c.offset && g.length <= c.bytes.size() &&
            g.offset - c.offset <= c.bytes.size() - g.length)
            return &*it;
    }
    if (g.length > uint64_t(INT32_MAX) || g.offset > uint64_t(INT32_MAX)) return nullptr;
    std::shared_ptr<ReadCopy> c = read_copy(m, file, g.offset, nullptr, size_t(g.length));
    std::string drive = "Q:\\" + c->path;
    for (char &ch : drive)
        if (ch == '/') ch = '\\';
    int64_t n = disc_read(drive.c_str(), c->bytes.data(), int64_t(g.length), int64_t(g.offset));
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
void put_string(std::string &out, const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += dump(Json(s));
            return;
        }
    out += '"';
    out += s;
    out += '"';
}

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

std::string record_line(const Rec &r)
{
    std::string out;
    out.reserve(512 + 200 * size_t(r.range_count));
    out += "{\"file\":";
    put_string(out, r.file);
    out += ",\"name\":";
    put_string(out, r.name);
    out += ",\"set\":";
    put_string(out, r.set);
    out += ",\"width\":";
    put_int(out, r.width);
    out += ",\"height\":";
    put_int(out, r.height);
    out += ",\"bits\":";
    put_uint(out, r.bpp);
    out += ",\"sha256\":";
    put_hex(out, r.file_sha);
    out += ",\"content_sha256\":";
    put_hex(out, r.content_sha);
    out += ",\"ranges\":[";
    const char *joint = "";
    for (uint8_t i = 0; i < r.range_count; i++) {
        const RangeRec &g = r.ranges[i];
        out += joint;
        out += "{\"path\":";
        put_string(out, g.path);
        out += ",\"offset\":";
        put_uint(out, g.offset);
        out += ",\"length\":";
        put_uint(out, g.length);
        out += ",\"role\":\"";
        out += manifest_role_name(g.role);
        out += "\",\"sha256\":";
        put_hex(out, g.sha);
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
    // Kept to the end of the run, thousands of them: no slack.
    out.shrink_to_fit();
    return out;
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

// The slices of the whole document: head, then each line after its joint,
// then the tail.
std::vector<Slice> document(const Manifest *m, const std::string &head)
{
    static const char kFirst[] = "\n", kJoint[] = ",\n", kTail[] = "\n]\n}\n";
    std::vector<Slice> parts;
    parts.reserve(2 * m->done.size() + 2);
    parts.push_back(Slice{reinterpret_cast<const uint8_t *>(head.data()), head.size()});
    const char *joint = kFirst;
    for (const Line &r : m->done) {
        parts.push_back(Slice{reinterpret_cast<const uint8_t *>(joint), strlen(joint)});
        parts.push_back(Slice{reinterpret_cast<const uint8_t *>(r.text.data()), r.text.size()});
        joint = kJoint;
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
    try {
        std::shared_ptr<ReadCopy> c = read_copy(m, disc_path(drive_path), uint64_t(offset), bytes, size_t(count));
        m->read_bytes += c->bytes.size();
        m->reads.push_back(std::move(c));
        while (m->reads.size() > 1 && (m->reads.size() > kReadsKept || m->read_bytes > kReadBytesKept)) {
            m->read_bytes -= m->reads.front()->bytes.size();
            m->reads.pop_front();
        }
    } catch (const std::exception &) {
        // Not kept: the ranges are read again from the disc.
    }
}

int manifest_stage(Manifest *m, const Picture *pic, uint64_t file_bytes)
{
    const bool rows_in_file = file_bytes != 0;
    try {
        std::unique_ptr<Rec> r(new Rec);
        if (file_bytes) r->file_bytes = pool_take(m->pool, size_t(file_bytes));
        r->set = pic->set ? pic->set : "";
        r->width = pic->width;
        r->height = pic->height;
        r->bpp = pic->bpp;
        r->layout = pic->layout;
        r->rows_in_file = rows_in_file;
        r->held = 0;
        r->range_count = 0;
        r->read_count = 0;
        for (uint8_t i = 0; i < pic->range_count && i < kPicMaxRanges; i++) {
            const PicRange &g = pic->ranges[i];
            RangeRec &k = r->ranges[r->range_count++];
            k.path = g.file ? g.file : "";
            k.offset = g.offset;
            k.length = g.length;
            k.role = g.role;
            k.bytes = nullptr;
            std::shared_ptr<const ReadCopy> fresh;
            const std::shared_ptr<const ReadCopy> *from = source_of(m, g, fresh);
            if (!from) continue;
            const ReadCopy *c = from->get();
            k.bytes = c->bytes.data() + (g.offset - c->offset);
            uint8_t h = 0;
            while (h < r->read_count && r->reads[h].get() != c) h++;
            if (h == r->read_count) r->reads[r->read_count++] = *from;
        }
        if (!rows_in_file) {
            const uint64_t bytes = pic_stride(pic->width, pic->bpp) * uint64_t(pic->height > 0 ? pic->height : 0);
            const size_t pal_bytes = pic->bpp == 24 || pic->bpp > 8 ? 0 : size_t(4) << pic->bpp;
            r->rows = pool_take(m->pool, pal_bytes + size_t(bytes));
            r->rows.resize(pal_bytes);
            if (pal_bytes && pic->palette) memcpy(r->rows.data(), pic->palette, pal_bytes);
            if (pic->pixels) r->rows.insert(r->rows.end(), pic->pixels, pic->pixels + bytes);
            r->held += bytes;
        }
        m->staged.push_back(std::move(r));
        return 0;
    } catch (const std::exception &) {
        return ERR_NO_MEMORY;
    }
}

void manifest_file_bytes(Manifest *m, const Slice *parts, size_t count)
{
    if (m->staged.empty()) return;
    Rec *r = m->staged.front().get();
    try {
        for (size_t i = 0; i < count; i++) r->file_bytes.insert(r->file_bytes.end(), parts[i].ptr, parts[i].ptr + parts[i].len);
    } catch (const std::exception &) {
        m->failed = true;
    }
}

void manifest_commit(Manifest *m, const char *name)
{
    if (m->staged.empty()) return;
    try {
        std::unique_ptr<Rec> r = std::move(m->staged.front());
        m->staged.pop_front();
        r->name = name;
        r->file = m->prefix + name;
        r->held += r->file_bytes.size() + 1;  // never 0: the backlog counts every record until done
        m->done.emplace_back();
        r->out = &m->done.back();
        if (m->worker_count == 0) {
            hash_rec(m, r.get());
            return;
        }
        std::unique_lock<plat_mutex> lock(m->mu);
        m->finished.wait(lock, [m] { return m->backlog <= kBacklog; });
        m->queue.push_back(r.get());
        Rec *raw = r.release();  // the worker that hashes it frees it
        m->backlog += raw->held;
        m->unwoken += raw->held;
        if (m->queue.size() >= kBatch || m->unwoken >= kBatchBytes) {
            m->unwoken = 0;
            lock.unlock();
            m->work.notify_one();
        }
    } catch (const std::exception &) {
        m->failed = true;
    }
}

void manifest_cancel(Manifest *m) { m->staged.clear(); }

int manifest_write(Manifest *m, const char *path)
{
    m->work.notify_all();
    {
        std::unique_lock<plat_mutex> lock(m->mu);
        m->finished.wait(lock, [m] { return m->backlog == 0 && m->queue.empty(); });
    }
    // The workers are done: the last records' hashes and lines are in place.
    if (m->failed) return ERR_NO_MEMORY;
    for (const Line &r : m->done)
        if (r.failed) return ERR_NO_MEMORY;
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
    delete m;
}
