#include "image/layout.h"

#include <cstdlib>
#include <cstring>

#include "base/status.h"
#include "base/bytes.h"

namespace {

// In-place use is recognised by identical addresses only: the source is
// then read from a copy of its first size bytes. Returns the pointer to
// read from, or null when the copy cannot be had; *copy is what to free.
const uint8_t *source_for(const uint8_t *src, const uint8_t *dst, uint32_t size, uint8_t **copy)
{
    *copy = nullptr;
    if (src != dst) return src;
    *copy = static_cast<uint8_t *>(malloc(size));
    if (!*copy) return nullptr;
    memcpy(*copy, src, size);
    return *copy;
}

// The largest band of tiles that tile2rect in place copies aside on the
// stack; the battle backgrounds' bands are 4,096 bytes.
constexpr uint32_t kBandBytes = 16384;

} // namespace

int cutimage(const uint8_t *src, uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
             uint32_t cut_h, uint32_t x, uint32_t y, uint16_t bpp)
{
    uint8_t bytes = uint8_t(bpp / 8);
    // Sizes and sums in 64 bits, so that neither a huge x or y nor a source
    // past 32 bits can wrap past the checks; every offset below then lies
    // inside the source and fits 32 bits.
    uint64_t size = 0;
    bool wraps = mulofl(src_w, src_h, &size) || mulofl(size, bytes, &size) || size > UINT32_MAX;
    if (uint64_t(cut_w) + x > src_w || uint64_t(cut_h) + y > src_h || size == 0 || wraps || !src || !dst)
        return ERR_BAD_ARG;
    // In place no copy is needed: row r moves to r x cut_w x B, never
    // behind its own start ((y + r) x src_w + x) x B, and ends before the
    // next row's start, as cut_w <= src_w. Going down the rows, each one
    // is read before anything lands on it; memmove covers a row that
    // overlaps its own destination.
    uint32_t row = cut_w * bytes;
    for (uint32_t r = 0; r < cut_h; r++) {
        const uint8_t *from = src + ((y + r) * src_w + x) * bytes;
        if (src == dst)
            memmove(dst + r * row, from, row);
        else
            memcpy(dst + r * row, from, row);
    }
    return 0;
}

int tile2rect(const uint8_t *src, uint8_t *dst, uint32_t tiles_across, uint32_t tile_rows,
              uint32_t tile_w, uint32_t tile_h, uint16_t bpp)
{
    // In 64 bits: a total past 32 bits would wrap to a copy shorter than
    // the source that the loop walks, so it is refused.
    uint64_t line64 = uint64_t(tile_w) * bpp / 8, total64 = 0;
    bool wraps = mulofl(line64, tile_h, &total64) || mulofl(total64, tiles_across, &total64) ||
                 mulofl(total64, tile_rows, &total64);
    if (wraps || total64 == 0 || total64 > UINT32_MAX || !src || !dst) return ERR_BAD_ARG;
    uint32_t line = uint32_t(line64), total = uint32_t(total64);
    uint32_t band = total / tile_rows;
    // A band of tiles takes the same bytes in the source as in the result,
    // so in place only the band at hand needs a copy aside; a band too large
    // for the one on the stack takes the copy of the whole source instead.
    uint8_t aside[kBandBytes];
    uint8_t *copy = nullptr;
    const uint8_t *from = src;
    if (src == dst && band > kBandBytes) {
        from = source_for(src, dst, total, &copy);
        if (!from) return ERR_NO_MEMORY;
    }
    for (uint32_t b = 0; b < tile_rows; b++) {
        uint8_t *area = dst + b * band;
        if (src == dst && !copy) {
            memcpy(aside, from, band);
            from = aside;
        }
        for (uint32_t k = 0; k < tiles_across * tile_h; k++, from += line) {
            uint32_t t = k / tile_h, l = k % tile_h;
            uint8_t *to = area + (l * tiles_across + t) * line;
            if (line == 8)
                memcpy(to, from, 8); // the 8 x 8 tiles of 8 bits: one move, no call
            else
                memcpy(to, from, line);
        }
        if (src == dst && !copy) from = src + (b + 1) * band;
    }
    free(copy);
    return 0;
}

int swap_endian(const uint8_t *src, uint8_t *dst, uint32_t count, uint8_t group_bytes)
{
    if ((group_bytes & 1) || count == 0 || !src || !dst) return ERR_BAD_ARG;
    for (uint32_t g = 0; g < count; g++) {
        const uint8_t *s = src + size_t(g) * group_bytes;
        uint8_t *d = dst + size_t(g) * group_bytes;
        for (uint32_t j = 0; j < group_bytes / 2u; j++) {
            uint8_t a = s[j], b = s[group_bytes - 1 - j];
            d[group_bytes - 1 - j] = a;
            d[j] = b;
        }
    }
    return 0;
}
