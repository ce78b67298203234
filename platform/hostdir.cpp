// POSIX systems; Windows has platform/hostdir_win.cpp.
#ifndef _WIN32

#include "platform/hostdir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int host_find_entry(int folder, const std::string &dir, const std::string &name, HostNameKey key,
                    std::string *path)
{
    int at = folder == IN_HERE ? AT_FDCWD : folder;
    std::string exact = dir + "/" + name;
    struct stat st;
    // Links are followed, so one that leads nowhere fails here but can still be matched by its
    // entry name in the scan below.
    if (fstatat(at, exact.c_str(), &st, 0) == 0) {
        *path = exact;
        return 0;
    }
    int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the stream owns fd and closedir closes it; only after a failure is fd closed
    // here, with errno saved first.
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (!d) {
        int err = errno;
        if (fd >= 0) close(fd);
        return err != 0 ? err : ENOENT;
    }
    const std::string want = key(name.data(), name.size());
    std::string best;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (key(e->d_name, strlen(e->d_name)) != want) continue;
        // readdir gives no fixed order, so the smallest name wins. If key ignores case, "DATA"
        // beats "Data", since 'A' (65) sorts before 'a' (97).
        if (!found || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
        found = true;
    }
    closedir(d);
    if (!found) return ENOENT;
    *path = dir + "/" + best;
    return 0;
}

int host_hold_folder(const std::string &path, int *folder)
{
    // O_DIRECTORY makes the open fail for anything but a folder; *folder is then left unset.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    *folder = fd;
    return 0;
}

void host_release_folder(int folder) { close(folder); }

bool host_names_nonfolder(const std::string &path)
{
    struct stat st;
    // A name that cannot be looked at gives false, just like a folder.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int host_list_folder(const std::string &path, std::vector<std::string> *names)
{
    DIR *d = opendir(path.c_str());
    if (!d) return errno != 0 ? errno : ENOENT;
    // Cleared only once the folder is open: a failed open leaves the caller's list as it was.
    names->clear();
    try {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    } catch (const std::bad_alloc &) {
        closedir(d);
        return ENOMEM;
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return 0;
}

#endif
