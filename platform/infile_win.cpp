// Input files on Windows: file handles of the system.
#ifdef _WIN32

#include "platform/infile.h"

#include <cerrno>

#include <windows.h>
#include <winioctl.h>

namespace {

// Windows keeps handles within 32 bits so that 32- and 64-bit processes
// can share them: a handle survives the trip through an int and back by
// sign extension. Real handles are positive, so the codes stay free.
HANDLE to_handle(int handle) { return HANDLE(intptr_t(handle)); }

// A volume or a physical drive ("\\.\D:", "\\.\PhysicalDrive1") has no file
// size; its length comes from the disk driver.
bool device_length(HANDLE h, int64_t *size)
{
    GET_LENGTH_INFORMATION info;
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &got, nullptr))
        return false;
    *size = info.Length.QuadPart;
    return true;
}

// The nearest errno value of a system error, for the caller's message.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_READY: return ENXIO;
    default: return EIO;
    }
}

} // namespace

int in_open_at(int, const char *path, int accept, int64_t *size) { return in_open(path, accept, size); }

int in_open(const char *path, int accept, int64_t *size)
{
    // A drive without a disc must be a file that cannot be opened, not a
    // message box waiting for someone to press a button.
    DWORD old_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
    // Shared for reading and writing, as the C library opens "rb" files.
    // Without backup semantics a folder does not open: like the C library,
    // Windows takes it for a file that cannot be opened.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    SetThreadErrorMode(old_mode, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return IN_NO_FILE;
    }
    intptr_t value = intptr_t(h);
    if (value < 0 || value > INT32_MAX) {
        CloseHandle(h);
        errno = EMFILE;
        return IN_NO_FILE;
    }
    // Pipes and character devices (a named pipe, "CON", "NUL", a serial
    // port) are not disc files: their reads wait or never end.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return IN_NOT_FILE;
    }
    LARGE_INTEGER len;
    int64_t bytes = 0;
    if (GetFileSizeEx(h, &len))
        bytes = len.QuadPart;
    else if (!(accept & IN_BLOCK_DEVICE) || !device_length(h, &bytes)) {
        CloseHandle(h);
        return IN_NOT_FILE;
    }
    *size = bytes;
    return int(value);
}

int64_t in_read(int handle, uint8_t *buf, size_t n, uint64_t pos)
{
    HANDLE h = to_handle(handle);
    size_t got = 0;
    // One request, repeated only where the system delivers less than asked
    // before the end of the file (which a read of 0 bytes tells).
    while (got < n) {
        size_t want = n - got;
        DWORD chunk = want > (size_t(1) << 30) ? DWORD(1) << 30 : DWORD(want);
        OVERLAPPED at = {};
        uint64_t p = pos + got;
        at.Offset = DWORD(p & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD(p >> 32);
        DWORD r = 0;
        if (!ReadFile(h, buf + got, chunk, &r, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return IN_FAILED;
        }
        if (r == 0) break;
        got += r;
    }
    return int64_t(got);
}

void in_close(int handle) { CloseHandle(to_handle(handle)); }

#endif
