#include "app/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/status.h"
#include "app/texts.h"
#include "platform/console.h"
#include "disc/disc.h"
#include "disc/disc_image.h"
#include "platform/fs.h"
#include "platform/outfile.h"

namespace {

// The redrawn progress line is updated at most this often.
constexpr int64_t kProgressNs = 100 * 1000 * 1000;

struct Context {
    char reading[64] = "";  // drive-letter path of the last disc read
    int64_t read_size = 0, read_offset = 0, read_got = 0;
    int read_err = 0;
    std::string read_why; // a damaged sector of an image, in words
    bool read_past_end = false; // the missing file lies past the end of the image
    int open_err = 0;           // the system's reason the file could not be opened
    char writing[256] = ""; // name of the output file being written
    int write_err = 0;
    uint64_t bound = 0;       // non-zero: the set's bound of files was reached
    uint32_t bound_game = 0;  // the game's count of files it is a multiple of
};

struct Cli {
    bool on = false, quiet = false, progress = false;
    char line_end = '\n';
    const char *set = "";
    std::string prefix;
    const char *damage = "damaged";
    uint32_t expected = 0;
    SetTally tally = {0, 0, 0};
    bool progress_shown = false;
    int64_t progress_at = 0;
    bool stopped = false;
};

Context g_ctx;
Cli g_cli;

void copy_text(char *dst, size_t cap, const char *src)
{
    size_t n = strlen(src);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// "Q:\GAME\FLD004.BIN" as the disc's own path, "GAME/FLD004.BIN".
std::string disc_path(const char *path)
{
    std::string p(path);
    if (p.size() >= 3 && p[1] == ':' && p[2] == '\\') p.erase(0, 3);
    for (char &c : p)
        if (c == '\\') c = '/';
    return p;
}

void clear_progress()
{
    if (!g_cli.progress_shown) return;
    con_err("\r                                                            \r");
    g_cli.progress_shown = false;
}

void show_progress()
{
    int64_t now = fs_now_ns();
    if (g_cli.progress_shown && now - g_cli.progress_at < kProgressNs) return;
    g_cli.progress_at = now;
    char line[96];
    snprintf(line, sizeof line, "\r%s: %u of %u files", g_cli.set, g_cli.tally.files, g_cli.expected);
    con_err(line);
    g_cli.progress_shown = true;
}

std::string with_reason(std::string text, int err)
{
    if (err != 0) {
        text += ": ";
        text += strerror(err);
    }
    return text;
}

// ": would make the set write more than 4,298 files (twice the game's 2,149)".
std::string bound_text()
{
    const uint64_t times = g_ctx.bound_game ? g_ctx.bound / g_ctx.bound_game : 0;
    return ": would make the set write more than " + report_grouped(g_ctx.bound) + " files (" +
           (times == 2 ? std::string("twice") : std::to_string(times) + " times") + " the game's " +
           report_grouped(g_ctx.bound_game) + ")";
}

} // namespace

void report_done(const char *name, uint64_t bytes)
{
    if (!g_cli.on) {
        // Kept before its line: the dialogue's text goes through the C
        // library, which no signal handler may write out.
        out_kept();
        con_printf(TXT_DONE, name);
        return;
    }
    g_cli.tally.files++;
    g_cli.tally.bytes += bytes;
    if (!g_cli.quiet) {
        con_out_raw(g_cli.prefix.data(), g_cli.prefix.size());
        con_out_raw(name, strlen(name));
        con_out_raw(&g_cli.line_end, 1);
        con_out_record_end();
    }
    out_kept();
    if (g_cli.progress) show_progress();
}

void report_reading(const char *path, int64_t size, int64_t offset)
{
    copy_text(g_ctx.reading, sizeof g_ctx.reading, path);
    g_ctx.read_size = size;
    g_ctx.read_offset = offset;
    g_ctx.read_got = 0;
    g_ctx.read_err = 0;
    g_ctx.read_why.clear();
    g_ctx.read_past_end = false;
    g_ctx.open_err = 0;
}

void report_read(int64_t got, int err)
{
    g_ctx.read_got = got;
    g_ctx.read_err = err;
    g_ctx.read_why = got == DISC_IO_ERROR ? disc_image_failure() : std::string();
}

void report_no_file(bool past_end, int err)
{
    g_ctx.read_past_end = past_end;
    g_ctx.open_err = err;
}

void report_writing(const char *name)
{
    copy_text(g_ctx.writing, sizeof g_ctx.writing, name);
    g_ctx.write_err = 0;
}

void report_write_failed(int err) { g_ctx.write_err = err; }

void report_file_bound(uint64_t bound, uint32_t game_files)
{
    g_ctx.bound = bound;
    g_ctx.bound_game = game_files;
}

void report_cli_begin(bool quiet, bool progress, char line_end)
{
    // An image without EDC is named once on standard error.
    disc_image_set_notice(report_message);
    g_cli.on = true;
    g_cli.quiet = quiet;
    g_cli.line_end = line_end;
    g_cli.progress = progress;
}

bool report_is_cli() { return g_cli.on; }

void report_set_begin(const char *set, const char *prefix, uint32_t expected, const char *damage)
{
    g_cli.set = set;
    g_cli.prefix = prefix;
    g_cli.expected = expected;
    g_cli.damage = damage;
    g_cli.tally = SetTally{0, 0, 0};
    g_ctx = Context();
}

SetTally report_set_end()
{
    clear_progress();
    return g_cli.tally;
}

uint32_t report_set_files() { return g_cli.tally.files; }

bool report_write_error_recurs(int err)
{
    static const int kRecurring[] = {
        EACCES, EPERM, EROFS, ENOSPC,
#ifdef EDQUOT
        EDQUOT,
#endif
    };
    for (int e : kRecurring)
        if (err == e) return true;
    return false;
}

bool report_run_stopped() { return g_cli.stopped; }

bool report_output_failed()
{
    con_flush();
    return con_failed();
}

// The name before each message line; the inserter names itself.
const char *g_program = "halvorn-extract";

void report_set_program(const char *name) { g_program = name; }

void report_message(const char *text)
{
    clear_progress();
    std::string line = g_program;
    line += ": ";
    line += text;
    line += '\n';
    con_err(line.c_str());
}

int report_cli_error(int code, const char *label)
{
    if (code >= -1) return code;
    g_cli.tally.problems++;
    std::string text = std::string(g_cli.set) + ": ";
    const std::string file = disc_path(g_ctx.reading);
    char num[160];
    switch (code) {
    case ERR_NO_FILE: {
        // The reason belongs to the last read only when it is this file.
        bool this_read = !label || strcmp(label, g_ctx.reading) == 0;
        text += disc_path(label ? label : g_ctx.reading);
        if (this_read && g_ctx.read_past_end)
            text += ": lies past the end of the image";
        else if (this_read && g_ctx.open_err != 0)
            text += with_reason(": cannot be opened", g_ctx.open_err);
        else
            text += ": not on the disc";
        break;
    }
    case ERR_READ:
        if (!g_ctx.read_why.empty()) {
            text += file + ": cannot be read: " + g_ctx.read_why;
        } else if (g_ctx.read_err != 0 || g_ctx.read_got < 0) {
            text += with_reason(file + ": cannot be read", g_ctx.read_err);
        } else if (g_ctx.read_got > 0 || g_ctx.read_offset == 0) {
            snprintf(num, sizeof num, ": too short: %lld bytes, %lld needed",
                     (long long)(g_ctx.read_offset + g_ctx.read_got),
                     (long long)(g_ctx.read_offset + g_ctx.read_size));
            text += file + num;
        } else {
            snprintf(num, sizeof num, ": too short: it ends before byte %lld, %lld bytes needed",
                     (long long)g_ctx.read_offset, (long long)(g_ctx.read_offset + g_ctx.read_size));
            text += file + num;
        }
        break;
    case ERR_UNSUPPORTED:
        text += file + (g_ctx.bound ? bound_text() : ": " + std::string(g_cli.damage));
        g_ctx.bound = 0;
        break;
    case ERR_WRITE:
        if (report_write_error_recurs(g_ctx.write_err)) {
            // The whole run ends here: the folder is at fault, not the set.
            g_cli.stopped = true;
            text = with_reason("cannot write into " + (g_cli.prefix.empty() ? "the current folder" : g_cli.prefix),
                               g_ctx.write_err);
            break;
        }
        text += with_reason(std::string("cannot write ") + g_cli.prefix + g_ctx.writing, g_ctx.write_err);
        break;
    case ERR_NO_MEMORY:
        // The disc reader's shortage names the file it was reading.
        if (label && strcmp(label, "fread_chk") == 0 && g_ctx.reading[0])
            text += "out of memory reading " + file;
        else
            text += std::string("out of memory in ") + (label ? label : "?");
        break;
    default:
        snprintf(num, sizeof num, "internal error %d in %s", code, label ? label : "?");
        text += num;
        break;
    }
    report_message(text.c_str());
    return -1;
}

std::string report_grouped(uint64_t n)
{
    std::string digits = std::to_string(n), text;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i != 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}
