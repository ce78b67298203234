// The four CD codecs of CHD v5 hunks, for disc/chd.cpp only.
//
// A decoded hunk is F frames of 2448 bytes (2352 sector bytes, then 96
// subcode bytes), F = hunk bytes / 2448. cdzl, cdlz and cdzs store a
// bitmap of the frames whose sync and ECC were removed, the length of the
// sector stream (2 bytes, or 3 when a hunk is 65,536 bytes or more), the
// sector stream (deflate, LZMA or zstd) and the subcode stream (deflate,
// deflate, zstd); cdfl stores FLAC frames of the sector bytes as 16-bit
// stereo samples, then the deflated subcode. Removed sync and ECC are put
// back (disc/cd_sector.h), so that the hunk's CRC16 can be checked.
//
// LZMA is decoded by disc/chd_lzma.h, and a deflate stream that is one
// block of the fixed code (the usual all-zero subcode) by this module
// itself; zlib takes every other deflate stream, libzstd and libFLAC the
// rest. The codec libraries are used here and nowhere else. Without
// HALVORN_CHD_ALL_CODECS (no libzstd and libFLAC) only cdzl (zlib) and
// cdlz are built in; chd_codec_available tells which codecs a build
// decodes.
#ifndef HALVORN_DISC_CHD_CODECS_H
#define HALVORN_DISC_CHD_CODECS_H

#include <cstddef>
#include <cstdint>

enum ChdCodec {
    CHD_CODEC_CDZL,
    CHD_CODEC_CDLZ,
    CHD_CODEC_CDZS,
    CHD_CODEC_CDFL,
    CHD_CODEC_COUNT,
};

// The decoder states and scratch buffers of one thread, for hunks of
// hunk_bytes (a non-zero multiple of 2448, checked by the caller).
struct ChdCodecs;

// Null when memory runs out.
ChdCodecs *chd_codecs_new(uint32_t hunk_bytes);
void chd_codecs_free(ChdCodecs *c);

bool chd_codec_available(int codec);

// Decodes the len compressed bytes at src into out (hunk_bytes bytes).
// False unless they decode to exactly hunk_bytes; out is then undefined.
bool chd_codec_decode(ChdCodecs *c, int codec, const uint8_t *src, size_t len, uint8_t *out);

#endif
