// Output files on Windows: file handles of the system, every write and the
// close examined, an existing name replaced by a move.
#ifdef _WIN32

#include "platform/outfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>
#include <winternl.h>

namespace {

// Small slices (BMP rows) are gathered here so that a picture goes out in
// a few large writes; a slice at least this long is written directly.
constexpr size_t kStageBytes = 64 * 1024;

// Temporary names tried before giving up.
constexpr int kTempTries = 100;

// Windows keeps handles within 32 bits so that 32- and 64-bit processes
// can share them: a handle survives the trip through an int and back by
// sign extension. Real handles are positive, so OUT_FAILED stays free.
HANDLE to_handle(int handle) { return HANDLE(intptr_t(handle)); }

// The file being written, for the console interrupt handler (which runs on
// a thread of its own): its name, whether it is ours on disc, and its file
// ID (volume serial number and file index), taken just after the create.
char g_name[MAX_PATH + 64];
volatile LONG g_writing = 0;
DWORD g_volume = 0, g_index_high = 0, g_index_low = 0;

int g_handle = -1;
bool g_temp = false;   // g_name is a temporary file that out_close moves...
std::string g_final;   // ...over this name
unsigned g_temp_count = 0;
int g_err = 0;         // the reason of the last OUT_FAILED, as an errno value

// The system's error codes that creating, writing, closing or moving a
// file gives, and the errno value of the same meaning, whose strerror
// text the messages show. A code not listed is an input/output error.
struct ErrnoOf {
    DWORD code;
    int err;
};
const ErrnoOf kErrnoOf[] = {
    {ERROR_ACCESS_DENIED, EACCES},      // no permission; a read-only file under the name
    {ERROR_SHARING_VIOLATION, EACCES},  // another program holds the file
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_CANNOT_MAKE, EACCES},        // the folder takes no more entries
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILE_NOT_FOUND, ENOENT},     // the folder was removed meanwhile
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_INVALID_PARAMETER, EINVAL},
};

// Records the system's error code as the reason of the failure returned.
int failed_with(DWORD code)
{
    g_err = EIO;
    for (const ErrnoOf &e : kErrnoOf)
        if (e.code == code) g_err = e.err;
    return OUT_FAILED;
}

// Records an errno value chosen here (no system call failed).
int failed(int err)
{
    g_err = err;
    return OUT_FAILED;
}

// Deletes g_name when it still holds the file created here: the name is
// opened itself (a link under it is not followed), its file ID compared
// with ours, and that same handle marked for deletion, so that no other
// file can come between the comparison and the deletion. Our own handle
// shares deletion (FILE_SHARE_DELETE); the file goes when the last handle
// closes.
void delete_if_ours()
{
    HANDLE h = CreateFileA(g_name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && info.dwVolumeSerialNumber == g_volume &&
        info.nFileIndexHigh == g_index_high && info.nFileIndexLow == g_index_low) {
        FILE_DISPOSITION_INFO gone;
        gone.DeleteFile = TRUE;
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(h);
}

// A file's ID is its volume's serial number and its file index. Asking
// the volume costs as much as creating the file under wine, while the
// index comes with the file: so the serial number is asked once for each
// folder files are created in and kept with the folder's full name, and
// the files after the first there ask only for their index (the file's
// internal information, from ntdll, found at run time so that the
// program imports no more DLLs). Where that is not at hand, every file
// asks for both. A folder put meanwhile under the same name from another
// volume gives IDs that match no file there: its files are then kept when
// they should go, never another's removed.
typedef NTSTATUS(NTAPI *QueryFileInfo)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
char g_serial_folder[MAX_PATH + 64]; // "" until a serial number is known
DWORD g_serial = 0;

QueryFileInfo query_file_info()
{
    static QueryFileInfo query = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        FARPROC f = ntdll ? GetProcAddress(ntdll, "NtQueryInformationFile") : nullptr;
        return reinterpret_cast<QueryFileInfo>(reinterpret_cast<void *>(f));
    }();
    return query;
}

// The full name of the folder of name into folder (size bytes); false
// when it does not fit.
bool folder_of(const char *name, char *folder, DWORD size)
{
    char *last = nullptr;
    DWORD n = GetFullPathNameA(name, size, folder, &last);
    if (n == 0 || n >= size || !last) return false;
    *last = '\0';
    return true;
}

// Records the ID of h, the file just created as name: true when known.
bool record_id(HANDLE h, const char *name)
{
    char folder[sizeof g_serial_folder];
    bool have_folder = folder_of(name, folder, sizeof folder);
    QueryFileInfo query = query_file_info();
    if (have_folder && query && g_serial_folder[0] != '\0' && strcmp(folder, g_serial_folder) == 0) {
        IO_STATUS_BLOCK io;
        FILE_INTERNAL_INFORMATION internal;
        if (NT_SUCCESS(query(h, &io, &internal, sizeof internal, FileInternalInformation))) {
            g_volume = g_serial;
            g_index_high = DWORD(uint64_t(internal.IndexNumber.QuadPart) >> 32);
            g_index_low = DWORD(uint64_t(internal.IndexNumber.QuadPart) & 0xFFFFFFFFu);
            return true;
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    g_volume = info.dwVolumeSerialNumber;
    g_index_high = info.nFileIndexHigh;
    g_index_low = info.nFileIndexLow;
    g_serial_folder[0] = '\0';
    if (have_folder) {
        memcpy(g_serial_folder, folder, strlen(folder) + 1);
        g_serial = info.dwVolumeSerialNumber;
    }
    return true;
}

// Removes the file being written before the program ends.
BOOL WINAPI on_interrupt(DWORD)
{
    if (InterlockedCompareExchange(&g_writing, 0, 1) == 1) delete_if_ours();
    return FALSE; // the default handler ends the program
}

// Creates name as a new file and records it. The handle as an int, or -1
// with the system's error code in *err.
int create_new(const char *name, DWORD *err)
{
    size_t len = strlen(name);
    if (len >= sizeof g_name) {
        *err = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    memcpy(g_name, name, len + 1);
    HANDLE h = CreateFileA(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = GetLastError();
        return -1;
    }
    intptr_t value = intptr_t(h);
    bool known = record_id(h, name);
    if (value < 0 || value > INT32_MAX || !known) {
        *err = known ? ERROR_INVALID_HANDLE : GetLastError();
        // Without its ID the file could not be told from another's later
        // on: it goes now, while the name surely holds it.
        FILE_DISPOSITION_INFO gone;
        gone.DeleteFile = TRUE;
        SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
        CloseHandle(h);
        return -1;
    }
    InterlockedExchange(&g_writing, 1);
    return int(value);
}

std::string temp_name(const std::string &path)
{
    size_t slash = path.find_last_of("\\/");
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    char tail[64];
    snprintf(tail, sizeof tail, ".halvorn-%lu-%u.tmp", GetCurrentProcessId(), g_temp_count++);
    return dir + tail;
}

void release(bool remove)
{
    if (InterlockedExchange(&g_writing, 0) == 1 && remove) delete_if_ours();
    g_handle = -1;
    g_temp = false;
}

// Writes len bytes; false after recording the reason of the failure (a
// write that takes nothing and gives no error is a write fault).
bool write_all(HANDLE h, const uint8_t *p, size_t len)
{
    while (len > 0) {
        DWORD chunk = len > (size_t(1) << 30) ? DWORD(1) << 30 : DWORD(len);
        DWORD n = 0;
        bool wrote = WriteFile(h, p, chunk, &n, nullptr) != 0;
        if (!wrote || n == 0) {
            failed_with(wrote ? ERROR_WRITE_FAULT : GetLastError());
            return false;
        }
        p += n;
        len -= n;
    }
    return true;
}

} // namespace

void out_catch_signals() { SetConsoleCtrlHandler(on_interrupt, TRUE); }

int out_last_error() { return g_err; }

// No unnamed files here: the caller writes its document at the end.
int out_unnamed(int folder, const char *path)
{
    (void)folder;
    (void)path;
    return OUT_FAILED;
}

int out_unnamed_write(int handle, const Slice *parts, size_t count)
{
    (void)handle;
    (void)parts;
    (void)count;
    return EBADF;
}

int out_name(int handle, const char *path)
{
    (void)handle;
    (void)path;
    return failed(EBADF);
}

void out_unnamed_drop(int handle) { (void)handle; }

void out_fail(int err) { g_err = err; }

int out_create(const char *path)
{
    if (!path) return failed(EINVAL);
    if (g_handle >= 0) return failed(EBUSY);
    DWORD err = 0;
    int h = create_new(path, &err);
    if (h >= 0) {
        g_handle = h;
        g_temp = false;
        return h;
    }
    // An existing name (a file, a link) is replaced by a move once the new
    // file is whole; a folder under the name is a failure, EISDIR as POSIX
    // says it. A name that cannot be looked at keeps the create's reason
    // (an access denied to the folder, say).
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return failed_with(err);
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return failed_with(err);
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return failed(EISDIR);
    for (int i = 0; i < kTempTries && h < 0; i++) {
        h = create_new(temp_name(path).c_str(), &err);
        if (h < 0 && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return failed_with(err);
    }
    if (h < 0) return failed_with(err);
    g_handle = h;
    g_temp = true;
    g_final = path;
    return h;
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

int out_close(int handle)
{
    bool ours = handle >= 0 && handle == g_handle;
    bool ok = CloseHandle(to_handle(handle)) != 0;
    DWORD code = ok ? 0 : GetLastError();
    if (!ours) return ok ? 0 : failed_with(code);
    // Windows moves nothing over a read-only file: ERROR_ACCESS_DENIED.
    if (ok && g_temp && !MoveFileExA(g_name, g_final.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = false;
        code = GetLastError();
    }
    // A file that is not whole on disc is removed, never moved; the reason
    // is taken before the removal's own calls.
    if (!ok) {
        release(true);
        return failed_with(code);
    }
    release(false);
    return 0;
}

void out_discard(int handle, const char *path)
{
    (void)path; // the slot knows the file: the new one, or the temporary one
    bool ours = handle >= 0 && handle == g_handle;
    if (handle >= 0) CloseHandle(to_handle(handle));
    if (ours) release(true);
}

// The interrupt handler runs beside the main thread, so it takes only the
// file still open; a closed file is whole, and stays.
void out_kept() {}

#endif
