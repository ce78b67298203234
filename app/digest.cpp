#include "app/digest.h"

#include <algorithm>
#include <cstring>

// The low-level digest functions, not EVP: a static link then takes only
// the SHA-256, SHA-1 and MD5 objects and the CPU probe (SHA instructions
// where the CPU has them), not the providers that EVP_MD_fetch loads,
// whose code and relocations every run would pay for at start-up,
// manifest or not. They are deprecated in OpenSSL 3 but kept, in the
// Windows build too.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <zlib.h>

namespace {

bool end(SHA256_CTX *ctx, bool ok, uint8_t out[kDigestBytes])
{
    if (ok && SHA256_Final(out, ctx) == 1) return true;
    memset(out, 0, kDigestBytes);
    return false;
}

void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

} // namespace

bool digest_slices(const Slice *parts, size_t count, uint8_t out[kDigestBytes])
{
    SHA256_CTX ctx;
    bool ok = SHA256_Init(&ctx) == 1;
    for (size_t i = 0; ok && i < count; i++)
        if (parts[i].len) ok = SHA256_Update(&ctx, parts[i].ptr, parts[i].len) == 1;
    return end(&ctx, ok, out);
}

void digest_hex(const uint8_t digest[kDigestBytes], char out[2 * kDigestBytes + 1])
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kDigestBytes; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[2 * kDigestBytes] = '\0';
}

bool digest_content(int32_t width, int32_t height, uint16_t bpp, const uint8_t *palette, const uint8_t *top,
                    int64_t row_step, uint8_t out[kDigestBytes])
{
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || width < 0 || height < 0 || !top || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || (bpp != 24 && !palette)) {
        memset(out, 0, kDigestBytes);
        return false;
    }
    // The serialization goes through a buffer of whole pixels, flushed
    // when the next row might not fit.
    constexpr size_t kBuf = 16384;
    uint8_t buf[kBuf];
    const uint32_t colours = bpp == 24 ? 0 : 1u << bpp;
    put_u32(buf, uint32_t(width));
    put_u32(buf + 4, uint32_t(height));
    put_u32(buf + 8, bpp);
    put_u32(buf + 12, colours);
    size_t used = 16;
    bool ok = true;
    for (uint32_t k = 0; k < colours; k++) {
        buf[used++] = palette[4 * k + 2];
        buf[used++] = palette[4 * k + 1];
        buf[used++] = palette[4 * k];
    }
    for (int32_t y = 0; y < height && ok; y++) {
        const uint8_t *row = top + row_step * int64_t(y);
        size_t x = 0;
        while (x < size_t(width) && ok) {
            size_t room = (kBuf - used) / (bpp == 24 ? 3 : 1);
            if (room == 0) {
                ok = SHA256_Update(&ctx, buf, used) == 1;
                used = 0;
                continue;
            }
            size_t n = std::min(room, size_t(width) - x);
            uint8_t *o = buf + used;
            switch (bpp) {
            case 24:
                for (size_t i = 0; i < n; i++, o += 3) {
                    const uint8_t *p = row + 3 * (x + i);
                    o[0] = p[2];
                    o[1] = p[1];
                    o[2] = p[0];
                }
                used += 3 * n;
                break;
            case 8:
                memcpy(o, row + x, n);
                used += n;
                break;
            case 4: {
                // Two pixels a byte, the left one in the high half; a run
                // may start or end inside a byte.
                size_t i = 0;
                if (x & 1) {
                    o[0] = row[x >> 1] & 15;
                    i = 1;
                }
                for (; i + 1 < n; i += 2) {
                    const uint8_t b = row[(x + i) >> 1];
                    o[i] = b >> 4;
                    o[i + 1] = b & 15;
                }
                if (i < n) o[i] = row[(x + i) >> 1] >> 4;
                used += n;
                break;
            }
            default:
                // Eight pixels a byte, the leftmost in the high bit.
                for (size_t i = 0; i < n; i++) {
                    const size_t px = x + i;
                    o[i] = uint8_t((row[px >> 3] >> (7 - (px & 7))) & 1);
                }
                used += n;
            }
            x += n;
        }
    }
    if (ok && used) ok = SHA256_Update(&ctx, buf, used) == 1;
    return end(&ctx, ok, out);
}

bool file_hash_begin(FileHash *h)
{
    MD5_CTX *md5 = new (std::nothrow) MD5_CTX;
    SHA_CTX *sha1 = new (std::nothrow) SHA_CTX;
    h->md5 = md5;
    h->sha1 = sha1;
    h->crc = uint32_t(crc32(0L, Z_NULL, 0));
    h->ok = md5 && sha1 && MD5_Init(md5) == 1 && SHA1_Init(sha1) == 1;
    return h->ok;
}

void file_hash_update(FileHash *h, const uint8_t *bytes, size_t n)
{
    if (!h->ok) return;
    // zlib takes lengths as unsigned int: big pieces go in parts.
    for (size_t done = 0; done < n;) {
        const size_t take = std::min<size_t>(n - done, size_t(1) << 30);
        h->crc = uint32_t(crc32(h->crc, bytes + done, unsigned(take)));
        done += take;
    }
    h->ok = MD5_Update(static_cast<MD5_CTX *>(h->md5), bytes, n) == 1 &&
            SHA1_Update(static_cast<SHA_CTX *>(h->sha1), bytes, n) == 1;
}

bool file_hash_end(FileHash *h, FileSums *out)
{
    MD5_CTX *md5 = static_cast<MD5_CTX *>(h->md5);
    SHA_CTX *sha1 = static_cast<SHA_CTX *>(h->sha1);
    bool ok = h->ok && MD5_Final(out->md5, md5) == 1 && SHA1_Final(out->sha1, sha1) == 1;
    out->crc = h->crc;
    delete md5;
    delete sha1;
    *h = FileHash();
    return ok;
}
