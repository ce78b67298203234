// png-methods: the survey behind the PNG encoder's method. Reads every BMP
// file of the folders given (as a BMP run of the program wrote them),
// encodes each picture with each method of the table below on one thread,
// and prints per method the CPU time and the total bytes, so that level,
// strategy, filter and probe are chosen by measurement:
//   png-methods FOLDER...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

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

const Named kMethods[] = {
    {"L1 none/none", {1, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, false}},
    {"L6 none/none", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, false}},
    {"L9 none/none", {9, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, false}},
    {"L6 none/sub", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_SUB, 0, 0, false}},
    {"L6 none/up", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"L6 none/paeth", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_PAETH, 0, 0, false}},
    {"L6 none/adaptive", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_ADAPTIVE, 0, 0, false}},
    {"L6 sub/up", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB, PNG_FILTER_UP, 0, 0, false}},
    {"L6 up/up", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_UP, PNG_FILTER_UP, 0, 0, false}},
    {"L6 paeth/up", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_PAETH, PNG_FILTER_UP, 0, 0, false}},
    {"L4 none/up", {4, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"L5 none/up", {5, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"L7 none/up", {7, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"L9 none/up", {9, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"huffman none/none", {6, Z_HUFFMAN_ONLY, PNG_FILTER_NONE, PNG_FILTER_NONE, 0, 0, false}},
    {"huffman none/up", {6, Z_HUFFMAN_ONLY, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"rle none/up", {6, Z_RLE, PNG_FILTER_NONE, PNG_FILTER_UP, 0, 0, false}},
    {"L6 none/up probe4k@10", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 4096, 10, false}},
    {"L6 none/up probe16k@10", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 16384, 10, false}},
    {"L6 none/up probe16k@30", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 16384, 30, false}},
    {"L6 none/paeth probe16k@10", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_PAETH, 16384, 10, false}},
    {"L9 none/up probe16k@10", {9, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 16384, 10, false}},
    {"L6 none/up probe4k@10 store", {6, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 4096, 10, true}},
    {"L4 none/up probe4k@10", {4, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 4096, 10, false}},
    {"L5 none/up probe4k@10", {5, Z_DEFAULT_STRATEGY, PNG_FILTER_NONE, PNG_FILTER_UP, 4096, 10, false}},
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
    printf("%zu pictures, %llu bytes of rows\n", pics.size(), (unsigned long long)raw);
    printf("%-26s %9s %11s\n", "method", "cpu_ms", "bytes");
    std::vector<uint8_t> out;
    for (const Named &n : kMethods) {
        uint64_t total = 0;
        double t0 = cpu_seconds();
        for (const Picture &p : pics) {
            PngPicture pic{p.palette.data(), p.rows.data(), p.width, p.height, p.bpp, false};
            out.resize(size_t(png_bound(&pic)));
            size_t len = 0;
            if (png_encode_with(&pic, &n.m, out.data(), out.size(), &len) != 0) {
                fprintf(stderr, "png-methods: encoding failed\n");
                return 1;
            }
            total += len;
        }
        printf("%-26s %9.0f %11llu\n", n.name, (cpu_seconds() - t0) * 1000, (unsigned long long)total);
    }
    return 0;
}
