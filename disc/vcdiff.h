// VCDIFF deltas (RFC 3284) of a file in which known byte ranges are new.
//
// The delta is plain VCDIFF: the header D6 C3 C4 00 with no secondary
// compressor, no code table of its own and no application data, then
// windows of at most kVcdiffWindow bytes of target that together cover
// the whole target in order. Window k covers target bytes [k * W, (k + 1)
// * W) (the last one cut at the target's end) and takes the same range
// of the source as its source segment; its instructions, through the
// default code table, are a COPY from that segment for each run of
// unchanged bytes and an ADD for each new range. Each window carries the
// Adler-32 of its target bytes in the checksum extension of xdelta3
// (bit 0x04 of the window indicator, the sum as 4 bytes big-endian after
// the three section lengths, counted in the delta encoding's length):
// xdelta3 refuses a source whose bytes do not give those sums, decoders
// that do not know the extension skip it. A source shorter than the
// target's range fails at the decoder too, since a window's segment lies
// past its end.
//
// The target has the source's size (an image patched in place). added
// holds the new ranges, sorted, disjoint, inside the target; read gives
// the target's bytes of such a range (it is asked for nothing else) and
// returns false on failure. window_adler holds vcdiff_windows(size) sums,
// which VcdiffSums gathers while the target streams past.
//
// vcdiff_encode returns 0, or -1 when read fails or the ranges are
// malformed (out untouched then); std::bad_alloc is caught and gives -1.
#ifndef HALVORN_DISC_VCDIFF_H
#define HALVORN_DISC_VCDIFF_H

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint64_t kVcdiffWindow = uint64_t(1) << 24; // xdelta3 3.0.11 decodes no larger window

struct ByteRange {
    uint64_t from = 0, to = 0;
};

typedef bool (*VcdiffRead)(void *ctx, uint64_t pos, uint8_t *dst, size_t n);

uint64_t vcdiff_windows(uint64_t size);

// The Adler-32 of each window of a target fed in order, piece by piece.
struct VcdiffSums {
    uint64_t fed = 0;
    std::vector<uint32_t> adler;
};
void vcdiff_sums_feed(VcdiffSums *s, const uint8_t *bytes, size_t n);

int vcdiff_encode(uint64_t size, const std::vector<ByteRange> &added, const std::vector<uint32_t> &window_adler,
                  VcdiffRead read, void *ctx, std::vector<uint8_t> *out);

#endif
