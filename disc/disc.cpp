// POSIX systems; Windows has disc/disc_win.cpp.
#ifndef _WIN32

#include "disc/disc.h"

#include <cstdlib>
#include <new>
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

// Host folders already found for a drive path's folders: the sets read
// thousands of files from a few folders, and finding a folder anew costs a
// stat of the root and of every component for each file. A file is then
// opened under its own name in the folder found; only when that fails is
// the path walked again as the first time, which finds names that differ
// in case or version, and a root or folder that has changed meanwhile.
struct FoundFolder {
    std::string root;  // the drive's root as disc_root gave it
    int at;            // the folder the walk started from
    std::string dir;   // the drive path's folders, "EVENT" or "GAME\\SUB"
    std::string host;  // the host folder found, relative to at
};
constexpr size_t kFoundFolders = 16;
std::vector<FoundFolder> g_found;

// The folder part of the components, joined as in the drive path.
std::string folder_key(const std::vector<std::string> &components)
{
    std::string key;
    for (size_t i = 0; i + 1 < components.size(); i++) {
        if (i) key += '\\';
        key += components[i];
    }
    return key;
}

const FoundFolder *found_folder(const std::string &root, int at, const std::string &dir)
{
    for (const FoundFolder &f : g_found)
        if (f.at == at && f.dir == dir && f.root == root) return &f;
    return nullptr;
}

void forget_folder(const std::string &root, int at, const std::string &dir)
{
    for (size_t i = 0; i < g_found.size(); i++)
        if (g_found[i].at == at && g_found[i].dir == dir && g_found[i].root == root) {
            g_found.erase(g_found.begin() + long(i));
            return;
        }
}

// Keeps what a walk found; the oldest goes when the table is full. Out of
// memory, nothing is kept and the next read walks again.
void keep_folder(const std::string &root, int at, const std::string &dir, const std::string &host)
{
    try {
        if (g_found.size() == kFoundFolders) g_found.erase(g_found.begin());
        g_found.push_back(FoundFolder{root, at, dir, host});
    } catch (const std::bad_alloc &) {
        g_found.clear();
    }
}

} // namespace

int disc_set_root(const std::string &root)
{
    if (g_root_folder >= 0) host_release_folder(g_root_folder);
    g_root_folder = -1;
    g_found.clear();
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
    const bool held = !g_root_override.empty();
    if (held && g_root_folder < 0) return disc_image_read(root, components, buf, size, offset);
    const int at = held ? g_root_folder : IN_HERE;
    std::string host = held ? std::string(".") : root;
    const std::string dir = folder_key(components);
    if (const FoundFolder *f = found_folder(root, at, dir)) {
        std::string file = f->host + '/' + components.back();
        int64_t n = disc_read_host(at, file.c_str(), buf, size, offset);
        if (n != DISC_NO_FILE) return n;
        disc_note_failure(DISC_WHY_ABSENT, 0);
        forget_folder(root, at, dir);
    }
    if (!held) {
        PathKind kind = fs_kind(root, nullptr);
        if (kind == PATH_FILE || kind == PATH_DEVICE) return disc_image_read(root, components, buf, size, offset);
        if (kind != PATH_FOLDER) return DISC_NO_FILE;
    }
    if (components.size() == 1) keep_folder(root, at, dir, host);
    for (size_t i = 0; i < components.size(); i++) {
        std::string next;
        if (!disc_find_entry_at(at, host, components[i], &next)) return DISC_NO_FILE;
        host = next;
        if (i + 2 == components.size()) keep_folder(root, at, dir, host);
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
