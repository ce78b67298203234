// The cdlz hunks' LZMA decoder (disc/chd_lzma.h) against liblzma: streams
// that liblzma's own encoder wrote (lc 3, lp 0, pb 2, as chdman packs a
// hunk's sectors) decode to the bytes they were made from, over the kinds
// of data that take the decoder's different copy paths; damaged streams
// fail or, where liblzma's decoder accepts them too, give the bytes it
// gives (the hunk's CRC16 decides on the rest).
#ifdef HALVORN_CHD_ALL_CODECS

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>

#include "disc/chd_lzma.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t &c : b) c = uint8_t(gen() >> 24);
    return b;
}

// n bytes repeating the first `period` bytes of a random run.
Bytes periodic(size_t n, size_t period, uint32_t seed)
{
    Bytes head = random_bytes(period, seed), b(n);
    for (size_t i = 0; i < n; i++) b[i] = head[i % period];
    return b;
}

// Something like a hunk of a data track: 8 sectors of 2352 bytes with a
// header, runs of zeros, a 16-bit picture of a few colours, and words
// that repeat a sector later.
Bytes sector_like(uint32_t seed)
{
    std::mt19937 gen(seed);
    Bytes b(8 * 2352, 0);
    for (size_t s = 0; s < 8; s++) {
        uint8_t *p = b.data() + s * 2352;
        p[12] = 0x00;
        p[13] = 0x02;
        p[14] = uint8_t(s);
        p[15] = 1;
        for (size_t i = 16; i < 16 + 1500; i += 2) {
            uint16_t colour = uint16_t(0x8000 | (gen() % 4) * 0x1234);
            p[i] = uint8_t(colour >> 8);
            p[i + 1] = uint8_t(colour);
        }
        if (s > 0) memcpy(p + 1600, p - 2352 + 1600, 400);
    }
    return b;
}

Bytes lzma_pack(const Bytes &in, uint32_t preset)
{
    lzma_options_lzma opt;
    EXPECT_FALSE(lzma_lzma_preset(&opt, preset));
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
    Bytes out(in.size() + in.size() / 2 + 1024);
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}

// liblzma's decoder of a raw stream of known size, with or without the
// end marker that liblzma's encoder writes.
bool lzma_unpack(const Bytes &in, Bytes *out)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.dict_size = 1u << 20;
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    opt.ext_size_low = uint32_t(out->size());
    opt.ext_size_high = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return false;
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out->data();
    s.avail_out = out->size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    bool ok = (r == LZMA_STREAM_END || r == LZMA_OK) && s.total_out == out->size();
    lzma_end(&s);
    return ok;
}

bool unpack(const Bytes &in, Bytes *out)
{
    std::unique_ptr<ChdLzma> z(new ChdLzma);
    return chd_lzma_decode(z.get(), in.data(), in.size(), out->data(), out->size());
}

struct Case {
    const char *name;
    Bytes data;
};

std::vector<Case> cases()
{
    Bytes mixed = random_bytes(18816, 7);
    // Copies from far back and up to the last byte.
    memcpy(mixed.data() + 9000, mixed.data() + 100, 5000);
    memcpy(mixed.data() + 18816 - 300, mixed.data() + 2000, 300);
    return {
        {"zeros_copy_from_one_byte_back", Bytes(18816, 0)},
        {"period_2_pattern_copies", periodic(18816, 2, 1)},
        {"period_3_pattern_copies", periodic(18816, 3, 2)},
        {"period_7_pattern_copies", periodic(18816, 7, 3)},
        {"period_12_copies_in_groups_of_8", periodic(18816, 12, 4)},
        {"period_40_copies_in_groups_of_16", periodic(18816, 40, 5)},
        {"random_literals_only", random_bytes(18816, 6)},
        {"far_copies_and_a_copy_to_the_end", mixed},
        {"sector_like_hunk", sector_like(8)},
        {"one_byte", Bytes(1, 0x5A)},
        {"short_pattern_near_the_end", periodic(20, 3, 9)},
        {"thirty_two_frame_hunk", periodic(32 * 2352, 2352 * 3 + 5, 10)},
    };
}

TEST(ChdLzma, DecodesWhatLiblzmaEncoded)
{
    for (const Case &c : cases())
        for (uint32_t preset : {0u, 6u, 9u | LZMA_PRESET_EXTREME}) {
            Bytes packed = lzma_pack(c.data, preset);
            Bytes out(c.data.size(), 0xEE);
            EXPECT_TRUE(unpack(packed, &out)) << c.name << " preset " << preset;
            EXPECT_TRUE(out == c.data) << c.name << " preset " << preset;
        }
}

TEST(ChdLzma, DamagedStreamsFail)
{
    Bytes data = sector_like(11);
    Bytes packed = lzma_pack(data, 6);
    Bytes out(data.size());
    Bytes bad = packed;
    bad[0] = 1;
    EXPECT_FALSE(unpack(bad, &out)) << "first byte of the range coder not zero";
    bad.assign(packed.begin(), packed.begin() + packed.size() / 2);
    EXPECT_FALSE(unpack(bad, &out)) << "cut in half";
    bad.assign(packed.begin(), packed.begin() + 4);
    EXPECT_FALSE(unpack(bad, &out)) << "shorter than the coder's first five bytes";
    // Past the data the encoder wrote its end marker, whose distance
    // reaches back past the first byte.
    Bytes longer(data.size() + 100);
    EXPECT_FALSE(unpack(packed, &longer)) << "asked for more bytes than the stream holds";
}

// Every byte of a stream changed in turn: the decoder never reads or writes
// outside its buffers (the sanitizer builds), and where both decoders
// accept the stream they give the same bytes.
TEST(ChdLzma, EveryDamagedByteAsLiblzmaDecodesIt)
{
    Bytes data = sector_like(12);
    Bytes packed = lzma_pack(data, 6);
    Bytes check(data.size());
    ASSERT_TRUE(lzma_unpack(packed, &check) && check == data);
    int both = 0, mine_only = 0;
    for (size_t at = 0; at < packed.size(); at++) {
        Bytes bad = packed;
        bad[at] ^= uint8_t(0x41 + at);
        Bytes mine(data.size()), theirs(data.size());
        bool ok = unpack(bad, &mine);
        bool ref = lzma_unpack(bad, &theirs);
        if (ok && ref) {
            both++;
            EXPECT_TRUE(mine == theirs) << "byte " << at;
        } else if (ok) {
            // liblzma goes on to read the end marker, which this decoder,
            // knowing the size, never reaches.
            EXPECT_GE(at + 16, packed.size()) << "accepted a change at byte " << at << " that liblzma refuses";
            mine_only++;
        }
    }
    EXPECT_GT(both, 0) << "some changes leave a stream both decoders read";
    EXPECT_LE(mine_only, 16);
}

} // namespace

#endif
