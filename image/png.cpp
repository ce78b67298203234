#include "image/png.h"

#include <cstdlib>
#include <cstring>
#include <new>

#ifdef HALVORN_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include "base/status.h"
#include "base/bytes.h"

const PngMethod kPngMethod = {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, 1};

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
        // The predictor without branches, so that it vectorises: with p =
        // a + b - c, |p - a| = |b - c|, |p - b| = |a - c|, |p - c| =
        // |a + b - 2c|; ties go to a, then b.
        for (size_t i = first; i < n; i++) {
            int a = row[i - bpp_bytes], b = prev[i], c = prev[i - bpp_bytes];
            int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
            int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            out[i] = uint8_t(row[i] - pred);
        }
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
// The share, in percent, of the positions in the first rows (about limit
// bytes) at which the next 4 bytes occurred before: drawn art repeats
// itself at nearly every position, noise almost never. The last position
// of each 4-byte hash is kept, as a fast deflate keeps it.
int repeat_pct(const PngPicture *pic, const Geometry *g, uint64_t limit)
{
    constexpr int kHashBits = 10;
    const uint8_t *last[1u << kHashBits];
    for (const uint8_t *&p : last) p = nullptr;
    uint64_t positions = 0, matched = 0, bytes = 0;
    size_t n = size_t(g->row_bytes);
    for (int32_t y = 0; y < pic->height && bytes < limit; y++) {
        const uint8_t *row = pic->pixels + uint64_t(y) * g->stride;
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
    return positions ? int(matched * 100 / positions) : 100;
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
#endif
    uint8_t *alt;
    size_t alt_cap;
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

// Deflates the filtered rows of pic (n bytes at in) into [out, out + cap)
// as one zlib stream, the way the method says; *len its length. 0,
// ERR_BAD_ARG (no room) or ERR_NO_MEMORY.
int deflate_all(PngEncoder *e, const PngPicture *pic, const Geometry *g, const uint8_t *in, size_t n,
                uint8_t *out, size_t cap, size_t *len)
{
    const PngMethod &m = e->method;
    if (n <= size_t(m.zlib_upto)) return zlib_rows(e, ZS_SMALL, in, n, out, cap, len);
#ifdef HALVORN_LIBDEFLATE
    libdeflate_compressor *c = e->deflater;
    // RGB art: the faster level finds nearly as much after the Paeth
    // filter; noise keeps the method's level, which alone keeps its bytes.
    if (pic->bpp == 24 && m.art_level >= 0 && repeat_pct(pic, g, kArtProbeBytes) >= kArtRepeatPct) {
        if (!e->art_deflater) e->art_deflater = libdeflate_alloc_compressor(m.art_level);
        if (!e->art_deflater) return ERR_NO_MEMORY;
        c = e->art_deflater;
    }
    *len = libdeflate_zlib_compress(c, in, n, out, cap);
    if (!*len) return ERR_BAD_ARG;
    // On palette art that shrinks to a few KB, zlib's lazy matching finds
    // up to 17% less than libdeflate's at the same level: try both there
    // and keep the shorter, which also keeps every file within 1% of
    // zlib's size.
    bool retry = pic->bpp != 24 && m.zlib_ratio && *len * size_t(m.zlib_ratio) < n &&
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
    (void)g;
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
    if (m->level < 0 || m->level > kMaxLevel || m->art_level > kMaxLevel || m->palette_filter < PNG_FILTER_NONE ||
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
#ifdef HALVORN_LIBDEFLATE
    e->art_deflater = nullptr;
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
#endif
    for (int k = 0; k < ZS_COUNT; k++)
        if (e->zs_ready[k]) deflateEnd(&e->zs[k]);
    free(e->rows);
    free(e->rgb);
    free(e->alt);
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

    int filter = pic->bpp == 24 ? e->method.rgb_filter : e->method.palette_filter;
    filter_rows(pic, &g, filter, e->rgb, e->rows);
    size_t stream_len = 0;
    int status = deflate_all(e, pic, &g, e->rows, size_t(g.raw), out + at + 8, cap - at - 8 - 4 - kChunkFrame,
                             &stream_len);
    if (status != 0) return status;
    at = end_chunk(out, at, "IDAT", uint32_t(stream_len));
    at = end_chunk(out, at, "IEND", 0);
    *len = at;
    return 0;
}
