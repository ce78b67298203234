#include "app/digest.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <zlib.h>

namespace {

// One context per thread, made on first use and kept: a context costs an
// allocation, and the sprite sets hash tens of thousands of small ranges.
// The digest is looked up once per process (EVP_MD_fetch), not per hash.
struct ThreadCtx {
    EVP_MD_CTX *ctx = nullptr;
    ~ThreadCtx() { EVP_MD_CTX_free(ctx); }
};
thread_local ThreadCtx t_ctx;

const EVP_MD *sha256_md()
{
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

EVP_MD_CTX *begin()
{
    if (!t_ctx.ctx) t_ctx.ctx = EVP_MD_CTX_new();
    const EVP_MD *md = sha256_md();
    if (!t_ctx.ctx || !md || EVP_DigestInit_ex(t_ctx.ctx, md, nullptr) != 1) return nullptr;
    return t_ctx.ctx;
}

bool end(EVP_MD_CTX *ctx, bool ok, uint8_t out[kDigestBytes])
{
    unsigned len = 0;
    if (ok && EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == kDigestBytes) return true;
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
    EVP_MD_CTX *ctx = begin();
    bool ok = ctx != nullptr;
    for (size_t i = 0; ok && i < count; i++)
        if (parts[i].len) ok = EVP_DigestUpdate(ctx, parts[i].ptr, parts[i].len) == 1;
    if (!ctx) {
        memset(out, 0, kDigestBytes);
        return false;
    }
    return end(ctx, ok, out);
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
    EVP_MD_CTX *ctx = begin();
    if (!ctx || width < 0 || height < 0 || !top || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) || (bpp != 24 && !palette)) {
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
                ok = EVP_DigestUpdate(ctx, buf, used) == 1;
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
            default: {
                // Pixels of fewer bits sit leftmost in the high bits of a byte.
                const unsigned per = 8 / bpp, mask = (1u << bpp) - 1;
                for (size_t i = 0; i < n; i++) {
                    size_t px = x + i;
                    o[i] = uint8_t((row[px / per] >> (8 - bpp * (px % per + 1))) & mask);
                }
                used += n;
            }
            }
            x += n;
        }
    }
    if (ok && used) ok = EVP_DigestUpdate(ctx, buf, used) == 1;
    return end(ctx, ok, out);
}

bool file_hash_begin(FileHash *h)
{
    EVP_MD_CTX *md5 = EVP_MD_CTX_new(), *sha1 = EVP_MD_CTX_new();
    h->md5 = md5;
    h->sha1 = sha1;
    h->crc = uint32_t(crc32(0L, Z_NULL, 0));
    h->ok = md5 && sha1 && EVP_DigestInit_ex(md5, EVP_md5(), nullptr) == 1 &&
            EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr) == 1;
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
    h->ok = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(h->md5), bytes, n) == 1 &&
            EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(h->sha1), bytes, n) == 1;
}

bool file_hash_end(FileHash *h, FileSums *out)
{
    EVP_MD_CTX *md5 = static_cast<EVP_MD_CTX *>(h->md5), *sha1 = static_cast<EVP_MD_CTX *>(h->sha1);
    unsigned a = 0, b = 0;
    bool ok = h->ok && EVP_DigestFinal_ex(md5, out->md5, &a) == 1 && EVP_DigestFinal_ex(sha1, out->sha1, &b) == 1 &&
              a == kMd5Bytes && b == kSha1Bytes;
    out->crc = h->crc;
    EVP_MD_CTX_free(md5);
    EVP_MD_CTX_free(sha1);
    *h = FileHash();
    return ok;
}
