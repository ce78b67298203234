// Drive-letter paths on Windows: the letter is a drive of the system, so
// the path goes to the file system exactly as it was formatted.
#ifdef _WIN32

#include "disc/disc.h"

#include <cstring>

#include <windows.h>

#include <string>
#include <vector>

#include "disc/disc_file.h"
#include "disc/disc_image.h"
#include "platform/fs.h"
#include "platform/infile.h"
#include "disc/iso9660.h"

namespace {

// The command line's SOURCE, or empty; when it is a disc image, every
// drive-letter path is looked up inside it.
std::string g_root_override;
bool g_root_is_image = false;

} // namespace

int disc_set_root(const std::string &root)
{
    // Drive-letter paths are read by name: the absolute form keeps them
    // right after the command line changes folder.
    std::string full;
    int err = fs_absolute(root, &full);
    if (err != 0) return err;
    DWORD a = GetFileAttributesA(full.c_str());
    g_root_override = full;
    g_root_is_image = a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
    return 0;
}

bool disc_find_entry(const std::string &dir, const std::string &name, std::string *path)
{
    // The system's own lookup already ignores case; the version suffix of a
    // copy that kept it (";1") is found by walking the folder.
    std::string exact = dir + "\\" + name;
    if (GetFileAttributesA(exact.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *path = exact;
        return true;
    }
    WIN32_FIND_DATAA e;
    HANDLE d = FindFirstFileA((dir + "\\*").c_str(), &e);
    if (d == INVALID_HANDLE_VALUE) return false;
    const std::string want = iso_name_key(name.data(), name.size());
    std::string best;
    bool found = false;
    do {
        if (strcmp(e.cFileName, ".") == 0 || strcmp(e.cFileName, "..") == 0) continue;
        if (iso_name_key(e.cFileName, strlen(e.cFileName)) != want) continue;
        if (!found || strcmp(e.cFileName, best.c_str()) < 0) best = e.cFileName;
        found = true;
    } while (FindNextFileA(d, &e));
    FindClose(d);
    if (found) *path = dir + "\\" + best;
    return found;
}

int64_t disc_read(const char *path, uint8_t *buf, int64_t size, int64_t offset)
{
    disc_note_failure(DISC_WHY_ABSENT, 0);
    if (!path || size < 0 || offset < 0) return DISC_NO_FILE;
    std::string mapped;
    if (!g_root_override.empty() && path[0] != '\0' && path[1] == ':' && path[2] == '\\') {
        if (g_root_is_image) {
            std::vector<std::string> components;
            if (!disc_components(path + 3, &components)) return DISC_NO_FILE;
            return disc_image_read(g_root_override, components, buf, size, offset);
        }
        mapped = g_root_override;
        if (mapped.back() != '\\' && mapped.back() != '/') mapped += '\\';
        mapped += path + 3;
        path = mapped.c_str();
    }
    return disc_read_host(IN_HERE, path, buf, size, offset);
}

#endif
