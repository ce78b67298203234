/*
 * Runs a fixed list of part functions over one tree in memory, and separately writes such a tree
 * to disk in the tree's own order. Between the two steps a caller may look up or change files in
 * the tree. The drawing, random number and big-endian helpers work only on what the caller passes
 * in.
 */
#include "tools/sample_disc.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

typedef void (*SamplePart)(SampleTree *, const SampleOptions &);

// Every part of the tree, in the order of the menu's sets.
static const SamplePart kParts[] = {
    sample_events, sample_faces_items, sample_title, sample_meet,
    sample_fld,    sample_field,       sample_sprites,
};

SampleTree sample_disc_files(const SampleOptions &opt)
{
    SampleTree tree;
    for (SamplePart part : kParts) part(&tree, opt);
    return tree;
}

SampleFile *sample_find(SampleTree *tree, const std::string &path)
{
    // The first match wins; the pointer goes into the vector, so adding files to the tree can
    // invalidate it.
    for (SampleFile &f : *tree)
        if (f.path == path) return &f;
    return nullptr;
}

bool sample_disc_write(const std::string &root, const SampleTree &tree, const std::string &short_path,
                       const std::string &omit_path)
{
    std::error_code ec;
    // The error code is not checked here: if a folder is missing, opening the file fails and the
    // check after close returns false.
    fs::create_directories(root, ec);
    for (const SampleFile &f : tree) {
        if (f.path == omit_path) continue;
        fs::path target = fs::path(root) / f.path;
        fs::create_directories(target.parent_path(), ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        size_t n = f.data.size();
        // An empty file stays empty, as n is unsigned and would wrap.
        if (f.path == short_path && n > 0) n--;
        out.write(reinterpret_cast<const char *>(f.data.data()), std::streamsize(n));
        // Closing flushes the buffer, so a late write error still shows in the stream's state.
        out.close();
        if (!out) return false;
    }
    return true;
}

uint32_t SampleRng::next()
{
    // A state of 0 would stay 0 for good, so seeds must be non-zero.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void sample_draw_number(int number, int x, int y, int scale, const std::function<void(int, int)> &plot)
{
    // 3x5 glyphs, one row per 3-bit group, top row in the high bits.
    static const uint16_t kGlyph[10] = {
        0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF,
    };
    std::string digits = std::to_string(number < 0 ? -number : number);
    for (size_t d = 0; d < digits.size(); d++) {
        uint16_t g = kGlyph[digits[d] - '0'];
        for (int row = 0; row < 5; row++)
            for (int col = 0; col < 3; col++) {
                // Bit 14 is the top left pixel: 0x7B6F is 111 101 101 101 111, the digit 0.
                if (!((g >> (14 - (row * 3 + col))) & 1)) continue;
                for (int sy = 0; sy < scale; sy++)
                    for (int sx = 0; sx < scale; sx++)
                        plot(x + int(d) * 4 * scale + col * scale + sx, y + row * scale + sy);
            }
    }
}

void sample_put_colour(std::vector<uint8_t> *out, int r, int g, int b)
{
    // Components wrap modulo 32; 31, 0, 31 gives 0x7C1F.
    uint32_t v = uint32_t((r & 31) | ((g & 31) << 5) | ((b & 31) << 10));
    out->push_back(uint8_t(v >> 8));
    out->push_back(uint8_t(v));
}

void sample_colour_word(uint8_t *p, int r, int g, int b, bool bit15)
{
    uint32_t v = uint32_t((r & 31) | ((g & 31) << 5) | ((b & 31) << 10));
    sample_be16(p, bit15 ? v | 0x8000 : v);
}

void sample_be16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void sample_be32(uint8_t *p, uint32_t v)
{
    sample_be16(p, v >> 16);
    sample_be16(p + 2, v);
}
