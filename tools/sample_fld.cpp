// Battle backgrounds: GAME/FLD001.BIN to FLD031.BIN, 230,432 bytes each.
//
// Every file holds three palette image records back to back: a 4-bit
// 512 x 256 picture at 0, an 8-bit 512 x 256 picture at 65,568 and an
// 8-bit 512 x 64 picture at 197,152 stored as 8 x 8 tiles (64 across, 8
// rows of tiles, reading order). Each picture shows its file number and
// its record number in large digits over a diagonal gradient; the tiled
// one only reads right when its tiles are put back in order. The palettes
// differ per file and record, and every palette entry is a different
// colour, so a wrong index shows as a wrong colour.
#include "tools/sample_disc.h"

#include <cstdio>

namespace {

constexpr int kW = 512;
constexpr int kFiles = 31;

// A picture of one index per pixel, rows top first.
struct Indexed {
    int w, h;
    std::vector<uint8_t> px;
};

Indexed draw_picture(int w, int h, int colours, int file, int record, int scale, int slope)
{
    Indexed pic{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pic.px[size_t(y) * size_t(w) + size_t(x)] =
                uint8_t(1 + (x / 2 + slope * y + file) % (colours - 1));
    auto plot = [&pic](int x, int y) {
        if (x >= 0 && y >= 0 && x < pic.w && y < pic.h) pic.px[size_t(y) * size_t(pic.w) + size_t(x)] = 0;
    };
    sample_draw_number(file, 2 * scale, 2 * scale, scale, plot);
    sample_draw_number(record, 2 * scale + 12 * scale, 2 * scale, scale, plot);
    return pic;
}

void put_palette(std::vector<uint8_t> *out, int colours, int file, int record)
{
    // Red runs through the low five bits of the entry number and green
    // carries the rest, so no two entries share a colour.
    for (int i = 0; i < colours; i++)
        sample_put_colour(out, i & 31, ((i >> 5) * 4 + file + record) & 31, (file * 3 + record * 7) & 31);
}

void put_4bit(std::vector<uint8_t> *out, const Indexed &pic)
{
    for (size_t i = 0; i + 1 < pic.px.size(); i += 2) out->push_back(uint8_t(pic.px[i] << 4 | pic.px[i + 1]));
}

// The tile layout of the third record: tile n = band x 64 + column, each
// tile its 8 lines of 8 bytes top first.
void put_tiled(std::vector<uint8_t> *out, const Indexed &pic)
{
    for (int band = 0; band < pic.h / 8; band++)
        for (int col = 0; col < pic.w / 8; col++)
            for (int line = 0; line < 8; line++)
                for (int x = 0; x < 8; x++)
                    out->push_back(pic.px[size_t(band * 8 + line) * size_t(pic.w) + size_t(col * 8 + x)]);
}

} // namespace

void sample_fld(SampleTree *tree, const SampleOptions &)
{
    for (int n = 1; n <= kFiles; n++) {
        SampleFile f;
        char path[32];
        snprintf(path, sizeof path, "GAME/FLD%03d.BIN", n);
        f.path = path;
        f.data.reserve(230432);

        put_palette(&f.data, 16, n, 0);
        put_4bit(&f.data, draw_picture(kW, 256, 16, n, 0, 16, 1));

        put_palette(&f.data, 256, n, 1);
        Indexed second = draw_picture(kW, 256, 256, n, 1, 16, 1);
        f.data.insert(f.data.end(), second.px.begin(), second.px.end());

        put_palette(&f.data, 256, n, 2);
        put_tiled(&f.data, draw_picture(kW, 64, 256, n, 2, 8, 3));
        tree->push_back(f);
    }
}
