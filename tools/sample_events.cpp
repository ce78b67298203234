// Sample EVENT/EV001.BMP to EV169.BMP.
//
// Each file is one raw frame of 512 x 256 colour words (262,144 bytes,
// rows top first), not a BMP. Inside the picture's visible rectangle: a
// gradient (red across, green down, blue from the picture number), the
// picture number drawn large in white at the rectangle's top left, and a
// yellow line along the rectangle's last row and last column, so that a
// cut of the wrong size shows. Outside it the frame is magenta, which no
// picture may show. Odd rows carry bit 15, which has no effect on the
// colour.
#include "tools/sample_disc.h"

#include <cstdio>

namespace {

constexpr int kFrameW = 512, kFrameH = 256;
constexpr int kPictures = 169;

struct Visible {
    int x, y, w, h;
};

Visible visible(int n)
{
    if (n == 145) return {16, 16, 288, 138};
    if (n < 155) return {16, 16, 288, 136};
    if (n < 161) return {0, 0, 320, 240};
    return {0, 0, 320, 241};
}

void put(std::vector<uint8_t> *f, int x, int y, int r, int g, int b, bool bit15)
{
    uint32_t v = uint32_t((r & 31) | ((g & 31) << 5) | ((b & 31) << 10));
    sample_be16(f->data() + (size_t(y) * kFrameW + size_t(x)) * 2, bit15 ? v | 0x8000 : v);
}

std::vector<uint8_t> frame(int n)
{
    std::vector<uint8_t> f(size_t(kFrameW) * kFrameH * 2);
    Visible v = visible(n);
    for (int y = 0; y < kFrameH; y++)
        for (int x = 0; x < kFrameW; x++) {
            int c = x - v.x, r = y - v.y;
            bool inside = c >= 0 && c < v.w && r >= 0 && r < v.h;
            if (!inside)
                put(&f, x, y, 31, 0, 31, y & 1);
            else if (c == v.w - 1 || r == v.h - 1)
                put(&f, x, y, 31, 31, 0, y & 1);
            else
                put(&f, x, y, c * 31 / (v.w - 1), r * 31 / (v.h - 1), n % 32, y & 1);
        }
    sample_draw_number(n, v.x + 8, v.y + 8, 8,
                       [&](int x, int y) { put(&f, x, y, 31, 31, 31, y & 1); });
    return f;
}

} // namespace

void sample_events(SampleTree *tree, const SampleOptions &)
{
    for (int n = 1; n <= kPictures; n++) {
        char path[32];
        snprintf(path, sizeof path, "EVENT/EV%03d.BMP", n);
        tree->push_back(SampleFile{path, frame(n)});
    }
}
