#include "image/png.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "base/status.h"
#include "base/bytes.h"

const PngMethod kPngMethod = {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 4096, 10, true};

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk framing: 4-byte length, 4-byte type, data, CRC-32 of type and data.
constexpr uint64_t kChunkFrame = 12;
constexpr uint64_t kMaxChunk = 0x7FFFFFFF; // PNG caps every chunk length at 2^31 - 1

// Rows handed to deflate at a time: enough that small rows do not cost a
// call each, few enough that the buffer stays in the cache.
constexpr uint64_t kBatchBytes = 32768;

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Frames the len data bytes already at at + 8 as a chunk of type; returns
// the position after it.
size_t end_chunk(uint8_t *out, size_t at, const char *type, uint32_t len)
{
    put32(out + at, len);
    memcpy(out + at + 4, type, 4);
    uLong crc = crc32(0L, out + at + 4, uInt(len) + 4);
    put32(out + at + 8 + len, uint32_t(crc));
    return at + 8 + len + 4;
}

struct Geometry {
    uint64_t stride;     // bytes of one BMP row in the input
    uint64_t row_bytes;  // bytes of one PNG row, without its filter byte
    uint64_t raw;        // the filtered rows, filter bytes included
    uint64_t stream;     // most bytes of the zlib stream
    uint64_t total;      // most bytes of the whole file
};

// Every field checked here, before anything is allocated; false: refused.
bool geometry(const PngPicture *pic, Geometry *g)
{
    if (!pic || !pic->pixels || pic->width <= 0 || pic->height <= 0) return false;
    if (pic->bpp != 1 && pic->bpp != 4 && pic->bpp != 8 && pic->bpp != 24) return false;
    if (pic->bpp != 24 && !pic->palette) return false;
    uint64_t bits = uint64_t(pic->width) * pic->bpp; // below 2^36
    g->stride = (bits + 31) / 32 * 4;
    g->row_bytes = (bits + 7) / 8;
    if (mulofl(g->row_bytes + 1, uint64_t(pic->height), &g->raw)) return false;
    // zlib's own bound for stored blocks at any window and memory level,
    // plus its header and check value, plus room to spare.
    g->stream = g->raw + (g->raw + 7) / 8 + (g->raw + 63) / 64 + 5 + 6 + 64;
    if (g->raw > kMaxChunk || g->stream > kMaxChunk) return false;
    uint64_t palette = pic->bpp == 24 ? 0 : kChunkFrame + 3 * (uint64_t(1) << pic->bpp);
    uint64_t trns = pic->bpp != 24 && pic->transparent ? kChunkFrame + 1 : 0;
    g->total = sizeof kSignature + kChunkFrame + 13 + palette + trns + kChunkFrame + g->stream +
               kChunkFrame;
    return g->total <= SIZE_MAX;
}

int paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Applies filter to row (n bytes, bpp_bytes per pixel, prev the row above
// or zeros) into out. One plain loop per filter, so that the compiler can
// vectorise the common ones.
void filter_row(int filter, const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp_bytes,
                uint8_t *out)
{
    size_t first = bpp_bytes < n ? bpp_bytes : n; // bytes without a left neighbour
    switch (filter) {
    case PNG_FILTER_SUB:
        memcpy(out, row, first);
        for (size_t i = first; i < n; i++) out[i] = uint8_t(row[i] - row[i - bpp_bytes]);
        break;
    case PNG_FILTER_UP:
        for (size_t i = 0; i < n; i++) out[i] = uint8_t(row[i] - prev[i]);
        break;
    case PNG_FILTER_AVERAGE:
        for (size_t i = 0; i < first; i++) out[i] = uint8_t(row[i] - prev[i] / 2);
        for (size_t i = first; i < n; i++) out[i] = uint8_t(row[i] - (row[i - bpp_bytes] + prev[i]) / 2);
        break;
    case PNG_FILTER_PAETH:
        for (size_t i = 0; i < first; i++) out[i] = uint8_t(row[i] - prev[i]);
        for (size_t i = first; i < n; i++)
            out[i] = uint8_t(row[i] - paeth(row[i - bpp_bytes], prev[i], prev[i - bpp_bytes]));
        break;
    default:
        memcpy(out, row, n);
        break;
    }
}

// The sum of the filtered bytes read as signed values: the usual guess at
// which filter leaves the least for deflate.
uint64_t signed_sum(const uint8_t *p, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++) s += p[i] < 128 ? p[i] : 256 - p[i];
    return s;
}

// The rows of a picture, produced a batch at a time in PNG order.
struct RowSource {
    const PngPicture *pic;
    const Geometry *g;
    int filter;         // for this picture's rows
    uint8_t *cur, *prev; // RGB rows (row_bytes each), for the filters
    uint8_t *trial;     // a filtered row, for PNG_FILTER_ADAPTIVE
    int32_t next;       // next row to produce
};

// Writes row y (filter byte first) at out.
void make_row(RowSource *s, uint8_t *out)
{
    const PngPicture *pic = s->pic;
    const uint8_t *in = pic->pixels + uint64_t(s->next) * s->g->stride;
    size_t n = size_t(s->g->row_bytes);
    if (pic->bpp != 24) {
        // Bits after the last pixel are zero, so that the bytes depend on
        // the pixels alone.
        uint32_t used = uint32_t(uint64_t(pic->width) * pic->bpp % 8);
        uint8_t *row = s->filter == PNG_FILTER_NONE ? out + 1 : s->cur;
        memcpy(row, in, n);
        if (used) row[n - 1] &= uint8_t(0xFF00 >> used);
        out[0] = uint8_t(s->filter);
        if (s->filter != PNG_FILTER_NONE) {
            filter_row(s->filter, s->cur, s->prev, n, 1, out + 1);
            uint8_t *t = s->prev;
            s->prev = s->cur;
            s->cur = t;
        }
        s->next++;
        return;
    }
    for (size_t i = 0; i < n; i += 3) {
        s->cur[i] = in[i + 2];
        s->cur[i + 1] = in[i + 1];
        s->cur[i + 2] = in[i];
    }
    int f = s->filter;
    if (f == PNG_FILTER_ADAPTIVE) {
        uint64_t best = UINT64_MAX;
        for (int k = PNG_FILTER_NONE; k <= PNG_FILTER_PAETH; k++) {
            filter_row(k, s->cur, s->prev, n, 3, s->trial);
            uint64_t sum = signed_sum(s->trial, n);
            if (sum < best) {
                best = sum;
                f = k;
            }
        }
    }
    out[0] = uint8_t(f);
    filter_row(f, s->cur, s->prev, n, 3, out + 1);
    uint8_t *t = s->prev;
    s->prev = s->cur;
    s->cur = t;
    s->next++;
}

// Deflates the picture's rows (all of them, or the first max_rows) into
// [out, out + cap) as one zlib stream; *len its length. 0, ERR_BAD_ARG
// (no room) or ERR_NO_MEMORY.
int deflate_rows(const PngPicture *pic, const Geometry *g, int filter, int level, int strategy,
                 int32_t max_rows, uint8_t *batch, uint8_t *rgb_rows, uint8_t *out, size_t cap,
                 size_t *len)
{
    int32_t rows = pic->height < max_rows ? pic->height : max_rows;
    uint64_t input = uint64_t(rows) * (g->row_bytes + 1);
    // The smallest window that spans the whole input: the same matches,
    // less memory to set up for a small picture.
    int window = 9;
    while (window < 15 && (uint64_t(1) << window) < input) window++;
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, window, 8, strategy) != Z_OK) return ERR_NO_MEMORY;

    size_t n = size_t(g->row_bytes);
    RowSource src{pic, g, filter, rgb_rows, rgb_rows + n, rgb_rows + 2 * n, 0};
    memset(src.prev, 0, n);
    size_t per_batch = size_t(kBatchBytes / (n + 1));
    if (per_batch == 0) per_batch = 1;

    z.next_out = out;
    z.avail_out = uInt(cap);
    int status = 0;
    while (status == 0 && src.next < rows) {
        size_t k = 0;
        for (; k < per_batch && src.next < rows; k++) make_row(&src, batch + k * (n + 1));
        z.next_in = batch;
        z.avail_in = uInt(k * (n + 1));
        if (deflate(&z, Z_NO_FLUSH) != Z_OK || z.avail_in != 0) status = ERR_BAD_ARG;
    }
    if (status == 0 && deflate(&z, Z_FINISH) != Z_STREAM_END) status = ERR_BAD_ARG;
    *len = size_t(z.total_out);
    deflateEnd(&z);
    return status;
}

// What the probe learns from the first rows, up to about limit bytes.
struct Probe {
    int match_pct;  // share of positions at which the next 4 bytes occurred before
    bool flat;      // below min_match_pct: the bytes are also spread nearly
                    // evenly over all 256 values
};

// Drawn art repeats itself at nearly every position, noise almost never;
// the last position of each 4-byte hash is kept, as a fast deflate keeps
// it. Flatness is measured in integers, so that every platform decides
// alike: with counts c of the n bytes, sum(c^2) <= n^2 / 239 holds when
// their collision entropy is above about 7.9 bits a byte, where Huffman
// codes cannot save what their own table costs.
Probe probe(const PngPicture *pic, const Geometry *g, uint64_t limit, int min_match_pct)
{
    constexpr int kHashBits = 10;
    const uint8_t *last[1u << kHashBits];
    for (const uint8_t *&p : last) p = nullptr;
    uint64_t positions = 0, matched = 0, bytes = 0;
    size_t n = size_t(g->row_bytes);
    int32_t rows = 0;
    for (; rows < pic->height && bytes < limit; rows++) {
        const uint8_t *row = pic->pixels + uint64_t(rows) * g->stride;
        bytes += n;
        for (size_t i = 0; i + 4 <= n; i++) {
            uint32_t v;
            memcpy(&v, row + i, 4);
            uint32_t h = (v * 2654435761u) >> (32 - kHashBits);
            if (last[h] && memcmp(last[h], row + i, 4) == 0) matched++;
            last[h] = row + i;
            positions++;
        }
    }
    Probe r;
    // Rows too short to hold 4 bytes: nothing to learn, deflate them fully.
    r.match_pct = positions ? int(matched * 100 / positions) : 100;
    r.flat = false;
    if (r.match_pct >= min_match_pct || bytes < 1024) return r;
    // Only noise gets here: are its bytes flat as well?
    uint32_t count[256] = {};
    for (int32_t y = 0; y < rows; y++) {
        const uint8_t *row = pic->pixels + uint64_t(y) * g->stride;
        for (size_t i = 0; i < n; i++) count[row[i]]++;
    }
    uint64_t squares = 0;
    for (uint32_t c : count) squares += uint64_t(c) * c;
    r.flat = squares * 239 <= bytes * bytes;
    return r;
}

} // namespace

uint64_t png_bound(const PngPicture *pic)
{
    Geometry g;
    return geometry(pic, &g) ? g.total : 0;
}

int png_encode(const PngPicture *pic, uint8_t *out, size_t cap, size_t *len)
{
    return png_encode_with(pic, &kPngMethod, out, cap, len);
}

int png_encode_with(const PngPicture *pic, const PngMethod *m, uint8_t *out, size_t cap, size_t *len)
{
    Geometry g;
    if (!m || !out || !len || !geometry(pic, &g) || cap < g.total) return ERR_BAD_ARG;
    // Palette rows have no adaptive choice; zlib knows levels 0 to 9.
    if (m->level < 0 || m->level > 9 || m->palette_filter < PNG_FILTER_NONE ||
        m->palette_filter > PNG_FILTER_PAETH || m->rgb_filter < PNG_FILTER_NONE ||
        m->rgb_filter > PNG_FILTER_ADAPTIVE)
        return ERR_BAD_ARG;

    size_t at = 0;
    memcpy(out, kSignature, sizeof kSignature);
    at += sizeof kSignature;

    // IHDR: width, height, bit depth, colour type, compression 0, filter
    // method 0, no interlace.
    uint8_t *h = out + at + 8;
    put32(h, uint32_t(pic->width));
    put32(h + 4, uint32_t(pic->height));
    h[8] = uint8_t(pic->bpp == 24 ? 8 : pic->bpp);
    h[9] = pic->bpp == 24 ? 2 : 3;
    h[10] = h[11] = h[12] = 0;
    at = end_chunk(out, at, "IHDR", 13);

    if (pic->bpp != 24) {
        uint32_t colours = 1u << pic->bpp;
        uint8_t *p = out + at + 8;
        for (uint32_t i = 0; i < colours; i++) {
            p[3 * i] = pic->palette[4 * i + 2];
            p[3 * i + 1] = pic->palette[4 * i + 1];
            p[3 * i + 2] = pic->palette[4 * i];
        }
        at = end_chunk(out, at, "PLTE", 3 * colours);
        if (pic->transparent) {
            // Entries beyond the tRNS data are opaque: one byte says it all.
            out[at + 8] = 0;
            at = end_chunk(out, at, "tRNS", 1);
        }
    }

    // Scratch: a batch of filtered rows and three RGB rows for the filters.
    size_t n = size_t(g.row_bytes);
    uint64_t batch_bytes = kBatchBytes > n + 1 ? kBatchBytes : n + 1;
    uint8_t *scratch = static_cast<uint8_t *>(malloc(size_t(batch_bytes) + 3 * n));
    if (!scratch) return ERR_NO_MEMORY;
    uint8_t *batch = scratch, *rgb_rows = scratch + batch_bytes;

    int filter = pic->bpp == 24 ? m->rgb_filter : m->palette_filter;
    int level = m->level, strategy = m->strategy;
    int status = 0;
    uint8_t *stream = out + at + 8;
    size_t room = cap - at - 8 - 4 - kChunkFrame;
    if (m->probe_bytes > 0) {
        Probe p = probe(pic, &g, uint64_t(m->probe_bytes), m->probe_match_pct);
        if (p.match_pct < m->probe_match_pct) {
            strategy = Z_HUFFMAN_ONLY;
            if (p.flat && m->store_flat) level = 0;
        }
    }
    size_t stream_len = 0;
    if (status == 0)
        status = deflate_rows(pic, &g, filter, level, strategy, pic->height, batch, rgb_rows, stream,
                              room, &stream_len);
    free(scratch);
    if (status != 0) return status;
    at = end_chunk(out, at, "IDAT", uint32_t(stream_len));
    at = end_chunk(out, at, "IEND", 0);
    *len = at;
    return 0;
}
