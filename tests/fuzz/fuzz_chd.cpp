// Fuzz target: the CHD reader (disc/chd.h) over an input held in
// memory: header, metadata, map and hunk decoding with every codec.
//
// The input is the CHD file itself. When it opens, the target gives the
// reader a run's plan (the reads below, in order, with one past the end
// of the track and one the reads skip), then reads the data track's first
// 40 sectors one after another (so that hunks are
// decoded ahead on the pool too), the frames of the same sectors as one
// planned read, then the sector of the volume descriptor, a stretch across
// the middle and the last sector. Every read
// must give CHD_OK or CHD_IO_ERROR, and a CHD that does not open must say
// why. Reading past the input is the end of the source, never a crash.
//
// Seeds: CHDs made by `chdman createcd` from a small ISO 9660 tree, with
// the default codecs, with each of -c cdzl, -c cdfl and -c none, and with
// 32-frame hunks (scripts/fuzz.sh writes them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disc/chd.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
};

int64_t read_input(void *ctx, uint64_t pos, uint8_t *dst, size_t n)
{
    const Input *in = static_cast<const Input *>(ctx);
    if (pos >= in->size || n == 0) return 0;
    size_t take = in->size - size_t(pos) < n ? in->size - size_t(pos) : n;
    memcpy(dst, in->data + pos, take);
    return int64_t(take);
}

void check_read(Chd *chd, uint64_t pos, uint64_t n)
{
    uint64_t total = chd_data_bytes(chd);
    if (pos > total || n > total - pos) return;
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    int r = chd_read_data(chd, pos, buf.data(), n);
    if (r != CHD_OK && r != CHD_IO_ERROR) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    Chd *chd = nullptr;
    std::string why;
    int r = chd_open(read_input, &in, size, &chd, &why);
    if (r != CHD_OK) {
        if (chd || why.empty() || (r != CHD_REFUSED && r != CHD_IO_ERROR)) abort();
        return 0;
    }
    uint64_t total = chd_data_bytes(chd);
    uint64_t sectors = total / 2048;
    const ChdExtent plan[] = {{0, 20},          {20, 20}, {0, 40}, {sectors / 3, 9}, {16, 1},
                              {sectors / 2, 4}, {sectors - 1, 1}, {sectors, 1000}};
    chd_plan_run(chd, plan, sizeof plan / sizeof plan[0]);
    for (uint64_t s = 0; s < 40; s++) check_read(chd, s * 2048, 2048);
    uint64_t frames = total / 2048 < 40 ? total / 2048 : 40;
    chd_will_read(chd, 0, frames);
    for (uint64_t s = 0; s < frames; s++) {
        const uint8_t *frame = nullptr;
        int fr = chd_read_frame(chd, s, &frame);
        if (fr != CHD_OK && fr != CHD_IO_ERROR) abort();
    }
    check_read(chd, 16 * 2048, 2048);
    if (total >= 2048) {
        check_read(chd, total / 2 - total / 2 % 2048 + 100, 5000);
        check_read(chd, total - 2048, 2048);
    }
    chd_close(chd);
    return 0;
}
