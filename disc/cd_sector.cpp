#include "disc/cd_sector.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define HALVORN_CD_CLMUL 1
#include <immintrin.h>
#endif

const uint8_t kCdSync[CD_SYNC_BYTES] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

enum {
    MODE1_EDC_AT = 2064,
    MODE1_ECC_AT = 2068, // 8 reserved zero bytes, then P and Q
    FORM1_EDC_AT = 2072,
    FORM2_EDC_AT = 2348,
    MODE2_EDC_FROM = 16, // mode 2 EDCs start at the subheader
    SUBMODE_FORM2 = 0x20,
    P_PARITY_AT = 2076,
    Q_PARITY_AT = 2248,
};

const uint32_t kEdcReflected = 0xD8018001u; // 0x8001801B with its bits in reverse order

// ---- EDC, slicing by 8 ----

// t[0][b] is the EDC of the byte b; t[k][b] that of b followed by k zero
// bytes, so that eight bytes are folded in with eight lookups.
struct EdcTables {
    uint32_t t[8][256];
};

constexpr EdcTables make_edc_tables()
{
    EdcTables e{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int b = 0; b < 8; b++) v = (v >> 1) ^ ((v & 1) ? kEdcReflected : 0);
        e.t[0][i] = v;
    }
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++) e.t[k][i] = (e.t[k - 1][i] >> 8) ^ e.t[0][e.t[k - 1][i] & 0xFF];
    return e;
}

constexpr EdcTables kEdc = make_edc_tables();

inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t edc_slice8(const uint8_t *p, size_t n, uint32_t crc)
{
    const auto &t = kEdc.t;
    for (; n >= 8; n -= 8, p += 8) {
        crc ^= le32(p);
        crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][crc >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; n--, p++) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
    return crc;
}

// ---- CRC16, slicing by 16 ----

// t[0][b] is the CRC16 change that byte b makes at the top of the
// register; t[k][b] that of b followed by k zero bytes.
struct Crc16Tables {
    uint16_t t[16][256];
};

constexpr Crc16Tables make_crc16_tables()
{
    Crc16Tables c{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i << 8;
        for (int b = 0; b < 8; b++) v = (v & 0x8000) ? (v << 1) ^ 0x1021 : v << 1;
        c.t[0][i] = uint16_t(v);
    }
    for (int k = 1; k < 16; k++)
        for (int i = 0; i < 256; i++)
            c.t[k][i] = uint16_t((c.t[k - 1][i] << 8) ^ c.t[0][(c.t[k - 1][i] >> 8) & 0xFF]);
    return c;
}

constexpr Crc16Tables kCrc16 = make_crc16_tables();

uint16_t crc16_slice16(const uint8_t *p, size_t n, uint16_t crc)
{
    const auto &t = kCrc16.t;
    for (; n >= 16; n -= 16, p += 16) {
        uint16_t v = uint16_t(t[15][(crc >> 8) ^ p[0]] ^ t[14][(crc & 0xFF) ^ p[1]]);
        for (int k = 2; k < 16; k++) v = uint16_t(v ^ t[15 - k][p[k]]);
        crc = v;
    }
    for (; n > 0; n--, p++) crc = uint16_t((crc << 8) ^ t[0][((crc >> 8) ^ *p) & 0xFF]);
    return crc;
}

#ifdef HALVORN_CD_CLMUL

// ---- EDC, carry-less multiplication ----
//
// A 16-byte block loaded little-endian holds, bit i, the coefficient of
// x^(127 - i): the reflected order of the CRC. Moving a block d bits
// further along the message multiplies it by x^d; with the block split
// into H (its low half, the higher powers) and L, H * x^(d + 64) and
// L * x^d are each replaced by a 64 x 33-bit product with x^(d + 32) and
// x^(d - 32) reduced modulo the polynomial, which lands below x^128 and
// can be XORed onto the block found there. The constants are those
// remainders in reflected order, shifted left once because the product
// of two reflected 64-bit values comes out one bit low. What remains of
// the folding is one block, whose EDC the tables finish.

// x^n modulo the polynomial, reflected, shifted as the products need it.
constexpr uint64_t fold_constant(uint32_t n)
{
    uint64_t r = 1;
    for (uint32_t i = 0; i < n; i++) {
        r <<= 1;
        if (r >> 32) r ^= 0x18001801Bull;
    }
    uint64_t reflected = 0;
    for (int i = 0; i < 32; i++)
        if ((r >> i) & 1) reflected |= uint64_t(1) << (31 - i);
    return reflected << 1;
}

constexpr uint64_t kFold4High = fold_constant(4 * 128 + 32), kFold4Low = fold_constant(4 * 128 - 32);
constexpr uint64_t kFold1High = fold_constant(128 + 32), kFold1Low = fold_constant(128 - 32);

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Folds the n >= 64 bytes at p, the first block XORed with first and
// each block loaded by Load, down to one block; *p and *n are left at the
// bytes past the last whole block.
template <__m128i (*Load)(const uint8_t *)>
__attribute__((target("pclmul,ssse3"))) inline __m128i fold_all(const uint8_t **pp, size_t *pn, __m128i first,
                                                                 __m128i k4, __m128i k1)
{
    const uint8_t *p = *pp;
    size_t n = *pn;
    __m128i a0 = _mm_xor_si128(Load(p), first);
    __m128i a1 = Load(p + 16), a2 = Load(p + 32), a3 = Load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
        a0 = _mm_xor_si128(fold(a0, k4), Load(p));
        a1 = _mm_xor_si128(fold(a1, k4), Load(p + 16));
        a2 = _mm_xor_si128(fold(a2, k4), Load(p + 32));
        a3 = _mm_xor_si128(fold(a3, k4), Load(p + 48));
    }
    a1 = _mm_xor_si128(fold(a0, k1), a1);
    a2 = _mm_xor_si128(fold(a1, k1), a2);
    a3 = _mm_xor_si128(fold(a2, k1), a3);
    for (; n >= 16; n -= 16, p += 16) a3 = _mm_xor_si128(fold(a3, k1), Load(p));
    *pp = p;
    *pn = n;
    return a3;
}

__attribute__((target("pclmul,ssse3"))) uint32_t edc_clmul(const uint8_t *p, size_t n, uint32_t crc)
{
    if (n < 64) return edc_slice8(p, n, crc);
    const __m128i k4 = _mm_set_epi64x(int64_t(kFold4Low), int64_t(kFold4High));
    const __m128i k1 = _mm_set_epi64x(int64_t(kFold1Low), int64_t(kFold1High));
    // A running EDC is the same as that many bits XORed onto the message.
    __m128i a = fold_all<load>(&p, &n, _mm_cvtsi32_si128(int(crc)), k4, k1);
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), a);
    return edc_slice8(p, n, edc_slice8(last, sizeof last, 0));
}

// ---- CRC16, carry-less multiplication ----
//
// The CRC16 is not reflected, so each 16-byte block is loaded with its
// bytes reversed: bit 127 of the register is then the first bit of the
// block, the highest power of x. Moving a block d bits further along the
// message multiplies it by x^d; with the block split into H (the upper
// half) and L, H * x^(d + 64) and L * x^d are each replaced by H and L
// times those powers reduced modulo the polynomial (16 bits), an 80-bit
// product that fits below the block it is XORed onto. Only the remainder
// modulo the polynomial matters, so the last block left by the folding
// has the same CRC16 as the message it stands for; the tables finish it.

constexpr uint64_t crc16_power(uint32_t n)
{
    uint32_t r = 1;
    for (uint32_t i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x11021;
    }
    return r;
}

constexpr uint64_t kCrc16Fold4High = crc16_power(4 * 128 + 64), kCrc16Fold4Low = crc16_power(4 * 128);
constexpr uint64_t kCrc16Fold1High = crc16_power(128 + 64), kCrc16Fold1Low = crc16_power(128);

__attribute__((target("pclmul,ssse3"))) inline __m128i reverse_bytes(__m128i x)
{
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_reversed(const uint8_t *p)
{
    return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("pclmul,ssse3"))) uint16_t crc16_clmul(const uint8_t *p, size_t n, uint16_t crc)
{
    if (n < 64) return crc16_slice16(p, n, crc);
    const __m128i k4 = _mm_set_epi64x(int64_t(kCrc16Fold4High), int64_t(kCrc16Fold4Low));
    const __m128i k1 = _mm_set_epi64x(int64_t(kCrc16Fold1High), int64_t(kCrc16Fold1Low));
    // A running CRC16 is the same as its bits XORed onto the first two bytes.
    __m128i a = fold_all<load_reversed>(&p, &n, _mm_set_epi64x(int64_t(uint64_t(crc) << 48), 0), k4, k1);
    // Back in message order, the block is 16 bytes whose CRC16 from 0 is
    // the message's so far.
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), reverse_bytes(a));
    return crc16_slice16(p, n, crc16_slice16(last, sizeof last, 0));
}

bool detect_clmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#endif

// ---- ECC: P and Q parity ----
//
// Bytes 12 to 2351 are 1170 words of two bytes, each byte in its own code
// words; laid out as 26 rows of 43 words (86 bytes), rows 0 to 23 are
// data, 24 and 25 the P parity, and the Q parity follows. P code words
// run down a column: a row is 86 bytes side by side, one per code word,
// and each code word's symbols are weighted by alpha^(25 - row). Q code
// word d takes word m of row (d + m) mod 26, weighted by alpha^(44 - m).
// A mode 2 sector's parity is computed with its header taken as zero.
//
// For Q, word m of row r belongs to code word (r - m) mod 26. Row r is
// laid at word 25 - r of a 68-word line B, so that its word m lands at
// k = m - r + 25 and k mod 26 = 25 - d names the code word: every row
// goes in as one contiguous run of bytes, and code word d gathers words
// 25 - d, 51 - d and 77 - d of B at the end. Its weight alpha^(44 - m)
// splits into alpha^(25 - r), the same for a whole row and so applied by
// Horner's rule as the rows go in, and alpha^(44 - k), applied to the
// three words once.

enum {
    ECC_WORDS_AT = 12,
    ECC_ROW = 86,
    Q_LINE = 136, // B: 68 words
    Q_LANES = 52, // 26 code words of two bytes
    Q_PAD = 160,  // B with zeros behind it, for the gather at the end
};

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, alpha = 2. Plain arrays: a
// worker thread may still be restoring sectors while the program exits
// and static objects with destructors go away.
struct Gf {
    uint8_t exp[768];                 // alpha^i for i < 510, then zeros
    uint16_t log[256];                // log[0] points into the zeros
    uint8_t div3[256];                // v / (alpha + 1)
    uint8_t inv3_lo[16], inv3_hi[16]; // the same by nibbles
    // For Q lane x: the exponents of the three words of B that it gathers
    // (k, k + 26, k + 52), with alpha^2 / (alpha + 1) folded in.
    uint8_t q_exp[3][Q_LANES];
};

constexpr Gf make_gf()
{
    Gf g{};
    uint32_t x = 1;
    for (int i = 0; i < 255; i++) {
        g.exp[i] = g.exp[i + 255] = uint8_t(x);
        g.log[x] = uint16_t(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    g.log[0] = 512;
    int log3 = g.log[3];
    for (int v = 1; v < 256; v++) g.div3[v] = g.exp[(g.log[v] + 255 - log3) % 255];
    for (int n = 0; n < 16; n++) {
        g.inv3_lo[n] = g.div3[n];
        g.inv3_hi[n] = g.div3[n << 4];
    }
    for (int lane = 0; lane < Q_LANES; lane++) {
        int j = 25 - lane / 2;
        for (int t = 0; t < 3; t++)
            g.q_exp[t][lane] = uint8_t(((44 - (j + 26 * t) - log3) % 255 + 510) % 255);
    }
    return g;
}

constexpr Gf kGf = make_gf();

inline uint8_t gf_mul_exp(uint8_t v, uint8_t e) { return kGf.exp[kGf.log[v] + e]; }

// The Q parity from B's plain sums (b0) and weighted sums (bh), each
// Q_PAD bytes, zero from Q_LINE on. With S0 a code word's plain sum and S1
// its weighted one, the parity symbols p1 (weight alpha) and p2 (weight
// 1) solve S0 + p1 + p2 = 0 and S1 + alpha p1 + p2 = 0: p1 = (S0 + S1) /
// (alpha + 1), p2 = S0 + p1. The same holds for P.
void q_finish(const uint8_t *b0, const uint8_t *bh, uint8_t *sec)
{
    for (int lane = 0; lane < Q_LANES; lane++) {
        int y = 50 - (lane & ~1) + (lane & 1); // word 25 - d of B, byte lane & 1
        uint8_t s0 = uint8_t(b0[y] ^ b0[y + 52] ^ b0[y + 104]);
        uint8_t p1 = uint8_t(kGf.div3[s0] ^ gf_mul_exp(bh[y], kGf.q_exp[0][lane]) ^
                             gf_mul_exp(bh[y + 52], kGf.q_exp[1][lane]) ^
                             gf_mul_exp(bh[y + 104], kGf.q_exp[2][lane]));
        sec[Q_PARITY_AT + lane] = p1;
        sec[Q_PARITY_AT + Q_LANES + lane] = uint8_t(s0 ^ p1);
    }
}

// The portable path runs eight code words at a time, one per byte of a
// 64-bit word: multiplying by alpha is a shift with the reduction added
// where a byte's top bit was set.
inline uint64_t mul2x8(uint64_t x)
{
    uint64_t top = (x >> 7) & 0x0101010101010101ull;
    return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (top * 0x1D);
}

inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// XORs the 86 bytes of a row onto dst.
inline void xor_row(uint8_t *dst, const uint8_t *row)
{
    for (int w = 0; w < 80; w += 8) store64(dst + w, load64(dst + w) ^ load64(row + w));
    for (int i = 80; i < ECC_ROW; i++) dst[i] ^= row[i];
}

void parity_words(uint8_t *sec)
{
    const uint8_t *words = sec + ECC_WORDS_AT;
    uint64_t s0[11] = {0}, h[11] = {0}, row[11];
    for (int r = 0; r < 24; r++) {
        row[10] = 0;
        memcpy(row, words + ECC_ROW * r, ECC_ROW);
        for (int w = 0; w < 11; w++) {
            s0[w] ^= row[w];
            h[w] = mul2x8(h[w]) ^ row[w];
        }
    }
    // S1 = alpha^2 h: the data's weights are alpha^(25 - r).
    uint8_t a[88], b[88];
    for (int w = 0; w < 11; w++) store64(a + 8 * w, mul2x8(mul2x8(h[w])) ^ s0[w]);
    memcpy(b, s0, sizeof b);
    for (int i = 0; i < ECC_ROW; i++) {
        uint8_t p1 = kGf.div3[a[i]];
        sec[P_PARITY_AT + i] = p1;
        sec[P_PARITY_AT + ECC_ROW + i] = uint8_t(b[i] ^ p1);
    }

    uint8_t b0[Q_PAD] = {0}, bh[Q_PAD] = {0};
    for (int r = 0; r < 26; r++) {
        for (int w = 0; w < Q_LINE; w += 8) store64(bh + w, mul2x8(load64(bh + w)));
        xor_row(b0 + 50 - 2 * r, words + ECC_ROW * r);
        xor_row(bh + 50 - 2 * r, words + ECC_ROW * r);
    }
    q_finish(b0, bh, sec);
}

#if defined(HALVORN_CD_CLMUL) && (!defined(_WIN32) || defined(HALVORN_UNALIGNED_VECTOR_MOVE))
// The AVX2 path. On Windows only where the build makes every vector move
// an unaligned one: GCC cannot align the stack there to the 32 bytes of
// the registers it spills.
#define HALVORN_CD_AVX2 1

// 0xFF on bytes 50 to 135: loaded from byte 2r on, the bytes of B that
// row r fills.
struct QMask {
    uint8_t m[224];
};

constexpr QMask make_qmask()
{
    QMask q{};
    for (int i = 50; i < Q_LINE; i++) q.m[i] = 0xFF;
    return q;
}

constexpr QMask kQMask = make_qmask();

// The AVX2 finish of the Q parity works on B's words in their own order
// (byte y of B, y < 52, is lane 50 - (y & ~1) + (y & 1)). A code word's
// three weights are alpha^e, alpha^(e - 26) and alpha^(e - 52), so its
// weighted sum is alpha^(e - 52) (alpha^52 b + alpha^26 b' + b''): two
// products by a constant, by nibble tables, and one by a constant of each
// byte, bit by bit: mask[i][y] is 0xFF where that constant has bit i.
struct QFinish {
    uint8_t mul52_lo[16], mul52_hi[16], mul26_lo[16], mul26_hi[16];
    uint8_t mask[8][64];
};

constexpr QFinish make_qfinish()
{
    QFinish q{};
    for (int n = 0; n < 16; n++) {
        q.mul52_lo[n] = n ? kGf.exp[kGf.log[n] + 52] : 0;
        q.mul52_hi[n] = n ? kGf.exp[kGf.log[n << 4] + 52] : 0;
        q.mul26_lo[n] = n ? kGf.exp[kGf.log[n] + 26] : 0;
        q.mul26_hi[n] = n ? kGf.exp[kGf.log[n << 4] + 26] : 0;
    }
    for (int y = 0; y < Q_LANES; y++) {
        int lane = 50 - (y & ~1) + (y & 1);
        uint8_t c = kGf.exp[(kGf.q_exp[2][lane] + 255) % 255];
        for (int i = 0; i < 8; i++) q.mask[i][y] = (c >> i) & 1 ? 0xFF : 0;
    }
    return q;
}

constexpr QFinish kQFinish = make_qfinish();

__attribute__((target("avx2"))) inline __m256i load256(const uint8_t *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

__attribute__((target("avx2"))) inline void store256(uint8_t *p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

__attribute__((target("avx2"))) inline __m256i mul2x32(__m256i x)
{
    __m256i top = _mm256_cmpgt_epi8(_mm256_setzero_si256(), x);
    return _mm256_xor_si256(_mm256_add_epi8(x, x), _mm256_and_si256(top, _mm256_set1_epi8(0x1D)));
}

__attribute__((target("avx2"))) inline __m256i div3x32(__m256i x)
{
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kGf.inv3_lo)));
    const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kGf.inv3_hi)));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, nibble)),
                            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

__attribute__((target("avx2"))) inline __m256i mul_const32(__m256i x, const uint8_t *lo16, const uint8_t *hi16)
{
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo16)));
    const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(hi16)));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, nibble)),
                            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

// q_finish on 32 bytes of B's words at a time; plain and weighted are B's
// sums with zeros from Q_LINE to 192.
__attribute__((target("avx2"))) void q_finish_avx2(const uint8_t *plain, const uint8_t *weighted, uint8_t *sec)
{
    uint8_t p1[64], p2[64];
    for (int h = 0; h < 2; h++) {
        int y = 32 * h;
        __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(load256(plain + y), load256(plain + y + 52)),
                                      load256(plain + y + 104));
        __m256i u = _mm256_xor_si256(
            _mm256_xor_si256(mul_const32(load256(weighted + y), kQFinish.mul52_lo, kQFinish.mul52_hi),
                             mul_const32(load256(weighted + y + 52), kQFinish.mul26_lo, kQFinish.mul26_hi)),
            load256(weighted + y + 104));
        __m256i acc = _mm256_setzero_si256();
        for (int i = 0; i < 8; i++) {
            acc = _mm256_xor_si256(acc, _mm256_and_si256(u, load256(kQFinish.mask[i] + y)));
            u = mul2x32(u);
        }
        __m256i a = _mm256_xor_si256(div3x32(s0), acc);
        store256(p1 + y, a);
        store256(p2 + y, _mm256_xor_si256(s0, a));
    }
    for (int y = 0; y < Q_LANES; y++) {
        int lane = 50 - (y & ~1) + (y & 1);
        sec[Q_PARITY_AT + lane] = p1[y];
        sec[Q_PARITY_AT + Q_LANES + lane] = p2[y];
    }
}

__attribute__((target("avx2"))) void parity_avx2(uint8_t *sec)
{
    const uint8_t *words = sec + ECC_WORDS_AT;
    // P: three registers a row; the 10 bytes past each row are lanes of no
    // code word, dropped when the parity is written.
    __m256i s0[3], h[3];
    for (int i = 0; i < 3; i++) s0[i] = h[i] = _mm256_setzero_si256();
    for (int r = 0; r < 24; r++)
        for (int i = 0; i < 3; i++) {
            __m256i x = load256(words + ECC_ROW * r + 32 * i);
            s0[i] = _mm256_xor_si256(s0[i], x);
            h[i] = _mm256_xor_si256(mul2x32(h[i]), x);
        }
    __m256i p1[3], p2[3];
    for (int i = 0; i < 3; i++) {
        p1[i] = div3x32(_mm256_xor_si256(mul2x32(mul2x32(h[i])), s0[i]));
        p2[i] = _mm256_xor_si256(s0[i], p1[i]);
    }
    // In this order, each store's tail is overwritten by the next one, the
    // last one's by the Q parity.
    for (int i = 0; i < 3; i++) store256(sec + P_PARITY_AT + 32 * i, p1[i]);
    for (int i = 0; i < 3; i++) store256(sec + P_PARITY_AT + ECC_ROW + 32 * i, p2[i]);

    // Q: row r read from 50 - 2r bytes before its start, so that it falls
    // on B's bytes 50 - 2r on; the mask keeps its own 86 bytes. Row 0 would
    // be read from before the sector: it comes from a copy.
    uint8_t first_row[Q_PAD] = {0};
    memcpy(first_row + 50, words, ECC_ROW);
    __m256i b0[5], bh[5];
    for (int i = 0; i < 5; i++) b0[i] = bh[i] = _mm256_setzero_si256();
    for (int r = 0; r < 26; r++) {
        const uint8_t *from = r == 0 ? first_row : words + (ECC_ROW + 2) * r - 50;
        for (int i = 0; i < 5; i++) {
            __m256i x = _mm256_and_si256(load256(from + 32 * i), load256(kQMask.m + 2 * r + 32 * i));
            b0[i] = _mm256_xor_si256(b0[i], x);
            bh[i] = _mm256_xor_si256(mul2x32(bh[i]), x);
        }
    }
    uint8_t plain[192], weighted[192];
    for (int i = 0; i < 5; i++) {
        store256(plain + 32 * i, b0[i]);
        store256(weighted + 32 * i, bh[i]);
    }
    store256(plain + 160, _mm256_setzero_si256());
    store256(weighted + 160, _mm256_setzero_si256());
    q_finish_avx2(plain, weighted, sec);
}

bool detect_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

bool all_zero(const uint8_t *p, size_t n)
{
    uint8_t any = 0;
    for (size_t i = 0; i < n; i++) any |= p[i];
    return any == 0;
}

} // namespace

int64_t cd_address(const uint8_t *sector)
{
    // Minutes run to 99, seconds to 59, frames to 74.
    static const int kLimit[3] = {100, 60, 75};
    int64_t frames = 0;
    for (int i = 0; i < 3; i++) {
        uint8_t b = sector[CD_ADDRESS_AT + i];
        int hi = b >> 4, lo = b & 0x0F;
        if (hi > 9 || lo > 9 || hi * 10 + lo >= kLimit[i]) return -1;
        frames = frames * kLimit[i] + hi * 10 + lo;
    }
    return frames;
}

bool cd_edc_has_clmul()
{
#ifdef HALVORN_CD_CLMUL
    static const bool has = detect_clmul();
    return has;
#else
    return false;
#endif
}

uint32_t cd_edc_path(int path, const uint8_t *p, size_t n, uint32_t crc)
{
#ifdef HALVORN_CD_CLMUL
    if (path != CD_EDC_PORTABLE && cd_edc_has_clmul()) return edc_clmul(p, n, crc);
#else
    (void)path;
#endif
    return edc_slice8(p, n, crc);
}

uint32_t cd_edc(const uint8_t *p, size_t n, uint32_t crc) { return cd_edc_path(CD_EDC_FASTEST, p, n, crc); }

uint16_t cd_crc16_path(int path, const uint8_t *p, size_t n, uint16_t crc)
{
#ifdef HALVORN_CD_CLMUL
    if (path != CD_PATH_PORTABLE && cd_edc_has_clmul()) return crc16_clmul(p, n, crc);
#else
    (void)path;
#endif
    return crc16_slice16(p, n, crc);
}

uint16_t cd_crc16(const uint8_t *p, size_t n, uint16_t crc) { return cd_crc16_path(CD_PATH_FASTEST, p, n, crc); }

int cd_check_edc(const uint8_t *s, int mode)
{
    size_t from = 0, at = MODE1_EDC_AT;
    if (mode == 2) {
        from = MODE2_EDC_FROM;
        at = (s[CD_SUBMODE_AT] & SUBMODE_FORM2) ? FORM2_EDC_AT : FORM1_EDC_AT;
    }
    uint32_t stored = le32(s + at);
    // Some converters from 2048-byte images write raw sectors with all
    // these bytes zero: nothing to check them against.
    if (stored == 0 && (mode == 2 || all_zero(s + MODE1_ECC_AT, CD_SECTOR_BYTES - MODE1_ECC_AT)))
        return CD_CHECK_NO_EDC;
    return cd_edc(s + from, at - from) == stored ? CD_CHECK_OK : CD_CHECK_BAD_EDC;
}

int cd_check_sector_edc(const uint8_t *s, size_t have, int64_t frame, int mode, int edc)
{
    if (have <= CD_MODE_AT || memcmp(s, kCdSync, CD_SYNC_BYTES) != 0 || s[CD_MODE_AT] != mode ||
        cd_address(s) != frame)
        return CD_CHECK_BAD_HEADER;
    if (have < CD_SECTOR_BYTES) return CD_CHECK_OK;
    return edc >= 0 ? edc : cd_check_edc(s, mode);
}

int cd_check_sector(const uint8_t *s, size_t have, int64_t frame, int mode)
{
    return cd_check_sector_edc(s, have, frame, mode, -1);
}

bool cd_ecc_has_avx2()
{
#ifdef HALVORN_CD_AVX2
    static const bool has = detect_avx2();
    return has;
#else
    return false;
#endif
}

void cd_restore_ecc_path(int path, uint8_t *sec)
{
    memcpy(sec, kCdSync, CD_SYNC_BYTES);
    uint8_t header[4];
    memcpy(header, sec + CD_ADDRESS_AT, 4);
    bool mode2 = header[3] == 2;
    if (mode2) memset(sec + CD_ADDRESS_AT, 0, 4);
#ifdef HALVORN_CD_AVX2
    if (path != CD_PATH_PORTABLE && cd_ecc_has_avx2())
        parity_avx2(sec);
    else
        parity_words(sec);
#else
    (void)path;
    parity_words(sec);
#endif
    if (mode2) memcpy(sec + CD_ADDRESS_AT, header, 4);
}

void cd_restore_ecc(uint8_t *sec) { cd_restore_ecc_path(CD_PATH_FASTEST, sec); }
