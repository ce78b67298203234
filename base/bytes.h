// Byte-level helpers shared by every module that reads disc data.
//
// The disc stores every multi-byte number big-endian (first byte most
// significant). All such reads go through be16 and be32, which the caller
// may only use after checking that the bytes lie inside what was read.
//
// The checked-arithmetic helpers answer the questions that guard every
// offset computed from untrusted fields: they work in 64-bit unsigned
// arithmetic, so sums and products of 32-bit fields never wrap.
#ifndef HALVORN_BASE_BYTES_H
#define HALVORN_BASE_BYTES_H

#include <cstddef>
#include <cstdint>

// A slice is a pointer and a length: the bytes ptr[0] .. ptr[len - 1].
struct Slice {
    const uint8_t *ptr;
    size_t len;
};

// Big-endian 16-bit value of p[0], p[1].
inline uint32_t be16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }

// Big-endian 32-bit value of p[0] .. p[3].
inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// True when the span [off, off + len) does not fit in total bytes.
// Inputs are 64-bit; a sum of two values below 2^63 cannot wrap.
inline bool span_past(uint64_t off, uint64_t len, uint64_t total)
{
    return off > total || len > total - off;
}

// Stores a * b in *out and returns true when the product overflows 64 bits.
inline bool mulofl(uint64_t a, uint64_t b, uint64_t *out)
{
    if (a != 0 && b > UINT64_MAX / a) return true;
    *out = a * b;
    return false;
}

#endif
