// POSIX systems; Windows has disc/disc_win.cpp.
#ifndef _WIN32

#include "disc/disc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disc/disc_file.h"
#include "disc/disc_image.h"
#include "platform/infile.h"
#include "disc/iso9660.h"

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Splits "L:\A\B" into its root and its components. False when the path
// does not begin with a letter, a colon and a backslash, or when a
// component could change what the path names.
bool split_drive_path(const char *path, std::string *root, std::vector<std::string> *components)
{
    if (path[0] == '\0' || path[1] != ':' || path[2] != '\\' || !disc_root(path[0], root))
        return false;
    return disc_components(path + 3, components);
}

// The command line's SOURCE (empty for none), and the folder it names held
// open (-1 when it is a disc image).
std::string g_root_override;
int g_root_folder = -1;

// disc_find_entry with dir relative to the open folder at (AT_FDCWD for
// the current one).
bool find_entry_at(int at, const std::string &dir, const std::string &name, std::string *path)
{
    std::string exact = dir + "/" + name;
    struct stat st;
    if (fstatat(at, exact.c_str(), &st, 0) == 0) {
        *path = exact;
        return true;
    }
    int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        // A folder on the way that the system refuses is told apart from
        // one that is missing.
        int err = errno;
        if (fd >= 0) close(fd);
        if (err != ENOENT && err != ENOTDIR) disc_note_failure(DISC_WHY_SYSTEM, err);
        return false;
    }
    const std::string want = iso_name_key(name.data(), name.size());
    std::string best;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (iso_name_key(e->d_name, strlen(e->d_name)) != want) continue;
        if (!found || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
        found = true;
    }
    closedir(d);
    if (found) *path = dir + "/" + best;
    return found;
}

} // namespace

int disc_set_root(const std::string &root)
{
    if (g_root_folder >= 0) close(g_root_folder);
    g_root_folder = -1;
    g_root_override.clear();
    struct stat st;
    if (stat(root.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        g_root_folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (g_root_folder < 0) return errno;
    }
    g_root_override = root;
    return 0;
}

bool disc_find_entry(const std::string &dir, const std::string &name, std::string *path)
{
    return find_entry_at(AT_FDCWD, dir, name, path);
}

bool disc_root(char letter, std::string *root)
{
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    if (!g_root_override.empty()) {
        *root = g_root_override;
        return true;
    }
    char var[] = "HALVORN_DRIVE_?";
    var[sizeof var - 2] = ascii_upper(letter);
    const char *env = getenv(var);
    if (env && *env)
        *root = env;
    else
        *root = std::string("/mnt/") + ascii_lower(letter);
    return true;
}

int64_t disc_read(const char *path, uint8_t *buf, int64_t size, int64_t offset)
{
    disc_note_failure(DISC_WHY_ABSENT, 0);
    std::string root;
    std::vector<std::string> components;
    if (!path || !split_drive_path(path, &root, &components)) return DISC_NO_FILE;

    // SOURCE's kind was found once, as it was opened.
    int at = AT_FDCWD;
    std::string host = root;
    if (!g_root_override.empty()) {
        if (g_root_folder < 0) return disc_image_read(root, components, buf, size, offset);
        at = g_root_folder;
        host = ".";
    } else {
        struct stat st;
        if (stat(root.c_str(), &st) != 0) return DISC_NO_FILE;
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
            return disc_image_read(root, components, buf, size, offset);
        if (!S_ISDIR(st.st_mode)) return DISC_NO_FILE;
    }
    for (const std::string &c : components) {
        std::string next;
        if (!find_entry_at(at, host, c, &next)) return DISC_NO_FILE;
        host = next;
    }
    return disc_read_host(at == AT_FDCWD ? IN_HERE : at, host.c_str(), buf, size, offset);
}

#endif
