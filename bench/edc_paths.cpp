// The EDC paths side by side: reads the data track of a MODE1/2352 BIN
// (sectors up to the first one without sync) and times, for each path of
// disc/cd_sector.h, the EDC of every sector's 2064 bytes, and the
// whole sector check with the fastest path, each on sectors in the
// cache as the reader has them. Prints per line the path,
// the sectors, the best of 20 passes in milliseconds and the rate.
//   edc_paths RIP.BIN
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disc/cd_sector.h"

namespace {

// The image reader checks sectors in runs of 64 just read into one
// buffer, which stays in the cache: so does this, one run copied in at a
// time, the copy outside the time.
const size_t kRun = 64;

double best_ms(const std::vector<uint8_t> &bin, size_t sectors, int path, bool whole_check)
{
    double best = 1e30;
    volatile uint32_t sink = 0;
    std::vector<uint8_t> run(kRun * CD_SECTOR_BYTES);
    for (int pass = 0; pass < 20; pass++) {
        double ms = 0;
        for (size_t first = 0; first < sectors; first += kRun) {
            size_t count = sectors - first < kRun ? sectors - first : kRun;
            memcpy(run.data(), bin.data() + first * CD_SECTOR_BYTES, count * CD_SECTOR_BYTES);
            auto t0 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < count; i++) {
                size_t s = first + i;
                const uint8_t *sec = run.data() + i * CD_SECTOR_BYTES;
                if (whole_check)
                    sink = sink + uint32_t(cd_check_sector(sec, CD_SECTOR_BYTES, int64_t(s) + CD_FIRST_ADDRESS, 1));
                else
                    sink = sink ^ cd_edc_path(path, sec, 2064);
            }
            ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        if (ms < best) best = ms;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: edc_paths RIP.BIN\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (!f) return 1;
    std::vector<uint8_t> bin;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bin.insert(bin.end(), buf, buf + n);
    fclose(f);
    size_t sectors = 0;
    while ((sectors + 1) * CD_SECTOR_BYTES <= bin.size() &&
           memcmp(bin.data() + sectors * CD_SECTOR_BYTES, kCdSync, CD_SYNC_BYTES) == 0)
        sectors++;
    printf("%-22s %8s %10s %10s\n", "path", "sectors", "best_ms", "MB/s");
    struct Row {
        const char *name;
        int path;
        bool check;
    };
    const Row rows[] = {
        {"portable (slice-by-8)", CD_EDC_PORTABLE, false},
        {cd_edc_has_clmul() ? "carry-less" : "carry-less (absent)", CD_EDC_CLMUL, false},
        {"sector check, fastest", CD_EDC_FASTEST, true},
    };
    for (const Row &r : rows) {
        double ms = best_ms(bin, sectors, r.path, r.check);
        printf("%-22s %8zu %10.3f %10.0f\n", r.name, sectors, ms, double(sectors) * 2064 / 1e3 / ms);
    }
    return 0;
}
