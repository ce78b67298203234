// The copying floor of the benchmark: for one menu choice, the same disc
// reads as the extractor (same files, offsets and sizes, one read each)
// and the same output files (same names, sizes and order, each created,
// written with one write and closed), with no conversion at all: the cost
// of a plain copy of what the program reads and writes.
//
// floor [--rename] CHOICE DISC_ROOT LISTING
//   LISTING: "name size" lines, the files the extractor wrote, in order.
//   --rename: each file is written under a temporary name of its own and
//   then renamed over its name, the least that replacing an existing file
//   safely takes (the floor of a second run over the first one's files).
// Run in the output folder. Prints nothing; exit status 0 on success.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A buffer that starts on a page boundary. The kernel copies a read into
// a page-aligned buffer about three times as fast as into one a few bytes
// off (malloc's blocks of this size start 16 bytes past a page), so a
// floor read into malloc'd memory would be no floor.
struct PageBuffer {
    char *data = nullptr;
    size_t size = 0;
};

bool reserve(PageBuffer &b, size_t n, char fill)
{
    if (b.size >= n) return true;
    void *p = nullptr;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (posix_memalign(&p, page, n) != 0) return false;
    memset(p, fill, n);
    free(b.data);
    b.data = static_cast<char *>(p);
    b.size = n;
    return true;
}

struct Read {
    std::string path;  // relative to the disc root
    long size, offset;
};

std::string fmt(const char *f, int n)
{
    char b[64];
    snprintf(b, sizeof b, f, n);
    return b;
}

// The reads of each choice, as the extractors make them.
std::vector<Read> reads_for(int choice)
{
    std::vector<Read> r;
    switch (choice) {
    case 1:
        for (int n = 1; n <= 169; n++) r.push_back({fmt("EVENT/EV%03d.BMP", n), 262144, 0});
        break;
    case 2: r.push_back({"FACEFONT.GRP", 323584, 0}); break;
    case 3: r.push_back({"GAME/ITEM.GRP", 14400, 0}); break;
    case 4: {
        r.push_back({"0", 700000, 46080});
        const int digits[4] = {0, 5, 3, 6};
        for (int i = 0; i < 4; i++) {
            r.push_back({fmt("GAME/MT_VDP%1d.GRP", digits[i]), 512, 9440});
            r.push_back({fmt("GAME/MEET%02d.BMP", i), 131072, 0});
        }
        r.push_back({"GAME/GMOVER.BIN", 70400, 0});
        r.push_back({"FACEFONT.GRP", 512, 0});
        break;
    }
    case 5:
        for (int n = 1; n <= 31; n++) r.push_back({fmt("GAME/FLD%03d.BIN", n), 230432, 0});
        break;
    case 6: r.push_back({"GAME/FIELD0.BIN", 0x30000, 0x60000}); break;
    case 7:
        for (int n = 10100; n <= 11300; n += 100)
            if (n != 11200) r.push_back({fmt("GAME/HV%05d.SBN", n), 52000, 0});
        break;
    case 8: {
        static const char kGenerals[] =
            "0-44,49,52,53,54,55,62,63,66,67,74,76-77,79-83,87-94,96-109,111-115,117-122,124,"
            "126,127,140,141,157,161,167,169,179";
        const char *p = kGenerals;
        while (*p) {
            char *e;
            long a = strtol(p, &e, 10), b = a;
            if (*e == '-') b = strtol(e + 1, &e, 10);
            for (long n = a; n <= b; n++) r.push_back({fmt("GAME/HV2%03d.SBN", int(n)), 300000, 0});
            p = *e ? e + 1 : e;
        }
        break;
    }
    }
    return r;
}

// A disc file under root, found like the extractor finds it on a folder
// written by the sample-disc generator (exact names).
bool read_one(const std::string &root, const Read &rd, PageBuffer &buf)
{
    if (!reserve(buf, size_t(rd.size), '\0')) return false;
    int fd = open((root + "/" + rd.path).c_str(), O_RDONLY);
    if (fd < 0) return rd.path.rfind("GAME/HV2", 0) == 0; // absent generals are allowed
    ssize_t n = pread(fd, buf.data, size_t(rd.size), rd.offset);
    close(fd);
    return n >= 0;
}

// The whole of a small file, with a zero byte behind it.
bool read_all(const char *path, std::vector<char> &buf)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    buf.assign(1 << 20, '\0');
    ssize_t n = read(fd, buf.data(), buf.size() - 1);
    close(fd);
    if (n < 0 || size_t(n) == buf.size() - 1) return false;
    buf.resize(size_t(n) + 1);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool rename_over = argc > 1 && strcmp(argv[1], "--rename") == 0;
    if (rename_over) {
        argv++;
        argc--;
    }
    if (argc != 4) return 2;
    int choice = atoi(argv[1]);
    std::string root = argv[2];
    PageBuffer buf;
    for (const Read &rd : reads_for(choice))
        if (!read_one(root, rd, buf)) return 1;

    // The listing in one read, split by hand: a scanf per line would cost
    // the floor more than the program spends on its names.
    std::vector<char> list;
    if (!read_all(argv[3], list)) return 1;
    PageBuffer out;
    const size_t end = list.size() - 1; // the zero byte behind the text
    for (size_t at = 0; at < end;) {
        size_t eol = at;
        while (eol < end && list[eol] != '\n') eol++;
        list[eol] = '\0';
        if (eol == at) {
            at++;
            continue;
        }
        char *name = list.data() + at, *sp = strchr(name, ' ');
        if (!sp) return 1;
        *sp = '\0';
        long size = strtol(sp + 1, nullptr, 10);
        at = eol + 1;
        if (size < 0 || !reserve(out, size_t(size), 'x')) return 1;
        std::string temp = std::string(".floor-") + name;
        const char *target = rename_over ? temp.c_str() : name;
        int fd = rename_over ? open(target, O_WRONLY | O_CREAT | O_EXCL, 0666)
                             : open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) return 1;
        if (write(fd, out.data, size_t(size)) != size || close(fd) != 0) return 1;
        if (rename_over && rename(target, name) != 0) return 1;
        printf("done > %s\n", name);
    }
    return 0;
}
