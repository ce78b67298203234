// The CD sector codes of the Windows build, run under wine by
// scripts/check-windows.sh: the P and Q parity, the EDC and the CRC16 of
// every path of disc/cd_sector.h against the tests' own writer
// (tests/cd_image.cpp, bit by bit from ECMA-130), on the reading thread
// and on a thread of its own (where the CHD reader's decoders run), each
// with the stack at every offset modulo 32 bytes that the 16-byte Win64
// alignment allows: an AVX2 register kept on the stack with an aligned
// move faults on half of them. Prints one line with the paths this CPU
// runs and exits 0 when every path gives the writer's bytes; otherwise
// the first difference and 1.
//   sector_paths.exe
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#include "disc/cd_sector.h"
#include "tests/cd_image.h"

namespace {

// Deterministic data bytes: xorshift32 from seed.
std::string data_bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        s[i] = char(seed >> 24);
    }
    return s;
}

struct Case {
    const char *name;
    std::string sectors; // whole 2352-byte sectors with the writer's codes
};

const int kPaths[] = {CD_PATH_FASTEST, CD_PATH_PORTABLE, CD_PATH_SIMD};
const char *const kPathNames[] = {"fastest", "portable", "SIMD"};

// Every path on every sector of c; "" when all give the writer's bytes.
std::string compare(const Case &c)
{
    char why[200];
    for (size_t at = 0; at + CD_SECTOR_BYTES <= c.sectors.size(); at += CD_SECTOR_BYTES) {
        const std::string want = c.sectors.substr(at, CD_SECTOR_BYTES);
        bool form2 = want[CD_MODE_AT] == 2;
        size_t from = form2 ? 16 : 0, edc_at = form2 ? 2072 : 2064;
        uint32_t edc = edc_bits(want, from, edc_at - from);
        uint16_t crc = crc16_bits(want);
        for (int p = 0; p < 3; p++) {
            std::vector<uint8_t> sec(want.begin(), want.end());
            // The sync and the parity as a CHD hunk leaves them: wrong.
            memset(sec.data(), 0x55, CD_SYNC_BYTES);
            memset(sec.data() + 2076, 0xAA, CD_SECTOR_BYTES - 2076);
            cd_restore_ecc_path(kPaths[p], sec.data());
            const char *what = nullptr;
            if (memcmp(sec.data(), want.data(), CD_SECTOR_BYTES) != 0)
                what = "parity";
            else if (cd_edc_path(kPaths[p], sec.data() + from, edc_at - from, 0) != edc)
                what = "EDC";
            else if (cd_crc16_path(kPaths[p], sec.data(), sec.size(), 0xFFFF) != crc)
                what = "CRC16";
            if (what) {
                snprintf(why, sizeof why, "%s, sector %zu: the %s path's %s differs from the writer's", c.name,
                         at / CD_SECTOR_BYTES, kPathNames[p], what);
                return why;
            }
        }
    }
    return "";
}

// compare with the stack pointer moved down by pad bytes.
std::string compare_at(const Case &c, size_t pad)
{
    volatile char *gap = static_cast<volatile char *>(alloca(pad + 1));
    gap[0] = 0;
    return compare(c);
}

// Every case at the stack offsets 0, 16, 32 and 48; the first difference.
std::string compare_all(const std::vector<Case> &cases)
{
    for (const Case &c : cases)
        for (size_t pad = 0; pad < 64; pad += 16) {
            std::string why = compare_at(c, pad);
            if (!why.empty()) return why;
        }
    return "";
}

} // namespace

int main()
{
    const std::string data = data_bytes(16 * 2048, 0x2545F491u);
    std::vector<Case> cases = {
        {"MODE1, random data", raw_sectors_ecc(data, 1)},
        {"MODE2 form 1: the header out of the parity", form1_sectors_ecc(data)},
        {"MODE1, data all zero", raw_sectors_ecc(std::string(4 * 2048, '\0'), 1)},
        {"MODE1, data all 0xFF", raw_sectors_ecc(std::string(4 * 2048, '\xFF'), 1)},
    };
    std::string why = compare_all(cases);
    std::string on_thread;
    if (why.empty()) {
        std::thread worker([&] { on_thread = compare_all(cases); });
        worker.join();
        why = on_thread;
    }
    printf("sector paths: AVX2 parity %s, PCLMULQDQ EDC and CRC16 %s: %s\n", cd_ecc_has_avx2() ? "yes" : "no",
           cd_edc_has_clmul() ? "yes" : "no", why.empty() ? "all as the writer's" : why.c_str());
    return why.empty() ? 0 : 1;
}
