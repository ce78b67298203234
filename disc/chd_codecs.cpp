#include "disc/chd_codecs.h"

#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "disc/cd_sector.h"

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
        memcpy(frame, c->sectors.data() + size_t(f) * SECTOR, c->sector_bytes);
        memcpy(frame + SECTOR, c->subcode.data() + size_t(f) * SUBCODE, c->subcode_bytes);
        if (src[f / 8] & (1u << (f % 8))) cd_restore_ecc(frame);
    }
    return true;
}
