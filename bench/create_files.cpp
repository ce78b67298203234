// Creating files in an empty folder as the program's first writes do
// there: each a new name created exclusively, one 64 KB write, the close.
// For each count of files, in a fresh subfolder of the folder given,
// prints the microseconds a file. On Windows with CreateFile (CREATE_NEW),
// WriteFile and CloseHandle, as the output layer makes them; elsewhere
// with open (O_EXCL), write and close. Under wine, a name that does not
// exist yet is looked for in every case among the folder's names, so a
// file costs more the more files the folder already holds.
//   g++ -O2 bench/create_files.cpp                       (Linux)
//   x86_64-w64-mingw32-g++-posix -O2 -static bench/create_files.cpp
//   create_files DIR COUNT...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

char g_bytes[64 * 1024];

#ifdef _WIN32
const char kSep = '\\';
bool make_folder(const std::string &dir) { return CreateDirectoryA(dir.c_str(), nullptr) != 0; }
bool one_file(const std::string &name)
{
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    bool ok = WriteFile(h, g_bytes, sizeof g_bytes, &wrote, nullptr) && wrote == sizeof g_bytes;
    return CloseHandle(h) && ok;
}
#else
const char kSep = '/';
bool make_folder(const std::string &dir) { return mkdir(dir.c_str(), 0777) == 0; }
bool one_file(const std::string &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write(fd, g_bytes, sizeof g_bytes) == ssize_t(sizeof g_bytes);
    return close(fd) == 0 && ok;
}
#endif

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: create_files DIR COUNT...\n");
        return 2;
    }
    for (int a = 2; a < argc; a++) {
        long count = strtol(argv[a], nullptr, 10);
        std::string dir = std::string(argv[1]) + kSep + "n" + argv[a];
        if (count < 1 || !make_folder(dir)) {
            fprintf(stderr, "create_files: cannot make %s\n", dir.c_str());
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; i++) {
            char tail[32];
            snprintf(tail, sizeof tail, "%cF%05ld.BMP", kSep, i);
            if (!one_file(dir + tail)) {
                fprintf(stderr, "create_files: cannot write %s%s\n", dir.c_str(), tail);
                return 1;
            }
        }
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        printf("%s%ld files: %.0f us a file", a > 2 ? "; " : "", count, us / double(count));
    }
    printf("\n");
    return 0;
}
