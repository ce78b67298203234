// png-methods: the survey behind the PNG encoder's method. Reads every BMP
// file of the folders given (as a BMP run of the program wrote them),
// encodes each picture with each method of the table below on one thread,
// and prints per method the CPU time and the total bytes, so that level
// and filters are chosen by measurement (one encoder per method, kept over
// all the pictures, as each worker of the program keeps one); with PM set,
// only the methods whose name contains its text:
//   png-methods FOLDER...
//   PM="literal" png-methods FOLDER...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/png.h"

namespace fs = std::filesystem;

namespace {

struct Picture {
    std::vector<uint8_t> palette, rows; // rows top first, BMP stride
    int32_t width, height;
    uint16_t bpp;
};

uint32_t le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
    return v;
}

bool load(const fs::path &path, Picture *p)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return false;
    p->width = int32_t(le(b, 18, 4));
    p->height = int32_t(le(b, 22, 4));
    p->bpp = uint16_t(le(b, 28, 2));
    size_t pal = p->bpp == 24 ? 0 : size_t(4) << p->bpp;
    size_t stride = (size_t(p->width) * p->bpp + 31) / 32 * 4;
    size_t at = le(b, 10, 4);
    if (at != 54 + pal || b.size() < at + stride * size_t(p->height)) return false;
    p->palette.assign(b.begin() + 54, b.begin() + long(at));
    p->rows.resize(stride * size_t(p->height));
    for (int32_t y = 0; y < p->height; y++)
        memcpy(&p->rows[size_t(y) * stride], &b[at + size_t(p->height - 1 - y) * stride], stride);
    return true;
}

struct Named {
    const char *name;
    PngMethod m;
};

// The last rows are the program's way (kPngMethod, the last but one) and
// its neighbours: zlib for small pictures, both libraries on palette art
// that shrinks far (only palette pictures: RGB rows are tried by
// libdeflate alone), literal coding for pictures whose first rows do not
// repeat themselves (noise) or for all, and palette rows of the larger
// pictures with the Paeth filter at a faster level (the residue rule of
// image/png.cpp choosing per picture; the number the bytes of rows above
// which palette rows are filtered). The rows with a palette filter other
// than none filter every palette picture whose residues pay.
const Named kMethods[] = {
    {"L0 none/none", {0, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L1 none/none", {1, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/none", {6, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L9 none/none", {9, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/sub", {6, PNG_FILTER_NONE, PNG_FILTER_SUB, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/up", {6, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/paeth", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/adaptive", {6, PNG_FILTER_NONE, PNG_FILTER_ADAPTIVE, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 sub/up", {6, PNG_FILTER_SUB, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 up/up", {6, PNG_FILTER_UP, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 paeth/up", {6, PNG_FILTER_PAETH, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L1 none/up", {1, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L4 none/up", {4, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L5 none/up", {5, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L7 none/up", {7, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L9 none/up", {9, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/up zlib<=1k", {6, PNG_FILTER_NONE, PNG_FILTER_UP, 1024, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/up zlib<=1k, both >16x", {6, PNG_FILTER_NONE, PNG_FILTER_UP, 1024, 16, 4096, -1, 0, -1, 0, 0}},
    {"L6 none/paeth zlib<=1k", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 0, 0, -1, 0, -1, 0, 0}},
    {"L6 none/paeth zlib<=1k, both >16x", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, -1, 0, -1, 0, 0}},
    {"same, RGB art at L1", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 0, -1, 0, 0}},
    {"same, RGB art at L2", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, 2, 0, -1, 0, 0}},
    {"same (L1), noise literal-only <5%", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, -1, 0, 0}},
    {"same, palette Paeth L1 >2 KB", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2048, 0}},
    {"same, palette Paeth L3 >2.4 KB", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 3, 2400, 0}},
    {"same, palette Paeth L1 >2.4 KB", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2400, 0}},
    {"same, runs <=1 token per 16 B", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2400, 16}},
    {"same, runs <=1 token per 32 B", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2400, 32}},
    {"same, runs <=1 token per 64 B", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2400, 64}},
    {"same, runs <=1 token per 128 B", {6, PNG_FILTER_PAETH, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 5, 1, 2400, 128}},
    {"same, every picture literal-only", {6, PNG_FILTER_NONE, PNG_FILTER_PAETH, 1024, 16, 4096, 1, 101, -1, 0, 0}},
};

double cpu_seconds()
{
    return double(clock()) / CLOCKS_PER_SEC;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Picture> pics;
    uint64_t raw = 0;
    for (int i = 1; i < argc; i++)
        for (const auto &e : fs::directory_iterator(argv[i])) {
            Picture p;
            if (e.path().extension() == ".BMP" && load(e.path(), &p)) {
                raw += p.rows.size();
                pics.push_back(std::move(p));
            }
        }
    printf("%zu pictures, %llu bytes of rows, deflated by %s\n", pics.size(), (unsigned long long)raw,
           png_deflater());
    printf("%-32s %9s %11s\n", "method", "cpu_ms", "bytes");
    std::vector<uint8_t> out;
    for (const Named &n : kMethods) {
        if (getenv("PM") && !strstr(n.name, getenv("PM"))) continue;
        PngEncoder *enc = png_encoder_new(&n.m);
        if (!enc) {
            printf("%-32s %9s\n", n.name, "refused");
            continue;
        }
        uint64_t total = 0;
        double t0 = cpu_seconds();
        for (const Picture &p : pics) {
            PngPicture pic{p.palette.data(), p.rows.data(), p.width, p.height, p.bpp, false};
            out.resize(size_t(png_bound(&pic)));
            size_t len = 0;
            if (png_encode_by(enc, &pic, out.data(), out.size(), &len) != 0) {
                fprintf(stderr, "png-methods: encoding failed\n");
                return 1;
            }
            total += len;
        }
        printf("%-32s %9.0f %11llu\n", n.name, (cpu_seconds() - t0) * 1000, (unsigned long long)total);
        png_encoder_free(enc);
    }
    return 0;
}
