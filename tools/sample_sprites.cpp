// Sample sprite banks: GAME/HV10100.SBN to HV11300.SBN without
// HV11200.SBN, which the soldier set never opens (a test that wants it on
// the disc adds it), and the 105 general files GAME/HV2000.SBN ... that
// the general set reads.
//
// A bank is laid out as the exporter expects: the 76-byte header (unused
// words filled with noise), the palette blocks straight after it, the
// sprite table, then the pixel data of every sprite. Offsets in the header
// count from bank byte 4. Each sprite shows its entry number in colour 1
// on a diagonal pattern; every palette block has its own colours.
//
// The default banks are small and mix the cases of the format: one and
// several palette blocks (with a remainder shorter than a block), 4- and
// 8-bit sprites with depth 1, 8 and 0x100, entries left out by each
// selection rule, palettes inside and at the end of the first block, a
// bank without palette block and one without sprites. General files hold
// their bank after a prefix whose bytes 4-7 give the bank's offset.
// With full_size the banks are filled with sprites like the real ones, so
// that choices 7 and 8 write 2,149 and 3,816 files.
#include "tools/sample_disc.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct SpriteDef {
    uint16_t width, height, depth, palette_offset;
};

struct BankPlan {
    uint32_t block_size;
    uint32_t blocks;
    uint32_t remainder;    // bytes after the last block, fewer than a block
    std::vector<SpriteDef> sprites;
};

// One bank with one block of 512 bytes, with every selection rule at work.
const SpriteDef kMixed[] = {
    {16, 12, 0, 0},      // 4-bit, first palette
    {24, 10, 0, 64},     // 4-bit, palette 2: only with limit -1
    {8, 8, 1, 0},        // 8-bit by depth 1
    {6, 5, 0, 0},        // 24 bits a row: left out
    {12, 6, 0x100, 0},   // 8-bit by depth 0x100
    {10, 4, 8, 0},       // 80 bits a row: left out
    {8, 8, 0, 480},      // the last palette of the block: only with limit -1
    {8, 4, 0, 544},      // beyond the block: left out by either limit
};

// Three blocks of 512 bytes: palette 0 sprites come out once per block.
const SpriteDef kThreeBlocks[] = {
    {16, 8, 0, 0},
    {8, 8, 0, 96},       // first block only, with limit -1
    {4, 4, 8, 0},
    {8, 6, 0, 0},
};

// Two blocks of 128 bytes, 4-bit only; limit -1 admits offsets up to 128.
const SpriteDef kSmallBlocks[] = {
    {8, 8, 0, 0},
    {32, 4, 0, 32},
    {8, 2, 0, 128},      // palette exactly at the first block's end
    {14, 2, 0, 0},       // 56 bits a row: left out
};

const SpriteDef kFew[] = {
    {8, 8, 0, 0},
    {16, 4, 1, 0},
};

BankPlan small_plan(int kind)
{
    switch (kind % 5) {
    case 0:
        return BankPlan{512, 1, 0, {std::begin(kMixed), std::end(kMixed)}};
    case 1:
        return BankPlan{512, 3, 6, {std::begin(kThreeBlocks), std::end(kThreeBlocks)}};
    case 2:
        return BankPlan{128, 2, 0, {std::begin(kSmallBlocks), std::end(kSmallBlocks)}};
    case 3:
        // Less than one block between palette area and table: no block.
        return BankPlan{512, 0, 100, {std::begin(kFew), std::end(kFew)}};
    default:
        // No sprites at all.
        return BankPlan{128, 1, 0, {}};
    }
}

// A bank like a real one: one block, written sprites that the set writes,
// and after every tenth of them an entry left out for its row width.
BankPlan full_plan(int written, bool eight_bit)
{
    BankPlan plan{512, 1, 0, {}};
    for (int k = 0; k < written; k++) {
        if (k % 10 == 9) plan.sprites.push_back(SpriteDef{6, 4, 0, 0});
        if (eight_bit)
            plan.sprites.push_back(SpriteDef{uint16_t(k % 2 ? 64 : 48), 56, uint16_t(k % 3 ? 1 : 0), 0});
        else
            plan.sprites.push_back(SpriteDef{24, 20, 0, 0});
    }
    return plan;
}

// Colour i of block b of the bank with this seed.
void put_block(std::vector<uint8_t> *out, uint32_t block_size, uint32_t b, int seed)
{
    for (uint32_t i = 0; i < block_size / 2; i++)
        sample_put_colour(out, int(seed * 7 + i), int(b * 11 + i / 3 + 4), int(seed + b * 5 + 2 * i + 9));
}

// Pixels of sprite number n: a diagonal pattern of indices 2 and up, the
// entry number in index 1. Rows top first, 4-bit pixels high nibble first.
std::vector<uint8_t> sprite_pixels(const SpriteDef &s, int n)
{
    const int bits = s.depth ? 8 : 4;
    const int colours = 1 << bits;
    std::vector<int> idx(size_t(s.width) * s.height);
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++)
            idx[size_t(y) * s.width + size_t(x)] = 2 + ((x + y) / 2 + n) % (colours - 2);
    sample_draw_number(n, 1, 1, 1, [&](int x, int y) {
        if (x < s.width && y < s.height) idx[size_t(y) * s.width + size_t(x)] = 1;
    });
    std::vector<uint8_t> out(size_t(s.width) * s.height * size_t(bits) / 8 + 1, 0);
    for (size_t p = 0; p < idx.size(); p++) {
        if (bits == 8)
            out[p] = uint8_t(idx[p]);
        else
            out[p / 2] |= uint8_t(p % 2 ? idx[p] : idx[p] << 4);
    }
    out.resize(size_t(s.width) * s.height * size_t(bits) / 8);
    return out;
}

std::vector<uint8_t> build_bank(const BankPlan &plan, int seed)
{
    SampleRng rng{uint32_t(seed) * 2654435761u + 1};
    std::vector<uint8_t> bank(76);
    for (uint8_t &b : bank) b = uint8_t(rng.next());

    for (uint32_t b = 0; b < plan.blocks; b++) put_block(&bank, plan.block_size, b, seed);
    for (uint32_t k = 0; k < plan.remainder; k++) bank.push_back(uint8_t(rng.next()));

    const uint32_t table = uint32_t(bank.size());
    const uint32_t count = uint32_t(plan.sprites.size());
    bank.resize(table + 4 + 16 * count);
    sample_be16(&bank[table], count);
    sample_be16(&bank[table + 2], rng.next());

    const uint32_t pixel_base = uint32_t(bank.size());
    for (uint32_t k = 0; k < count; k++) {
        const SpriteDef &s = plan.sprites[k];
        uint8_t *e = &bank[table + 4 + 16 * k];
        sample_be16(e, s.width);
        sample_be16(e + 2, s.height);
        sample_be16(e + 4, s.depth);
        sample_be16(e + 6, s.palette_offset);
        sample_be32(e + 8, uint32_t(bank.size()) - pixel_base);
        sample_be32(e + 12, rng.next());
        std::vector<uint8_t> px = sprite_pixels(s, int(k) + 1);
        bank.insert(bank.end(), px.begin(), px.end());
    }
    // Header words 1, 2, 3 and 11; the others stay noise.
    sample_be32(&bank[4], 72);
    sample_be32(&bank[8], plan.block_size);
    sample_be32(&bank[12], table - 4);
    sample_be32(&bank[44], pixel_base - 4);
    return bank;
}

// The general numbers the set reads, ascending.
std::vector<int> general_numbers()
{
    static const int k45to75[] = {49, 52, 53, 54, 55, 62, 63, 66, 67, 74};
    static const int kAbsent76to124[] = {78, 84, 85, 86, 95, 110, 116, 123};
    static const int k125to179[] = {126, 127, 140, 141, 157, 161, 167, 169, 179};
    std::vector<int> v;
    for (int n = 0; n <= 44; n++) v.push_back(n);
    v.insert(v.end(), std::begin(k45to75), std::end(k45to75));
    for (int n = 76; n <= 124; n++)
        if (std::find(std::begin(kAbsent76to124), std::end(kAbsent76to124), n) == std::end(kAbsent76to124))
            v.push_back(n);
    v.insert(v.end(), std::begin(k125to179), std::end(k125to179));
    return v;
}

std::string sbn_path(const char *pattern, int number)
{
    char b[32];
    snprintf(b, sizeof b, pattern, number);
    return b;
}

} // namespace

void sample_sprites(SampleTree *tree, const SampleOptions &opt)
{
    // Soldiers: 10100 to 11300 but 11200.
    for (int i = 0; i < 13; i++) {
        const int number = 10100 + 100 * i;
        if (number == 11200) continue;
        BankPlan plan = opt.full_size ? full_plan(i == 0 ? 180 : 179, false) : small_plan((i + 1) % 3);
        tree->push_back(SampleFile{sbn_path("GAME/HV%05d.SBN", number), build_bank(plan, number)});
    }

    // Generals: a prefix of noise whose bytes 4-7 hold the bank's offset.
    static const uint32_t kBankAt[] = {8, 16, 50, 256};
    std::vector<int> numbers = general_numbers();
    for (size_t i = 0; i < numbers.size(); i++) {
        const int number = numbers[i];
        BankPlan plan = opt.full_size ? full_plan(i < 36 ? 37 : 36, i % 2 == 0) : small_plan(int(i));
        const uint32_t at = kBankAt[i % 4];
        SampleRng rng{uint32_t(number) + 77};
        std::vector<uint8_t> file(at);
        for (uint8_t &b : file) b = uint8_t(rng.next() | 1);
        sample_be32(&file[4], at);
        std::vector<uint8_t> bank = build_bank(plan, 2000 + number);
        file.insert(file.end(), bank.begin(), bank.end());
        tree->push_back(SampleFile{sbn_path("GAME/HV2%03d.SBN", number), file});
    }
}
