// PNG output: the encoder called directly over a table of pictures, and
// every set of the sample disc written as PNG and as BMP in child
// processes. Each PNG is read back by two independent decoders: stb_image
// (colours and alpha) and libspng (header, palette, tRNS, the raw indices);
// pngcheck checks every file. Expected values come from the test's own
// unpacking of the input rows or of the BMP files the same set wrote.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spng.h>
#include <stb_image.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "app/dialogue.h"
#include "app/picture_out.h"
#include "app/png_out.h"
#include "base/status.h"
#include "extract/event.h"
#include "extract/faces_items.h"
#include "extract/field.h"
#include "extract/fld.h"
#include "extract/meet.h"
#include "extract/title.h"
#include "image/colour.h"
#include "image/png.h"
#include "platform/console.h"
#include "platform/sync.h"
#include "sprites/sprite_sets.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- independent readings of a picture --------------------------------

// A picture as the tests compare it: one palette index per pixel (palette
// pictures) and one RGBA colour per pixel, top row first.
struct Seen {
    bool ok = false;
    std::string why;
    int width = 0, height = 0;
    int depth = 0, colour_type = 0;     // from IHDR (libspng)
    std::vector<uint8_t> palette_rgb;   // PLTE, 3 bytes an entry
    std::vector<uint8_t> trns;          // tRNS data; empty when absent
    std::vector<uint8_t> index;         // palette pictures
    std::vector<uint8_t> rgba;          // from stb_image, alpha 255 without tRNS
};

// Index x of a row of packed pixels, leftmost pixel in the high bits.
uint8_t index_at(const uint8_t *row, int x, int bits)
{
    if (bits == 8) return row[x];
    int per = 8 / bits;
    int shift = 8 - bits * (x % per + 1);
    return uint8_t((row[x / per] >> shift) & ((1 << bits) - 1));
}

Seen read_png(const Bytes &png)
{
    Seen s;
    spng_ctx *ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    struct spng_ihdr ihdr;
    if (spng_get_ihdr(ctx, &ihdr) != 0) {
        s.why = "libspng: no IHDR";
        spng_ctx_free(ctx);
        return s;
    }
    s.width = int(ihdr.width);
    s.height = int(ihdr.height);
    s.depth = ihdr.bit_depth;
    s.colour_type = ihdr.color_type;
    struct spng_plte plte;
    if (spng_get_plte(ctx, &plte) == 0)
        for (uint32_t i = 0; i < plte.n_entries; i++)
            s.palette_rgb.insert(s.palette_rgb.end(),
                                 {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    struct spng_trns trns;
    if (spng_get_trns(ctx, &trns) == 0)
        s.trns.assign(trns.type3_alpha, trns.type3_alpha + trns.n_type3_entries);
    size_t size = 0;
    // The rows exactly as stored (packed indices, or RGB), filters undone.
    if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) != 0) {
        s.why = "libspng: no image size";
        spng_ctx_free(ctx);
        return s;
    }
    Bytes rows(size);
    int err = spng_decode_image(ctx, rows.data(), size, SPNG_FMT_PNG, 0);
    spng_ctx_free(ctx);
    if (err != 0) {
        s.why = std::string("libspng: ") + spng_strerror(err);
        return s;
    }
    if (s.colour_type == 3) {
        size_t stride = (size_t(s.width) * size_t(s.depth) + 7) / 8;
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++) s.index.push_back(index_at(&rows[size_t(y) * stride], x, s.depth));
    }
    int w, h, comp;
    uint8_t *px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &comp, 4);
    if (!px) {
        s.why = std::string("stb_image: ") + stbi_failure_reason();
        return s;
    }
    s.rgba.assign(px, px + size_t(w) * size_t(h) * 4);
    stbi_image_free(px);
    if (w != s.width || h != s.height) {
        s.why = "stb_image and libspng disagree on the size";
        return s;
    }
    s.ok = true;
    return s;
}

// What a picture must look like as PNG, from bmp_out's inputs: BMP colour
// table entries (B, G, R, 0) and BMP rows top first.
Seen expect(const uint8_t *palette, const uint8_t *pixels, int w, int h, int bpp, bool transparent)
{
    Seen s;
    s.ok = true;
    s.width = w;
    s.height = h;
    s.depth = bpp == 24 ? 8 : bpp;
    s.colour_type = bpp == 24 ? 2 : 3;
    size_t stride = (size_t(w) * size_t(bpp) + 31) / 32 * 4;
    if (bpp != 24) {
        for (int i = 0; i < (1 << bpp); i++)
            s.palette_rgb.insert(s.palette_rgb.end(), {palette[4 * i + 2], palette[4 * i + 1], palette[4 * i]});
        if (transparent) s.trns = {0};
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *row = pixels + size_t(y) * stride;
            if (bpp == 24) {
                const uint8_t *p = row + 3 * size_t(x);
                s.rgba.insert(s.rgba.end(), {p[2], p[1], p[0], 255});
            } else {
                uint8_t i = index_at(row, x, bpp);
                s.index.push_back(i);
                s.rgba.insert(s.rgba.end(), {palette[4 * i + 2], palette[4 * i + 1], palette[4 * i],
                                             uint8_t(transparent && i == 0 ? 0 : 255)});
            }
        }
    return s;
}

// "" when seen matches want, else what differs first.
std::string compare(const Seen &seen, const Seen &want)
{
    if (!seen.ok) return seen.why;
    char b[160];
    if (seen.width != want.width || seen.height != want.height) {
        snprintf(b, sizeof b, "size: have %dx%d, want %dx%d", seen.width, seen.height, want.width, want.height);
        return b;
    }
    if (seen.depth != want.depth || seen.colour_type != want.colour_type) {
        snprintf(b, sizeof b, "IHDR: have depth %d type %d, want depth %d type %d", seen.depth,
                 seen.colour_type, want.depth, want.colour_type);
        return b;
    }
    if (seen.palette_rgb != want.palette_rgb) return "PLTE differs";
    if (seen.trns != want.trns) return "tRNS differs";
    if (seen.index != want.index) return "indices differ";
    for (size_t i = 0; i < want.rgba.size(); i++)
        if (seen.rgba[i] != want.rgba[i]) {
            snprintf(b, sizeof b, "pixel %zu channel %zu: have %d, want %d", i / 4, i % 4, seen.rgba[i],
                     want.rgba[i]);
            return b;
        }
    return "";
}

bool pngcheck_ok(const std::string &dir, std::string *report)
{
    std::string cmd = "cd '" + dir + "' && pngcheck -q ./*.png 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) *report += buf;
    return pclose(p) == 0;
}

// ---- the encoder over a table of pictures --------------------------------

// The next state of a xorshift generator: the tests' deterministic noise.
uint32_t xorshift(uint32_t *x)
{
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

// Deterministic bytes; noise makes the picture one that does not compress.
Bytes filler(size_t n, uint32_t seed, bool noise)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        xorshift(&x);
        b[i] = noise ? uint8_t(x >> 24) : uint8_t((i / 7 + seed) % 5 * 3);
    }
    return b;
}

struct EncodeCase {
    std::string name;
    int width, height, bpp;
    bool transparent, noise;
};

std::vector<EncodeCase> encode_cases()
{
    std::vector<EncodeCase> v;
    for (int bpp : {1, 4, 8})
        for (int w = 1; w <= 9; w++)
            v.push_back({"width " + std::to_string(w) + " at " + std::to_string(bpp) +
                             " bits: rows end inside a byte or a BMP row's padding",
                         w, 3, bpp, w % 2 == 0, false});
    v.push_back({"1x1 at 1 bit, palette of 2, tRNS", 1, 1, 1, true, false});
    v.push_back({"1x1 at 8 bits, palette of 256, no tRNS", 1, 1, 8, false, false});
    v.push_back({"1x1 at 24 bits", 1, 1, 24, false, false});
    v.push_back({"24 bits, width 5: rows padded to 4 bytes in the BMP", 5, 3, 24, false, false});
    v.push_back({"24 bits with transparent: RGB has no tRNS", 7, 2, 24, true, false});
    v.push_back({"the largest event picture, 320x241 at 24 bits", 320, 241, 24, false, false});
    v.push_back({"the largest event picture as noise: the probe picks Huffman codes", 320, 241, 24, false, true});
    v.push_back({"palette of 256 entries, 8-bit noise, tRNS", 200, 100, 8, true, true});
    v.push_back({"palette of 2 entries, 1-bit art 333 wide, tRNS", 333, 40, 1, true, false});
    v.push_back({"palette of 16 entries, 4-bit noise, no tRNS", 37, 50, 4, false, true});
    return v;
}

TEST(PngEncode, EveryCaseReadsBackAsItsBmpInput)
{
    for (const EncodeCase &c : encode_cases()) {
        SCOPED_TRACE(c.name);
        size_t stride = (size_t(c.width) * size_t(c.bpp) + 31) / 32 * 4;
        Bytes rows = filler(stride * size_t(c.height), uint32_t(c.width * 31 + c.bpp), c.noise);
        Bytes palette(c.bpp == 24 ? 0 : size_t(4) << c.bpp);
        for (size_t i = 0; i < palette.size(); i++) palette[i] = (i % 4 == 3) ? 0 : uint8_t(i * 37 + 5);
        PngPicture pic{palette.data(), rows.data(), c.width, c.height, uint16_t(c.bpp), c.transparent};
        uint64_t bound = png_bound(&pic);
        ASSERT_GT(bound, 0u);
        Bytes out(static_cast<size_t>(bound));
        size_t len = 0;
        ASSERT_EQ(png_encode(&pic, out.data(), out.size(), &len), 0);
        out.resize(len);

        // Signature and IHDR, byte for byte (the CRC is pngcheck's to check).
        char ihdr[80];
        snprintf(ihdr, sizeof ihdr, "89504e470d0a1a0a0000000d49484452%08x%08x%02x%02x000000", unsigned(c.width),
                 unsigned(c.height), c.bpp == 24 ? 8 : c.bpp, c.bpp == 24 ? 2 : 3);
        ASSERT_GE(out.size(), 29u);
        EXPECT_EQ(hexdump(std::string(out.begin(), out.begin() + 29)), hexdump(unhex(ihdr)));
        // The file ends in IEND with its fixed CRC.
        EXPECT_EQ(hexdump(std::string(out.end() - 12, out.end())), hexdump(unhex("0000000049454e44ae426082")));

        Bytes copy = rows;
        EXPECT_EQ(compare(read_png(out), expect(palette.data(), rows.data(), c.width, c.height, c.bpp,
                                                c.transparent)),
                  "");
        EXPECT_EQ(copy, rows) << "the encoder changed its input";

        // The same picture encodes to the same bytes every time.
        Bytes again(static_cast<size_t>(bound));
        size_t len2 = 0;
        ASSERT_EQ(png_encode(&pic, again.data(), again.size(), &len2), 0);
        again.resize(len2);
        EXPECT_EQ(again, out);
    }
}

// An encoder keeps its compressors and buffers from picture to picture,
// and png_out gives each worker one: the bytes of a picture must not
// depend on which encoder made them or on what it encoded before. Each
// picture is encoded by a fresh encoder (png_encode), by one encoder
// taking all in order (one worker), and by four encoders on four threads
// taking them from the other end, interleaved (four workers); the case
// table has pictures for each way of deflating: small rows, large noise,
// and large art that shrinks to a few KB.
TEST(PngEncode, SameBytesWhateverEncoderAndThreadMadeThem)
{
    std::vector<EncodeCase> cases = encode_cases();
    cases.push_back({"4-bit art 512x256: shrinks far, tried by both libraries", 512, 256, 4, true, false});
    cases.push_back({"8-bit art 160x240", 160, 240, 8, false, false});
    struct Input {
        Bytes rows, palette;
        PngPicture pic;
        Bytes fresh;
    };
    std::vector<Input> in(cases.size());
    for (size_t k = 0; k < cases.size(); k++) {
        const EncodeCase &c = cases[k];
        size_t stride = (size_t(c.width) * size_t(c.bpp) + 31) / 32 * 4;
        in[k].rows = filler(stride * size_t(c.height), uint32_t(k * 7 + 1), c.noise);
        in[k].palette.assign(c.bpp == 24 ? 0 : size_t(4) << c.bpp, 0x21);
        in[k].pic = {in[k].palette.data(), in[k].rows.data(), c.width, c.height, uint16_t(c.bpp), c.transparent};
        in[k].fresh.resize(size_t(png_bound(&in[k].pic)));
        size_t len = 0;
        ASSERT_EQ(png_encode(&in[k].pic, in[k].fresh.data(), in[k].fresh.size(), &len), 0) << c.name;
        in[k].fresh.resize(len);
    }
    auto encode_with = [&in](PngEncoder *enc, size_t k, Bytes *out) {
        out->resize(size_t(png_bound(&in[k].pic)));
        size_t len = 0;
        int status = png_encode_by(enc, &in[k].pic, out->data(), out->size(), &len);
        out->resize(status == 0 ? len : 0);
    };

    PngEncoder *one = png_encoder_new(nullptr);
    ASSERT_NE(one, nullptr);
    for (size_t k = 0; k < in.size(); k++) {
        Bytes out;
        encode_with(one, k, &out);
        EXPECT_EQ(out, in[k].fresh) << "one encoder, in order: " << cases[k].name;
    }
    png_encoder_free(one);

    constexpr size_t kThreads = 4;
    std::vector<Bytes> got(in.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            PngEncoder *enc = png_encoder_new(nullptr);
            for (size_t k = in.size(); enc && k-- > 0;)
                if (k % kThreads == t) encode_with(enc, k, &got[k]);
            png_encoder_free(enc);
        });
    for (std::thread &th : threads) th.join();
    for (size_t k = 0; k < in.size(); k++) EXPECT_EQ(got[k], in[k].fresh) << "four encoders: " << cases[k].name;
}

// ---- literal coding of noise -----------------------------------------------

// The IDAT data of a PNG (the encoder writes one IDAT), or empty.
Bytes idat_of(const Bytes &png)
{
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t len = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        if (at + 12 + len > png.size()) break;
        if (memcmp(&png[at + 4], "IDAT", 4) == 0) return Bytes(png.begin() + long(at + 8), png.begin() + long(at + 8 + len));
        at += 12 + len;
    }
    return Bytes();
}

// The rows a zlib stream holds, inflated by zlib itself; empty when it
// does not inflate to exactly want bytes.
Bytes inflated(const Bytes &stream, size_t want)
{
    Bytes out(want + 1);
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return Bytes();
    z.next_in = const_cast<uint8_t *>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int st = inflate(&z, Z_FINISH);
    size_t got = size_t(z.total_out);
    inflateEnd(&z);
    if (st != Z_STREAM_END || got != want) return Bytes();
    out.resize(got);
    return out;
}

// The PNG rows of a picture with filter type 0 (None), from its BMP rows:
// palette rows as they are (bits after the last pixel cleared), RGB rows
// with blue and red swapped.
Bytes unfiltered_rows(const Bytes &bmp_rows, int w, int h, int bpp)
{
    size_t stride = (size_t(w) * size_t(bpp) + 31) / 32 * 4, n = (size_t(w) * size_t(bpp) + 7) / 8;
    Bytes raw;
    for (int y = 0; y < h; y++) {
        const uint8_t *row = &bmp_rows[size_t(y) * stride];
        raw.push_back(0);
        for (size_t i = 0; i < n; i++) raw.push_back(bpp == 24 ? row[i - i % 3 + 2 - i % 3] : row[i]);
        if (bpp != 24 && size_t(w) * size_t(bpp) % 8)
            raw.back() = uint8_t(raw.back() & (0xFF00 >> (size_t(w) * size_t(bpp) % 8)));
    }
    return raw;
}

// Random bytes drawn from `values` values (times `step`), or a repeating
// pattern when art.
Bytes row_bytes(size_t n, uint32_t seed, int values, int step, bool art)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; i++) {
        xorshift(&x);
        b[i] = art ? uint8_t((i / 5 + i / 640) % 7 * 9) : uint8_t((x >> 8) % uint32_t(values) * uint32_t(step));
    }
    return b;
}

// What the deflate stream of a PNG says about its coding: the zlib
// header's level hint (0 fastest ... 3 slowest) and the first block's type
// (0 stored, 1 fixed Huffman, 2 dynamic Huffman).
struct Coding {
    int flevel, btype;
};

Coding coding_of(const Bytes &stream)
{
    if (stream.size() < 3) return {-1, -1};
    return {stream[1] >> 6, (stream[2] >> 1) & 3};
}

// Encodes rows (BMP rows of width x height at bpp bits) with a palette of
// its own, expects libspng and stb_image to read the file back as its
// input, and returns the zlib stream of its IDAT; *raw is that stream
// inflated by zlib, empty when it does not inflate to the picture's rows.
Bytes encode_read_back(const Bytes &rows, int width, int height, int bpp, Bytes *raw)
{
    Bytes palette(bpp == 24 ? 0 : size_t(4) << bpp);
    for (size_t i = 0; i < palette.size(); i++) palette[i] = uint8_t(i * 11 + 3);
    PngPicture pic{palette.data(), rows.data(), width, height, uint16_t(bpp), false};
    Bytes out(size_t(png_bound(&pic)));
    size_t len = 0;
    EXPECT_EQ(png_encode(&pic, out.data(), out.size(), &len), 0);
    out.resize(len);
    EXPECT_EQ(compare(read_png(out), expect(palette.data(), rows.data(), width, height, bpp, false)), "");
    Bytes stream = idat_of(out);
    size_t row_len = (size_t(width) * size_t(bpp) + 7) / 8;
    *raw = inflated(stream, (row_len + 1) * size_t(height));
    return stream;
}

// The encoder's probe on a table of row kinds: rows that do not repeat
// themselves are noise, coded unfiltered with literals only (the fastest
// level hint) in the shortest of the three block kinds; art keeps its
// filters and a matching deflate. Each file is inflated by zlib and read
// back by libspng and stb_image.
TEST(PngEncode, ProbeCodesNoiseWithLiteralsAndArtWithMatches)
{
    if (std::string(png_deflater()) != "libdeflate") GTEST_SKIP() << "a zlib build codes every picture with zlib";
    struct Case {
        const char *name;
        int width, height, bpp;
        int values, step;   // noise: random among values, times step
        bool art;
        bool unfiltered;    // every row has filter type 0
        int filter;         // otherwise every row's filter type
        Coding want;        // -1: not checked
    } cases[] = {
        {"RGB noise of 5-bit channels: one Huffman code, rows unfiltered", 320, 240, 24, 32, 8, false, true, 0, {0, 2}},
        {"8-bit noise over the whole palette: no code is shorter than stored", 200, 100, 8, 256, 1, false, true, 0, {0, 0}},
        {"8-bit noise of 32 values past 64 KB: one code for the whole picture", 300, 300, 8, 32, 1, false, true, 0, {0, 2}},
        {"4-bit noise of 8x8, bytes below 144: the fixed code, no code to send", 8, 8, 4, 144, 1, false, true, 0, {0, 1}},
        {"RGB art: Paeth filter and libdeflate", 320, 240, 24, 0, 0, true, false, PNG_FILTER_PAETH, {-1, -1}},
        {"8-bit palette art: Paeth, at the fastest level", 160, 240, 8, 0, 0, true, false, PNG_FILTER_PAETH, {0, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t stride = (size_t(c.width) * size_t(c.bpp) + 31) / 32 * 4;
        Bytes rows = row_bytes(stride * size_t(c.height), uint32_t(c.width + c.bpp), c.values, c.step, c.art);
        Bytes raw;
        Bytes stream = encode_read_back(rows, c.width, c.height, c.bpp, &raw);
        size_t row_len = (size_t(c.width) * size_t(c.bpp) + 7) / 8;
        ASSERT_FALSE(raw.empty()) << "zlib does not inflate the IDAT to the picture's rows";
        if (c.unfiltered) {
            EXPECT_EQ(raw, unfiltered_rows(rows, c.width, c.height, c.bpp));
        } else {
            for (int y = 0; y < c.height; y++) ASSERT_EQ(raw[size_t(y) * (row_len + 1)], c.filter) << "row " << y;
        }
        Coding got = coding_of(stream);
        if (c.want.flevel >= 0) {
            EXPECT_EQ(got.flevel, c.want.flevel) << "zlib level hint";
        }
        if (c.want.btype >= 0) {
            EXPECT_EQ(got.btype, c.want.btype) << "block type";
        }
    }
}

// The palette filter's choice per picture on a table of row kinds: the
// indices' Paeth residues must be zero at some but not nearly all
// positions, and the picture must have more than 2,400 bytes of rows;
// otherwise the rows go unfiltered at level 6. Each file is inflated by
// zlib (every row's filter type, and the unfiltered rows exactly) and
// read back by libspng and stb_image.
TEST(PngEncode, PaletteRowsFilteredWhereTheResiduesPay)
{
    if (std::string(png_deflater()) != "libdeflate") GTEST_SKIP() << "a zlib build has one level for all";
    enum Kind { DIAGONAL, BLOCKS, CHECKERBOARD };
    struct Case {
        const char *name;
        int width, height, bpp;
        Kind kind;
        int filter;   // every row's filter type
        int flevel;   // the zlib header's level hint: 0 level 1, 2 level 6
    } cases[] = {
        {"8-bit diagonal bands 3 pixels wide: residues zero at 2/3 of the bytes, Paeth", 160, 240, 8, DIAGONAL,
         PNG_FILTER_PAETH, 0},
        {"4-bit diagonal bands, two pixels a byte: zero at 1/3, Paeth", 320, 240, 4, DIAGONAL, PNG_FILTER_PAETH, 0},
        {"8-bit diagonal bands, 48x48 (2,352 bytes of rows): too small to filter", 48, 48, 8, DIAGONAL,
         PNG_FILTER_NONE, 2},
        {"8-bit blocks of 6x4 pixels: residues zero but at the corners, unfiltered", 160, 240, 8, BLOCKS,
         PNG_FILTER_NONE, 2},
        {"8-bit checkerboard of two indices: no residue zero, unfiltered", 160, 240, 8, CHECKERBOARD,
         PNG_FILTER_NONE, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t stride = (size_t(c.width) * size_t(c.bpp) + 31) / 32 * 4;
        Bytes rows(stride * size_t(c.height), 0);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++) {
                uint32_t v = c.kind == DIAGONAL ? uint32_t((x + y) / 3) % 13 + 1
                             : c.kind == BLOCKS ? uint32_t(x / 6 * 5 + y / 4 * 3) % 13 + 1
                                                : uint32_t((x + y) % 2) * 9 + 2;
                uint8_t *at = &rows[size_t(y) * stride + size_t(x) * size_t(c.bpp) / 8];
                if (c.bpp == 8)
                    *at = uint8_t(v);
                else
                    *at = uint8_t(*at | (v & 15) << (x % 2 ? 0 : 4));
            }
        Bytes raw;
        Bytes stream = encode_read_back(rows, c.width, c.height, c.bpp, &raw);
        size_t row_len = (size_t(c.width) * size_t(c.bpp) + 7) / 8;
        ASSERT_FALSE(raw.empty()) << "zlib does not inflate the IDAT to the picture's rows";
        for (int y = 0; y < c.height; y++) ASSERT_EQ(raw[size_t(y) * (row_len + 1)], c.filter) << "row " << y;
        if (c.filter == PNG_FILTER_NONE) {
            EXPECT_EQ(raw, unfiltered_rows(rows, c.width, c.height, c.bpp));
        }
        EXPECT_EQ(coding_of(stream).flevel, c.flevel) << "zlib level hint";
    }
}

// Literal coding on its own (a method that sends every picture to it),
// on the byte statistics that test its parts: frequencies in a Fibonacci
// series, whose Huffman code would be 23 bits deep and must be cut to
// deflate's 15; a single byte value (the code gets a second symbol); two
// values; flat statistics past one stored block's 65,535 bytes.
TEST(PngEncode, LiteralCodingInflatesToTheRows)
{
    if (std::string(png_deflater()) != "libdeflate") GTEST_SKIP() << "a zlib build has no literal coding";
    const PngMethod literal_only = {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 101, -1, 0, 0};
    PngEncoder *enc = png_encoder_new(&literal_only);
    ASSERT_NE(enc, nullptr);
    enum Kind { FIBONACCI, ONE_VALUE, TWO_VALUES, FLAT };
    struct Case {
        const char *name;
        Kind kind;
        int width, height;
        int btype;
    } cases[] = {
        {"Fibonacci frequencies of 24 values: a code cut to 15 bits", FIBONACCI, 512, 240, 2},
        {"one byte value", ONE_VALUE, 100, 50, 2},
        {"two byte values", TWO_VALUES, 64, 64, 2},
        {"flat bytes over 65,535: several stored blocks", FLAT, 400, 400, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t n = size_t(c.width) * size_t(c.height); // 8 bits a pixel, widths a multiple of 4
        Bytes rows(n, 0);
        uint32_t x = 12345;
        auto next = [&x] { return xorshift(&x); };
        if (c.kind == FIBONACCI) {
            // Value k appears F(k+1) times (1, 1, 2, 3, 5, ...); the rest
            // is the commonest value; then shuffled.
            size_t at = 0;
            uint32_t f0 = 1, f1 = 1;
            for (int k = 0; k < 24 && at < n; k++) {
                for (uint32_t i = 0; i < f0 && at < n; i++) rows[at++] = uint8_t(k);
                uint32_t f2 = f0 + f1;
                f0 = f1;
                f1 = f2;
            }
            ASSERT_GT(n, at) << "the series must fit the picture";
            for (; at < n; at++) rows[at] = 23;
            for (size_t i = n - 1; i > 0; i--) std::swap(rows[i], rows[next() % (i + 1)]);
        } else {
            for (size_t i = 0; i < n; i++)
                rows[i] = c.kind == ONE_VALUE ? 77 : c.kind == TWO_VALUES ? uint8_t(next() >> 9 & 1) : uint8_t(next() >> 5);
        }
        Bytes palette(size_t(4) << 8, 0x55);
        PngPicture pic{palette.data(), rows.data(), c.width, c.height, 8, false};
        Bytes out(size_t(png_bound(&pic)));
        size_t len = 0;
        ASSERT_EQ(png_encode_by(enc, &pic, out.data(), out.size(), &len), 0);
        out.resize(len);
        Bytes stream = idat_of(out);
        EXPECT_EQ(inflated(stream, (size_t(c.width) + 1) * size_t(c.height)), unfiltered_rows(rows, c.width, c.height, 8));
        EXPECT_EQ(coding_of(stream).btype, c.btype);
        EXPECT_EQ(compare(read_png(out), expect(palette.data(), rows.data(), c.width, c.height, 8, false)), "");
    }
    png_encoder_free(enc);
}

// The run coder on a table of pictures whose filtered rows are runs of
// one byte: the program's method against the same method without runs.
// Where the residues are runs (smooth gradients, flat areas; the lengths
// around a match's 3 and 258 bytes), the stream differs; where they are
// not (a texture of short repeats), the two streams are the
// same bytes. Each file is inflated by zlib to rows of Paeth filter type
// and read back by libspng and stb_image as its input.
TEST(PngEncode, RunsOfResiduesTakeTheRunCoder)
{
    if (std::string(png_deflater()) != "libdeflate") GTEST_SKIP() << "a zlib build has no run coder";
    enum Kind { GRADIENT, FLAT, STRIPES, RAMP, TEXTURE };
    struct Case {
        const char *name;
        int width, height, bpp;
        Kind kind;
        int period;   // STRIPES: a column of another value every period pixels
        bool runs;    // the run coder is chosen
    } cases[] = {
        {"RGB gradient of 5-bit steps, as the event pictures: residues nearly all zero", 320, 240, 24, GRADIENT, 0,
         true},
        {"RGB of one colour: runs of 258 and a shorter last one in each row", 301, 50, 24, FLAT, 0, true},
        {"RGB stripes every 87 pixels: runs of 258 and 2 bytes, two literals between", 320, 120, 24, STRIPES, 87, true},
        {"8-bit ramp over a flat area: residues of 1 in runs, zeros at 3/4, filtered", 320, 120, 8, RAMP, 0, true},
        {"RGB texture of short repeats: too many tokens, libdeflate", 320, 240, 24, TEXTURE, 0, false},
    };
    PngMethod no_runs = kPngMethod;
    no_runs.run_tokens = 0;
    PngEncoder *plain = png_encoder_new(&no_runs);
    ASSERT_NE(plain, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t stride = (size_t(c.width) * size_t(c.bpp) + 31) / 32 * 4;
        int bytes_px = c.bpp / 8;
        Bytes rows(stride * size_t(c.height), 0);
        uint32_t x = 99;
        for (int y = 0; y < c.height; y++)
            for (int px = 0; px < c.width; px++)
                for (int k = 0; k < bytes_px; k++) {
                    uint32_t v = c.kind == GRADIENT  ? uint32_t(px * 15 / c.width + k * y * 15 / c.height) * 8
                                 : c.kind == FLAT    ? uint32_t(40 + 30 * k)
                                 : c.kind == STRIPES ? (px % c.period == 0 ? 200u : 16u)
                                 : c.kind == RAMP    ? (y < c.height / 4 ? uint32_t(px + y) % 200 : 5u)
                                                     : (xorshift(&x) >> 7) % 4 * 60;
                    rows[size_t(y) * stride + size_t(px * bytes_px + k)] = uint8_t(v);
                }
        Bytes raw;
        Bytes stream = encode_read_back(rows, c.width, c.height, c.bpp, &raw);
        size_t row_len = size_t(c.width) * size_t(bytes_px);
        ASSERT_FALSE(raw.empty()) << "zlib does not inflate the IDAT to the picture's rows";
        for (int y = 0; y < c.height; y++)
            ASSERT_EQ(raw[size_t(y) * (row_len + 1)], PNG_FILTER_PAETH) << "row " << y;
        Bytes palette(c.bpp == 24 ? 0 : size_t(4) << c.bpp);
        for (size_t i = 0; i < palette.size(); i++) palette[i] = uint8_t(i * 11 + 3);
        PngPicture pic{palette.data(), rows.data(), c.width, c.height, uint16_t(c.bpp), false};
        Bytes out(size_t(png_bound(&pic)));
        size_t len = 0;
        ASSERT_EQ(png_encode_by(plain, &pic, out.data(), out.size(), &len), 0);
        out.resize(len);
        Bytes other = idat_of(out);
        if (c.runs) {
            EXPECT_NE(stream, other) << "the run coder was not chosen";
        } else {
            EXPECT_EQ(stream, other) << "the run coder was chosen";
        }
    }
    png_encoder_free(plain);
}

// The nice value of thread tid of this process from /proc (field 19 of
// its stat line, counted after the command's closing parenthesis); -100
// when it cannot be read.
int nice_of(const std::string &tid)
{
    std::string stat = read_file("/proc/self/task/" + tid + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -100;
    std::vector<std::string> fields;
    size_t start = at + 2;
    for (size_t end; (end = stat.find(' ', start)) != std::string::npos; start = end + 1)
        fields.push_back(stat.substr(start, end - start));
    return fields.size() > 16 ? atoi(fields[16].c_str()) : -100;
}

// The nice values of the main thread and then of every other thread of
// this process, from /proc.
std::vector<int> thread_nice()
{
    std::vector<int> nice{nice_of(std::to_string(getpid()))};
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return nice;
    for (dirent *e; (e = readdir(tasks)) != nullptr;) {
        std::string tid = e->d_name;
        if (tid[0] != '.' && tid != std::to_string(getpid())) nice.push_back(nice_of(tid));
    }
    closedir(tasks);
    return nice;
}

// The encoders run a little below the thread that reads the disc and
// writes the files: in a child process (the workers stay until it ends),
// once pictures have gone through the queue, as many threads as there are
// workers (one per usable processor, at most 4) have a nice value 5 above
// the main thread's (at most 19), read from /proc; a worker that has not
// yet run lowers itself when it starts, so the child looks again for up
// to 5 seconds. Other threads (a sanitizer's) are not counted.
TEST_F(TempDirTest, PngWorkersRunBelowTheMainThread)
{
    std::string dir = temp("nice");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        close(fds[0]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        con_init();
        Bytes palette(size_t(4) << 8, 0x40), rows(64 * 64, 7);
        PngPicture pic{palette.data(), rows.data(), 64, 64, 8, false};
        for (int i = 0; i < 16; i++)
            if (png_out(("P" + std::to_string(i) + ".BMP").c_str(), &pic) != 0) _exit(125);
        if (png_finish() != 0) _exit(124);
        const int workers = plat_usable_cpus() < 4 ? plat_usable_cpus() : 4;
        std::vector<int> nice;
        for (int tries = 0; tries < 500; tries++) {
            nice = thread_nice();
            int want = nice[0] + 5 < 19 ? nice[0] + 5 : 19;
            if (std::count(nice.begin() + 1, nice.end(), want) == workers) break;
            usleep(10000);
        }
        std::string report = std::to_string(workers);
        for (int n : nice) report += " " + std::to_string(n);
        if (write(fds[1], report.data(), report.size()) != ssize_t(report.size())) _exit(123);
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(k));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    std::vector<int> v; // the workers' count, the main thread's nice, the others'
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = got.find(' ', start);
        v.push_back(atoi(got.substr(start, end - start).c_str()));
    }
    ASSERT_GE(v.size(), 2u) << got;
    int want = v[1] + 5 < 19 ? v[1] + 5 : 19;
    EXPECT_EQ(std::count(v.begin() + 2, v.end(), want), v[0]) << "workers, then the threads' nice values: " << got;
}

TEST_F(TempDirTest, PngEncodeCasesPassPngcheck)
{
    std::string dir = temp("pngcheck");
    int n = 0;
    for (const EncodeCase &c : encode_cases()) {
        size_t stride = (size_t(c.width) * size_t(c.bpp) + 31) / 32 * 4;
        Bytes rows = filler(stride * size_t(c.height), uint32_t(n), c.noise);
        Bytes palette(size_t(4) << 8, 0x40);
        PngPicture pic{palette.data(), rows.data(), c.width, c.height, uint16_t(c.bpp), c.transparent};
        Bytes out(size_t(png_bound(&pic)));
        size_t len = 0;
        ASSERT_EQ(png_encode(&pic, out.data(), out.size(), &len), 0) << c.name;
        ASSERT_TRUE(write_file(dir + "/case" + std::to_string(n++) + ".png",
                               std::string(out.begin(), out.begin() + long(len))));
    }
    std::string report;
    EXPECT_TRUE(pngcheck_ok(dir, &report)) << report;
}

TEST(PngEncode, RefusedPictures)
{
    uint8_t palette[1024] = {};
    uint8_t pixels[64] = {};
    struct Case {
        const char *name;
        PngPicture pic;
    } cases[] = {
        {"width 0", {palette, pixels, 0, 1, 8, false}},
        {"height 0", {palette, pixels, 1, 0, 8, false}},
        {"negative width", {palette, pixels, -4, 1, 8, false}},
        {"2 bits a pixel: no BMP depth", {palette, pixels, 4, 1, 2, false}},
        {"16 bits a pixel", {palette, pixels, 4, 1, 16, false}},
        {"palette picture without palette", {nullptr, pixels, 4, 1, 4, false}},
        {"no pixels", {palette, nullptr, 4, 1, 24, false}},
        {"rows beyond one chunk's 2^31 - 1 bytes", {palette, pixels, 0x7FFFFFFF, 2, 24, false}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(png_bound(&c.pic), 0u) << c.name;
        uint8_t out[4096];
        size_t len = 0;
        EXPECT_EQ(png_encode(&c.pic, out, sizeof out, &len), ERR_BAD_ARG) << c.name;
    }
    PngPicture ok{palette, pixels, 8, 8, 8, false};
    Bytes out(size_t(png_bound(&ok)));
    size_t len = 0;
    EXPECT_EQ(png_encode(&ok, out.data(), out.size() - 1, &len), ERR_BAD_ARG) << "room below the bound";
    const PngMethod adaptive_palette = {6, PNG_FILTER_ADAPTIVE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0};
    EXPECT_EQ(png_encoder_new(&adaptive_palette), nullptr) << "palette rows have no filter type 5";
    const PngMethod level_13 = {13, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0};
    EXPECT_EQ(png_encoder_new(&level_13), nullptr) << "no deflate level 13";
    EXPECT_EQ(png_encode_by(nullptr, &ok, out.data(), out.size(), &len), ERR_BAD_ARG) << "no encoder";
}

// ---- whole sets in child processes ----------------------------------------

typedef int (*Extractor)(int drive, const PicSink &sink);

struct SetRun {
    std::string out;
    int status = -1;  // exit status 0-255, -1 when killed
};

struct Mode {
    uint8_t format;
    bool transparent, pal0;
    long file_size_limit;   // -1: none
};

// Runs the extractors with drive Q on disc, in dir, as the front end runs
// them (png_finish after each in PNG mode), or with no extractors the menu
// choice through run_choice, in a child process killed after 20 seconds.
// Standard output comes back through a pipe.
SetRun run_sets(const std::string &disc, const std::string &dir, const std::vector<Extractor> &run, Mode mode,
                char choice = 0)
{
    SetRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        setenv("HALVORN_DRIVE_Q", disc.c_str(), 1);
        if (mode.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {rlim_t(mode.file_size_limit), rlim_t(mode.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        con_init();
        const OutOptions opts{mode.format, mode.transparent, mode.pal0};
        const PicSink sink = out_sink(&opts);
        int status = run.empty() ? run_choice(choice, 'Q', opts) : 0;
        for (Extractor e : run) {
            status |= e('Q', sink);
            if (mode.format == OUT_FORMAT_PNG) status |= png_finish();
        }
        con_flush();
        _exit(status & 0xFF);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t k;
    while ((k = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(k));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

std::string png_names(const std::string &bmp_out)
{
    std::string s = bmp_out;
    for (size_t at; (at = s.find(".BMP\n")) != std::string::npos;) s.replace(at, 5, ".png\n");
    return s;
}

// A BMP file as bmp_out received it: colour table and rows top first.
bool bmp_input(const std::string &path, Bytes *palette, Bytes *rows, int *w, int *h, int *bpp)
{
    std::string b = read_file(path);
    if (b.size() < 54) return false;
    auto le = [&b](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(b[at + size_t(i)]);
        return v;
    };
    *w = int(le(18, 4));
    *h = int(le(22, 4));
    *bpp = int(le(28, 2));
    size_t pal = *bpp == 24 ? 0 : size_t(4) << *bpp;
    size_t stride = (size_t(*w) * size_t(*bpp) + 31) / 32 * 4;
    if (b.size() < 54 + pal + stride * size_t(*h)) return false;
    palette->assign(b.begin() + 54, b.begin() + 54 + long(pal));
    rows->resize(stride * size_t(*h));
    for (int y = 0; y < *h; y++)
        memcpy(rows->data() + size_t(y) * stride, b.data() + 54 + pal + size_t(*h - 1 - y) * stride, stride);
    return true;
}

struct SetCase {
    const char *name;
    std::vector<Extractor> run;  // none: the menu choice through run_choice
    bool pal0;
    std::string omit;            // a disc file left out
    char choice;
};

const SetCase kSetCases[] = {
    {"choice 1: event pictures, 24 bits", {ext_event}, false, "", 0},
    {"choice 2: faces, 8 bits", {ext_face}, false, "", 0},
    {"choice 3: items, 4 bits", {ext_item}, false, "", 0},
    {"choice 4: title, meeting and game-over screens", {ext_title, ext_meet, ext_gmover}, false, "", 0},
    {"choice 5: battle backgrounds", {ext_fld}, false, "", 0},
    {"choice 6: field icons, with the palette fix", {ext_field}, true, "", 0},
    {"choice 7: soldier sprites", {ext_soldier}, false, "", 0},
    {"choice 8: general sprites, with the palette fix", {ext_general}, true, "", 0},
    {"choice 5 without FLD004.BIN: the done lines come before the message", {ext_fld}, false,
     "GAME/FLD004.BIN", 0},
    {"choice 4 through run_choice, which finishes each extractor's files", {}, false, "", '4'},
};

class PngSets : public TempDirTest {};

TEST_F(PngSets, EverySetAsPngIsItsBmpPictures)
{
    SampleTree tree = sample_disc_files();
    std::string disc = write_sample_disc("png-disc", tree);
    ASSERT_FALSE(disc.empty());
    dirs.push_back(disc);
    for (const SetCase &c : kSetCases) {
        SCOPED_TRACE(c.name);
        std::string root = disc;
        if (!c.omit.empty()) root = write_sample_disc("png-disc-omit", tree, "", c.omit);
        if (!c.omit.empty()) dirs.push_back(root);
        std::string bmp_dir = temp("png-bmp");
        SetRun bmp = run_sets(root, bmp_dir, c.run, {OUT_FORMAT_BMP, false, c.pal0, -1}, c.choice);
        std::vector<std::string> bmps = list_files(bmp_dir);
        ASSERT_FALSE(bmps.empty());
        for (bool transparent : {false, true}) {
            SCOPED_TRACE(transparent ? "with tRNS" : "without tRNS");
            std::string png_dir = temp("png-png");
            SetRun png = run_sets(root, png_dir, c.run, {OUT_FORMAT_PNG, transparent, c.pal0, -1}, c.choice);
            EXPECT_EQ(png.status, bmp.status);
            EXPECT_EQ(png.out, png_names(bmp.out));
            std::vector<std::string> pngs = list_files(png_dir);
            ASSERT_EQ(pngs.size(), bmps.size());
            for (const std::string &name : bmps) {
                std::string stem = name.substr(0, name.size() - 4);
                Bytes palette, rows;
                int w = 0, h = 0, bpp = 0;
                ASSERT_TRUE(bmp_input(bmp_dir + "/" + name, &palette, &rows, &w, &h, &bpp)) << name;
                std::string png_bytes = read_file(png_dir + "/" + stem + ".png");
                Seen seen = read_png(Bytes(png_bytes.begin(), png_bytes.end()));
                Seen want = expect(palette.data(), rows.data(), w, h, bpp, transparent);
                ASSERT_EQ(compare(seen, want), "") << stem << ".png";
                // stb_image's reading of the BMP gives the same colours.
                DecodedBmp d = decode_bmp(bmp_dir + "/" + name);
                ASSERT_TRUE(d.ok) << name;
                size_t p = 0, pixels = d.rgb.size() / 3;
                while (p < pixels && memcmp(&d.rgb[3 * p], &seen.rgba[4 * p], 3) == 0) p++;
                ASSERT_EQ(p, pixels) << name << ": the first pixel that differs";
            }
            std::string report;
            EXPECT_TRUE(pngcheck_ok(png_dir, &report)) << report;
        }
    }
}

TEST_F(PngSets, WriteFailureAnnouncesNothingAndLeavesNoPartialFile)
{
    SampleTree tree = sample_disc_files();
    std::string disc = write_sample_disc("png-disc", tree);
    ASSERT_FALSE(disc.empty());
    dirs.push_back(disc);
    std::string whole_dir = temp("png-whole");
    SetRun whole = run_sets(disc, whole_dir, {ext_face}, {OUT_FORMAT_PNG, false, false, -1});
    ASSERT_EQ(whole.status, 0);
    // The first file larger than every file before it: a size limit just
    // below it lets the earlier files through and cuts this one short.
    std::vector<std::string> names = list_files(whole_dir);
    ASSERT_GT(names.size(), 3u);
    size_t largest = read_file(whole_dir + "/" + names[0]).size(), fail = 0;
    for (size_t i = 1; i < names.size() && !fail; i++) {
        size_t n = read_file(whole_dir + "/" + names[i]).size();
        if (n > largest) fail = i;
    }
    ASSERT_GT(fail, 0u);

    std::string dir = temp("png-limit");
    SetRun cut = run_sets(disc, dir, {ext_face}, {OUT_FORMAT_PNG, false, false, long(largest)});
    std::vector<std::string> before(names.begin(), names.begin() + long(fail));
    EXPECT_EQ(cut.out, done_lines(before) + kMsgError + kMsgWrite + "bmp_out\n");
    EXPECT_EQ(cut.status, 255);
    EXPECT_EQ(list_files(dir), before) << "a partial or later file was left";
    for (const std::string &n : before) EXPECT_EQ(read_file(dir + "/" + n), read_file(whole_dir + "/" + n)) << n;
}

} // namespace
