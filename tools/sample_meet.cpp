// Sample meeting and game-over files.
//
// GAME/MT_VDP0.GRP, MT_VDP3.GRP, MT_VDP5.GRP, MT_VDP6.GRP (12,288 bytes):
// noise words, and at 9,440 the 256 colour words of one meeting palette: a
// ramp over entries 0 to 63 whose hue depends on the file's digit, magenta
// at 200, white at 255, noise elsewhere.
//
// GAME/MEET00.BMP to MEET03.BMP (131,072 bytes): 256 rows of 512 indices;
// the top-left 320 x 240 a diagonal ramp over 0 to 63 with the screen
// number drawn in 255; the dropped columns 320 to 511 and rows 240 to 255
// index 200.
//
// GAME/GMOVER.BIN (70,400 bytes): "GMOVER" and a zero, the start byte 21
// at offset 7, then from 21: a record of 16 colour words and 512 x 256
// pixels of 4 bits (top-left 320 x 240 a ramp over 0 to 13 with a 1 drawn
// in 15, the rest index 14), a record of 16 colour words and 184 x 24
// pixels of 4 bits (a ramp with a 2 in 15), and 48 x 48 pixels of 8 bits
// (a ramp over 0 to 239 with a 3 in 255, white in the face palette), then
// noise. Odd colour words carry bit 15, which has no effect on the colour.
#include "tools/sample_disc.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kVdpBytes = 12288, kVdpPalette = 9440;
constexpr int kScreenW = 512, kScreenH = 256, kShownW = 320, kShownH = 240;
constexpr uint8_t kDropped = 200, kInk = 255;
const int kDigits[4] = {0, 5, 3, 6};

constexpr size_t kGmoverBytes = 70400, kStart = 21;

void noise(uint8_t *p, size_t n, uint32_t seed)
{
    SampleRng rng{seed};
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(rng.next() >> 7);
}

std::vector<uint8_t> vdp(int digit)
{
    std::vector<uint8_t> f(kVdpBytes);
    noise(f.data(), f.size(), 0x5644u + uint32_t(digit));
    uint8_t *pal = f.data() + kVdpPalette;
    for (int i = 0; i < 64; i++) sample_colour_word(pal + 2 * i, digit * 5 + i / 4, i / 2, 31 - digit * 4, i & 1);
    sample_colour_word(pal + 2 * kDropped, 31, 0, 31, false);
    sample_colour_word(pal + 2 * kInk, 31, 31, 31, true);
    return f;
}

std::vector<uint8_t> meet(int screen)
{
    std::vector<uint8_t> f(size_t(kScreenW) * kScreenH, kDropped);
    for (int y = 0; y < kShownH; y++)
        for (int x = 0; x < kShownW; x++) f[size_t(y) * kScreenW + x] = uint8_t((x / 5 + y / 4) & 63);
    sample_draw_number(screen, 24, 24, 12,
                       [&](int x, int y) { f[size_t(y) * kScreenW + x] = kInk; });
    return f;
}

// 16 colour words of a game-over record: a ramp of its own hue, magenta
// at 14, white at 15.
void gm_palette(uint8_t *p, int hue)
{
    for (int i = 0; i < 14; i++) sample_colour_word(p + 2 * i, i * 2, hue * 9, 31 - i * 2, i & 1);
    sample_colour_word(p + 28, 31, 0, 31, false);
    sample_colour_word(p + 30, 31, 31, 31, true);
}

// Packs one row of 4-bit indices, the left pixel in the high bits.
void pack4(uint8_t *row, const std::vector<uint8_t> &index, size_t from, int w)
{
    for (int x = 0; x < w; x += 2) row[x / 2] = uint8_t(index[from + size_t(x)] << 4 | index[from + size_t(x) + 1]);
}

std::vector<uint8_t> gmover()
{
    std::vector<uint8_t> f(kGmoverBytes);
    noise(f.data(), f.size(), 0x474Du);
    memcpy(f.data(), "GMOVER", 7);
    f[7] = uint8_t(kStart);

    // First record: 512 x 256, of which the top-left 320 x 240 is shown.
    uint8_t *rec = f.data() + kStart;
    gm_palette(rec, 1);
    std::vector<uint8_t> index(512 * 256, 14);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) index[size_t(y) * 512 + x] = uint8_t((x / 8 + y / 6) % 14);
    sample_draw_number(1, 20, 20, 10, [&](int x, int y) { index[size_t(y) * 512 + x] = 15; });
    for (int y = 0; y < 256; y++) pack4(rec + 32 + y * 256, index, size_t(y) * 512, 512);

    // Second record: 184 x 24.
    rec += 32 + 256 * 256;
    gm_palette(rec, 2);
    index.assign(184 * 24, 0);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 184; x++) index[size_t(y) * 184 + x] = uint8_t((x / 4 + y) % 14);
    sample_draw_number(2, 4, 4, 3, [&](int x, int y) { index[size_t(y) * 184 + x] = 15; });
    for (int y = 0; y < 24; y++) pack4(rec + 32 + y * 92, index, size_t(y) * 184, 184);

    // Third picture: 48 x 48 indices into the face palette.
    uint8_t *px = rec + 32 + 92 * 24;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 48; x++) px[y * 48 + x] = uint8_t((x * 3 + y * 2) % 240);
    sample_draw_number(3, 18, 14, 4, [&](int x, int y) { px[y * 48 + x] = kInk; });
    return f;
}

} // namespace

void sample_meet(SampleTree *tree, const SampleOptions &)
{
    char path[32];
    for (int digit : kDigits) {
        snprintf(path, sizeof path, "GAME/MT_VDP%d.GRP", digit);
        tree->push_back(SampleFile{path, vdp(digit)});
    }
    for (int i = 0; i < 4; i++) {
        snprintf(path, sizeof path, "GAME/MEET%02d.BMP", i);
        tree->push_back(SampleFile{path, meet(i)});
    }
    tree->push_back(SampleFile{"GAME/GMOVER.BIN", gmover()});
}
