// Support for the fuzz targets that run an extractor: a scratch folder that
// serves both as the disc (drive letter Q) and as the current folder for
// the BMP files, and the check that every file written is whole.
//
// The extractors write into the current folder, so the target moves into
// its own fresh folder once, before the first input, and removes it at
// exit. Every written file must hold exactly the byte count of its own BMP
// header (bfSize at offset 2, little-endian); a file that does not is a
// finding, reported by abort() so that libFuzzer keeps the input.
#ifndef HALVORN_TESTS_FUZZ_FUZZ_SUPPORT_H
#define HALVORN_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz {

namespace fs = std::filesystem;

inline fs::path &scratch()
{
    static fs::path dir;
    return dir;
}

inline void remove_scratch()
{
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(ec), ec);
    fs::remove_all(scratch(), ec);
}

// Makes the scratch folder, maps drive Q to its "disc" subfolder and moves
// into its "out" subfolder. Called once; aborts when the folder cannot be
// made, as no input could then be tried.
inline void enter_scratch(const char *tag)
{
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() /
                   ("halvorn-" + std::string(tag) + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    fs::create_directories(dir / "disc" / "GAME", ec);
    fs::create_directories(dir / "out", ec);
    if (ec) abort();
    scratch() = dir;
    setenv("HALVORN_DRIVE_Q", (dir / "disc").c_str(), 1);
    fs::current_path(dir / "out", ec);
    if (ec) abort();
    atexit(remove_scratch);
}

// Writes the disc file at path (relative to the disc root): `before` zero
// bytes, then the input.
inline void put_disc_file(const char *path, size_t before, const uint8_t *data, size_t size)
{
    static std::vector<char> zeros;
    if (zeros.size() < before) zeros.assign(before, 0);
    std::ofstream out(scratch() / "disc" / path, std::ios::binary | std::ios::trunc);
    out.write(zeros.data(), std::streamsize(before));
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    out.close();
    if (!out) abort();
}

// Checks every file written since the last call and removes it.
inline void check_and_clear_output()
{
    std::error_code ec;
    std::vector<fs::path> files;
    for (const fs::directory_entry &e : fs::directory_iterator(scratch() / "out", ec))
        files.push_back(e.path());
    for (const fs::path &p : files) {
        std::ifstream in(p, std::ios::binary);
        unsigned char h[6] = {0};
        in.read(reinterpret_cast<char *>(h), sizeof h);
        uint64_t have = fs::file_size(p, ec);
        uint64_t want = uint64_t(h[2]) | uint64_t(h[3]) << 8 | uint64_t(h[4]) << 16 |
                        uint64_t(h[5]) << 24;
        if (!in || h[0] != 'B' || h[1] != 'M' || have != want) {
            fprintf(stderr, "%s: have %llu bytes, want %llu (bfSize)\n", p.c_str(),
                    (unsigned long long)have, (unsigned long long)want);
            abort();
        }
        fs::remove(p, ec);
    }
}

} // namespace fuzz

#endif
