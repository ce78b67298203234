// The CHD reader on its own, for the Windows build under wine: writes the
// user data of a CHD's data track to a file.
//
//   chd_dump SOURCE.chd OUT    exit 0: OUT holds the data track's 2048-byte
//                              sectors; 1: a read error; 2: the CHD is
//                              refused, with the reason on standard error.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/chd.h"

namespace {

int64_t read_file_at(void *ctx, uint64_t pos, uint8_t *dst, size_t n)
{
    FILE *f = static_cast<FILE *>(ctx);
    if (fseeko64(f, int64_t(pos), SEEK_SET) != 0) return -1;
    size_t got = fread(dst, 1, n, f);
    if (got < n && ferror(f)) return -1;
    return int64_t(got);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return 64;
    FILE *f = fopen(argv[1], "rb");
    if (!f || fseeko64(f, 0, SEEK_END) != 0) return 2;
    uint64_t size = uint64_t(ftello64(f));
    Chd *chd = nullptr;
    std::string why;
    if (chd_open(read_file_at, f, size, &chd, &why) != CHD_OK) {
        fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out) return 1;
    std::vector<uint8_t> buf(64 * 2048);
    uint64_t total = chd_data_bytes(chd);
    for (uint64_t at = 0; at < total; at += buf.size()) {
        uint64_t n = total - at < buf.size() ? total - at : buf.size();
        if (chd_read_data(chd, at, buf.data(), n) != CHD_OK || fwrite(buf.data(), 1, size_t(n), out) != n) return 1;
    }
    chd_close(chd);
    return fclose(out) == 0 ? 0 : 1;
}
