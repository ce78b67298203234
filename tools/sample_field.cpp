// Field icons: GAME/FIELD0.BIN, 0x90000 bytes.
//
// The icons lie in the window from file offset 0x60000, at fixed distances
// from the anchor (the first icon palette, whose first four colour words
// are 0000 8896 8088 9110), which this file places at window position
// kAnchor. Every icon has a border of colour 0 on its top row and left
// column, a gradient of colours 1-14 and its number (sub x 100 + index in
// group 1, else its last name number) drawn in colour 15, clipped to the
// icon. Every palette differs from every other, and every entry of a
// palette is a different colour. The bytes outside the layout are noise.
#include "tools/sample_disc.h"

#include <algorithm>

namespace {

constexpr uint32_t kFileBytes = 0x90000;
constexpr uint32_t kWindow = 0x60000;
constexpr int32_t kAnchor = 0x24C00; // window position of the anchor

// Consecutive icons of one size: the first at `at` (from the anchor),
// numbered number, number + 1, ...
struct IconRun {
    int32_t at;
    int count;
    int w, h;
    int number;
};

// Consecutive palettes of 32 bytes from `at` (from the anchor).
struct PaletteRun {
    int32_t at;
    int count;
};

// Group 1's widths by sub number 1-29.
int group1_width(int sub)
{
    if (sub == 27) return 40;
    if (sub == 2 || sub == 8 || sub == 20 || sub == 23 || sub == 26 || sub == 29) return 32;
    return 24;
}

const IconRun kIcons[] = {
    {0x5E0, 4, 24, 16, 1},  {0x8E0, 1, 8, 24, 10},  {0xA80, 15, 16, 16, 1}, {0x1200, 6, 24, 24, 1},
    {0x18E0, 4, 24, 24, 1}, {0x3480, 1, 24, 24, 1}, {0x35A0, 1, 24, 32, 2}, {0x3720, 1, 32, 32, 3},
    {0x3920, 1, 40, 40, 4}, {0x3C40, 1, 48, 40, 5}, {0x4000, 1, 40, 40, 6}, {0x4320, 1, 40, 32, 7},
    {0x45A0, 1, 16, 40, 8}, {0x46E0, 1, 24, 16, 9}, {0x4A20, 1, 32, 16, 10}, {0x4B80, 1, 16, 16, 1},
    {0x4C20, 1, 16, 16, 2}, {0x4CA0, 1, 8, 8, 3},   {0x4CC0, 1, 40, 40, 4}, {0x4FE0, 1, 8, 16, 5},
    {0x50A0, 5, 16, 16, 1}, {0x5CC0, 1, 64, 15, 9}, {0x5EC0, 1, 32, 16, 10}, {0x5FE0, 1, 16, 16, 11},
    {0x6080, 11, 24, 24, 1}, {0x6CE0, 1, 8, 64, 12},
};

const PaletteRun kPalettes[] = {
    {0x0000, 29}, {0x0940, 9}, {0x0A60, 1}, {0x18C0, 1}, {0x1D60, 1}, {0x48E0, 9}, {0x4B40, 1},
    {0x4C00, 1},  {0x5020, 1}, {0x5320, 5}, {0x5EA0, 1}, {0x5FC0, 1}, {0x6060, 1}, {0x6DE0, 1},
};

const uint8_t kAnchorBytes[8] = {0x00, 0x00, 0x88, 0x96, 0x80, 0x88, 0x91, 0x10};

// Writes one icon's 4-bit pixels (left pixel in the high bits) at p.
void draw_icon(uint8_t *p, int w, int h, int number, int serial)
{
    std::vector<uint8_t> px(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            px[size_t(y * w + x)] = (x == 0 || y == 0) ? 0 : uint8_t(1 + (x + y + serial) % 14);
    sample_draw_number(number, 2, 2, 1, [&](int x, int y) {
        if (x < w && y < h) px[size_t(y * w + x)] = 15;
    });
    for (size_t i = 0; i + 1 < px.size(); i += 2) *p++ = uint8_t(px[i] << 4 | px[i + 1]);
}

} // namespace

void sample_field(SampleTree *tree, const SampleOptions &)
{
    SampleFile f;
    f.path = "GAME/FIELD0.BIN";
    f.data.resize(kFileBytes);
    SampleRng rng{0x46494C44};
    for (uint8_t &b : f.data) b = uint8_t(rng.next() >> 24);

    uint8_t *a = f.data.data() + kWindow + kAnchor;
    int serial = 0;
    // Group 1: 29 subs of 12 icons each, consecutive, ending at the anchor.
    uint8_t *p = a - 0x23A00;
    for (int sub = 1; sub <= 29; sub++)
        for (int index = 1; index <= 12; index++) {
            int w = group1_width(sub);
            draw_icon(p, w, 32, sub * 100 + index, serial++);
            p += w * 32 / 2;
        }
    for (const IconRun &run : kIcons) {
        uint8_t *q = a + run.at;
        for (int k = 0; k < run.count; k++) {
            draw_icon(q, run.w, run.h, run.number + k, serial++);
            q += run.w * run.h / 2;
        }
    }

    // Palette k (in layout order, 62 in all): entry i is red 2i + (k & 1),
    // green k / 2, blue 7k + i modulo 32; none sets bit 15, and red's low
    // bit with green tells k.
    int k = 0;
    for (const PaletteRun &run : kPalettes)
        for (int j = 0; j < run.count; j++, k++) {
            std::vector<uint8_t> words;
            for (int i = 0; i < 16; i++) sample_put_colour(&words, 2 * i + (k & 1), k >> 1, (7 * k + i) & 31);
            std::copy(words.begin(), words.end(), a + run.at + 32 * j);
        }
    std::copy(kAnchorBytes, kAnchorBytes + 8, a);
    tree->push_back(f);
}
