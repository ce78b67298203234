// Output files on Windows: file handles of the system, every write and the
// close examined.
#ifdef _WIN32

#include "platform/outfile.h"

#include <cstdint>
#include <cstring>

#include <windows.h>

namespace {

// Small slices (BMP rows) are gathered here so that a picture goes out in
// a few large writes; a slice at least this long is written directly.
constexpr size_t kStageBytes = 64 * 1024;

// Windows keeps handles within 32 bits so that 32- and 64-bit processes
// can share them: a handle survives the trip through an int and back by
// sign extension. Real handles are positive, so OUT_FAILED stays free.
HANDLE to_handle(int handle) { return HANDLE(intptr_t(handle)); }

bool write_all(HANDLE h, const uint8_t *p, size_t len)
{
    while (len > 0) {
        DWORD chunk = len > (size_t(1) << 30) ? DWORD(1) << 30 : DWORD(len);
        DWORD n = 0;
        if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) return false;
        p += n;
        len -= n;
    }
    return true;
}

} // namespace

int out_create(const char *path)
{
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return OUT_FAILED;
    intptr_t value = intptr_t(h);
    if (value < 0 || value > INT32_MAX) {
        CloseHandle(h);
        DeleteFileA(path);
        return OUT_FAILED;
    }
    return int(value);
}

int out_write(int handle, const Slice *parts, size_t count)
{
    HANDLE h = to_handle(handle);
    static uint8_t stage[kStageBytes];
    size_t staged = 0;
    for (size_t i = 0; i < count; i++) {
        const Slice &s = parts[i];
        if (staged + s.len > kStageBytes) {
            if (!write_all(h, stage, staged)) return OUT_FAILED;
            staged = 0;
        }
        if (s.len >= kStageBytes) {
            if (!write_all(h, s.ptr, s.len)) return OUT_FAILED;
            continue;
        }
        if (s.len > 0) memcpy(stage + staged, s.ptr, s.len);
        staged += s.len;
    }
    if (!write_all(h, stage, staged)) return OUT_FAILED;
    return 0;
}

int out_close(int handle) { return CloseHandle(to_handle(handle)) ? 0 : OUT_FAILED; }

void out_discard(int handle, const char *path)
{
    if (handle >= 0) CloseHandle(to_handle(handle));
    DeleteFileA(path);
}

#endif
