#include "image/colour.h"

#include <cstdlib>
#include <cstring>

#include "app/status.h"
#include "image/bytes.h"

unsigned char pal0_fix = 0;

namespace {

// One colour word to blue, green, red; the body of dec_ss_rgb, kept inline
// so that the picture loop of dec_ss_hc pays no call per pixel.
inline void rgb3(uint32_t v, uint8_t *out)
{
    out[0] = uint8_t(((v >> 10) & 31) << 3);
    out[1] = uint8_t(((v >> 5) & 31) << 3);
    out[2] = uint8_t((v & 31) << 3);
}

} // namespace

int dec_ss_rgb(uint32_t value, uint8_t *out3)
{
    if (!out3) return ERR_BAD_ARG;
    rgb3(value & 0xFFFF, out3);
    return 0;
}

int dec_ss_pal(const uint8_t *words, uint8_t *quads_out, uint32_t count)
{
    if (count == 0 || !words || !quads_out) return ERR_BAD_ARG;
    for (uint32_t i = 0; i < count; i++) {
        rgb3((uint32_t(words[2 * i]) << 8) | words[2 * i + 1], quads_out + 4 * i);
        quads_out[4 * i + 3] = 0;
    }
    if (pal0_fix) quads_out[0] = quads_out[1] = quads_out[2] = 1;
    return 0;
}

int dec_ss_hc(const uint8_t *src_words, uint8_t *dst, uint32_t width, uint32_t height)
{
    // The source size in 64 bits: a product past 32 bits would make the
    // in-place copy shorter than what the loop reads, so it is refused.
    uint64_t size = 0;
    bool wraps = mulofl(width, height, &size) || mulofl(size, 2, &size) || size > UINT32_MAX;
    if (size == 0 || wraps || !src_words || !dst) return ERR_BAD_ARG;
    uint8_t *copy = nullptr;
    const uint8_t *src = src_words;
    if (dst == src_words) {
        copy = static_cast<uint8_t *>(malloc(size));
        if (!copy) return ERR_NO_MEMORY;
        memcpy(copy, src_words, size);
        src = copy;
    }
    uint32_t pad = width & 3;
    for (uint32_t r = 0; r < height; r++) {
        for (uint32_t x = 0; x < width; x++, src += 2, dst += 3)
            rgb3((uint32_t(src[0]) << 8) | src[1], dst);
        for (uint32_t k = 0; k < pad; k++) *dst++ = 0;
    }
    free(copy);
    return 0;
}
