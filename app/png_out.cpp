#include "app/png_out.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/file_out.h"
#include "app/report.h"
#include "app/errormes.h"
#include "base/status.h"
#include "platform/outfile.h"
#include "platform/sync.h"

namespace {

// One worker per processor the process may use, up to this many: with 8
// on 8 processors the run measured slower than with 4 (more hand-offs for
// the same pictures) and its peak memory passed 16 MB (an encoder each).
constexpr int kMaxWorkers = 4;
// Pictures queued at most, and the bytes their copies and encodings may
// hold: a few of the largest pictures (an event picture is 231,360 bytes
// and about as much again while it is being encoded), well inside the
// program's memory bound. Most pictures of a set are under 8 KB, so many
// slots let the workers run well ahead of the writes.
constexpr uint64_t kSlots = 64;
constexpr uint64_t kBudget = uint64_t(4) << 20;
constexpr size_t kNameMax = 256;
// Queued pictures are handed to the workers in batches: one wake-up for
// kWakeCount pictures, or as soon as the unhanded ones hold kWakeBytes of
// rows (a large picture goes at once). Workers still take one picture at
// a time: taking several measured slower, as the others then idle while
// the writes wait for the oldest.
constexpr uint64_t kWakeCount = 8;
constexpr uint64_t kWakeBytes = 16 * 1024;
// A slot keeps its buffers for the next picture up to this size; larger
// ones (event pictures) are given back once written, so that idle slots
// hold at most kSlots x 2 x kKeepBytes.
constexpr size_t kKeepBytes = 16 * 1024;

enum JobState : uint8_t { JOB_QUEUED, JOB_RUNNING, JOB_DONE };

struct Job {
    char name[kNameMax];
    uint8_t palette[256 * 4];
    PngPicture pic;          // pic.pixels points into pixels, pic.palette into palette
    uint8_t *pixels;         // the copy of the rows
    size_t pixels_cap;
    uint8_t *png;            // the encoding
    size_t png_cap, png_len;
    uint64_t held;           // bytes counted against kBudget
    int status;              // of the encoding
    PngWritten written;
    JobState state;
};

// The queue: jobs numbered in the order queued; job k is in slot k %
// kSlots. Jobs [written, queued) are live; [taken, handed) await a
// worker, [handed, queued) are not yet handed to the workers (the main
// thread may still take them). Written, handed and queued change only on
// the main thread.
struct Queue {
    plat_mutex mu;
    plat_cond work; // jobs were handed over
    plat_cond done; // jobs were encoded
    Job jobs[kSlots] = {};
    uint64_t written = 0, taken = 0, handed = 0, queued = 0;
    uint64_t held = 0;
    uint64_t unhanded_bytes = 0;  // rows of the jobs [handed, queued)
    // Started with the first picture and kept, parked, from one extractor
    // to the next until the process ends.
    bool workers_started = false;
    std::thread workers[kMaxWorkers];
    int worker_count = 0;
    // One encoder per worker and one for the main thread, kept for the
    // whole run: the compressor's tables and the row buffer are set up
    // once, not per picture. nullptr until first needed.
    PngEncoder *encoders[kMaxWorkers + 1] = {};
};

// Never destroyed: the workers wait on it until the process exits, and a
// joinable thread must not be destroyed.
Queue *g_queue = nullptr;

// Grows a slot's buffer to want bytes; false when it cannot.
bool reserve(uint8_t **buf, size_t *cap, size_t want)
{
    if (*cap >= want) return true;
    free(*buf);
    *buf = static_cast<uint8_t *>(malloc(want));
    *cap = *buf ? want : 0;
    return *buf != nullptr;
}

// Gives back a slot's buffer when it is too large to keep for the next
// picture.
void trim(uint8_t **buf, size_t *cap)
{
    if (*cap <= kKeepBytes) return;
    free(*buf);
    *buf = nullptr;
    *cap = 0;
}

void encode(Job *j, PngEncoder *enc)
{
    uint64_t bound = png_bound(&j->pic);
    if (!bound) {
        j->status = ERR_BAD_ARG;
    } else if (!enc || !reserve(&j->png, &j->png_cap, size_t(bound))) {
        j->status = ERR_NO_MEMORY;
    } else {
        j->status = png_encode_by(enc, &j->pic, j->png, j->png_cap, &j->png_len);
        // A large picture gives back what the bound reserved beyond its
        // encoding while it waits to be written.
        if (j->status == 0 && j->png_cap > kKeepBytes) {
            void *shrunk = realloc(j->png, j->png_len);
            if (shrunk) {
                j->png = static_cast<uint8_t *>(shrunk);
                j->png_cap = j->png_len;
            }
        }
    }
    trim(&j->pixels, &j->pixels_cap);
}

// The encoder of thread slot, made on first use; nullptr when memory is
// short, which fails the picture as ERR_NO_MEMORY.
PngEncoder *encoder_of(Queue *q, int slot)
{
    if (!q->encoders[slot]) q->encoders[slot] = png_encoder_new(nullptr);
    return q->encoders[slot];
}

// Takes the next waiting job and encodes it with encoder slot, the lock
// released meanwhile. Called with lock held and a job waiting.
void run_one(Queue *q, std::unique_lock<plat_mutex> &lock, int slot)
{
    Job *j = &q->jobs[q->taken % kSlots];
    q->taken++;
    j->state = JOB_RUNNING;
    PngEncoder *enc = encoder_of(q, slot);
    lock.unlock();
    encode(j, enc);
    lock.lock();
    j->state = JOB_DONE;
    uint64_t now = j->png_cap + j->pixels_cap;
    q->held = q->held - j->held + now;
    j->held = now;
    q->done.notify_all();
}

void worker(Queue *q, int slot)
{
    // The main thread is the one that every set waits for (its reads and
    // file writes); the encoders mostly run ahead of it.
    plat_yield_to_main();
    std::unique_lock<plat_mutex> lock(q->mu);
    for (;;) {
        q->work.wait(lock, [q] { return q->taken < q->handed; });
        run_one(q, lock, slot);
    }
}

// Hands every queued job to the workers.
void hand_over(Queue *q)
{
    if (q->handed == q->queued) return;
    bool one = q->queued - q->taken == 1;
    q->handed = q->queued;
    q->unhanded_bytes = 0;
    if (one)
        q->work.notify_one();
    else
        q->work.notify_all();
}

void release(Queue *q, Job *j)
{
    trim(&j->pixels, &j->pixels_cap);
    trim(&j->png, &j->png_cap);
    q->held -= j->held;
    j->held = 0;
}

// Drops every live job: none waits for a thread any more, the running
// ones are waited for, and all are freed unwritten.
void drop_all(Queue *q, std::unique_lock<plat_mutex> &lock)
{
    q->taken = q->handed = q->queued;
    q->unhanded_bytes = 0;
    for (uint64_t k = q->written; k < q->queued; k++) {
        Job *j = &q->jobs[k % kSlots];
        q->done.wait(lock, [j] { return j->state != JOB_RUNNING; });
        release(q, j);
    }
    q->written = q->queued;
}

// Writes the oldest job, which is encoded, and announces it. 0, or
// ERR_WRITE after the file has been removed and every job dropped.
int write_oldest(Queue *q, std::unique_lock<plat_mutex> &lock)
{
    Job *j = &q->jobs[q->written % kSlots];
    lock.unlock();
    // A picture that could not be encoded fails like its file would.
    int status = j->status;
    if (status == 0 && file_put(j->name, j->png, j->png_len) != 0) status = ERR_WRITE;
    if (status == 0 && j->written.fn) j->written.fn(j->written.ctx, j->name, j->png, j->png_len);
    if (status == 0) report_done(j->name, j->png_len);
    lock.lock();
    release(q, j);
    q->written++;
    if (status != 0) drop_all(q, lock);
    return status;
}

// Writes the encoded jobs at the front of the queue; with until_space, also
// waits (lending the main thread to the encoding meanwhile) until a job of
// need bytes fits. 0 or ERR_WRITE.
int advance(Queue *q, std::unique_lock<plat_mutex> &lock, bool until_space, uint64_t need)
{
    for (;;) {
        while (q->written < q->queued && q->jobs[q->written % kSlots].state == JOB_DONE) {
            int status = write_oldest(q, lock);
            if (status != 0) return status;
        }
        bool full = q->queued - q->written >= kSlots ||
                    (q->queued > q->written && q->held + need > kBudget);
        if (!until_space ? q->written == q->queued : !full) return 0;
        hand_over(q);
        if (q->taken < q->queued)
            run_one(q, lock, kMaxWorkers);
        else
            q->done.wait(lock);
    }
}

void start_workers(Queue *q)
{
    int n = plat_usable_cpus();
    if (n > kMaxWorkers) n = kMaxWorkers;
    q->workers_started = true;
    for (int i = 0; i < n; i++) {
        // std::thread reports a thread it cannot start by throwing; the
        // main thread then encodes alone or with the workers it has.
        try {
            q->workers[q->worker_count] = std::thread(worker, q, q->worker_count);
            q->worker_count++;
        } catch (const std::system_error &) {
            break;
        }
    }
}

// "EV001.BMP" -> "EV001.png"; false when the name does not fit.
bool png_name(const char *path, char *out)
{
    size_t n = strlen(path);
    if (n >= 4 && path[n - 4] == '.' && (path[n - 3] | 0x20) == 'b' && (path[n - 2] | 0x20) == 'm' &&
        (path[n - 1] | 0x20) == 'p')
        n -= 4;
    if (n + 5 > kNameMax) return false;
    memcpy(out, path, n);
    memcpy(out + n, ".png", 5);
    return true;
}

} // namespace

int png_out(const char *path, const PngPicture *pic, PngWritten written)
{
    uint64_t bound = png_bound(pic);
    if (!path || !bound) return ERR_BAD_ARG;
    uint64_t stride = (uint64_t(pic->width) * pic->bpp + 31) / 32 * 4;
    uint64_t rows_bytes = stride * uint64_t(pic->height); // png_bound has checked it
    if (!g_queue) g_queue = new Queue;
    Queue *q = g_queue;
    std::unique_lock<plat_mutex> lock(q->mu);
    if (!q->workers_started) start_workers(q);

    uint64_t need = rows_bytes + bound;
    int status = advance(q, lock, true, need);
    if (status != 0) return status;

    Job *j = &q->jobs[q->queued % kSlots];
    if (!png_name(path, j->name)) return ERR_BAD_ARG;
    if (!reserve(&j->pixels, &j->pixels_cap, size_t(rows_bytes))) return ERR_NO_MEMORY;
    memcpy(j->pixels, pic->pixels, size_t(rows_bytes));
    if (pic->bpp != 24) memcpy(j->palette, pic->palette, size_t(4) << pic->bpp);
    j->pic = *pic;
    j->pic.pixels = j->pixels;
    j->pic.palette = j->palette;
    j->png_len = 0;
    j->status = 0;
    j->written = written;
    j->held = need;
    j->state = JOB_QUEUED;
    q->held += need;
    q->queued++;
    q->unhanded_bytes += rows_bytes;
    if (q->queued - q->handed >= kWakeCount || q->unhanded_bytes >= kWakeBytes) hand_over(q);
    return 0;
}

int png_settle()
{
    Queue *q = g_queue;
    if (!q) return 0;
    std::unique_lock<plat_mutex> lock(q->mu);
    return advance(q, lock, false, 0);
}

int png_finish()
{
    // The workers stay for the next extractor's pictures: starting them
    // again for each of a run's extractors costs more than they cost
    // parked.
    return errormes(png_settle(), "bmp_out");
}
