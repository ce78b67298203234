#include "platform/chd_codecs.h"

#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#ifdef HALVORN_CHD_ALL_CODECS
#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zstd.h>
#endif

namespace {

enum {
    FRAME = 2448,
    SECTOR = 2352,
    SUBCODE = 96,
    SAMPLES_PER_FRAME = SECTOR / 4, // 16-bit stereo
    FLAC_HEADER = 42,               // "fLaC" and a STREAMINFO block
    SYNC_LEN = 12,
    HEADER_START = 12,
};

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1. Parity is computed eight code
// words at a time, one per byte of a 64-bit word: multiplying by alpha = 2
// is a shift with the reduction added where a byte's top bit was set.
inline uint64_t mul2x8(uint64_t x)
{
    uint64_t top = (x >> 7) & 0x0101010101010101ull;
    return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (top * 0x1D);
}

// Division by alpha + 1 = 3, which solving for a code word's first parity
// symbol needs. A plain array: the worker thread may still be decoding
// while the program exits and static objects with destructors go away.
struct Div3 {
    uint8_t t[256];
};

const uint8_t *div3_table()
{
    static const Div3 table = [] {
        uint8_t exp[255];
        uint8_t log[256] = {0};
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
    }();
    return table.t;
}

// Parity of `lanes` code words run side by side. Every code word has its
// data symbols d_0 .. d_(k-1) in s0 (their sum) and h (Horner's sum of
// d_i * alpha^(k-1-i)); its n = k + 2 symbols must sum to zero plainly and
// weighted by alpha^(n-1-i), so with S1 = h * alpha^2 the parity symbols
// are (S0 + S1) / (alpha + 1) and S0 + that.
void solve_parity(const uint64_t *s0, const uint64_t *h, int lanes, uint8_t *first, uint8_t *second)
{
    const uint8_t *div3 = div3_table();
    uint8_t a[88], b[88];
    uint64_t s1[11];
    int words = (lanes + 7) / 8;
    for (int w = 0; w < words; w++) s1[w] = mul2x8(mul2x8(h[w])) ^ s0[w];
    memcpy(a, s1, size_t(words) * 8);
    memcpy(b, s0, size_t(words) * 8);
    for (int i = 0; i < lanes; i++) {
        first[i] = div3[a[i]];
        second[i] = uint8_t(b[i] ^ first[i]);
    }
}

// Puts back the sync and the P and Q parity of a sector stored without
// them (ECMA-130). Bytes 12 to 2351 are 1170 words of two bytes, each byte
// in its own code words; laid out as 26 rows of 43 words, rows 0 to 23 are
// data, 24 and 25 the P parity, and the Q parity follows. P code words run
// down a column (a row is 86 bytes side by side, one per code word); Q
// code word d takes word m of row (d + m) mod 26. A mode 2 sector's parity
// is computed with its header taken as zero.
void restore_sector(uint8_t *sec)
{
    static const uint8_t kSync[SYNC_LEN] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(sec, kSync, SYNC_LEN);
    uint8_t header[4];
    memcpy(header, sec + HEADER_START, 4);
    bool mode2 = header[3] == 2;
    if (mode2) memset(sec + HEADER_START, 0, 4);
    const uint8_t *words = sec + HEADER_START;

    uint64_t s0[11] = {0}, h[11] = {0}, row[11];
    for (int r = 0; r < 24; r++) {
        row[10] = 0;
        memcpy(row, words + 86 * r, 86);
        for (int w = 0; w < 11; w++) {
            s0[w] ^= row[w];
            h[w] = mul2x8(h[w]) ^ row[w];
        }
    }
    solve_parity(s0, h, 86, sec + 2076, sec + 2162);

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
    solve_parity(q0, qh, 52, sec + 2248, sec + 2300);
    if (mode2) memcpy(sec + HEADER_START, header, 4);
}

} // namespace

struct ChdCodecs {
    uint32_t hunk_bytes = 0;
    uint32_t frames = 0;
    z_stream z;
    bool z_ready = false;
    std::vector<uint8_t> sectors; // frames * 2352, on their way into frames
    std::vector<uint8_t> subcode; // frames * 96
#ifdef HALVORN_CHD_ALL_CODECS
    lzma_stream lz = LZMA_STREAM_INIT;
    ZSTD_DCtx *zstd = nullptr;
    FLAC__StreamDecoder *flac = nullptr;
    // The FLAC stream of one hunk: a made-up header, then the hunk's bytes.
    uint8_t flac_header[FLAC_HEADER];
    const uint8_t *flac_src = nullptr;
    size_t flac_len = 0, flac_pos = 0; // position in header + source
    uint32_t flac_samples = 0;         // stereo samples delivered so far
    bool flac_bad = false;
#endif
};

namespace {

// Inflates raw deflate data to exactly n bytes.
bool inflate_exact(ChdCodecs *c, const uint8_t *src, size_t len, uint8_t *dst, size_t n)
{
    if (inflateReset(&c->z) != Z_OK) return false;
    c->z.next_in = const_cast<Bytef *>(src);
    c->z.avail_in = uInt(len);
    c->z.next_out = dst;
    c->z.avail_out = uInt(n);
    int r = inflate(&c->z, Z_FINISH);
    // The CRC of the whole hunk decides; a stream that filled the buffer
    // without its end marker is accepted as the format's own reader does.
    return (r == Z_STREAM_END || r == Z_BUF_ERROR || r == Z_OK) && c->z.total_out == n;
}

#ifdef HALVORN_CHD_ALL_CODECS

// smallest 2^k or 3 * 2^k not below max(4096, n): the dictionary chdman's
// encoder used for n bytes, which the stream does not record.
uint32_t lzma_dict_for(uint32_t n)
{
    if (n < 4096) n = 4096;
    for (uint32_t k = 12; k < 31; k++) {
        if ((uint32_t(1) << k) >= n) return uint32_t(1) << k;
        if ((uint32_t(3) << k) >= n) return uint32_t(3) << k;
    }
    return uint32_t(1) << 31;
}

// Raw LZMA1 without properties or end marker: lc 3, lp 0, pb 2.
bool unlzma_exact(ChdCodecs *c, const uint8_t *src, size_t len, uint8_t *dst, size_t n)
{
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6)) return false;
    opt.dict_size = lzma_dict_for(uint32_t(n));
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
#ifdef LZMA_FILTER_LZMA1EXT
    opt.ext_flags = 0;
    opt.ext_size_low = uint32_t(n);
    opt.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
#else
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
#endif
    if (lzma_raw_decoder(&c->lz, filters) != LZMA_OK) return false;
    c->lz.next_in = src;
    c->lz.avail_in = len;
    c->lz.next_out = dst;
    c->lz.avail_out = n;
    lzma_ret r = lzma_code(&c->lz, LZMA_FINISH);
    return (r == LZMA_STREAM_END || r == LZMA_OK) && c->lz.total_out == n;
}

bool unzstd_exact(ChdCodecs *c, const uint8_t *src, size_t len, uint8_t *dst, size_t n)
{
    size_t r = ZSTD_decompressDCtx(c->zstd, dst, n, src, len);
    return !ZSTD_isError(r) && r == n;
}

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes,
                                        void *ctx)
{
    ChdCodecs *c = static_cast<ChdCodecs *>(ctx);
    size_t total = FLAC_HEADER + c->flac_len;
    size_t n = 0;
    while (n < *bytes && c->flac_pos < total) {
        size_t at = c->flac_pos;
        size_t take;
        if (at < FLAC_HEADER) {
            take = FLAC_HEADER - at;
            if (take > *bytes - n) take = *bytes - n;
            memcpy(buffer + n, c->flac_header + at, take);
        } else {
            take = total - at;
            if (take > *bytes - n) take = *bytes - n;
            memcpy(buffer + n, c->flac_src + (at - FLAC_HEADER), take);
        }
        n += take;
        c->flac_pos += take;
    }
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder *, FLAC__uint64 *offset, void *ctx)
{
    *offset = static_cast<ChdCodecs *>(ctx)->flac_pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

// Samples go into the sector bytes high byte first, left then right: the
// byte order of audio in a CHD.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                          const FLAC__int32 *const buffer[], void *ctx)
{
    ChdCodecs *c = static_cast<ChdCodecs *>(ctx);
    uint32_t want = c->frames * SAMPLES_PER_FRAME;
    uint32_t block = frame->header.blocksize;
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 || block > want - c->flac_samples) {
        c->flac_bad = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    uint8_t *out = c->sectors.data() + size_t(c->flac_samples) * 4;
    for (uint32_t i = 0; i < block; i++) {
        for (int ch = 0; ch < 2; ch++) {
            uint32_t v = uint32_t(buffer[ch][i]);
            *out++ = uint8_t(v >> 8);
            *out++ = uint8_t(v);
        }
    }
    c->flac_samples += block;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *ctx)
{
    static_cast<ChdCodecs *>(ctx)->flac_bad = true;
}

// The stored FLAC frames carry no stream header: this one says 44,100 Hz,
// 2 channels, 16 bits, blocks of at most the size chdman's encoder used
// (F * 588 samples halved until at most 2352), length and MD5 unknown.
void flac_make_header(ChdCodecs *c)
{
    uint32_t block = c->frames * SAMPLES_PER_FRAME;
    while (block > 2352) block /= 2;
    static const uint8_t kHead[8] = {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22};
    static const uint8_t kFormat[8] = {0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x00, 0x00, 0x00};
    uint8_t *h = c->flac_header;
    memset(h, 0, FLAC_HEADER);
    memcpy(h, kHead, 8);
    h[8] = h[10] = uint8_t(block >> 8);
    h[9] = h[11] = uint8_t(block);
    memcpy(h + 18, kFormat, 8);
}

// FLAC frames of the sector bytes, then the deflated subcode right after
// the last byte FLAC used.
bool decode_cdfl(ChdCodecs *c, const uint8_t *src, size_t len)
{
    c->flac_src = src;
    c->flac_len = len;
    c->flac_pos = 0;
    c->flac_samples = 0;
    c->flac_bad = false;
    if (FLAC__stream_decoder_init_stream(c->flac, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write,
                                         nullptr, flac_error, c) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    uint32_t want = c->frames * SAMPLES_PER_FRAME;
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(c->flac);
    // Every frame brings at least one sample or ends the stream; the bound
    // only guards against a decoder that neither advances nor fails.
    for (uint32_t round = 0; ok && !c->flac_bad && c->flac_samples < want && round <= want; round++) {
        uint32_t before = c->flac_samples;
        ok = FLAC__stream_decoder_process_single(c->flac);
        FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(c->flac);
        if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
        if (c->flac_samples == before) break;
    }
    FLAC__uint64 pos = 0;
    bool placed = ok && !c->flac_bad && c->flac_samples == want &&
                  FLAC__stream_decoder_get_decode_position(c->flac, &pos) && pos >= FLAC_HEADER &&
                  pos - FLAC_HEADER <= len;
    FLAC__stream_decoder_finish(c->flac);
    if (!placed) return false;
    size_t used = size_t(pos - FLAC_HEADER);
    return inflate_exact(c, src + used, len - used, c->subcode.data(), c->subcode.size());
}

#endif // HALVORN_CHD_ALL_CODECS

// The CD front end of cdzl, cdlz and cdzs.
bool decode_front_end(ChdCodecs *c, int codec, const uint8_t *src, size_t len)
{
    size_t bitmap = (c->frames + 7) / 8;
    size_t len_bytes = c->hunk_bytes < 65536 ? 2 : 3;
    if (len < bitmap + len_bytes) return false;
    const uint8_t *p = src + bitmap;
    size_t base = len_bytes == 2 ? (size_t(p[0]) << 8 | p[1]) : (size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2]);
    size_t rest = len - bitmap - len_bytes;
    if (base > rest) return false;
    const uint8_t *base_src = p + len_bytes, *sub_src = base_src + base;
    size_t sub_len = rest - base;
    uint8_t *sec = c->sectors.data(), *sub = c->subcode.data();
    size_t sec_n = c->sectors.size(), sub_n = c->subcode.size();
    switch (codec) {
    case CHD_CODEC_CDZL:
        return inflate_exact(c, base_src, base, sec, sec_n) && inflate_exact(c, sub_src, sub_len, sub, sub_n);
#ifdef HALVORN_CHD_ALL_CODECS
    case CHD_CODEC_CDLZ:
        return unlzma_exact(c, base_src, base, sec, sec_n) && inflate_exact(c, sub_src, sub_len, sub, sub_n);
    case CHD_CODEC_CDZS:
        return unzstd_exact(c, base_src, base, sec, sec_n) && unzstd_exact(c, sub_src, sub_len, sub, sub_n);
#endif
    default:
        return false;
    }
}

} // namespace

ChdCodecs *chd_codecs_new(uint32_t hunk_bytes)
{
    ChdCodecs *c = new (std::nothrow) ChdCodecs;
    if (!c) return nullptr;
    c->hunk_bytes = hunk_bytes;
    c->frames = hunk_bytes / FRAME;
    memset(&c->z, 0, sizeof c->z);
    bool ok = inflateInit2(&c->z, -15) == Z_OK;
    c->z_ready = ok;
#ifdef HALVORN_CHD_ALL_CODECS
    c->zstd = ZSTD_createDCtx();
    c->flac = FLAC__stream_decoder_new();
    ok = ok && c->zstd && c->flac;
    if (ok) flac_make_header(c);
#endif
    if (ok) {
        c->sectors.resize(size_t(c->frames) * SECTOR);
        c->subcode.resize(size_t(c->frames) * SUBCODE);
    }
    if (!ok) {
        chd_codecs_free(c);
        return nullptr;
    }
    return c;
}

void chd_codecs_free(ChdCodecs *c)
{
    if (!c) return;
    if (c->z_ready) inflateEnd(&c->z);
#ifdef HALVORN_CHD_ALL_CODECS
    lzma_end(&c->lz);
    if (c->zstd) ZSTD_freeDCtx(c->zstd);
    if (c->flac) FLAC__stream_decoder_delete(c->flac);
#endif
    delete c;
}

bool chd_codec_available(int codec)
{
#ifdef HALVORN_CHD_ALL_CODECS
    return codec >= 0 && codec < CHD_CODEC_COUNT;
#else
    return codec == CHD_CODEC_CDZL;
#endif
}

bool chd_codec_decode(ChdCodecs *c, int codec, const uint8_t *src, size_t len, uint8_t *out)
{
    if (!chd_codec_available(codec)) return false;
    bool ok;
#ifdef HALVORN_CHD_ALL_CODECS
    if (codec == CHD_CODEC_CDFL) {
        ok = decode_cdfl(c, src, len);
        if (!ok) return false;
        for (uint32_t f = 0; f < c->frames; f++) {
            memcpy(out + size_t(f) * FRAME, c->sectors.data() + size_t(f) * SECTOR, SECTOR);
            memcpy(out + size_t(f) * FRAME + SECTOR, c->subcode.data() + size_t(f) * SUBCODE, SUBCODE);
        }
        return true;
    }
#endif
    ok = decode_front_end(c, codec, src, len);
    if (!ok) return false;
    for (uint32_t f = 0; f < c->frames; f++) {
        uint8_t *frame = out + size_t(f) * FRAME;
        memcpy(frame, c->sectors.data() + size_t(f) * SECTOR, SECTOR);
        memcpy(frame + SECTOR, c->subcode.data() + size_t(f) * SUBCODE, SUBCODE);
        if (src[f / 8] & (1u << (f % 8))) restore_sector(frame);
    }
    return true;
}
