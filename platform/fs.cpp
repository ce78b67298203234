/*
 * Wraps the system's calls for folders, names, the clock and the terminal, with the Windows or
 * POSIX branch chosen at compile time. The functions that return int turn a failure into an errno
 * value on the spot, before another call can change it. fs_kind is the shared classifier:
 * fs_make_dirs asks it whether to create, pass over or refuse a prefix, and fs_list labels entries
 * with it. The current folder belongs to the whole process, so fs_hold_here has to succeed before
 * fs_enter if fs_return_to is to lead back.
 */
#include "platform/fs.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

bool is_sep(char c)
{
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    // A backslash is an ordinary character in a POSIX file name and must not split a path.
    return c == '/';
#endif
}

int make_one(const std::string &path)
{
#ifdef _WIN32
    return _mkdir(path.c_str()) == 0 ? 0 : errno;
#else
    return mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
#endif
}

} // namespace

PathKind fs_kind(const std::string &path, int *err)
{
    struct stat st;
    // stat follows links, so a link that leads nowhere counts as PATH_MISSING here, while the
    // lstat in fs_name_taken still finds its name taken.
    if (stat(path.c_str(), &st) != 0) {
        if (err) *err = errno;
        return PATH_MISSING;
    }
    if (S_ISDIR(st.st_mode)) return PATH_FOLDER;
    if (S_ISREG(st.st_mode)) return PATH_FILE;
#ifndef _WIN32
    if (S_ISBLK(st.st_mode)) return PATH_DEVICE;
#endif
    return PATH_OTHER;
}

int fs_make_dirs(const std::string &path)
{
    if (path.empty()) return ENOENT;
    // Each prefix that ends before a separator, then the whole path; a
    // prefix that exists already is passed over.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && !is_sep(path[i])) continue;
        // A prefix ending in a separator names nothing new: this skips the root, doubled
        // separators and a trailing one. "/a//b/" therefore tries just "/a" and "/a//b".
        if (is_sep(path[i - 1])) continue;
        std::string prefix = path.substr(0, i);
#ifdef _WIN32
        if (prefix.size() == 2 && prefix[1] == ':') continue; // "E:"
#endif
        PathKind k = fs_kind(prefix, nullptr);
        if (k == PATH_FOLDER) continue;
        if (k != PATH_MISSING) return ENOTDIR;
        // PATH_MISSING also covers a name that could not be looked at; the error from this call
        // then gives the reason.
        int r = make_one(prefix);
        // Another process may have made it meanwhile.
        if (r != 0 && !(r == EEXIST && fs_kind(prefix, nullptr) == PATH_FOLDER)) return r;
    }
    return 0;
}

int fs_enter(const std::string &path)
{
#ifdef _WIN32
    return _chdir(path.c_str()) == 0 ? 0 : errno;
#else
    return chdir(path.c_str()) == 0 ? 0 : errno;
#endif
}

int fs_absolute(const std::string &path, std::string *out)
{
#ifdef _WIN32
    // Without a buffer the call returns the size needed with the terminating null, with one the
    // length without it: 5, then 4, for "C:\a". A second result of n or more means that the name
    // has grown in between.
    DWORD n = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return EINVAL;
    std::string buf(n, '\0');
    DWORD got = GetFullPathNameA(path.c_str(), n, &buf[0], nullptr);
    if (got == 0 || got >= n) return EINVAL;
    buf.resize(got);
    *out = buf;
    return 0;
#else
    if (!path.empty() && path[0] == '/') {
        *out = path;
        return 0;
    }
    // The system's own allocation: no fixed buffer to be too small for it.
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) return errno;
    std::string base(cwd);
    free(cwd);
    // The root already ends in a separator: "x" becomes "/x" there, but "/home/x" in "/home". Any
    // "." or ".." in path stays as written.
    if (base.empty() || base.back() != '/') base += '/';
    *out = base + path;
    return 0;
#endif
}

// Each system fills only its own field, fd or path. Release a held folder before reusing the
// struct, because a new descriptor overwrites the old one.
int fs_hold_here(FsHeld *held)
{
#ifdef _WIN32
    return fs_absolute(".", &held->path);
#else
    held->fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return held->fd < 0 ? errno : 0;
#endif
}

int fs_return_to(const FsHeld &held)
{
#ifdef _WIN32
    return fs_enter(held.path);
#else
    return fchdir(held.fd) == 0 ? 0 : errno;
#endif
}

void fs_release(FsHeld *held)
{
#ifndef _WIN32
    if (held->fd >= 0) close(held->fd);
#endif
    // With fd back at -1, a second release closes nothing, rather than a descriptor that has since
    // been given the same number.
    held->fd = -1;
    held->path.clear();
}

bool fs_is_terminal(FILE *stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

int64_t fs_now_ns()
{
    using namespace std::chrono;
    // The steady clock starts at an arbitrary point, so only differences between two results mean
    // anything.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

bool fs_name_taken(const std::string &path)
{
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
#endif
}

int fs_rename(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    // Without MOVEFILE_COPY_ALLOWED a file does not move to another volume; that failure is
    // reported as EIO.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
#else
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

int fs_remove(const std::string &path)
{
#ifdef _WIN32
    DWORD attr = GetFileAttributesA(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return ENOENT;
    BOOL ok = (attr & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str());
    return ok ? 0 : EACCES;
#else
    struct stat st;
    // lstat sends a link to a folder to unlink; rmdir would refuse it.
    if (lstat(path.c_str(), &st) != 0) return errno;
    int r = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    return r == 0 ? 0 : errno;
#endif
}

#ifdef _WIN32
namespace {

// The volume serial and file index of path, without opening it for data.
bool file_id(const std::string &path, BY_HANDLE_FILE_INFORMATION *info)
{
    // Access 0 asks for no data, and backup semantics lets a folder be opened too.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

} // namespace
#endif

bool fs_same_file(const std::string &a, const std::string &b)
{
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION x, y;
    return file_id(a, &x) && file_id(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
#else
    struct stat x, y;
    // File numbers are unique only within one device, so both must match.
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
#endif
}

int fs_list(const std::string &path, std::vector<FsEntry> *entries)
{
    entries->clear();
    try {
#ifdef _WIN32
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return ENOENT;
        do {
            std::string name = fd.cFileName;
            if (name == "." || name == "..") continue;
            FsEntry e;
            e.name = name;
            e.kind = fs_kind(path + "\\" + name, nullptr);
            entries->push_back(e);
        } while (FindNextFileA(h, &fd));
        FindClose(h);
#else
        DIR *d = opendir(path.c_str());
        if (!d) return errno;
        int err = 0;
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It is reset each round because fs_kind below may leave it set.
            errno = 0;
            struct dirent *de = readdir(d);
            if (!de) {
                err = errno;
                break;
            }
            std::string name = de->d_name;
            if (name == "." || name == "..") continue;
            FsEntry e;
            e.name = name;
            e.kind = fs_kind(path + "/" + name, nullptr);
            entries->push_back(e);
        }
        closedir(d);
        // Entries read before the error stay in the list, so the result must be checked first.
        if (err != 0) return err;
#endif
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}
