#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
#include <pthread.h>
#include <strings.h>
#include <unistd.h>
#endif

namespace {

bool g_ready = false;
bool g_utf8 = false;             // terminal with a UTF-8 locale: no conversion
bool g_failed = false;           // a write to standard output has failed
bool g_out_tty = false;          // standard output is a terminal
bool g_note = false;             // a signal's end is noted on standard error

// con_out_raw's bytes not yet written, as positions in the stream of all
// its bytes: g_held[0] is byte g_held_at. The signal handler reads the
// atomics (lock-free, so safe there) and writes nothing but g_sent.
constexpr size_t kHeld = 64 * 1024;
char g_held[kHeld];
size_t g_held_len = 0;
uint64_t g_held_at = 0;
std::atomic<uint64_t> g_whole{0}; // the end of the last whole record
std::atomic<uint64_t> g_sent{0};  // everything before it has been written

bool all_ascii(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] >= 0x80) return false;
    return true;
}

void write_raw(const char *s, size_t n)
{
    if (fwrite(s, 1, n, stdout) != n) g_failed = true;
}

// Writes n bytes to descriptor fd, past interruptions and short writes;
// async-signal-safe. False when the system refuses them.
bool write_fd(int fd, const char *s, size_t n)
{
    while (n > 0) {
#ifdef _WIN32
        unsigned piece = n > (1u << 30) ? 1u << 30 : unsigned(n);
        int w = _write(fd, s, piece);
#else
        ssize_t w = write(fd, s, n);
#endif
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        s += w;
        n -= size_t(w);
    }
    return true;
}

// Keeps the signal handler out while the held bytes are written and moved,
// so that it never writes a byte twice or reads a moving buffer. A signal
// that comes meanwhile waits until the write returns.
struct Hold {
#ifndef _WIN32
    sigset_t old;
    Hold()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~Hold() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
#else
    Hold() {} // console interrupts run on a thread of their own
    ~Hold() {}
#endif
};

// Writes the held bytes up to the last record end, or all of them, and
// drops what has gone out.
void flush_held(bool all)
{
    if (fflush(stdout) != 0) g_failed = true; // the console texts before them
    Hold hold;
    uint64_t upto = all ? g_held_at + g_held_len : g_whole.load();
    uint64_t from = g_sent.load();
    if (upto > from) {
        if (!write_fd(1, g_held + (from - g_held_at), size_t(upto - from))) g_failed = true;
        g_sent.store(upto);
        from = upto;
    }
    size_t gone = size_t(from - g_held_at);
    memmove(g_held, g_held + gone, g_held_len - gone);
    g_held_len -= gone;
    g_held_at = from;
}

#ifdef _WIN32

HANDLE g_console = nullptr;      // standard output when it is a console, else null

// Writes n UTF-8 bytes to the console as UTF-16, which a console shows in
// any code page. Bytes that are not UTF-8 show as replacement characters.
void write_console(const char *s, size_t n)
{
    while (n > 0) {
        // Pieces of at most 16 KiB, cut before a continuation byte so that
        // no character is split.
        size_t piece = n < 16384 ? n : 16384;
        while (piece < n && piece > 1 && (static_cast<unsigned char>(s[piece]) & 0xC0) == 0x80) piece--;
        int wide_len = MultiByteToWideChar(CP_UTF8, 0, s, int(piece), nullptr, 0);
        if (wide_len <= 0) {
            g_failed = true;
            return;
        }
        std::vector<wchar_t> wide(static_cast<size_t>(wide_len));
        MultiByteToWideChar(CP_UTF8, 0, s, int(piece), wide.data(), wide_len);
        const wchar_t *w = wide.data();
        DWORD left = DWORD(wide_len);
        while (left > 0) {
            DWORD done = 0;
            if (!WriteConsoleW(g_console, w, left, &done, nullptr) || done == 0) {
                g_failed = true;
                return;
            }
            w += done;
            left -= done;
        }
        s += piece;
        n -= piece;
    }
}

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

// The codeset of a locale name ("ja_JP.UTF-8@euro" has "UTF-8"): UTF-8 when
// it is "UTF-8" or "utf8" in any case, as terminals read the name.
bool name_says_utf8(const char *name)
{
    const char *dot = strchr(name, '.');
    if (!dot) return false;
    const char *cs = dot + 1;
    size_t len = strcspn(cs, "@");
    return (len == 5 && strncasecmp(cs, "UTF-8", 5) == 0) || (len == 4 && strncasecmp(cs, "utf8", 4) == 0);
}

// The locale name that decides the character type: the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty, as setlocale takes it.
const char *ctype_name()
{
    const char *const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *v : vars) {
        const char *value = getenv(v);
        if (value && *value) return value;
    }
    return nullptr;
}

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
    // On a console itself the texts go out as UTF-16, which shows right
    // whatever code page the console is set to; redirected output keeps
    // the code page 932 bytes.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) g_console = out;
    g_out_tty = _isatty(_fileno(stdout)) != 0;
#else
    g_out_tty = isatty(STDOUT_FILENO) != 0;
    if (g_out_tty) {
        if (setlocale(LC_CTYPE, "")) {
            const char *cs = nl_langinfo(CODESET);
            g_utf8 = cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
        } else {
            // The locale named is not installed (common on small systems):
            // the terminal still shows what the name says.
            const char *name = ctype_name();
            g_utf8 = name && name_says_utf8(name);
        }
    }
#endif
}

void con_write(const char *text)
{
    if (!g_ready) con_init();
    size_t n = strlen(text);
#ifdef _WIN32
    if (g_console) {
        write_console(text, n);
        return;
    }
#endif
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

void con_flush()
{
    flush_held(true);
}

bool con_failed() { return g_failed; }

int con_getc()
{
    int c = getchar();
    return c == EOF ? CON_EOF : c;
}

void con_out_raw(const char *bytes, size_t n)
{
    if (!g_ready) con_init();
    if (g_held_len + n > kHeld) flush_held(false);
    // A record longer than the store goes out as it comes.
    if (g_held_len + n > kHeld) flush_held(true);
    if (n > kHeld) {
        Hold hold;
        if (!write_fd(1, bytes, n)) g_failed = true;
        g_held_at += n;
        g_sent.store(g_held_at);
        return;
    }
    memcpy(g_held + g_held_len, bytes, n);
    g_held_len += n;
}

void con_out_record_end()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_whole.store(g_held_at + g_held_len);
    if (g_out_tty) flush_held(false);
}

uint64_t con_out_mark() { return g_whole.load(); }

void con_note_interrupts() { g_note = true; }

void con_on_signal_lines()
{
    uint64_t from = g_sent.load(), upto = g_whole.load();
    if (upto <= from) return;
    write_fd(1, g_held + (from - g_held_at), size_t(upto - from));
    g_sent.store(upto);
}

void con_on_signal_note(unsigned files)
{
    if (!g_note) return;
    static const char head[] = "halvorn-extract: interrupted after ";
    static const char tail[] = " files\n";
    char line[sizeof head + 10 + sizeof tail];
    memcpy(line, head, sizeof head - 1);
    size_t n = sizeof head - 1;
    char digits[10];
    size_t k = 0;
    do digits[k++] = char('0' + files % 10);
    while ((files /= 10) != 0);
    while (k > 0) line[n++] = digits[--k];
    memcpy(line + n, tail, sizeof tail - 1);
    n += sizeof tail - 1;
    write_fd(2, line, n);
}

void con_err(const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}
