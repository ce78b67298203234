#include "platform/console.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <climits>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>
#endif

namespace {

bool g_ready = false;
bool g_utf8 = false;             // terminal with a UTF-8 locale: no conversion

bool all_ascii(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] >= 0x80) return false;
    return true;
}

void write_raw(const char *s, size_t n) { fwrite(s, 1, n, stdout); }

#ifdef _WIN32

// Converts n UTF-8 bytes to code page 932 by way of UTF-16 and writes
// them. Falls back to the UTF-8 bytes when the text is not valid UTF-8 or
// has no code page 932 form.
void write_cp932(const char *s, size_t n)
{
    if (n > size_t(INT_MAX) / 2) {
        write_raw(s, n);
        return;
    }
    int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, int(n), nullptr, 0);
    if (wide_len <= 0) {
        write_raw(s, n);
        return;
    }
    std::vector<wchar_t> wide(static_cast<size_t>(wide_len));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, int(n), wide.data(), wide_len);
    // A character without a code page 932 form would come out as the
    // default character; that counts as a refusal, as iconv's does.
    BOOL lossy = FALSE;
    int len = WideCharToMultiByte(932, 0, wide.data(), wide_len, nullptr, 0, nullptr, &lossy);
    if (len <= 0 || lossy) {
        write_raw(s, n);
        return;
    }
    std::vector<char> out(static_cast<size_t>(len));
    WideCharToMultiByte(932, 0, wide.data(), wide_len, out.data(), len, nullptr, nullptr);
    write_raw(out.data(), out.size());
}

#else

iconv_t g_cd = (iconv_t)-1;      // UTF-8 to code page 932, opened on first use

// Converts n UTF-8 bytes to code page 932 and writes them. Falls back to
// the UTF-8 bytes when the converter is unavailable or refuses the text.
void write_cp932(const char *s, size_t n)
{
    if (g_cd == (iconv_t)-1) g_cd = iconv_open("CP932", "UTF-8");
    if (g_cd == (iconv_t)-1) {
        write_raw(s, n);
        return;
    }
    // Code page 932 never needs more bytes than UTF-8 for the same text.
    char stackbuf[512];
    std::vector<char> heap;
    char *out = stackbuf;
    size_t cap = n + 8;
    if (cap > sizeof stackbuf) {
        heap.resize(cap);
        out = heap.data();
    }
    char *in = const_cast<char *>(s);
    size_t inleft = n, outleft = cap;
    char *op = out;
    iconv(g_cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(g_cd, &in, &inleft, &op, &outleft) == (size_t)-1) {
        write_raw(s, n);
        return;
    }
    write_raw(out, size_t(op - out));
}

#endif

} // namespace

void con_init()
{
    if (g_ready) return;
    g_ready = true;
#ifdef _WIN32
    // The console shows code page 932, so the texts are always converted.
    // Binary mode keeps the C library from turning "\n" into "\r\n": the
    // bytes are the program's own, the same as on every other system.
    // Standard input stays in text mode, as the answers are read.
    _setmode(_fileno(stdout), _O_BINARY);
#else
    if (isatty(STDOUT_FILENO)) {
        setlocale(LC_CTYPE, "");
        const char *cs = nl_langinfo(CODESET);
        g_utf8 = cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
    }
#endif
}

void con_write(const char *text)
{
    if (!g_ready) con_init();
    size_t n = strlen(text);
    if (g_utf8 || all_ascii(text, n))
        write_raw(text, n);
    else
        write_cp932(text, n);
}

void con_printf(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (len < 0) return;
    if (size_t(len) < sizeof buf) {
        con_write(buf);
        return;
    }
    std::vector<char> big(size_t(len) + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    con_write(big.data());
}

void con_flush() { fflush(stdout); }

int con_getc()
{
    int c = getchar();
    return c == EOF ? CON_EOF : c;
}

bool con_out_raw(const char *bytes, size_t n)
{
    if (!g_ready) con_init();
    return fwrite(bytes, 1, n, stdout) == n;
}

bool con_out_ok() { return fflush(stdout) == 0 && !ferror(stdout); }

void con_err(const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}
