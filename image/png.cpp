#include "image/png.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef HALVORN_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include "base/status.h"
#include "base/bytes.h"
#include "base/deflate.h"

const PngMethod kPngMethod = {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2400, 64};

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Chunk framing: 4-byte length, 4-byte type, data, CRC-32 of type and data.
constexpr uint64_t kChunkFrame = 12;
constexpr uint64_t kMaxChunk = 0x7FFFFFFF; // PNG caps every chunk length at 2^31 - 1

#ifdef HALVORN_LIBDEFLATE
// RGB art for PngMethod::art_level: at least this share of repeats in
// the first rows of the picture.
constexpr uint64_t kArtProbeBytes = 4096;
constexpr int kArtRepeatPct = 10;
constexpr int kMaxLevel = 12;
#else
constexpr int kMaxLevel = 9;
#endif

uint32_t crc_of(const uint8_t *p, size_t n)
{
#ifdef HALVORN_LIBDEFLATE
    return libdeflate_crc32(0, p, n);
#else
    return uint32_t(crc32(0L, p, uInt(n)));
#endif
}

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
    put32(out + at + 8 + len, crc_of(out + at + 4, size_t(len) + 4));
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
    // Above the bound of stored blocks of either library (zlib's at any
    // window and memory level, libdeflate's at any level), with the zlib
    // header and check value, plus room to spare.
    g->stream = g->raw + (g->raw + 7) / 8 + (g->raw + 63) / 64 + 5 + 6 + 64;
    if (g->raw > kMaxChunk || g->stream > kMaxChunk) return false;
    uint64_t palette = pic->bpp == 24 ? 0 : kChunkFrame + 3 * (uint64_t(1) << pic->bpp);
    uint64_t trns = pic->bpp != 24 && pic->transparent ? kChunkFrame + 1 : 0;
    g->total = sizeof kSignature + kChunkFrame + 13 + palette + trns + kChunkFrame + g->stream +
               kChunkFrame;
    return g->total <= SIZE_MAX;
}

// The Paeth predictor's residues of row from byte first on, with the
// pixel size a constant so that the loop vectorises. Without branches:
// with p = a + b - c, |p - a| = |b - c|, |p - b| = |a - c|, |p - c| =
// |a + b - 2c|; ties go to a, then b.
template <size_t kBpp>
void paeth_from(const uint8_t *row, const uint8_t *prev, size_t first, size_t n, uint8_t *out)
{
    for (size_t i = first; i < n; i++) {
        int16_t a = row[i - kBpp], b = prev[i], c = prev[i - kBpp];
        int16_t p = int16_t(b - c), q = int16_t(a - c);
        int16_t pa = int16_t(p < 0 ? -p : p), pb = int16_t(q < 0 ? -q : q);
        int16_t r = int16_t(p + q), pc = int16_t(r < 0 ? -r : r);
        uint8_t pred = uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
        out[i] = uint8_t(row[i] - pred);
    }
}

// Applies filter to row (n bytes, bpp_bytes per pixel: 1 for palette
// rows, 3 for RGB; prev the row above or zeros) into out. One plain loop
// per filter, so that the compiler can vectorise the common ones.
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
        if (bpp_bytes == 3)
            paeth_from<3>(row, prev, first, n, out);
        else
            paeth_from<1>(row, prev, first, n, out);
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

// Palette rows whose filtered bytes are zero at under kResidueLowPct or
// over kResidueHighPct percent of their positions go unfiltered after
// all: few zeros, the predictor found nothing (dithered or patterned
// indices); nearly all zeros, the picture is flat areas and repeated
// runs, which a match search finds just as well in the indices, where
// zlib's lazy matching codes them shorter still.
constexpr uint64_t kResidueLowPct = 10;
constexpr uint64_t kResidueHighPct = 90;

bool residues_pay(const uint8_t *p, size_t n)
{
    uint64_t zeros = 0;
    for (size_t i = 0; i < n; i++) zeros += p[i] == 0;
    return zeros * 100 >= kResidueLowPct * n && zeros * 100 <= kResidueHighPct * n;
}

// The rows of a picture, produced one at a time in PNG order.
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

// The filtered rows of the whole picture, filter byte first in each, at
// out (g->raw bytes); rgb_rows has room for three PNG rows.
void filter_rows(const PngPicture *pic, const Geometry *g, int filter, uint8_t *rgb_rows, uint8_t *out)
{
    size_t n = size_t(g->row_bytes);
    RowSource src{pic, g, filter, rgb_rows, rgb_rows + n, rgb_rows + 2 * n, 0};
    memset(src.prev, 0, n);
    for (int32_t y = 0; y < pic->height; y++) make_row(&src, out + uint64_t(y) * (n + 1));
}

// Grows a buffer kept between pictures to at least want bytes; false when
// it cannot. The old contents are not kept.
bool reserve(uint8_t **buf, size_t *cap, size_t want)
{
    if (*cap >= want) return true;
    free(*buf);
    *buf = static_cast<uint8_t *>(malloc(want));
    *cap = *buf ? want : 0;
    return *buf != nullptr;
}

#ifdef HALVORN_LIBDEFLATE
// The last 4 bytes seen under each hash of the probe below, kept by an
// encoder: an entry counts only when its stamp is the current probe's, so
// that a probe of a small picture does not clear the whole table first.
constexpr int kProbeHashBits = 10;
struct RepeatTable {
    uint32_t value[1u << kProbeHashBits];
    uint32_t stamp[1u << kProbeHashBits];
    uint32_t now;
};

// The share, in percent, of the positions in the first rows (about limit
// bytes) at which the next 4 bytes occurred before: drawn art repeats
// itself at nearly every position, noise almost never. The last 4 bytes
// of each hash are kept, as a fast deflate keeps the last position.
int repeat_pct(const PngPicture *pic, const Geometry *g, uint64_t limit, RepeatTable *t)
{
    if (++t->now == 0) {
        memset(t->stamp, 0, sizeof t->stamp);
        t->now = 1;
    }
    const uint32_t now = t->now;
    uint64_t positions = 0, matched = 0, bytes = 0;
    size_t n = size_t(g->row_bytes);
    for (int32_t y = 0; y < pic->height && bytes < limit; y++) {
        const uint8_t *row = pic->pixels + uint64_t(y) * g->stride;
        bytes += n;
        for (size_t i = 0; i + 4 <= n; i++) {
            uint32_t v;
            memcpy(&v, row + i, 4);
            uint32_t h = (v * 2654435761u) >> (32 - kProbeHashBits);
            if (t->stamp[h] == now && t->value[h] == v) matched++;
            t->value[h] = v;
            t->stamp[h] = now;
            positions++;
        }
    }
    return positions ? int(matched * 100 / positions) : 100;
}
#endif

#ifdef HALVORN_LIBDEFLATE
// Deflate with literals only, for rows in which a probe found (almost) no
// repeats: searching them for matches costs far more than it finds, and
// one Huffman code over the whole picture codes them about as short as a
// full deflate does. The block is the shortest of three kinds: dynamic
// Huffman (the picture's own code), fixed Huffman (no code to send: tiny
// pictures), or stored (bytes spread too evenly for any code, as random
// indices of a full palette are).
constexpr int kLitSyms = 257;     // the 256 byte values and end of block
constexpr int kRunSyms = 286;     // with the 29 length codes of matches
constexpr int kEndOfBlock = 256;
constexpr int kLitMaxBits = 15;
constexpr int kLenSyms = 19;      // the code length alphabet
constexpr int kLenMaxBits = 7;
constexpr uint64_t kStoredMax = 65535;
// The fixed code is the canonical code of lengths given to all 288
// literal/length symbols, the unused ones included.
constexpr int kFixedSyms = 288;
// The order in which a dynamic block sends the code length code's lengths.
const uint8_t kLenOrder[kLenSyms] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Extra bits of the code length symbols 16 (repeat the previous 3-6
// times), 17 (3-10 zeros) and 18 (11-138 zeros).
const uint8_t kLenExtra[kLenSyms] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Huffman code lengths for the n symbols of freq, none above limit; a
// symbol of frequency 0 gets length 0. A lone used symbol gets a partner,
// so that every code sent is complete. The order of equal frequencies is
// fixed by the symbol, so that the lengths do not depend on the sort.
void code_lengths(const uint32_t *freq, int n, int limit, uint8_t *len)
{
    constexpr int kMaxSyms = kRunSyms;
    uint64_t key[kMaxSyms];      // frequency, then symbol
    uint64_t weight[2 * kMaxSyms];
    int parent[2 * kMaxSyms];
    int m = 0;
    for (int i = 0; i < n; i++) {
        len[i] = 0;
        if (freq[i]) key[m++] = uint64_t(freq[i]) << 16 | uint64_t(i);
    }
    if (m == 0) return;
    if (m == 1) {
        int only = int(key[0] & 0xFFFF);
        len[only] = 1;
        len[only == 0 ? 1 : 0] = 1;
        return;
    }
    // The keys are distinct, so any sort leaves them in one order.
    std::sort(key, key + m);
    // Two queues: the sorted leaves 0..m-1 and the internal nodes m..,
    // made in order of weight.
    for (int i = 0; i < m; i++) weight[i] = key[i] >> 16;
    int leaf = 0, inner = m, made = m;
    for (; made < 2 * m - 1; made++) {
        int pick[2];
        for (int &p : pick) {
            if (leaf < m && (inner >= made || weight[leaf] <= weight[inner]))
                p = leaf++;
            else
                p = inner++;
        }
        weight[made] = weight[pick[0]] + weight[pick[1]];
        parent[pick[0]] = parent[pick[1]] = made;
    }
    int depth[2 * kMaxSyms];
    depth[2 * m - 2] = 0;
    for (int i = 2 * m - 3; i >= 0; i--) depth[i] = depth[parent[i]] + 1;
    // Over the limit: clip, then lengthen the longest codes still short of
    // it, rarest first, until the lengths fit a prefix code again.
    uint64_t kraft = 0, room = uint64_t(1) << limit;
    int sorted_len[kMaxSyms];
    for (int i = 0; i < m; i++) {
        sorted_len[i] = depth[i] < limit ? depth[i] : limit;
        kraft += room >> sorted_len[i];
    }
    while (kraft > room) {
        int best = -1;
        for (int i = 0; i < m; i++)
            if (sorted_len[i] < limit && (best < 0 || sorted_len[i] > sorted_len[best])) best = i;
        kraft -= room >> (sorted_len[best] + 1);
        sorted_len[best]++;
    }
    for (int i = 0; i < m; i++) len[key[i] & 0xFFFF] = uint8_t(sorted_len[i]);
}

// The canonical codes of the lengths, bit-reversed, as deflate sends them
// (first bit of the code in the lowest bit).
void canonical_codes(const uint8_t *len, int n, uint16_t *code)
{
    uint16_t count[kLitMaxBits + 1] = {}, next[kLitMaxBits + 2] = {};
    for (int i = 0; i < n; i++) count[len[i]]++;
    count[0] = 0;
    for (int b = 1; b <= kLitMaxBits; b++) next[b + 1] = uint16_t((next[b] + count[b]) << 1);
    for (int i = 0; i < n; i++) {
        if (!len[i]) continue;
        uint32_t c = next[len[i]]++, r = 0;
        for (int b = 0; b < len[i]; b++) r |= ((c >> b) & 1) << (len[i] - 1 - b);
        code[i] = uint16_t(r);
    }
}

// Bits into bytes, lowest bit first. Room is checked by the caller,
// which knows the block's exact size beforehand.
struct BitOut {
    uint8_t *p;
    uint64_t buf;
    int n;
};

// Writes out the lowest 32 bits once there are that many; fewer than 32
// stay, so that up to 32 more may come before the next call.
inline void spill(BitOut *o)
{
    if (o->n < 32) return;
    o->p[0] = uint8_t(o->buf);
    o->p[1] = uint8_t(o->buf >> 8);
    o->p[2] = uint8_t(o->buf >> 16);
    o->p[3] = uint8_t(o->buf >> 24);
    o->p += 4;
    o->buf >>= 32;
    o->n -= 32;
}

inline void put_bits(BitOut *o, uint32_t v, int bits)
{
    o->buf |= uint64_t(v) << o->n;
    o->n += bits;
    spill(o);
}

void flush_bits(BitOut *o)
{
    for (; o->n > 0; o->n -= 8) {
        *o->p++ = uint8_t(o->buf);
        o->buf >>= 8;
    }
    o->n = 0;
}

// The length of a symbol's fixed Huffman code.
inline int fixed_len(int sym) { return sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8; }

// A run-length coded sequence of code lengths: symbol and extra bits.
struct LenItem {
    uint8_t sym, extra;
};

// Codes the lengths of the syms literal/length symbols followed by two
// distance lengths of 1 (a complete distance code, as decoders expect,
// whether or not a match uses it) into items; returns their count.
int run_length(const uint8_t *lit_len, int syms, LenItem *items)
{
    uint8_t all[kRunSyms + 2];
    memcpy(all, lit_len, size_t(syms));
    all[syms] = all[syms + 1] = 1;
    int total = syms + 2, k = 0;
    for (int i = 0; i < total;) {
        int run = 1;
        while (i + run < total && all[i + run] == all[i]) run++;
        if (all[i] == 0 && run >= 3) {
            int take = run < 138 ? run : 138;
            items[k++] = take >= 11 ? LenItem{18, uint8_t(take - 11)} : LenItem{17, uint8_t(take - 3)};
            i += take;
        } else if (all[i] != 0 && run >= 4) {
            items[k++] = LenItem{all[i], 0};
            int take = run - 1 < 6 ? run - 1 : 6;
            items[k++] = LenItem{16, uint8_t(take - 3)};
            i += 1 + take;
        } else {
            items[k++] = LenItem{all[i], 0};
            i++;
        }
    }
    return k;
}

// A dynamic Huffman block's code: the literal/length code of syms
// symbols, the code length items that send it, their own code, and the
// bits of the block's header up to its first symbol.
struct DynamicCode {
    int syms;
    uint8_t lit_len[kRunSyms];
    LenItem items[kRunSyms + 2];
    int item_count;
    uint8_t len_len[kLenSyms];
    int hclen;
    uint64_t header_bits;
};

void dynamic_code(const uint32_t *freq, int syms, DynamicCode *dc)
{
    dc->syms = syms;
    code_lengths(freq, syms, kLitMaxBits, dc->lit_len);
    dc->item_count = run_length(dc->lit_len, syms, dc->items);
    uint32_t len_freq[kLenSyms] = {};
    for (int i = 0; i < dc->item_count; i++) len_freq[dc->items[i].sym]++;
    code_lengths(len_freq, kLenSyms, kLenMaxBits, dc->len_len);
    dc->hclen = kLenSyms;
    while (dc->hclen > 4 && dc->len_len[kLenOrder[dc->hclen - 1]] == 0) dc->hclen--;
    dc->header_bits = 3 + 5 + 5 + 4 + 3 * uint64_t(dc->hclen);
    for (int i = 0; i < dc->item_count; i++)
        dc->header_bits += dc->len_len[dc->items[i].sym] + kLenExtra[dc->items[i].sym];
}

// Sends the header of the final block with the code dc (two distance
// codes of length 1) and sets code[] to the literal/length codes.
void put_dynamic_header(BitOut *o, const DynamicCode *dc, uint16_t *code)
{
    uint16_t len_code[kLenSyms] = {};
    canonical_codes(dc->len_len, kLenSyms, len_code);
    canonical_codes(dc->lit_len, dc->syms, code);
    put_bits(o, 1 | 2 << 1, 3); // the final block, dynamic Huffman
    put_bits(o, uint32_t(dc->syms - 257), 5);
    put_bits(o, 2 - 1, 5);
    put_bits(o, uint32_t(dc->hclen - 4), 4);
    for (int i = 0; i < dc->hclen; i++) put_bits(o, dc->len_len[kLenOrder[i]], 3);
    for (int i = 0; i < dc->item_count; i++) {
        const LenItem &it = dc->items[i];
        put_bits(o, len_code[it.sym], dc->len_len[it.sym]);
        if (kLenExtra[it.sym]) put_bits(o, it.extra, kLenExtra[it.sym]);
    }
}

// Deflates n bytes at in as one literal-only block, or as stored blocks
// when those come out shorter, wrapped as a zlib stream at out; *len its length.
// ERR_BAD_ARG when cap is too small.
int literal_rows(const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t *len)
{
    uint32_t freq[kLitSyms] = {};
    {
        // Four tables, so that runs of one byte value do not wait on
        // their own increments.
        uint32_t part[4][256] = {};
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            part[0][in[i]]++;
            part[1][in[i + 1]]++;
            part[2][in[i + 2]]++;
            part[3][in[i + 3]]++;
        }
        for (; i < n; i++) part[0][in[i]]++;
        for (int v = 0; v < 256; v++) freq[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    }
    freq[kEndOfBlock] = 1;
    DynamicCode dc;
    dynamic_code(freq, kLitSyms, &dc);
    uint8_t *lit_len = dc.lit_len;

    uint64_t dynamic_bits = dc.header_bits, fixed_bits = 3;
    for (int s = 0; s < kLitSyms; s++) {
        dynamic_bits += uint64_t(freq[s]) * lit_len[s];
        fixed_bits += uint64_t(freq[s]) * uint64_t(fixed_len(s));
    }
    bool fixed = fixed_bits < dynamic_bits;
    uint64_t blocks = n ? (n + kStoredMax - 1) / kStoredMax : 1;
    uint64_t stored = n + 5 * blocks;
    uint64_t coded = ((fixed ? fixed_bits : dynamic_bits) + 7) / 8;
    uint64_t body = coded < stored ? coded : stored;
    if (2 + body + 4 > cap) return ERR_BAD_ARG;

    // zlib header: deflate, 32 KB window, the fastest-level hint.
    out[0] = 0x78;
    out[1] = 0x01;
    uint8_t *p = out + 2;
    if (coded >= stored) {
        for (uint64_t b = 0; b < blocks; b++) {
            size_t at = size_t(b * kStoredMax), take = n - at < kStoredMax ? n - at : size_t(kStoredMax);
            p[0] = b + 1 == blocks ? 1 : 0;
            p[1] = uint8_t(take);
            p[2] = uint8_t(take >> 8);
            p[3] = uint8_t(~take);
            p[4] = uint8_t(~take >> 8);
            memcpy(p + 5, in + at, take);
            p += 5 + take;
        }
    } else {
        uint16_t code[kFixedSyms] = {};
        BitOut o{p, 0, 0};
        if (fixed) {
            uint8_t fixed_lens[kFixedSyms];
            for (int k = 0; k < kFixedSyms; k++) fixed_lens[k] = uint8_t(fixed_len(k));
            memcpy(lit_len, fixed_lens, kLitSyms);
            canonical_codes(fixed_lens, kFixedSyms, code);
            put_bits(&o, 1 | 1 << 1, 3); // the final block, fixed Huffman
        } else {
            put_dynamic_header(&o, &dc, code);
        }
        // Each byte's code and its length in one word; two codes of at
        // most 15 bits each between spills.
        uint32_t word[256];
        for (int v = 0; v < 256; v++) word[v] = uint32_t(code[v]) | uint32_t(lit_len[v]) << 16;
        size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            uint32_t a = word[in[i]], b = word[in[i + 1]];
            o.buf |= uint64_t(a & 0xFFFF) << o.n;
            o.n += int(a >> 16);
            o.buf |= uint64_t(b & 0xFFFF) << o.n;
            o.n += int(b >> 16);
            spill(&o);
        }
        for (; i < n; i++) put_bits(&o, code[in[i]], lit_len[in[i]]);
        put_bits(&o, code[kEndOfBlock], lit_len[kEndOfBlock]);
        flush_bits(&o);
        p = o.p;
    }
    uint32_t check = libdeflate_adler32(1, in, n);
    put32(p, check);
    *len = size_t(p + 4 - out);
    return 0;
}

// The run coder, for filtered rows that are long runs of one byte with a
// few other bytes between (the residues of smooth drawn art, nearly all
// zero): literals, and matches at distance 1 for a byte that repeats the
// one before it at least 3 times. Finding a run is a scan for the first
// other byte, far cheaper than a match search, and a run of 258 bytes
// costs a few bits, as it does in any deflater's stream.
constexpr size_t kMatchMin = 3, kMatchMax = 258;

// The length code (0-28) of each match length 0-258.
struct LenCodeTable {
    uint8_t of[kMatchMax + 1];
    constexpr LenCodeTable() : of()
    {
        for (int c = 0; c < kDeflateLenCodes; c++)
            for (size_t l = kDeflateLenBase[c];
                 l <= kMatchMax && (c + 1 == kDeflateLenCodes || l < kDeflateLenBase[c + 1]); l++)
                of[l] = uint8_t(c);
    }
};
constexpr LenCodeTable kLenCode;

// The number of bytes from in[i] on, up to in[n], equal to v: eight at a
// time while they match.
size_t run_of(const uint8_t *in, size_t i, size_t n, uint8_t v)
{
    const uint64_t pattern = 0x0101010101010101ull * v;
    size_t j = i;
    for (; j + 8 <= n; j += 8) {
        uint64_t w;
        memcpy(&w, in + j, 8);
        if (w != pattern) break;
    }
    while (j < n && in[j] == v) j++;
    return j - i;
}

// A token: a literal byte (0-255) or a match of 256 + its length.
// Splits n bytes into at most max tokens; their count, or max + 1 when
// the bytes need more (too few runs for the run coder to pay).
size_t run_tokens(const uint8_t *in, size_t n, uint16_t *tok, size_t max)
{
    size_t k = 0, i = 0;
    while (i < n) {
        size_t run = i ? run_of(in, i, n, in[i - 1]) : 0;
        if (run < kMatchMin) {
            if (k == max) return max + 1;
            tok[k++] = in[i++];
            continue;
        }
        for (; run >= kMatchMin; run -= std::min(run, kMatchMax)) {
            if (k == max) return max + 1;
            size_t take = std::min(run, kMatchMax);
            tok[k++] = uint16_t(256 + take);
            i += take;
        }
    }
    return k;
}

// Deflates the count tokens of n bytes at in as one dynamic block at
// distance 1, wrapped as a zlib stream at out; *len its length.
// ERR_BAD_ARG when cap is too small.
int run_rows(const uint8_t *in, size_t n, const uint16_t *tok, size_t count, uint8_t *out, size_t cap,
             size_t *len)
{
    uint32_t freq[kRunSyms] = {};
    uint64_t extra_bits = 0;
    for (size_t k = 0; k < count; k++) {
        if (tok[k] < 256) {
            freq[tok[k]]++;
        } else {
            int c = kLenCode.of[tok[k] - 256];
            freq[257 + c]++;
            extra_bits += kDeflateLenExtra[c] + 1; // and the distance's one bit
        }
    }
    freq[kEndOfBlock] = 1;
    DynamicCode dc;
    dynamic_code(freq, kRunSyms, &dc);
    uint64_t bits = dc.header_bits + extra_bits;
    for (int s = 0; s < kRunSyms; s++) bits += uint64_t(freq[s]) * dc.lit_len[s];
    if (2 + (bits + 7) / 8 + 4 > cap) return ERR_BAD_ARG;
    out[0] = 0x78;
    out[1] = 0x01;
    BitOut o{out + 2, 0, 0};
    uint16_t code[kRunSyms] = {};
    put_dynamic_header(&o, &dc, code);
    for (size_t k = 0; k < count; k++) {
        if (tok[k] < 256) {
            put_bits(&o, code[tok[k]], dc.lit_len[tok[k]]);
            continue;
        }
        size_t l = tok[k] - 256;
        int c = kLenCode.of[l];
        put_bits(&o, code[257 + c], dc.lit_len[257 + c]);
        put_bits(&o, uint32_t(l - kDeflateLenBase[c]), kDeflateLenExtra[c]);
        put_bits(&o, 0, 1); // distance code 0: distance 1
    }
    put_bits(&o, code[kEndOfBlock], dc.lit_len[kEndOfBlock]);
    flush_bits(&o);
    put32(o.p, libdeflate_adler32(1, in, n));
    *len = size_t(o.p + 4 - out);
    return 0;
}
#endif

// The zlib streams an encoder keeps, each set up on first use and reset
// for each picture after. Small pictures: memory level 4 (a hash table of
// 2,048 entries to clear per picture, and room for 1,024 symbols, more
// than such a picture has) and a 2 KB window, which reaches back over the
// whole picture (zlib matches up to the window less 262 bytes). Large
// ones: memory level 8 and the full window.
enum { ZS_SMALL, ZS_LARGE, ZS_COUNT };
const int kZlibMemLevel[ZS_COUNT] = {4, 8};
const int kZlibWindowBits[ZS_COUNT] = {11, 15};

} // namespace

struct PngEncoder {
    PngMethod method;
#ifdef HALVORN_LIBDEFLATE
    libdeflate_compressor *deflater;
    libdeflate_compressor *art_deflater; // RGB art, at art_level; nullptr until needed
    libdeflate_compressor *palette_deflater; // filtered palette rows, at palette_level; nullptr until needed
    RepeatTable repeats;
#endif
    uint8_t *alt;
    size_t alt_cap;
    uint8_t *tokens;   // the run coder's tokens (uint16_t each)
    size_t tokens_cap;
    z_stream zs[ZS_COUNT];
    bool zs_ready[ZS_COUNT];
    uint8_t *rows;     // the filtered rows of the picture being encoded
    size_t rows_cap;
    uint8_t *rgb;      // three RGB rows for the filters
    size_t rgb_cap;
};

namespace {

// Deflates n bytes at in with zlib through the encoder's stream kind into
// [out, out + cap); *len the length. 0, ERR_BAD_ARG (no room) or
// ERR_NO_MEMORY.
int zlib_rows(PngEncoder *e, int kind, const uint8_t *in, size_t n, uint8_t *out, size_t cap, size_t *len)
{
    z_stream *z = &e->zs[kind];
    if (!e->zs_ready[kind]) {
        memset(z, 0, sizeof *z);
        int level = e->method.level < 9 ? e->method.level : 9;
        if (deflateInit2(z, level, Z_DEFLATED, kZlibWindowBits[kind], kZlibMemLevel[kind], Z_DEFAULT_STRATEGY) != Z_OK)
            return ERR_NO_MEMORY;
        e->zs_ready[kind] = true;
    } else if (deflateReset(z) != Z_OK) {
        return ERR_BAD_ARG;
    }
    z->next_in = const_cast<uint8_t *>(in);
    z->avail_in = uInt(n);
    z->next_out = out;
    z->avail_out = uInt(cap);
    int status = deflate(z, Z_FINISH) == Z_STREAM_END ? 0 : ERR_BAD_ARG;
    *len = size_t(z->total_out);
    return status;
}

// The share of repeats in the first rows of pic (repeat_pct), where the
// method chooses by it; otherwise 100.
int probe_repeats(PngEncoder *e, const PngPicture *pic, const Geometry *g)
{
#ifdef HALVORN_LIBDEFLATE
    const PngMethod &m = e->method;
    if (m.literal_below > 0 || (pic->bpp == 24 && m.art_level >= 0 && g->raw > uint64_t(m.zlib_upto)))
        return repeat_pct(pic, g, kArtProbeBytes, &e->repeats);
#else
    (void)e;
    (void)pic;
    (void)g;
#endif
    return 100;
}

// Deflates the rows of pic, filtered with filter (n bytes at in), into
// [out, out + cap) as one zlib stream, the way the method says for rows
// that repeat themselves at repeats percent of the probe's positions;
// *len its length. 0, ERR_BAD_ARG (no room) or ERR_NO_MEMORY.
int deflate_all(PngEncoder *e, const PngPicture *pic, int filter, int repeats, const uint8_t *in, size_t n,
                uint8_t *out, size_t cap, size_t *len)
{
    const PngMethod &m = e->method;
#ifdef HALVORN_LIBDEFLATE
    // Rows without repeats: a match search would find next to nothing.
    if (repeats < m.literal_below) return literal_rows(in, n, out, cap, len);
#endif
    if (n <= size_t(m.zlib_upto)) return zlib_rows(e, ZS_SMALL, in, n, out, cap, len);
#ifdef HALVORN_LIBDEFLATE
    libdeflate_compressor *c = e->deflater;
    bool rgb_art = pic->bpp == 24 && m.art_level >= 0;
    // RGB art: the faster level finds nearly as much after the Paeth
    // filter; noise keeps the method's level, which alone keeps its bytes.
    if (rgb_art && repeats >= kArtRepeatPct) {
        if (!e->art_deflater) e->art_deflater = libdeflate_alloc_compressor(m.art_level);
        if (!e->art_deflater) return ERR_NO_MEMORY;
        c = e->art_deflater;
    }
    // Filtered palette rows: the residues leave the faster level less to
    // find, and it finds nearly all of it.
    bool palette_filtered = pic->bpp != 24 && filter != PNG_FILTER_NONE;
    // Filtered art whose residues are long runs: the run coder, when the
    // runs leave at most one token per run_tokens bytes.
    if (m.run_tokens > 0 && ((rgb_art && repeats >= kArtRepeatPct) || palette_filtered)) {
        size_t max = n / size_t(m.run_tokens);
        if (!reserve(&e->tokens, &e->tokens_cap, (max + 1) * sizeof(uint16_t))) return ERR_NO_MEMORY;
        uint16_t *tok = reinterpret_cast<uint16_t *>(e->tokens);
        size_t count = run_tokens(in, n, tok, max);
        if (count <= max) return run_rows(in, n, tok, count, out, cap, len);
    }
    if (palette_filtered && m.palette_level >= 0) {
        if (!e->palette_deflater) e->palette_deflater = libdeflate_alloc_compressor(m.palette_level);
        if (!e->palette_deflater) return ERR_NO_MEMORY;
        c = e->palette_deflater;
    }
    *len = libdeflate_zlib_compress(c, in, n, out, cap);
    if (!*len) return ERR_BAD_ARG;
    // On palette art that shrinks to a few KB, zlib's lazy matching finds
    // up to 17% less than libdeflate's at the same level: try both there
    // and keep the shorter, which also keeps every file within 1% of
    // zlib's size. Filtered palette rows already come out well under it.
    bool retry = pic->bpp != 24 && !palette_filtered && m.zlib_ratio && *len * size_t(m.zlib_ratio) < n &&
                 *len <= size_t(m.zlib_len);
    if (!retry) return 0;
    if (!reserve(&e->alt, &e->alt_cap, cap)) return ERR_NO_MEMORY;
    size_t alt = 0;
    int status = zlib_rows(e, ZS_LARGE, in, n, e->alt, cap, &alt);
    if (status != 0) return status;
    if (alt < *len) {
        memcpy(out, e->alt, alt);
        *len = alt;
    }
    return 0;
#else
    (void)pic; // zlib alone: nothing to choose by the kind of picture
    (void)repeats;
    (void)filter;
    return zlib_rows(e, ZS_LARGE, in, n, out, cap, len);
#endif
}

} // namespace

uint64_t png_bound(const PngPicture *pic)
{
    Geometry g;
    return geometry(pic, &g) ? g.total : 0;
}

PngEncoder *png_encoder_new(const PngMethod *method)
{
    const PngMethod *m = method ? method : &kPngMethod;
    // Palette rows have no adaptive choice.
    if (m->level < 0 || m->level > kMaxLevel || m->art_level > kMaxLevel || m->palette_level > kMaxLevel || m->palette_filter < PNG_FILTER_NONE ||
        m->palette_filter > PNG_FILTER_PAETH || m->rgb_filter < PNG_FILTER_NONE ||
        m->rgb_filter > PNG_FILTER_ADAPTIVE)
        return nullptr;
    PngEncoder *e = new (std::nothrow) PngEncoder;
    if (!e) return nullptr;
    e->method = *m;
    e->rows = e->rgb = nullptr;
    e->rows_cap = e->rgb_cap = 0;
    for (bool &ready : e->zs_ready) ready = false;
    e->alt = nullptr;
    e->alt_cap = 0;
    e->tokens = nullptr;
    e->tokens_cap = 0;
#ifdef HALVORN_LIBDEFLATE
    e->art_deflater = nullptr;
    e->palette_deflater = nullptr;
    memset(&e->repeats, 0, sizeof e->repeats);
    e->deflater = libdeflate_alloc_compressor(m->level);
    if (!e->deflater) {
        delete e;
        return nullptr;
    }
#endif
    return e;
}

void png_encoder_free(PngEncoder *e)
{
    if (!e) return;
#ifdef HALVORN_LIBDEFLATE
    libdeflate_free_compressor(e->deflater);
    libdeflate_free_compressor(e->art_deflater);
    libdeflate_free_compressor(e->palette_deflater);
#endif
    for (int k = 0; k < ZS_COUNT; k++)
        if (e->zs_ready[k]) deflateEnd(&e->zs[k]);
    free(e->rows);
    free(e->rgb);
    free(e->alt);
    free(e->tokens);
    delete e;
}

const char *png_deflater()
{
#ifdef HALVORN_LIBDEFLATE
    return "libdeflate";
#else
    return "zlib";
#endif
}

int png_encode(const PngPicture *pic, uint8_t *out, size_t cap, size_t *len)
{
    PngEncoder *e = png_encoder_new(nullptr);
    if (!e) return ERR_NO_MEMORY;
    int status = png_encode_by(e, pic, out, cap, len);
    png_encoder_free(e);
    return status;
}

int png_encode_by(PngEncoder *e, const PngPicture *pic, uint8_t *out, size_t cap, size_t *len)
{
    Geometry g;
    if (!e || !out || !len || !geometry(pic, &g) || cap < g.total) return ERR_BAD_ARG;
    size_t n = size_t(g.row_bytes);
    if (!reserve(&e->rows, &e->rows_cap, size_t(g.raw)) || !reserve(&e->rgb, &e->rgb_cap, 3 * n))
        return ERR_NO_MEMORY;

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

    int repeats = probe_repeats(e, pic, &g);
    int filter = pic->bpp == 24 ? e->method.rgb_filter : e->method.palette_filter;
    // Noise gains nothing from predicting a pixel from its neighbours:
    // coded with literals, its rows go unfiltered.
    if (repeats < e->method.literal_below) filter = PNG_FILTER_NONE;
    // Small palette pictures: the filter byte of each row and the slower
    // start of the residues' code cost more than the filter saves.
    if (pic->bpp != 24 && g.raw <= uint64_t(e->method.palette_filter_from)) filter = PNG_FILTER_NONE;
    filter_rows(pic, &g, filter, e->rgb, e->rows);
    if (pic->bpp != 24 && filter != PNG_FILTER_NONE && !residues_pay(e->rows, size_t(g.raw))) {
        filter = PNG_FILTER_NONE;
        filter_rows(pic, &g, filter, e->rgb, e->rows);
    }
    size_t stream_len = 0;
    int status = deflate_all(e, pic, filter, repeats, e->rows, size_t(g.raw), out + at + 8, cap - at - 8 - 4 - kChunkFrame,
                             &stream_len);
    if (status != 0) return status;
    at = end_chunk(out, at, "IDAT", uint32_t(stream_len));
    at = end_chunk(out, at, "IEND", 0);
    *len = at;
    return 0;
}
