// The LZMA decoder of cdlz hunks, for disc/chd_codecs.cpp only.
//
// A cdlz hunk's sector stream is raw LZMA1 as chdman's encoder writes it:
// no header, no properties (always lc 3, lp 0, pb 2), no end marker, and
// an uncompressed size that the hunk gives (the sector bytes of its
// frames). The whole stream is in memory and the output is a flat buffer
// that is itself the dictionary, so this decoder never stops half-way
// through a symbol, never copies out of a window and checks the input's
// end only where the range coder takes a byte. The bits of literals and
// distances are decoded without branching on them (those of lengths, well
// predicted, with branches), and matches are copied in groups of 8 or 16 bytes, or from a
// pattern when the distance is shorter than that.
//
// The stream is untrusted: a distance back past the first byte, a match
// past the end of the output or a stream that needs more bytes than it has
// makes the decode fail. What decodes is checked by the hunk's CRC16.
#ifndef HALVORN_DISC_CHD_LZMA_H
#define HALVORN_DISC_CHD_LZMA_H

#include <cstddef>
#include <cstdint>

// The adaptive probabilities of one decoder (lc 3, lp 0, pb 2), set
// afresh for each stream; one per thread.
struct ChdLzma {
    enum {
        STATES = 12,
        POS_STATES = 4,      // pb 2
        LITERAL_CODERS = 8,  // lc 3, lp 0
        LEN_TO_POS = 4,
        SPECIAL_DISTANCES = 115, // full distances 128 less the 14 slots with no special bits, plus 1
    };
    struct Length {
        uint16_t choice, choice2;
        uint16_t low[POS_STATES][8], mid[POS_STATES][8], high[256];
    };
    uint16_t is_match[STATES][POS_STATES];
    uint16_t is_rep[STATES], is_rep_g0[STATES], is_rep_g1[STATES], is_rep_g2[STATES];
    uint16_t is_rep0_long[STATES][POS_STATES];
    uint16_t slot[LEN_TO_POS][64];
    uint16_t special[SPECIAL_DISTANCES];
    uint16_t align[16];
    Length match_len, rep_len;
    uint16_t literal[LITERAL_CODERS][0x300];
};

// Decodes the len bytes at src into exactly n bytes at dst. False when
// the stream is damaged; dst is then undefined.
bool chd_lzma_decode(ChdLzma *z, const uint8_t *src, size_t len, uint8_t *dst, size_t n);

#endif
