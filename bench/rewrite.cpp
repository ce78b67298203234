// The rewrite of a disc image by disc_write_patched, for bench/rewrite.sh:
//   rewrite SOURCE OUTPUT [DISC_PATH OFFSET COUNT]...
// writes OUTPUT (replacing it) with COUNT bytes at OFFSET of each disc
// file given turned to their complement-free pattern 0x5A, and prints
// "BYTES_WRITTEN SECTORS_CHANGED" on success; the caller times the process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "disc/image_write.h"

int main(int argc, char **argv)
{
    if (argc < 3 || (argc - 3) % 3 != 0) {
        fprintf(stderr, "usage: rewrite SOURCE OUTPUT [DISC_PATH OFFSET COUNT]...\n");
        return 2;
    }
    std::vector<DiscPatch> patches;
    for (int i = 3; i + 2 < argc; i += 3) {
        DiscPatch p;
        p.path = argv[i];
        p.offset = strtoull(argv[i + 1], nullptr, 10);
        p.bytes.assign(strtoull(argv[i + 2], nullptr, 10), 0x5A);
        patches.push_back(p);
    }
    DiscWriteReport rep;
    std::string why;
    int r = disc_write_patched(argv[1], patches, argv[2], true, false, &rep, &why);
    if (r != IW_OK) {
        fprintf(stderr, "rewrite: %s\n", why.c_str());
        return 1;
    }
    unsigned long long bytes = 0;
    for (const DiscWriteReport::File &f : rep.files) bytes += f.size;
    printf("%llu %llu\n", bytes, (unsigned long long)rep.sectors_changed);
    return 0;
}
