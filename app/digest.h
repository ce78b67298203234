// SHA-256 digests for the manifest, from OpenSSL's libcrypto (its
// low-level SHA-256 functions, which use the CPU's SHA instructions where
// there are any; the context lives on the caller's stack).
//
// digest_slices hashes the slices in order as one message into out; false
// only when libcrypto refuses, out then all zero. It may be called from
// any thread. digest_hex writes the 64 lower-case hex digits and a NUL.
// digest_content is the content hash of a picture (docs/manifest.md): the
// SHA-256 of width, height and bits (32-bit little-endian each), the
// number n of colour table entries (32-bit little-endian: 2^bits, 0 for
// 24 bits), n entries of red, green, blue, then every pixel, rows top
// first, left to right: the index as one byte, or red, green, blue for 24
// bits. palette is 2^bpp BMP entries (blue, green, red, 0) or null; top
// is the top BMP row (stride width x bpp bits rounded up to 32), and
// row_step the distance in bytes from a row to the one below it: the
// stride for rows top first as in a Picture (image/picture.h), minus the
// stride for the rows of a BMP file, bottom row first.
//
// FileHash gives the CRC-32 (zlib's), MD5 and SHA-1 of a stream of bytes,
// the three sums that readers of a patch's notes compare with their dump:
// file_hash_begin (false when memory for the contexts runs out),
// file_hash_update for each piece in order, file_hash_end for the sums
// (false when a step failed; the contexts are freed either way).
#ifndef HALVORN_APP_DIGEST_H
#define HALVORN_APP_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

constexpr size_t kDigestBytes = 32;

bool digest_slices(const Slice *parts, size_t count, uint8_t out[kDigestBytes]);
void digest_hex(const uint8_t digest[kDigestBytes], char out[2 * kDigestBytes + 1]);
bool digest_content(int32_t width, int32_t height, uint16_t bpp, const uint8_t *palette, const uint8_t *top,
                    int64_t row_step, uint8_t out[kDigestBytes]);

constexpr size_t kMd5Bytes = 16, kSha1Bytes = 20;

struct FileHash {
    void *md5 = nullptr, *sha1 = nullptr;
    uint32_t crc = 0;
    bool ok = false;
};

struct FileSums {
    uint64_t size = 0;
    uint32_t crc = 0;
    uint8_t md5[kMd5Bytes] = {}, sha1[kSha1Bytes] = {};
};

bool file_hash_begin(FileHash *h);
void file_hash_update(FileHash *h, const uint8_t *bytes, size_t n);
bool file_hash_end(FileHash *h, FileSums *out);

#endif
