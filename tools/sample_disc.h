// The synthetic sample disc: every file that an extractor reads, with the
// names, sizes and layouts that the extractors expect and contents that
// make real pictures (gradients, stripes, numbered blocks, palettes that
// differ from file to file). Deterministic; it holds no byte of the game.
//
// sample_disc_files builds the whole tree in memory; each set's part adds
// its own files. sample_disc_write writes a tree into a folder, optionally
// with one file one byte short or one file left out, for failure tests.
#ifndef HALVORN_TOOLS_SAMPLE_DISC_H
#define HALVORN_TOOLS_SAMPLE_DISC_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SampleFile {
    std::string path;          // relative to the disc root, '/' between names: "GAME/ITEM.GRP"
    std::vector<uint8_t> data;
};

struct SampleOptions {
    bool full_size = false;    // sprite banks sized and filled like the real ones (benchmarks)
};

typedef std::vector<SampleFile> SampleTree;

// The parts, one per group of disc files.
void sample_faces_items(SampleTree *tree, const SampleOptions &opt); // FACEFONT.GRP, GAME/ITEM.GRP
void sample_events(SampleTree *tree, const SampleOptions &opt);      // EVENT/EV001.BMP ...
void sample_title(SampleTree *tree, const SampleOptions &opt);       // the root file "0"
void sample_meet(SampleTree *tree, const SampleOptions &opt);        // MT_VDP, MEET, GMOVER
void sample_fld(SampleTree *tree, const SampleOptions &opt);         // GAME/FLD001.BIN ...
void sample_field(SampleTree *tree, const SampleOptions &opt);       // GAME/FIELD0.BIN
void sample_sprites(SampleTree *tree, const SampleOptions &opt);     // GAME/HV*.SBN

SampleTree sample_disc_files(const SampleOptions &opt = SampleOptions());

// Replaces the pixels of every picture of tree with random bytes
// (tools/sample_noise.cpp says which bytes), for the benchmark of pictures
// that do not compress.
void sample_noise(SampleTree *tree);

// The file of tree with this path, or null.
SampleFile *sample_find(SampleTree *tree, const std::string &path);

// Writes tree under root (folders made as needed). short_path names a file
// written one byte short, omit_path one left out; empty for none.
// Returns false when a file cannot be written.
bool sample_disc_write(const std::string &root, const SampleTree &tree,
                       const std::string &short_path = "", const std::string &omit_path = "");

// Drawing helpers for the parts.

// A small deterministic generator (xorshift), seeded per file.
struct SampleRng {
    uint32_t state;
    uint32_t next();
};

// Calls plot(x, y) for every pixel of number drawn in a 3x5 digit font
// scaled by scale, its top left corner at (x, y); digits 4 x scale apart.
void sample_draw_number(int number, int x, int y, int scale, const std::function<void(int, int)> &plot);

// Appends a colour word (red, green, blue 0-31) big-endian.
void sample_put_colour(std::vector<uint8_t> *out, int r, int g, int b);

// Writes a colour word at p, with bit 15 set when bit15 (a bit that the
// decoders must ignore).
void sample_colour_word(uint8_t *p, int r, int g, int b, bool bit15);

// Writes a big-endian 16- or 32-bit value at p.
void sample_be16(uint8_t *p, uint32_t v);
void sample_be32(uint8_t *p, uint32_t v);

#endif
