// Sample root file "0" (746,080 bytes).
//
// Offsets 0 to 46,079 come before the data that is read; they hold filler
// and, at offset 1,024, a screen signature that must never be found. The
// data (positions from offset 46,080):
//   16      a KUNSHU signature before the first screen: never seen;
//   41      a screen signature at an odd position: never found;
//   64      the first screen signature, then the 19 signatures and their
//           records back to back: the screens TITLE_0, MAP, OPTION,
//           READY (6 + 77,312 bytes each), KUNSHU_0 to KUNSHU_7
//           (6 + 38,912), TITLE_1 to TITLE_7 (6 + 288), ending at 622,738;
//   622,738 filler up to 700,000, the end of what is read, so that
//           636,314 bytes and more follow the first screen signature.
// Each record: the colour words (bit 15 set on all of them) of a palette
// of its own, then the pixels: an 8-bit picture a diagonal ramp over
// indices 0 to 63 with its name's number drawn in index 255; a 4-bit
// picture a ramp over indices 0 to 4 with its number in index 15. Filler
// bytes stay below 0x40 and pixel bytes below 0x50 or at 0xF0 and above,
// and palette words begin with a byte of 0x80 or more, so no signature
// (they begin 50 50 or 70 70) can arise at an even position by chance.
#include "tools/sample_disc.h"

#include <cstring>

namespace {

constexpr size_t kDataOffset = 46080;
constexpr size_t kDataBytes = 700000;
constexpr size_t kFirstScreen = 64;

const uint8_t kScreenSig[6] = {0x50, 0x50, 0x01, 0x40, 0x00, 0xF0};
const uint8_t kKunshuSig[6] = {0x50, 0x50, 0x00, 0xA0, 0x00, 0xF0};
const uint8_t kTitleSig[6] = {0x70, 0x70, 0x00, 0x20, 0x00, 0x10};

struct Picture {
    const uint8_t *sig;
    int w, h, bpp;
    int number; // drawn into the picture
};

void put_word(uint8_t *p, int r, int g, int b)
{
    sample_be16(p, 0x8000u | uint32_t((r & 31) | ((g & 31) << 5) | ((b & 31) << 10)));
}

// Appends the signature and the record of picture; seq (0 to 18) makes its
// palette its own.
void append(std::vector<uint8_t> *out, const Picture &pic, int seq)
{
    out->insert(out->end(), pic.sig, pic.sig + 6);
    size_t colours = size_t(1) << pic.bpp;
    size_t at = out->size();
    out->resize(at + colours * 2 + size_t(pic.w) * size_t(pic.h) * size_t(pic.bpp) / 8);
    uint8_t *pal = out->data() + at;
    SampleRng rng{0x7117u + uint32_t(seq) * 977u};
    for (size_t i = 0; i < colours; i++) {
        int k = int(i);
        if (i + 1 == colours)
            put_word(pal + 2 * i, 31, 31, 31); // the number's ink
        else if (k < (pic.bpp == 8 ? 64 : 5))
            put_word(pal + 2 * i, (seq * 5 + k / 2) & 31, k * 31 / (pic.bpp == 8 ? 63 : 4),
                     31 - (seq + k) % 32);
        else
            put_word(pal + 2 * i, int(rng.next()), int(rng.next()), int(rng.next()));
    }
    uint8_t *px = pal + colours * 2;
    int ink = int(colours) - 1;
    std::vector<uint8_t> index(size_t(pic.w) * size_t(pic.h));
    for (int y = 0; y < pic.h; y++)
        for (int x = 0; x < pic.w; x++)
            index[size_t(y) * pic.w + x] =
                pic.bpp == 8 ? uint8_t((x / 5 + y / 4 + seq * 3) & 63) : uint8_t((x / 4 + y / 2 + seq) % 5);
    int scale = pic.bpp == 8 ? 10 : 2;
    sample_draw_number(pic.number, 4, 3, scale, [&](int x, int y) {
        if (x < pic.w && y < pic.h) index[size_t(y) * pic.w + x] = uint8_t(ink);
    });
    if (pic.bpp == 8)
        memcpy(px, index.data(), index.size());
    else
        for (size_t i = 0; i < index.size(); i += 2) px[i / 2] = uint8_t(index[i] << 4 | index[i + 1]);
}

void fill(std::vector<uint8_t> *out, size_t until)
{
    while (out->size() < until) out->push_back(uint8_t((out->size() * 7 + 3) & 0x3F));
}

} // namespace

void sample_title(SampleTree *tree, const SampleOptions &)
{
    std::vector<uint8_t> f;
    fill(&f, 1024);
    f.insert(f.end(), kScreenSig, kScreenSig + 6);
    fill(&f, kDataOffset + 16);
    f.insert(f.end(), kKunshuSig, kKunshuSig + 6);
    fill(&f, kDataOffset + 41);
    f.insert(f.end(), kScreenSig, kScreenSig + 6);
    fill(&f, kDataOffset + kFirstScreen);

    int seq = 0;
    for (int i = 0; i < 4; i++) append(&f, Picture{kScreenSig, 320, 240, 8, i}, seq++);
    for (int i = 0; i < 8; i++) append(&f, Picture{kKunshuSig, 160, 240, 8, i}, seq++);
    for (int i = 1; i <= 7; i++) append(&f, Picture{kTitleSig, 32, 16, 4, i}, seq++);
    fill(&f, kDataOffset + kDataBytes);
    tree->push_back(SampleFile{"0", f});
}
