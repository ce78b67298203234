// The noise disc: the sample disc with the pixels of its pictures replaced
// by random bytes, which no compressor can shrink much; palettes, headers,
// tables and signatures stay as drawn, so every set still reads.
//
// The pixel regions, by file (offsets in bytes):
//   EVENT/EV*.BMP, GAME/MEET*.BMP  the whole file (colour words, indices);
//   FACEFONT.GRP                   from 1,024 on (the faces);
//   GAME/ITEM.GRP                  64 to 575 of each 576-byte record;
//   "0"                            the records' pixels after each palette;
//   GAME/GMOVER.BIN                the three pictures' pixels;
//   GAME/FLD*.BIN                  the three records' pixels;
//   GAME/FIELD0.BIN                the icons of group 1 (the 0x23A00 bytes
//                                  before the anchor; the later icons lie
//                                  among palettes and stay as drawn);
//   GAME/HV*.SBN                   the bank's pixel data (from header word
//                                  11 + 4 to the end of the file).
#include "tools/sample_disc.h"

#include <cstring>

namespace {

void randomise(SampleFile *f, size_t at, size_t n, uint32_t seed)
{
    if (at > f->data.size() || n > f->data.size() - at) return;
    SampleRng rng{seed | 1};
    for (size_t i = 0; i < n; i++) f->data[at + i] = uint8_t(rng.next() >> 11);
}

bool starts(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

uint32_t get_be32(const std::vector<uint8_t> &b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]
                              : 0;
}

// The title screens' records from the first screen signature on: 4 of 320
// x 240 and 8 of 160 x 240 at 8 bits, 7 of 32 x 16 at 4 bits.
void title_noise(SampleFile *f, uint32_t seed)
{
    struct Run {
        int count, w, h, bpp;
    };
    const Run kRuns[] = {{4, 320, 240, 8}, {8, 160, 240, 8}, {7, 32, 16, 4}};
    size_t at = 46080 + 64;
    for (const Run &r : kRuns)
        for (int k = 0; k < r.count; k++) {
            at += 6 + (size_t(2) << r.bpp);
            size_t n = size_t(r.w) * size_t(r.h) * size_t(r.bpp) / 8;
            randomise(f, at, n, seed++);
            at += n;
        }
}

} // namespace

void sample_noise(SampleTree *tree)
{
    uint32_t seed = 0x4E4F4953u;
    for (SampleFile &f : *tree) {
        seed = seed * 2654435761u + 12345u;
        const std::string &p = f.path;
        if (starts(p, "EVENT/EV") || starts(p, "GAME/MEET")) {
            randomise(&f, 0, f.data.size(), seed);
        } else if (p == "FACEFONT.GRP") {
            randomise(&f, 1024, f.data.size() - 1024, seed);
        } else if (p == "GAME/ITEM.GRP") {
            for (size_t r = 0; r + 576 <= f.data.size(); r += 576) randomise(&f, r + 64, 512, seed + uint32_t(r));
        } else if (p == "0") {
            title_noise(&f, seed);
        } else if (p == "GAME/GMOVER.BIN") {
            randomise(&f, 21 + 32, 65536, seed);
            randomise(&f, 21 + 32 + 65536 + 32, 92 * 24, seed + 1);
            randomise(&f, 21 + 32 + 65536 + 32 + 92 * 24, 48 * 48, seed + 2);
        } else if (starts(p, "GAME/FLD")) {
            randomise(&f, 32, 65536, seed);
            randomise(&f, 65568 + 512, 131072, seed + 1);
            randomise(&f, 197152 + 512, 32768, seed + 2);
        } else if (p == "GAME/FIELD0.BIN") {
            randomise(&f, 0x60000 + 0x24C00 - 0x23A00, 0x23A00, seed);
        } else if (starts(p, "GAME/HV")) {
            // Soldier banks start the file; a general's offset is at 4.
            size_t bank = starts(p, "GAME/HV2") ? get_be32(f.data, 4) : 0;
            size_t pixels = bank + get_be32(f.data, bank + 44) + 4;
            if (pixels < f.data.size()) randomise(&f, pixels, f.data.size() - pixels, seed);
        }
    }
}
