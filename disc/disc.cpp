// POSIX systems; Windows has disc/disc_win.cpp.
#ifndef _WIN32

#include "disc/disc.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "disc/disc_file.h"
#include "disc/disc_image.h"
#include "platform/fs.h"
#include "platform/hostdir.h"
#include "platform/infile.h"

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

} // namespace

int disc_set_root(const std::string &root)
{
    if (g_root_folder >= 0) host_release_folder(g_root_folder);
    g_root_folder = -1;
    g_root_override.clear();
    int err = 0;
    PathKind kind = fs_kind(root, &err);
    if (kind == PATH_MISSING) return err;
    if (kind == PATH_FOLDER) {
        int held = -1;
        err = host_hold_folder(root, &held);
        if (err != 0) return err;
        g_root_folder = held;
    }
    g_root_override = root;
    return 0;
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
    int at = IN_HERE;
    std::string host = root;
    if (!g_root_override.empty()) {
        if (g_root_folder < 0) return disc_image_read(root, components, buf, size, offset);
        at = g_root_folder;
        host = ".";
    } else {
        PathKind kind = fs_kind(root, nullptr);
        if (kind == PATH_FILE || kind == PATH_DEVICE) return disc_image_read(root, components, buf, size, offset);
        if (kind != PATH_FOLDER) return DISC_NO_FILE;
    }
    for (const std::string &c : components) {
        std::string next;
        if (!disc_find_entry_at(at, host, c, &next)) return DISC_NO_FILE;
        host = next;
    }
    return disc_read_host(at, host.c_str(), buf, size, offset);
}

void disc_plan(const std::vector<DiscPlanRead> &reads)
{
    // The reads of the first path's root, when it is a disc source.
    std::string source;
    std::vector<DiscImageRead> parts;
    try {
        for (const DiscPlanRead &r : reads) {
            std::string root;
            DiscImageRead part;
            if (!split_drive_path(r.path.c_str(), &root, &part.components)) continue;
            if (source.empty()) {
                PathKind kind = g_root_override.empty() ? fs_kind(root, nullptr) : PATH_MISSING;
                bool image = g_root_override.empty() ? kind == PATH_FILE || kind == PATH_DEVICE : g_root_folder < 0;
                if (!image) return;
                source = root;
            }
            if (root != source) continue;
            part.offset = r.offset;
            part.length = r.length;
            parts.push_back(std::move(part));
        }
    } catch (const std::bad_alloc &) {
        return;
    }
    if (!source.empty()) disc_image_plan(source, parts);
}

#endif
