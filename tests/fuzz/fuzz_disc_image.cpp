// Fuzz target: disc images mapped to a drive letter.
//
// Input: one selector byte, then the image from its sector 16 on (the 32 KB
// system area before it, all zero, is added here so that small inputs reach
// the volume descriptor). The selector (mod 4) says how the target stores
// the 2048-byte sectors: 0 as an ISO image, 1 as raw MODE1 sectors, 2 as
// raw MODE2 form 1 sectors, 3 not at all: the rest of the input is the
// source file itself, byte for byte (a CUE sheet, raw sectors, anything).
// Drive I is mapped to the file written, and a few paths are read through
// disc_read at fixed sizes and offsets. Every read must return
// DISC_NO_FILE, DISC_IO_ERROR or a count from 0 to its size, and must
// write no byte of the buffer past that count.
//
// A seed: selector byte 0, 1 or 2 followed by an ISO image without its
// first 32,768 bytes, made by xorriso (-iso-level 1 --norock -no-pad) from a
// folder holding small files GAME/ITEM.GRP, 0 and EVENT/EV001.BMP; and
// selector 3 followed by a CUE sheet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "disc/disc.h"
#include "disc/disc_image.h"

namespace {

namespace fs = std::filesystem;

const size_t kSector = 2048, kRaw = 2352, kSystemArea = 16 * kSector;

fs::path g_dir;

void remove_dir()
{
    std::error_code ec;
    fs::remove_all(g_dir, ec);
}

// The 2048-byte sectors of iso as raw sectors: sync, an address that
// nothing checks, the mode, the MODE2 subheader, the data, and zero
// bytes where EDC/ECC would be.
std::string raw(const std::string &iso, int mode)
{
    static const char kSync[12] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0};
    size_t data = mode == 2 ? 24 : 16;
    std::string out;
    for (size_t at = 0; at < iso.size(); at += kSector) {
        std::string s(kRaw, '\0');
        memcpy(&s[0], kSync, sizeof kSync);
        s[15] = char(mode);
        size_t n = iso.size() - at < kSector ? iso.size() - at : kSector;
        memcpy(&s[data], iso.data() + at, n);
        out += s;
    }
    return out;
}

void check_read(const char *path, int64_t size, int64_t offset)
{
    const uint8_t canary = 0xA5;
    std::vector<uint8_t> buf(size_t(size) + 16, canary);
    int64_t r = disc_read(path, buf.data(), size, offset);
    if (r != DISC_NO_FILE && r != DISC_IO_ERROR && (r < 0 || r > size)) abort();
    for (size_t i = r > 0 ? size_t(r) : 0; i < buf.size(); i++)
        if (buf[i] != canary) abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::random_device rd;
    g_dir = fs::temp_directory_path() / ("halvorn-fuzz-image-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    fs::create_directories(g_dir, ec);
    if (ec) abort();
    setenv("HALVORN_DRIVE_I", (g_dir / "disc.img").c_str(), 1);
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string image;
    int kind = data[0] % 4;
    if (kind == 3) {
        image = rest;
    } else {
        std::string iso = std::string(kSystemArea, '\0') + rest;
        image = kind == 0 ? iso : raw(iso, kind);
    }
    {
        std::ofstream out(g_dir / "disc.img", std::ios::binary | std::ios::trunc);
        out.write(image.data(), std::streamsize(image.size()));
        if (!out) abort();
    }
    // The file under the same path is a new image for every input.
    disc_image_close();
    check_read("I:\\0", 64, 0);
    check_read("I:\\GAME\\ITEM.GRP", 5000, 2047);
    check_read("i:\\game\\item.grp", 0, 0);
    check_read("I:\\GAME", 16, 0);
    check_read("I:\\EVENT\\EV001.BMP", 3000, 100);
    return 0;
}
