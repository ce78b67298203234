#include "platform/console.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

namespace {

bool g_ready = false;
bool g_utf8 = false;             // terminal with a UTF-8 locale: no conversion
iconv_t g_cd = (iconv_t)-1;      // UTF-8 to code page 932, opened on first use

bool all_ascii(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] >= 0x80) return false;
    return true;
}

void write_raw(const char *s, size_t n) { fwrite(s, 1, n, stdout); }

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

} // namespace

void con_init()
{
    if (g_ready) return;
    g_ready = true;
    if (isatty(STDOUT_FILENO)) {
        setlocale(LC_CTYPE, "");
        const char *cs = nl_langinfo(CODESET);
        g_utf8 = cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
    }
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
