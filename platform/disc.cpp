// POSIX systems; Windows has platform/disc_win.cpp.
#ifndef _WIN32

#include "platform/disc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/disc_file.h"
#include "platform/disc_image.h"
#include "platform/iso9660.h"

namespace {

// Reads part of a file named by a drive path such as "D:\A\B" from the host system. disc_read
// splits the path into a root and components, then hands a root that is a regular file or block
// device to disc_image_read, or walks a root directory one component at a time through
// disc_find_entry. The root comes from the override that disc_set_root stores, else from an
// environment variable, else from /mnt.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Splits "L:\A\B" into its root and its components. False when the path
// does not begin with a letter, a colon and a backslash, or when a
// component could change what the path names.
bool split_drive_path(const char *path, std::string *root, std::vector<std::string> *components)
{
    // The tests stop at the first mismatch, so a short path is not read past its terminator.
    if (path[0] == '\0' || path[1] != ':' || path[2] != '\\' || !disc_root(path[0], root))
        return false;
    return disc_components(path + 3, components);
}

std::string g_root_override; // the command line's SOURCE, or empty

} // namespace

void disc_set_root(const std::string &root) { g_root_override = root; }

bool disc_find_entry(const std::string &dir, const std::string &name, std::string *path)
{
    std::string exact = dir + "/" + name;
    struct stat st;
    if (stat(exact.c_str(), &st) == 0) {
        *path = exact;
        return true;
    }
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    // Without an exact match, names are compared by their iso_name_key.
    const std::string want = iso_name_key(name.data(), name.size());
    std::string best;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (iso_name_key(e->d_name, strlen(e->d_name)) != want) continue;
        // readdir's order is unspecified; taking the lowest name in byte order keeps the choice
        // stable when several share a key.
        if (!found || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
        found = true;
    }
    closedir(d);
    if (found) *path = dir + "/" + best;
    return found;
}

bool disc_root(char letter, std::string *root)
{
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
    // The override serves every letter, but a non-letter has already failed.
    if (!g_root_override.empty()) {
        *root = g_root_override;
        return true;
    }
    char var[] = "HALVORN_DRIVE_?";
    // sizeof counts the terminator, so 16 - 2 = 14 is the index of the '?'.
    var[sizeof var - 2] = ascii_upper(letter);
    const char *env = getenv(var);
    // An empty variable counts as unset: 'D' then gives /mnt/d.
    if (env && *env)
        *root = env;
    else
        *root = std::string("/mnt/") + ascii_lower(letter);
    return true;
}

int64_t disc_read(const char *path, uint8_t *buf, int64_t size, int64_t offset)
{
    // Noted first, so the early returns below need not do it.
    disc_note_failure(DISC_WHY_ABSENT, 0);
    std::string root;
    std::vector<std::string> components;
    if (!path || !split_drive_path(path, &root, &components)) return DISC_NO_FILE;

    struct stat st;
    // stat follows symbolic links, so the root may be one.
    if (stat(root.c_str(), &st) != 0) return DISC_NO_FILE;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return disc_image_read(root, components, buf, size, offset);
    if (!S_ISDIR(st.st_mode)) return DISC_NO_FILE;

    std::string host = root;
    for (const std::string &c : components) {
        std::string next;
        if (!disc_find_entry(host, c, &next)) return DISC_NO_FILE;
        host = next;
    }
    return disc_read_host(host.c_str(), buf, size, offset);
}

#endif
