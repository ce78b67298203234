#include "image/colour.h"

#include <cstring>

#if defined(__SSE2__) && !defined(HALVORN_PLAIN_PIXELS)
#include <immintrin.h>
#define HALVORN_SSE2 1
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HALVORN_AVX2 1
#endif
#endif

#include "base/status.h"
#include "base/bytes.h"
#include "image/layout.h"

namespace {

// The 8-bit value of each 5-bit channel level: c << 3 by default (31 is
// 248), and with the full range (c << 3) | (c >> 2), the top bits copied
// into the low ones, so that 0 stays 0 and 31 becomes 255.
struct Levels {
    uint8_t v[2][32];
};
constexpr Levels make_levels()
{
    Levels l = {};
    for (uint32_t c = 0; c < 32; c++) {
        l.v[0][c] = uint8_t(c << 3);
        l.v[1][c] = uint8_t(c << 3 | c >> 2);
    }
    return l;
}
constexpr Levels kLevels = make_levels();

// One colour word to blue, green, red through a row of kLevels; the body
// of dec_ss_rgb, kept inline so that the picture loops pay no call per
// pixel.
inline void rgb3(uint32_t v, uint8_t *out, const uint8_t *lv)
{
    out[0] = lv[(v >> 10) & 31];
    out[1] = lv[(v >> 5) & 31];
    out[2] = lv[v & 31];
}

inline uint32_t word_at(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }

#ifdef HALVORN_SSE2
// The full range on channel bytes that already hold c << 3, two to a
// 16-bit lane: x | ((x >> 5) & 0x0707) adds c >> 2 to each byte (the
// mask drops what the shift brings down from the byte above). With a mask
// of 0 (the default range) the bytes stay as they are.
inline __m128i widen(__m128i x, __m128i mask) { return _mm_or_si128(x, _mm_and_si128(_mm_srli_epi16(x, 5), mask)); }

// Eight colour words as stored to eight palette entries (blue, green, red,
// 0), the first four in *lo and the last four in *hi, each entry one
// 32-bit lane. The same shifts as rgb3, on 16-bit lanes: after the byte
// swap a lane holds the word's value; blue is value >> 7 and green
// value << 6 masked to their five bits, already in the bytes they take;
// then widened with mask (range_mask).
inline void quads8(const uint8_t *src, __m128i *lo, __m128i *hi, __m128i mask)
{
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    __m128i v = _mm_or_si128(_mm_slli_epi16(w, 8), _mm_srli_epi16(w, 8));
    __m128i bg = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 7), _mm_set1_epi16(0x00F8)),
                              _mm_and_si128(_mm_slli_epi16(v, 6), _mm_set1_epi16(short(0xF800))));
    __m128i r = _mm_and_si128(_mm_slli_epi16(v, 3), _mm_set1_epi16(0x00F8));
    bg = widen(bg, mask);
    r = widen(r, mask);
    *lo = _mm_unpacklo_epi16(bg, r);
    *hi = _mm_unpackhi_epi16(bg, r);
}

// Four entries to four 3-byte pixels, exactly 12 bytes written: within
// each 64-bit half the second entry moves down onto the first one's zero
// byte, then the upper half's six bytes close up behind the lower half's.
inline void store12(uint8_t *dst, __m128i q)
{
    __m128i first = _mm_and_si128(q, _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF));
    __m128i second = _mm_and_si128(_mm_srli_epi64(q, 8),
                                   _mm_set_epi32(0x0000FFFF, int(0xFF000000), 0x0000FFFF, int(0xFF000000)));
    __m128i pairs = _mm_or_si128(first, second); // bytes 0-5 and 8-13
    __m128i upper = _mm_unpackhi_epi64(_mm_setzero_si128(), pairs); // bytes 8-13 alone
    __m128i packed = _mm_or_si128(_mm_move_epi64(pairs), _mm_srli_si128(upper, 2));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), packed);
    uint32_t tail = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
    memcpy(dst + 8, &tail, 4);
}
#endif

// The row loops below turn the width words at src into one 24-bit row at
// dst: 3 x width bytes, then (width & 3) zero bytes. Each works from the
// last pixel back, reading a group of words before writing their pixels,
// so dst may also lie at or behind src in the same buffer: a pixel's bytes
// then land at or after its own word, never on a word still to be read.
// Each takes its pixels from the end until the rest is whole groups, and
// writes exactly the row's bytes.

void row24_plain(const uint8_t *src, uint8_t *dst, size_t width, bool full)
{
    const uint8_t *lv = kLevels.v[full];
    for (size_t k = width; k != 0; k--) rgb3(word_at(src + 2 * (k - 1)), dst + 3 * (k - 1), lv);
}

#ifdef HALVORN_SSE2
// The mask of widen for each range: nothing, or the low three bits of
// both bytes.
inline __m128i range_mask(bool full) { return _mm_set1_epi16(short(full ? 0x0707 : 0)); }
#endif

#ifdef HALVORN_SSE2
void row24_sse2(const uint8_t *src, uint8_t *dst, size_t width, bool full)
{
    size_t k = width & ~size_t(7);
    row24_plain(src + 2 * k, dst + 3 * k, width - k, full);
    const __m128i mask = range_mask(full);
    for (; k != 0; k -= 8) {
        __m128i lo, hi;
        quads8(src + 2 * (k - 8), &lo, &hi, mask);
        store12(dst + 3 * (k - 4), hi);
        store12(dst + 3 * (k - 8), lo);
    }
}
#endif

#ifdef HALVORN_AVX2
// Sixteen pixels a step, on processors that have AVX2. The byte shuffle
// does both the byte swap of the words and the packing: from blue-green
// (two bytes a lane) and red (the low byte of value << 3, nothing else
// reaching it; the full range's shift brings only the masked-off high
// byte's bits down into it) every 128-bit half makes its eight pixels' 24 bytes, its
// first 16 from one pair of shuffles and the last 8 from another.
__attribute__((target("avx2"))) void row24_avx2(const uint8_t *src, uint8_t *dst, size_t width, bool full)
{
    size_t k = width & ~size_t(15);
    row24_sse2(src + 2 * k, dst + 3 * k, width - k, full);
    const __m256i mask = _mm256_set1_epi16(short(full ? 0x0707 : 0));
    const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                          2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m256i blue = _mm256_set1_epi16(0x00F8), green = _mm256_set1_epi16(short(0xF800));
    // Where each output byte comes from; -1 leaves it zero for the other
    // shuffle to fill.
    const __m256i head_bg = _mm256_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10, 0, 1,
                                             -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
    const __m256i head_r = _mm256_setr_epi8(-1, -1, 0, -1, -1, 2, -1, -1, 4, -1, -1, 6, -1, -1, 8, -1,
                                            -1, -1, 0, -1, -1, 2, -1, -1, 4, -1, -1, 6, -1, -1, 8, -1);
    const __m256i tail_bg = _mm256_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1,
                                             -1, 11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1,
                                             -1, -1);
    const __m256i tail_r = _mm256_setr_epi8(-1, 10, -1, -1, 12, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, 10, -1, -1, 12, -1, -1, 14, -1, -1, -1, -1, -1, -1,
                                            -1, -1);
    for (; k != 0; k -= 16) {
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 2 * (k - 16)));
        __m256i v = _mm256_shuffle_epi8(w, swap);
        __m256i bg = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 7), blue),
                                     _mm256_and_si256(_mm256_slli_epi16(v, 6), green));
        __m256i r = _mm256_slli_epi16(v, 3);
        bg = _mm256_or_si256(bg, _mm256_and_si256(_mm256_srli_epi16(bg, 5), mask));
        r = _mm256_or_si256(r, _mm256_and_si256(_mm256_srli_epi16(r, 5), mask));
        __m256i head = _mm256_or_si256(_mm256_shuffle_epi8(bg, head_bg), _mm256_shuffle_epi8(r, head_r));
        __m256i tail = _mm256_or_si256(_mm256_shuffle_epi8(bg, tail_bg), _mm256_shuffle_epi8(r, tail_r));
        uint8_t *d = dst + 3 * (k - 16);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 40), _mm256_extracti128_si256(tail, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 24), _mm256_extracti128_si256(head, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 16), _mm256_castsi256_si128(tail));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm256_castsi256_si128(head));
    }
}
#endif

// The fastest loop that this build and processor have.
int best_loop()
{
#ifdef HALVORN_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return PIX_AVX2;
#endif
#ifdef HALVORN_SSE2
    return PIX_SSE2;
#else
    return PIX_PLAIN;
#endif
}

// The loop in use, chosen before main runs, so that threads only ever
// read it; pix_loop changes it for the tests.
int g_loop = best_loop();

void row24(const uint8_t *src, uint8_t *dst, uint32_t width, bool full)
{
    for (uint32_t k = 0; k < (width & 3); k++) dst[3 * size_t(width) + k] = 0;
    switch (g_loop) {
#ifdef HALVORN_AVX2
    case PIX_AVX2: row24_avx2(src, dst, width, full); break;
#endif
#ifdef HALVORN_SSE2
    case PIX_SSE2: row24_sse2(src, dst, width, full); break;
#endif
    default: row24_plain(src, dst, width, full); break;
    }
}

// Bytes of the largest source row that dec_ss_hc_cut copies aside when a
// row's pixels would land on its own words; wider rows take the two-step
// way.
constexpr uint32_t kBounceBytes = 4096;

} // namespace

int pix_loop(int want)
{
    int best = best_loop();
    // The loops rank plain < SSE2 < AVX2: anything up to the best is there.
    g_loop = (want == PIX_BEST || want > best || want < PIX_PLAIN) ? best : want;
    return g_loop;
}

uint8_t dec_ss_level(uint32_t c, bool full_range) { return kLevels.v[full_range][c & 31]; }

int dec_ss_rgb(uint32_t value, uint8_t *out3)
{
    if (!out3) return ERR_BAD_ARG;
    rgb3(value & 0xFFFF, out3, kLevels.v[0]);
    return 0;
}

int dec_ss_pal(const uint8_t *words, uint8_t *quads_out, uint32_t count, bool pal0, bool full_range)
{
    if (count == 0 || !words || !quads_out) return ERR_BAD_ARG;
    uint32_t i = 0;
#ifdef HALVORN_SSE2
    const __m128i mask = range_mask(full_range);
    for (; g_loop != PIX_PLAIN && i + 8 <= count; i += 8) {
        __m128i lo, hi;
        quads8(words + 2 * size_t(i), &lo, &hi, mask);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(quads_out + 4 * size_t(i)), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(quads_out + 4 * size_t(i) + 16), hi);
    }
#endif
    for (; i < count; i++) {
        rgb3(word_at(words + 2 * size_t(i)), quads_out + 4 * size_t(i), kLevels.v[full_range]);
        quads_out[4 * size_t(i) + 3] = 0;
    }
    if (pal0) quads_out[0] = quads_out[1] = quads_out[2] = 1;
    return 0;
}

int dec_ss_hc(const uint8_t *src_words, uint8_t *dst, uint32_t width, uint32_t height, bool full_range)
{
    // The source size in 64 bits: a product past 32 bits is refused, as a
    // size the 32-bit rules of the format cannot describe.
    uint64_t size = 0;
    bool wraps = mulofl(width, height, &size) || mulofl(size, 2, &size) || size > UINT32_MAX;
    if (size == 0 || wraps || !src_words || !dst) return ERR_BAD_ARG;
    // Rows from the bottom up: in place, row r's output starts at or
    // behind its words (r x row >= r x 2 x width) and past every word of
    // the rows above, which are still to be read.
    size_t row = 3 * size_t(width) + (width & 3);
    for (uint32_t r = height; r-- > 0;)
        row24(src_words + 2 * size_t(width) * r, dst + row * r, width, full_range);
    return 0;
}

namespace {

// What the cut refuses: a null pointer, a rectangle that is empty or
// leaves the frame, a frame of no bytes or of more than 32 bits of them.
bool cut_refused(const uint8_t *src, const uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
                 uint32_t cut_h, uint32_t x, uint32_t y)
{
    uint64_t size = 0;
    bool wraps = mulofl(src_w, src_h, &size) || mulofl(size, 2, &size) || size > UINT32_MAX;
    return uint64_t(cut_w) + x > src_w || uint64_t(cut_h) + y > src_h || size == 0 || wraps || !src || !dst ||
           cut_w == 0 || cut_h == 0;
}

} // namespace

int dec_ss_hc_cut_up(const uint8_t *src, uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
                     uint32_t cut_h, uint32_t x, uint32_t y, bool full_range)
{
    if (cut_refused(src, dst, src_w, src_h, cut_w, cut_h, x, y)) return ERR_BAD_ARG;
    const uint64_t row = 3 * uint64_t(cut_w) + (cut_w & 3), pitch = 2 * uint64_t(src_w);
    for (uint64_t r = 0; r < cut_h; r++)
        row24(src + (y + r) * pitch + 2 * uint64_t(x), dst + (cut_h - 1 - r) * row, cut_w, full_range);
    return 0;
}

int dec_ss_hc_cut(const uint8_t *src, uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
                  uint32_t cut_h, uint32_t x, uint32_t y, bool full_range)
{
    if (cut_refused(src, dst, src_w, src_h, cut_w, cut_h, x, y)) return ERR_BAD_ARG;
    const uint64_t row = 3 * uint64_t(cut_w) + (cut_w & 3), words = 2 * uint64_t(cut_w);
    // Source row r starts at (y + r) x pitch + 2x. Going down the rows, the
    // output of row r must end before row r + 1's words begin; the margin
    // between them changes linearly with r, so the first and the last pair
    // of rows decide.
    const uint64_t pitch = 2 * uint64_t(src_w);
    auto start = [&](uint64_t r) { return (y + r) * pitch + 2 * uint64_t(x); };
    bool rows_clear = (row <= start(1)) && (cut_h < 2 || (cut_h - 1) * row <= start(cut_h - 1));
    if (src == dst && (!rows_clear || words > kBounceBytes)) {
        // The same bytes the long way: the cut, then the conversion, both
        // in place.
        int st = cutimage(src, dst, src_w, src_h, cut_w, cut_h, x, y, 16);
        return st ? st : dec_ss_hc(dst, dst, cut_w, cut_h, full_range);
    }
    uint8_t bounce[kBounceBytes];
    for (uint64_t r = 0; r < cut_h; r++) {
        const uint8_t *s = src + start(r);
        uint8_t *d = dst + r * row;
        // In place, a row whose output reaches its own words from in front
        // is read from a copy aside.
        if (src == dst && d < s && d + row > s) {
            memcpy(bounce, s, size_t(words));
            s = bounce;
        }
        row24(s, d, cut_w, full_range);
    }
    return 0;
}
