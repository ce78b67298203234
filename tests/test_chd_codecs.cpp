// The deflate streams of a cdzl hunk (disc/chd_codecs.h) against zlib's
// own inflate: hunks built here from sector bytes and subcode packed by
// zlib with its fixed code (the kind that the reader decodes without
// zlib) and with its default strategy, then every byte of a fixed-code
// subcode stream changed in turn: the hunk decodes exactly when zlib
// inflates that stream to the subcode's size, and to the bytes zlib gives.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "disc/chd_codecs.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const size_t kFrames = 8, kSector = 2352, kSub = 96, kFrame = kSector + kSub;

Bytes deflate_raw(const Bytes &in, int strategy)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, strategy), Z_OK);
    Bytes out(in.size() * 2 + 64);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's verdict on a raw stream that must give exactly n bytes, as the
// reader takes it: the buffer filled, with or without the end marker.
bool inflate_raw(const Bytes &in, size_t n, Bytes *out)
{
    out->assign(n, 0);
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out->data();
    z.avail_out = uInt(n);
    int r = inflate(&z, Z_FINISH);
    bool ok = (r == Z_STREAM_END || r == Z_BUF_ERROR || r == Z_OK) && z.total_out == n;
    inflateEnd(&z);
    return ok;
}

// A cdzl hunk: no frame's ECC removed, the sector stream's length, the
// sector stream, the subcode stream.
Bytes cdzl_hunk(const Bytes &sectors, const Bytes &subcode_stream, int strategy)
{
    Bytes packed = deflate_raw(sectors, strategy);
    Bytes h(1, 0);
    h.push_back(uint8_t(packed.size() >> 8));
    h.push_back(uint8_t(packed.size()));
    h.insert(h.end(), packed.begin(), packed.end());
    h.insert(h.end(), subcode_stream.begin(), subcode_stream.end());
    return h;
}

bool decode(const Bytes &hunk, Bytes *out)
{
    ChdCodecs *c = chd_codecs_new(uint32_t(kFrames * kFrame));
    EXPECT_NE(c, nullptr);
    out->assign(kFrames * kFrame, 0xEE);
    bool ok = chd_codec_decode(c, CHD_CODEC_CDZL, hunk.data(), hunk.size(), out->data());
    chd_codecs_free(c);
    return ok;
}

// The hunk's bytes in frame order.
Bytes frames_of(const Bytes &sectors, const Bytes &subcode)
{
    Bytes out;
    for (size_t f = 0; f < kFrames; f++) {
        out.insert(out.end(), sectors.begin() + f * kSector, sectors.begin() + (f + 1) * kSector);
        out.insert(out.end(), subcode.begin() + f * kSub, subcode.begin() + (f + 1) * kSub);
    }
    return out;
}

Bytes random_bytes(size_t n, uint32_t seed, int values)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t &c : b) c = uint8_t(gen() % unsigned(values));
    return b;
}

struct SubcodeCase {
    const char *name;
    Bytes subcode;
};

TEST(ChdCodecs, CdzlHunksAsZlibInflatesThem)
{
    Bytes sectors = random_bytes(kFrames * kSector, 1, 4);
    Bytes q_like(kFrames * kSub, 0);
    for (size_t f = 0; f < kFrames; f++)
        for (size_t i = 0; i < 12; i++) q_like[f * kSub + 84 + i] = uint8_t(0x41 + f + i); // one channel in use
    const SubcodeCase cases[] = {
        {"all_zero_subcode_runs_from_one_byte_back", Bytes(kFrames * kSub, 0)},
        {"all_ff_subcode", Bytes(kFrames * kSub, 0xFF)},
        {"one_channel_in_use_far_copies", q_like},
        {"random_subcode_literals", random_bytes(kFrames * kSub, 2, 256)},
        {"few_values_short_copies", random_bytes(kFrames * kSub, 3, 3)},
    };
    for (const SubcodeCase &c : cases)
        for (int strategy : {Z_FIXED, Z_DEFAULT_STRATEGY}) {
            Bytes out;
            EXPECT_TRUE(decode(cdzl_hunk(sectors, deflate_raw(c.subcode, strategy), strategy), &out)) << c.name;
            EXPECT_TRUE(out == frames_of(sectors, c.subcode)) << c.name << " strategy " << strategy;
        }
}

TEST(ChdCodecs, DamagedFixedSubcodeAsZlib)
{
    Bytes sectors = random_bytes(kFrames * kSector, 4, 16);
    Bytes subcode = random_bytes(kFrames * kSub, 5, 3);
    memset(subcode.data() + 300, 0, 200);
    Bytes stream = deflate_raw(subcode, Z_FIXED);
    int accepted = 0, refused = 0;
    for (size_t at = 0; at < stream.size(); at++)
        for (uint8_t flip : {0x01, 0x10, 0xFF}) {
            Bytes bad = stream;
            bad[at] ^= flip;
            Bytes theirs, mine;
            bool ref = inflate_raw(bad, subcode.size(), &theirs);
            bool ok = decode(cdzl_hunk(sectors, bad, Z_DEFAULT_STRATEGY), &mine);
            EXPECT_EQ(ok, ref) << "byte " << at << " ^ " << int(flip);
            if (ok && ref) {
                EXPECT_TRUE(mine == frames_of(sectors, theirs)) << "byte " << at;
            }
            (ok ? accepted : refused)++;
        }
    // Cut short, and with bytes to spare after the end.
    for (size_t keep : {size_t(1), stream.size() / 2, stream.size() - 1}) {
        Bytes cut(stream.begin(), stream.begin() + keep), theirs, mine;
        EXPECT_EQ(decode(cdzl_hunk(sectors, cut, Z_DEFAULT_STRATEGY), &mine), inflate_raw(cut, subcode.size(), &theirs))
            << "cut to " << keep;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
