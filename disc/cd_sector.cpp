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

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

__attribute__((target("pclmul,sse2"))) uint32_t edc_clmul(const uint8_t *p, size_t n, uint32_t crc)
{
    if (n < 64) return edc_slice8(p, n, crc);
    const __m128i k4 = _mm_set_epi64x(int64_t(kFold4Low), int64_t(kFold4High));
    const __m128i k1 = _mm_set_epi64x(int64_t(kFold1Low), int64_t(kFold1High));
    // A running EDC is the same as that many bits XORed onto the message.
    __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
        a0 = _mm_xor_si128(fold(a0, k4), load(p));
        a1 = _mm_xor_si128(fold(a1, k4), load(p + 16));
        a2 = _mm_xor_si128(fold(a2, k4), load(p + 32));
        a3 = _mm_xor_si128(fold(a3, k4), load(p + 48));
    }
    a1 = _mm_xor_si128(fold(a0, k1), a1);
    a2 = _mm_xor_si128(fold(a1, k1), a2);
    a3 = _mm_xor_si128(fold(a2, k1), a3);
    for (; n >= 16; n -= 16, p += 16) a3 = _mm_xor_si128(fold(a3, k1), load(p));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), a3);
    return edc_slice8(p, n, edc_slice8(last, sizeof last, 0));
}

bool detect_clmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

#endif

// ---- ECC: P and Q parity ----

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1. Parity is computed eight code
// words at a time, one per byte of a 64-bit word: multiplying by alpha = 2
// is a shift with the reduction added where a byte's top bit was set.
inline uint64_t mul2x8(uint64_t x)
{
    uint64_t top = (x >> 7) & 0x0101010101010101ull;
    return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (top * 0x1D);
}

// Division by alpha + 1 = 3, which solving for a code word's first parity
// symbol needs. A plain array: a worker thread may still be restoring
// sectors while the program exits and static objects with destructors go
// away.
struct Div3 {
    uint8_t t[256];
};

constexpr Div3 make_div3()
{
    uint8_t exp[255] = {};
    uint8_t log[256] = {};
    uint32_t x = 1;
    for (int i = 0; i < 255; i++) {
        exp[i] = uint8_t(x);
        log[x] = uint8_t(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    Div3 d{};
    for (int v = 1; v < 256; v++) d.t[v] = exp[(log[v] + 255 - log[3]) % 255];
    return d;
}

constexpr Div3 kDiv3 = make_div3();

// Parity of `lanes` code words run side by side. Every code word has its
// data symbols d_0 .. d_(k-1) in s0 (their sum) and h (Horner's sum of
// d_i * alpha^(k-1-i)); its n = k + 2 symbols must sum to zero plainly and
// weighted by alpha^(n-1-i), so with S1 = h * alpha^2 the parity symbols
// are (S0 + S1) / (alpha + 1) and S0 + that.
void solve_parity(const uint64_t *s0, const uint64_t *h, int lanes, uint8_t *first, uint8_t *second)
{
    uint8_t a[88], b[88];
    uint64_t s1[11];
    int words = (lanes + 7) / 8;
    for (int w = 0; w < words; w++) s1[w] = mul2x8(mul2x8(h[w])) ^ s0[w];
    memcpy(a, s1, size_t(words) * 8);
    memcpy(b, s0, size_t(words) * 8);
    for (int i = 0; i < lanes; i++) {
        first[i] = kDiv3.t[a[i]];
        second[i] = uint8_t(b[i] ^ first[i]);
    }
}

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

int cd_check_sector(const uint8_t *s, size_t have, int64_t frame, int mode)
{
    if (have <= CD_MODE_AT || memcmp(s, kCdSync, CD_SYNC_BYTES) != 0 || s[CD_MODE_AT] != mode ||
        cd_address(s) != frame)
        return CD_CHECK_BAD_HEADER;
    if (have < CD_SECTOR_BYTES) return CD_CHECK_OK;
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

// Bytes 12 to 2351 are 1170 words of two bytes, each byte in its own code
// words; laid out as 26 rows of 43 words, rows 0 to 23 are data, 24 and
// 25 the P parity, and the Q parity follows. P code words run down a
// column (a row is 86 bytes side by side, one per code word); Q code word
// d takes word m of row (d + m) mod 26. A mode 2 sector's parity is
// computed with its header taken as zero.
void cd_restore_ecc(uint8_t *sec)
{
    memcpy(sec, kCdSync, CD_SYNC_BYTES);
    uint8_t header[4];
    memcpy(header, sec + CD_ADDRESS_AT, 4);
    bool mode2 = header[3] == 2;
    if (mode2) memset(sec + CD_ADDRESS_AT, 0, 4);
    const uint8_t *words = sec + CD_ADDRESS_AT;

    uint64_t s0[11] = {0}, h[11] = {0}, row[11];
    for (int r = 0; r < 24; r++) {
        row[10] = 0;
        memcpy(row, words + 86 * r, 86);
        for (int w = 0; w < 11; w++) {
            s0[w] ^= row[w];
            h[w] = mul2x8(h[w]) ^ row[w];
        }
    }
    solve_parity(s0, h, 86, sec + P_PARITY_AT, sec + P_PARITY_AT + 86);

    // The 26 x 43 words column by column, so that the words a Q code word
    // takes from column m are that column turned by m rows.
    uint16_t columns[43][26];
    for (int r = 0; r < 26; r++)
        for (int m = 0; m < 43; m++) memcpy(&columns[m][r], words + 86 * r + 2 * m, 2);
    uint64_t q0[7] = {0}, qh[7] = {0}, diag[7];
    for (int m = 0; m < 43; m++) {
        uint8_t x[56] = {0};
        size_t turn = size_t(m % 26);
        memcpy(x, &columns[m][turn], 2 * (26 - turn));
        memcpy(x + 2 * (26 - turn), &columns[m][0], 2 * turn);
        memcpy(diag, x, sizeof diag);
        for (int w = 0; w < 7; w++) {
            q0[w] ^= diag[w];
            qh[w] = mul2x8(qh[w]) ^ diag[w];
        }
    }
    solve_parity(q0, qh, 52, sec + Q_PARITY_AT, sec + Q_PARITY_AT + 52);
    if (mode2) memcpy(sec + CD_ADDRESS_AT, header, 4);
}
