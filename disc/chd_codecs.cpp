#include "disc/chd_codecs.h"

#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "base/deflate.h"
#include "disc/cd_sector.h"
#include "disc/chd_lzma.h"

#ifdef HALVORN_CHD_ALL_CODECS
#include <FLAC/stream_decoder.h>
#include <zstd.h>
#endif

namespace {

enum {
    FRAME = 2448,
    SECTOR = 2352,
    SUBCODE = 96,
    SAMPLES_PER_FRAME = SECTOR / 4, // 16-bit stereo
    FLAC_HEADER = 42,               // "fLaC" and a STREAMINFO block
};

} // namespace

struct ChdCodecs {
    uint32_t hunk_bytes = 0;
    uint32_t frames = 0;
    // SECTOR and SUBCODE held as data: a copy of a size the compiler does
    // not know goes to the C library's vector copy, which is several times
    // faster here than the string instructions it would inline.
    size_t sector_bytes = SECTOR, subcode_bytes = SUBCODE;
    z_stream z;
    bool z_ready = false;
    std::vector<uint8_t> sectors; // cdfl: frames * 2352, on their way into frames
    std::vector<uint8_t> subcode; // frames * 96
    ChdLzma lzma;
#ifdef HALVORN_CHD_ALL_CODECS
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

// ---- One block of deflate's fixed code ----
//
// A hunk's subcode is most often all zero (a CHD made from a BIN without
// subcode), which the encoder packs as one final block of the fixed
// Huffman code: a literal and a few matches at distance 1. zlib takes
// about 2 us a hunk for it, most of it copying those matches one byte at
// a time; this decoder writes them as runs. Other streams go to zlib.


// The fixed literal/length code looked up by the next 9 bits of the
// stream (deflate sends a code's bits first bit first, so the table is
// indexed by the bits reversed): the symbol and its code's length.
struct FixedCode {
    uint16_t sym[512];
    uint8_t len[512];
};

constexpr FixedCode make_fixed_code()
{
    FixedCode f{};
    // Symbols in runs of one code length: first symbol, first code, length.
    const uint32_t runs[4][3] = {{0, 0x30, 8}, {144, 0x190, 9}, {256, 0x00, 7}, {280, 0xC0, 8}};
    const uint32_t ends[4] = {144, 256, 280, 288};
    for (int k = 0; k < 4; k++)
        for (uint32_t s = runs[k][0]; s < ends[k]; s++) {
            uint32_t code = runs[k][1] + (s - runs[k][0]), l = runs[k][2], rev = 0;
            for (uint32_t b = 0; b < l; b++) rev |= ((code >> b) & 1) << (l - 1 - b);
            for (uint32_t e = 0; e < (1u << (9 - l)); e++) {
                f.sym[rev | (e << l)] = uint16_t(s);
                f.len[rev | (e << l)] = uint8_t(l);
            }
        }
    return f;
}

constexpr FixedCode kFixed = make_fixed_code();

// Deflate's bits, least significant first. Past the end the buffer fills
// with zeros (pad of them above the real bits); taking one of those sets
// `over`.
struct BitIn {
    const uint8_t *p, *end;
    uint64_t buf = 0;
    unsigned have = 0, pad = 0;
    bool over = false;
};

inline uint32_t bits_peek(BitIn &b, unsigned n)
{
    while (b.have < n) {
        if (b.p < b.end)
            b.buf |= uint64_t(*b.p++) << b.have;
        else
            b.pad += 8;
        b.have += 8;
    }
    return uint32_t(b.buf & ((uint64_t(1) << n) - 1));
}

inline void bits_drop(BitIn &b, unsigned n)
{
    b.buf >>= n;
    b.have -= n;
    if (b.have < b.pad) b.over = true;
}

inline uint32_t bits_take(BitIn &b, unsigned n)
{
    uint32_t v = bits_peek(b, n);
    bits_drop(b, n);
    return v;
}

// 1 when the stream is one final fixed block and decodes to exactly n
// bytes, or to more (zlib's verdict here: the buffer filled), 0 when it is
// such a block and damaged, -1 when it is another kind of stream.
int inflate_fixed(const uint8_t *src, size_t len, uint8_t *dst, size_t n)
{
    BitIn b;
    b.p = src;
    b.end = src + len;
    if (len == 0 || bits_take(b, 3) != 3) return -1; // final block, type 1
    size_t pos = 0;
    while (pos < n) {
        uint32_t peek = bits_peek(b, 9);
        unsigned sym = kFixed.sym[peek];
        bits_drop(b, kFixed.len[peek]);
        if (b.over) return 0;
        if (sym < 256) {
            dst[pos++] = uint8_t(sym);
            continue;
        }
        if (sym == 256) return 0; // ended short of n
        if (sym > 285) return 0;
        size_t count = kDeflateLenBase[sym - 257] + bits_take(b, kDeflateLenExtra[sym - 257]);
        uint32_t dcode = 0;
        for (int i = 0; i < 5; i++) dcode = dcode << 1 | bits_take(b, 1); // sent first bit first
        if (dcode > 29) return 0;
        size_t dist = kDeflateDistBase[dcode] + bits_take(b, kDeflateDistExtra[dcode]);
        if (b.over || dist > pos) return 0;
        if (count > n - pos) count = n - pos;
        if (dist == 1) {
            memset(dst + pos, dst[pos - 1], count);
        } else {
            for (size_t i = 0; i < count; i++) dst[pos + i] = dst[pos + i - dist];
        }
        pos += count;
    }
    return 1;
}

// Inflates raw deflate data to exactly n bytes.
bool inflate_exact(ChdCodecs *c, const uint8_t *src, size_t len, uint8_t *dst, size_t n)
{
    int fixed = inflate_fixed(src, len, dst, n);
    if (fixed >= 0) return fixed == 1;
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

// The CD front end of cdzl, cdlz and cdzs: the sector stream decoded into
// sec (frames * 2352 bytes), the subcode into the codec's own buffer.
bool decode_front_end(ChdCodecs *c, int codec, const uint8_t *src, size_t len, uint8_t *sec)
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
    uint8_t *sub = c->subcode.data();
    size_t sec_n = size_t(c->frames) * SECTOR, sub_n = c->subcode.size();
    switch (codec) {
    case CHD_CODEC_CDZL:
        return inflate_exact(c, base_src, base, sec, sec_n) && inflate_exact(c, sub_src, sub_len, sub, sub_n);
    case CHD_CODEC_CDLZ:
        return chd_lzma_decode(&c->lzma, base_src, base, sec, sec_n) && inflate_exact(c, sub_src, sub_len, sub, sub_n);
#ifdef HALVORN_CHD_ALL_CODECS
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
    return codec == CHD_CODEC_CDZL || codec == CHD_CODEC_CDLZ;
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
    // The sector stream goes straight into out, the frames' 2352-byte
    // sectors end to end, and each is then moved up to its frame, the last
    // first: frame f moves f * 96 bytes up, past no sector still to move,
    // within bytes the decode has just written (warm in this core's cache,
    // where a copy from a buffer of its own would write the whole hunk a
    // second time into lines the reading thread last held).
    ok = decode_front_end(c, codec, src, len, out);
    if (!ok) return false;
    for (uint32_t f = c->frames; f-- > 0;) {
        uint8_t *frame = out + size_t(f) * FRAME;
        if (f > 0) memmove(frame, out + size_t(f) * SECTOR, c->sector_bytes);
        memcpy(frame + SECTOR, c->subcode.data() + size_t(f) * SUBCODE, c->subcode_bytes);
        if (src[f / 8] & (1u << (f % 8))) cd_restore_ecc(frame);
    }
    return true;
}
