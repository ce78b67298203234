#include "disc/disc_file.h"

#include <cerrno>
#include <cstring>

#include "disc/disc.h"
#include "disc/iso9660.h"
#include "platform/hostdir.h"
#include "platform/infile.h"

namespace {

int g_why = DISC_WHY_ABSENT;
int g_why_err = 0;

} // namespace

void disc_note_failure(int why, int err)
{
    g_why = why;
    g_why_err = err;
}

int disc_failure(int *err)
{
    *err = g_why == DISC_WHY_SYSTEM ? g_why_err : 0;
    return g_why;
}

bool disc_components(const char *after_root, std::vector<std::string> *components)
{
    components->clear();
    const char *p = after_root;
    for (;;) {
        const char *q = strchr(p, '\\');
        components->emplace_back(p, q ? size_t(q - p) : strlen(p));
        const std::string &c = components->back();
        if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) return false;
        if (!q) return true;
        p = q + 1;
    }
}

bool disc_find_entry_at(int folder, const std::string &dir, const std::string &name, std::string *path)
{
    int err = host_find_entry(folder, dir, name, iso_name_key, path);
    if (err != 0 && err != ENOENT && err != ENOTDIR) disc_note_failure(DISC_WHY_SYSTEM, err);
    return err == 0;
}

bool disc_find_entry(const std::string &dir, const std::string &name, std::string *path)
{
    return disc_find_entry_at(IN_HERE, dir, name, path);
}

int64_t disc_read_host(int folder, const char *host, uint8_t *buf, int64_t size, int64_t offset)
{
    int64_t file_size;
    int h = in_open_at(folder, host, IN_REGULAR, &file_size);
    // A FIFO, a device or a folder under a disc file's name is read like a
    // folder in place of the file: nothing for 0 bytes, else an error.
    if (h == IN_NOT_FILE) return size == 0 ? 0 : DISC_IO_ERROR;
    if (h < 0) {
        // A name that is there but refused (no permission, too many open
        // files) is told apart from one that is missing.
        int err = errno;
        if (h == IN_NO_FILE && err != 0 && err != ENOENT && err != ENOTDIR) disc_note_failure(DISC_WHY_SYSTEM, err);
        return DISC_NO_FILE;
    }
    int64_t n = size == 0 ? 0 : in_read(h, buf, size_t(size), uint64_t(offset));
    in_close(h);
    return n < 0 ? int64_t(DISC_IO_ERROR) : n;
}
