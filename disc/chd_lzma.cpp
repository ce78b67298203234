#include "disc/chd_lzma.h"

namespace {

enum {
    PROB_BITS = 11,
    PROB_INIT = 1 << (PROB_BITS - 1), // even odds
    MOVE_BITS = 5,                    // how fast a probability adapts
    TOP = 1 << 24,                    // below this range the coder takes a byte
    MIN_MATCH = 2,
    END_SLOT_MODEL = 14, // distance slots from here on send their middle bits direct
    ALIGN_BITS = 4,
    LIT_STATES = 7, // states below this follow a literal: no match byte to go by
};

// The range decoder over the whole stream. Past the input's end it reads
// zeros and sets `over`: a stream chdman wrote never gets there.
struct Range {
    uint32_t range, code;
    const uint8_t *in, *end;
    bool over;
};

#define HALVORN_INLINE inline __attribute__((always_inline))

HALVORN_INLINE void normalize(Range &r)
{
    if (r.range < TOP) {
        r.range <<= 8;
        uint32_t b = 0;
        if (r.in < r.end)
            b = *r.in++;
        else
            r.over = true;
        r.code = r.code << 8 | b;
    }
}

HALVORN_INLINE unsigned bit(Range &r, uint16_t *p)
{
    normalize(r);
    uint32_t bound = (r.range >> PROB_BITS) * *p;
    if (r.code < bound) {
        r.range = bound;
        *p = uint16_t(*p + (((1u << PROB_BITS) - *p) >> MOVE_BITS));
        return 0;
    }
    r.range -= bound;
    r.code -= bound;
    *p = uint16_t(*p - (*p >> MOVE_BITS));
    return 1;
}

// The same without a branch on the bit, for the bits of literals and
// distances: those are close to random, and a mispredicted branch costs more than
// working out both outcomes. v is *p, loaded by the caller.
HALVORN_INLINE unsigned bit_mixed(Range &r, uint16_t *p, uint32_t v)
{
    normalize(r);
    uint32_t bound = (r.range >> PROB_BITS) * v;
    uint32_t one = r.code >= bound;
    uint32_t mask = 0u - one;
    r.range = ((r.range - bound) & mask) | (bound & ~mask);
    r.code -= bound & mask;
    *p = uint16_t(v + ((((1u << PROB_BITS) - v) >> MOVE_BITS) & ~mask) - ((v >> MOVE_BITS) & mask));
    return one;
}

HALVORN_INLINE unsigned bit_mixed(Range &r, uint16_t *p) { return bit_mixed(r, p, *p); }

// Bits sent with even odds, most significant first.
HALVORN_INLINE uint32_t direct(Range &r, unsigned count)
{
    uint32_t v = 0;
    while (count--) {
        normalize(r);
        r.range >>= 1;
        uint32_t take = r.code >= r.range;
        r.code -= r.range & (0u - take);
        v = v << 1 | take;
    }
    return v;
}

// A symbol of `count` bits coded by a binary tree, most significant bit
// first (probs[1] is the root). Both children's odds are loaded before a
// bit is known, which takes the load off the path from one bit to the
// next; the last bit has no children.
HALVORN_INLINE unsigned tree(Range &r, uint16_t *probs, unsigned count)
{
    unsigned m = 1;
    uint32_t v = probs[1];
    for (unsigned i = 1; i < count; i++) {
        uint32_t v0 = probs[2 * m], v1 = probs[2 * m + 1];
        unsigned b = bit_mixed(r, probs + m, v);
        m = m << 1 | b;
        v = b ? v1 : v0;
    }
    m = m << 1 | bit_mixed(r, probs + m, v);
    return m - (1u << count);
}

// The same, least significant bit first.
HALVORN_INLINE unsigned tree_reverse(Range &r, uint16_t *probs, unsigned count)
{
    unsigned m = 1, v = 0;
    for (unsigned i = 0; i < count; i++) {
        unsigned b = bit_mixed(r, probs + m);
        m = m << 1 | b;
        v |= b << i;
    }
    return v;
}

// A tree of count bits decoded with a branch on each bit: a match's length
// repeats from one match to the next in sector data (runs of the longest
// length above all), so these bits are well predicted, and a predicted
// branch keeps the compare off the path from one bit to the next.
HALVORN_INLINE unsigned tree_branching(Range &r, uint16_t *probs, unsigned count)
{
    unsigned m = 1;
    for (unsigned i = 0; i < count; i++) m = m << 1 | bit(r, probs + m);
    return m - (1u << count);
}

// A match length less MIN_MATCH: 0-7, 8-15 or 16-271.
HALVORN_INLINE unsigned length(Range &r, ChdLzma::Length &l, unsigned pos_state)
{
    if (!bit(r, &l.choice)) return tree_branching(r, l.low[pos_state], 3);
    if (!bit(r, &l.choice2)) return 8 + tree_branching(r, l.mid[pos_state], 3);
    return 16 + tree_branching(r, l.high, 8);
}

// Copies count bytes from dist bytes back (from = to - dist), with room
// for 15 bytes more at to + count: whole groups are copied and the bytes
// past the match are written again by what follows. A byte at a time,
// each load would wait for the store before it; runs of one byte or of a
// short pattern (common in sector data: zeros, filler words) are written
// from a pattern whose period is the distance.
HALVORN_INLINE void copy_match(uint8_t *to, const uint8_t *from, size_t count, uint32_t dist)
{
    if (dist >= 16) {
        for (size_t i = 0; i < count; i += 16) __builtin_memcpy(to + i, from + i, 16);
    } else if (dist >= 8) {
        for (size_t i = 0; i < count; i += 8) __builtin_memcpy(to + i, from + i, 8);
    } else {
        // Step: the largest multiple of the period that fits in 8 bytes,
        // so that every group starts at the pattern's first byte.
        static const uint8_t kStep[8] = {0, 8, 8, 6, 8, 5, 6, 7};
        // kAt[d][j] = j mod d: the pattern's bytes, all already written.
        static const uint8_t kAt[8][8] = {{0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0, 1, 0, 1},
                                          {0, 1, 2, 0, 1, 2, 0, 1}, {0, 1, 2, 3, 0, 1, 2, 3},
                                          {0, 1, 2, 3, 4, 0, 1, 2}, {0, 1, 2, 3, 4, 5, 0, 1},
                                          {0, 1, 2, 3, 4, 5, 6, 0}};
        uint8_t pattern[8];
        for (unsigned j = 0; j < 8; j++) pattern[j] = from[kAt[dist][j]];
        size_t step = kStep[dist];
        for (size_t i = 0; i < count; i += step) __builtin_memcpy(to + i, pattern, 8);
    }
}

void reset(ChdLzma *z)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(z);
    for (size_t i = 0; i < sizeof *z / sizeof *p; i++) p[i] = PROB_INIT;
}

} // namespace

bool chd_lzma_decode(ChdLzma *z, const uint8_t *src, size_t len, uint8_t *dst, size_t n)
{
    // The coder's first byte is always 0, then the code's first 4 bytes.
    if (len < 5 || src[0] != 0) return false;
    reset(z);
    Range r;
    r.range = 0xFFFFFFFFu;
    r.code = uint32_t(src[1]) << 24 | uint32_t(src[2]) << 16 | uint32_t(src[3]) << 8 | src[4];
    r.in = src + 5;
    r.end = src + len;
    r.over = false;
    unsigned state = 0;
    // The last four distances, each less one.
    uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    size_t pos = 0;
    while (pos < n) {
        unsigned pos_state = unsigned(pos) & (ChdLzma::POS_STATES - 1);
        if (!bit(r, &z->is_match[state][pos_state])) {
            unsigned prev = pos ? dst[pos - 1] : 0;
            uint16_t *probs = z->literal[prev >> 5];
            unsigned sym = 1;
            if (state >= LIT_STATES) {
                // After a match the byte at the last distance predicts
                // this one bit by bit, until the first bit that differs:
                // `same` is 0x100 while they agree, and picks the second
                // or third table of the coder by the predicting bit.
                unsigned match = dst[pos - rep0 - 1], same = 0x100;
                for (int i = 0; i < 8; i++) {
                    match <<= 1;
                    unsigned mbit = match & same;
                    unsigned b = bit_mixed(r, probs + same + mbit + sym);
                    sym = sym << 1 | b;
                    same &= ~((b << 8) ^ mbit);
                }
            } else {
                sym = 0x100 | tree(r, probs, 8);
            }
            dst[pos++] = uint8_t(sym);
            state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }
        unsigned l;
        if (bit(r, &z->is_rep[state])) {
            if (pos == 0) return false;
            if (!bit(r, &z->is_rep_g0[state])) {
                if (!bit(r, &z->is_rep0_long[state][pos_state])) {
                    // One byte from the last distance.
                    state = state < LIT_STATES ? 9 : 11;
                    dst[pos] = dst[pos - rep0 - 1];
                    pos++;
                    continue;
                }
            } else {
                uint32_t d;
                if (!bit(r, &z->is_rep_g1[state])) {
                    d = rep1;
                } else {
                    if (!bit(r, &z->is_rep_g2[state])) {
                        d = rep2;
                    } else {
                        d = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = d;
            }
            l = length(r, z->rep_len, pos_state);
            state = state < LIT_STATES ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            l = length(r, z->match_len, pos_state);
            state = state < LIT_STATES ? 7 : 10;
            unsigned slot = tree(r, z->slot[l < 3 ? l : 3], 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                unsigned count = (slot >> 1) - 1;
                uint32_t d = (2 | (slot & 1)) << count;
                if (slot < END_SLOT_MODEL) {
                    d += tree_reverse(r, z->special + d - slot, count);
                } else {
                    d += direct(r, count - ALIGN_BITS) << ALIGN_BITS;
                    d += tree_reverse(r, z->align, ALIGN_BITS);
                }
                rep0 = d; // the end marker's (all ones) fails below with the rest
            }
        }
        size_t count = size_t(l) + MIN_MATCH;
        if (rep0 >= pos || count > n - pos) return false;
        const uint8_t *from = dst + pos - rep0 - 1;
        uint8_t *to = dst + pos;
        pos += count;
        if (n - pos >= 16) {
            copy_match(to, from, count, rep0 + 1);
        } else {
            for (size_t i = 0; i < count; i++) to[i] = from[i];
        }
    }
    return !r.over;
}
