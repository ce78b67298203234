// Sample FACEFONT.GRP and GAME/ITEM.GRP.
//
// FACEFONT.GRP (323,584 bytes): 256 colour words at 0 (a 240-step colour
// ramp, then black, white and a few inks), 512 bytes of non-zero noise at
// 512 that no face may use, then 140 faces of 48 x 48 one-byte indices:
// a diagonal ramp that shifts from face to face with the face number drawn
// in white over a black shadow.
//
// GAME/ITEM.GRP (14,400 bytes): 25 records of 576 bytes: 16 colour words
// of the record's own hue, 32 bytes of non-zero noise, then 32 x 32 4-bit
// pixels (left pixel in the high bits): a border in index 0, a ramp over
// indices 1 to 14 and the item number (1 to 25) in index 15.
//
// Odd palette entries carry bit 15, which has no effect on the colour.
#include "tools/sample_disc.h"

namespace {

constexpr int kFaces = 140, kFaceSide = 48;
constexpr size_t kFacePalette = 0, kFaceNoise = 512, kFacePixels = 1024;
constexpr size_t kFaceBytes = kFaceSide * kFaceSide;
constexpr size_t kFaceFile = kFacePixels + kFaces * kFaceBytes; // 323,584

constexpr int kItems = 25, kItemSide = 32;
constexpr size_t kItemRecord = 576, kItemNoise = 32, kItemPixels = 64;

constexpr uint8_t kInkWhite = 255, kInkBlack = 254;

// Bytes that are never 0, so that a reader which wrongly used them shows.
void fill_noise(uint8_t *p, size_t n, uint32_t seed)
{
    SampleRng rng{seed};
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(rng.next() | 1);
}

std::vector<uint8_t> facefont()
{
    std::vector<uint8_t> f(kFaceFile, 0);
    for (int i = 0; i < 256; i++) {
        int r, g, b;
        if (i < 240) {
            // Red rises, green runs a triangle, blue falls across the ramp.
            r = i * 31 / 239;
            g = i < 120 ? i * 31 / 119 : (239 - i) * 31 / 119;
            b = 31 - r;
        } else {
            static const int kInks[16][3] = {
                {31, 0, 0}, {0, 31, 0}, {0, 0, 31}, {31, 31, 0}, {0, 31, 31}, {31, 0, 31},
                {16, 16, 16}, {8, 8, 8}, {24, 24, 24}, {31, 16, 0}, {0, 16, 31}, {16, 0, 31},
                {31, 24, 16}, {4, 12, 20}, {0, 0, 0}, {31, 31, 31},
            };
            r = kInks[i - 240][0];
            g = kInks[i - 240][1];
            b = kInks[i - 240][2];
        }
        sample_colour_word(&f[kFacePalette + 2 * size_t(i)], r, g, b, i & 1);
    }
    fill_noise(&f[kFaceNoise], 512, 0x46414345u);

    for (int n = 0; n < kFaces; n++) {
        uint8_t *face = &f[kFacePixels + size_t(n) * kFaceBytes];
        for (int y = 0; y < kFaceSide; y++)
            for (int x = 0; x < kFaceSide; x++)
                face[y * kFaceSide + x] = uint8_t((x * 2 + y * 3 + n * 7) % 240);
        int digits = n < 10 ? 1 : n < 100 ? 2 : 3;
        int left = (kFaceSide - (digits * 12 - 3)) / 2;
        auto plot = [face](uint8_t ink) {
            return [face, ink](int x, int y) {
                if (x >= 0 && x < kFaceSide && y >= 0 && y < kFaceSide) face[y * kFaceSide + x] = ink;
            };
        };
        sample_draw_number(n, left + 1, 17, 3, plot(kInkBlack));
        sample_draw_number(n, left, 16, 3, plot(kInkWhite));
    }
    return f;
}

std::vector<uint8_t> items()
{
    std::vector<uint8_t> f(kItems * kItemRecord, 0);
    for (int n = 1; n <= kItems; n++) {
        uint8_t *rec = &f[size_t(n - 1) * kItemRecord];
        // Entry 0 a dark border colour, 1 to 14 a ramp towards the record's
        // own hue, 15 white for the number.
        int hr = (n * 5) % 32, hg = (n * 11) % 32, hb = (n * 17) % 32;
        sample_colour_word(rec, n % 4, n % 3, n % 5 + 2, false);
        for (int i = 1; i <= 14; i++)
            sample_colour_word(rec + 2 * i, hr * i / 14, hg * i / 14, 31 - hb * i / 14, i & 1);
        sample_colour_word(rec + 30, 31, 31, 31, true);
        fill_noise(rec + kItemNoise, 32, 0x4954u + uint32_t(n));

        uint8_t idx[kItemSide][kItemSide];
        for (int y = 0; y < kItemSide; y++)
            for (int x = 0; x < kItemSide; x++) {
                bool border = x < 2 || y < 2 || x >= kItemSide - 2 || y >= kItemSide - 2;
                idx[y][x] = border ? 0 : uint8_t(1 + (x + y + n) % 14);
            }
        int left = n < 10 ? 13 : 9;
        sample_draw_number(n, left, 11, 2, [&idx](int x, int y) {
            if (x >= 0 && x < kItemSide && y >= 0 && y < kItemSide) idx[y][x] = 15;
        });
        uint8_t *px = rec + kItemPixels;
        for (int y = 0; y < kItemSide; y++)
            for (int x = 0; x < kItemSide; x += 2)
                px[y * 16 + x / 2] = uint8_t((idx[y][x] << 4) | idx[y][x + 1]);
    }
    return f;
}

} // namespace

void sample_faces_items(SampleTree *tree, const SampleOptions &)
{
    tree->push_back(SampleFile{"FACEFONT.GRP", facefont()});
    tree->push_back(SampleFile{"GAME/ITEM.GRP", items()});
}
