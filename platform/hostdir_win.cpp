// Folders of the host on Windows: found by the system's attribute and
// directory calls, whose own lookup already ignores case.
#ifdef _WIN32

#include "platform/hostdir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <windows.h>

int host_find_entry(int, const std::string &dir, const std::string &name, HostNameKey key,
                    std::string *path)
{
    std::string exact = dir + "\\" + name;
    if (GetFileAttributesA(exact.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *path = exact;
        return 0;
    }
    // A copy that kept the version suffix (";1") is found by walking the
    // folder.
    WIN32_FIND_DATAA e;
    HANDLE d = FindFirstFileA((dir + "\\*").c_str(), &e);
    if (d == INVALID_HANDLE_VALUE) return ENOENT;
    const std::string want = key(name.data(), name.size());
    std::string best;
    bool found = false;
    do {
        if (strcmp(e.cFileName, ".") == 0 || strcmp(e.cFileName, "..") == 0) continue;
        if (key(e.cFileName, strlen(e.cFileName)) != want) continue;
        if (!found || strcmp(e.cFileName, best.c_str()) < 0) best = e.cFileName;
        found = true;
    } while (FindNextFileA(d, &e));
    FindClose(d);
    if (!found) return ENOENT;
    *path = dir + "\\" + best;
    return 0;
}

// Windows reads drive-letter paths by name: nothing is held.
int host_hold_folder(const std::string &, int *) { return ENOSYS; }
void host_release_folder(int) {}

bool host_names_nonfolder(const std::string &path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int host_list_folder(const std::string &path, std::vector<std::string> *names)
{
    DWORD a = GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return ENOENT;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    names->clear();
    WIN32_FIND_DATAA e;
    HANDLE d = FindFirstFileA((path + "\\*").c_str(), &e);
    if (d == INVALID_HANDLE_VALUE) return 0;
    try {
        do {
            if (strcmp(e.cFileName, ".") != 0 && strcmp(e.cFileName, "..") != 0) names->push_back(e.cFileName);
        } while (FindNextFileA(d, &e));
    } catch (const std::bad_alloc &) {
        FindClose(d);
        return ENOMEM;
    }
    FindClose(d);
    std::sort(names->begin(), names->end());
    return 0;
}

#endif
