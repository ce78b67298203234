// Drive-letter paths on Windows: the letter is a drive of the system, so
// the path goes to the file system exactly as it was formatted.
#ifdef _WIN32

#include "platform/disc.h"

#include <string>

#include <windows.h>

namespace {

std::string g_root_override; // the command line's SOURCE folder, or empty

} // namespace

void disc_set_root(const std::string &root) { g_root_override = root; }

int64_t disc_read(const char *path, uint8_t *buf, int64_t size, int64_t offset)
{
    if (!path) return DISC_NO_FILE;
    std::string mapped;
    if (!g_root_override.empty() && path[0] != '\0' && path[1] == ':' && path[2] == '\\') {
        mapped = g_root_override;
        if (mapped.back() != '\\' && mapped.back() != '/') mapped += '\\';
        mapped += path + 3;
        path = mapped.c_str();
    }
    // A drive without a disc must be a file that cannot be opened, not a
    // message box waiting for someone to press a button.
    DWORD old_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
    // Shared for reading and writing, as the C library opens "rb" files.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetThreadErrorMode(old_mode, nullptr);
    // A folder does not open without backup semantics either: like the C
    // library, Windows takes it for a file that cannot be opened.
    if (h == INVALID_HANDLE_VALUE) return DISC_NO_FILE;

    int64_t got = 0;
    LARGE_INTEGER pos;
    pos.QuadPart = offset;
    if (size > 0 && !SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) got = DISC_IO_ERROR;
    // One request, repeated only where the system delivers less than asked
    // before the end of the file (which a read of 0 bytes tells).
    while (got >= 0 && got < size) {
        int64_t want = size - got;
        DWORD chunk = want > (int64_t(1) << 30) ? DWORD(1) << 30 : DWORD(want);
        DWORD n = 0;
        if (!ReadFile(h, buf + got, chunk, &n, nullptr)) {
            got = DISC_IO_ERROR;
            break;
        }
        if (n == 0) break;
        got += n;
    }
    CloseHandle(h);
    return got;
}

#endif
