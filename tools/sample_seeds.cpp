#include "tools/sample_seeds.h"

#include <filesystem>
#include <fstream>

#include "tools/sample_disc.h"

namespace fs = std::filesystem;

namespace {

// A seed: `bytes` bytes of the disc file `path` from `from` (0: to the end).
struct Seed {
    const char *target;
    const char *name;
    const char *path;
    size_t from;
    size_t bytes;
    bool full_size;     // from the full-size disc (sprite banks like the real ones)
};

// The title data begins at offset 46,080 of "0"; the sample's first screen
// signature stands at data position 64, and the scan requires 636,314
// bytes from there on.
constexpr size_t kTitleData = 46080;
constexpr size_t kTitleGuardCut = 64 + 636314;

constexpr Seed kSeeds[] = {
    // The soldier banks come in three kinds, the general files in all five
    // the generator makes: one block, three blocks, small blocks, no
    // block, no sprite.
    {"fuzz_sprite_bank", "soldier_three_blocks", "GAME/HV10100.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "soldier_small_blocks", "GAME/HV10200.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "soldier_one_block", "GAME/HV10300.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "general_one_block", "GAME/HV2000.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "general_three_blocks", "GAME/HV2001.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "general_small_blocks", "GAME/HV2002.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "general_no_block", "GAME/HV2003.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "general_no_sprite", "GAME/HV2004.SBN", 0, 0, false},
    {"fuzz_sprite_bank", "soldier_full", "GAME/HV10100.SBN", 0, 0, true},
    {"fuzz_sprite_bank", "general_full", "GAME/HV2000.SBN", 0, 0, true},
    {"fuzz_title", "whole", "0", kTitleData, 0, false},
    {"fuzz_title", "guard_span", "0", kTitleData, kTitleGuardCut, false},
    {"fuzz_field", "window", "GAME/FIELD0.BIN", 0x60000, 0x30000, false},
};

bool write_seed(const fs::path &dir, const Seed &s, const SampleFile &f)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (s.from > f.data.size()) return false;
    size_t n = f.data.size() - s.from;
    if (s.bytes != 0 && s.bytes < n) n = s.bytes;
    std::ofstream out(dir / s.name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(f.data.data() + s.from), std::streamsize(n));
    out.close();
    return bool(out);
}

} // namespace

bool sample_seeds_write(const std::string &root)
{
    SampleTree small = sample_disc_files();
    SampleOptions full_opt;
    full_opt.full_size = true;
    SampleTree full;
    sample_sprites(&full, full_opt);
    for (const Seed &s : kSeeds) {
        const SampleFile *f = sample_find(s.full_size ? &full : &small, s.path);
        if (!f || !write_seed(fs::path(root) / s.target, s, *f)) return false;
    }
    return true;
}
