// Console text and input: the stand-in for the Windows console.
//
// Every text of the program is kept as UTF-8 in the source and goes out
// through con_write/con_printf, which encode it for the console that the
// program meets: Shift-JIS (code page 932) bytes on a pipe, into a file
// or on a terminal whose locale is not UTF-8; the UTF-8 bytes themselves
// on a terminal whose locale's character set is UTF-8. When the locale
// that LC_ALL, LC_CTYPE or LANG names is not installed, its name decides:
// UTF-8 when its codeset is "UTF-8" or "utf8" in any case. On Windows a
// console gets the texts as UTF-16 (WriteConsoleW), which it shows in any
// code page; redirected output gets the code page 932 bytes.
// The dialogue's output goes to standard output only, in binary mode (a
// line feed stays one byte on every system); only the command line writes
// to standard error. A failed write (a full disk, /dev/full) is
// remembered for con_failed.
#ifndef HALVORN_PLATFORM_CONSOLE_H
#define HALVORN_PLATFORM_CONSOLE_H

#include <cstddef>
#include <cstdint>

enum { CON_EOF = -1 };

// Decides the console encoding once; call before the first output.
void con_init();

// Writes one UTF-8 text, encoded for the console. Text that cannot be
// encoded is written as it stands rather than lost.
void con_write(const char *text);

// Formats like printf (the format and arguments UTF-8), then con_write.
void con_printf(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Makes everything written so far visible; prompts call it before the
// program waits for an answer.
void con_flush();

// True once a write or flush of standard output has failed: some text was
// lost, and the program's exit status says so.
bool con_failed();

// Reads one byte of standard input: 0 to 255, or CON_EOF at end of input.
int con_getc();

// The command line's own streams, beside the dialogue's console texts:
// con_out_raw writes bytes to standard output as they stand (file paths,
// never converted); con_err writes a text to standard error as it stands
// (the command line's messages are ASCII English) and makes it visible at
// once.
//
// con_out_raw's bytes are held and handed to the system in whole records:
// con_out_record_end marks the end of one (a file's line, whatever byte
// ends it), and only bytes up to such a mark go out before con_flush (or
// before the held bytes outgrow 64 KiB). On a terminal every record goes
// out as it ends. So a run that a signal ends never leaves a line cut: the
// signal handler writes the whole records still held (con_on_signal_lines)
// and, once con_note_interrupts has been called (the command line), the
// line "halvorn-extract: interrupted after N files" on standard error
// (con_on_signal_note); both are async-signal-safe and meant for the main
// thread, which alone writes the records. con_out_mark grows with every
// record end; a handler can read it to learn whether a record has ended.
void con_out_raw(const char *bytes, size_t n); // failures show in con_failed
void con_out_record_end();
uint64_t con_out_mark();
void con_err(const char *text);
void con_note_interrupts();
void con_on_signal_lines();
void con_on_signal_note(unsigned files);

#endif
