// Test support: running the real binary through pipes, temporary folders,
// files, and byte strings written as hex.
#ifndef HALVORN_TESTS_SUPPORT_H
#define HALVORN_TESTS_SUPPORT_H

#include <string>
#include <vector>

struct RunResult {
    std::string out;   // every byte written to standard output
    std::string err;   // every byte written to standard error
    int status = -1;   // exit status 0-255, or -1 when killed by a signal
    int signal = 0;    // the signal that ended it, or 0
    bool timed_out = false; // killed at the plan's time limit
};

struct RunPlan {
    std::string input;                 // bytes on standard input, then end of input
    std::vector<std::string> env;      // extra "NAME=value" entries
    std::string cwd;                   // working folder ("" for the current one; any depth)
    long file_size_limit = -1;         // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), -1 for none
    bool stdout_tty = false;           // standard output on a pseudo-terminal in raw mode
    bool stderr_tty = false;           // standard error on a pseudo-terminal in raw mode
    std::vector<std::string> args;     // command-line arguments after the program's name
    double time_limit = 0;             // seconds, then SIGKILL and timed_out; 0 for none
    bool xfsz_default = false;         // with file_size_limit: SIGXFSZ left at its default action
    int signal_number = 0;             // a signal sent to the program...
    int signal_at_done = 0;            // ...once this many "done > " lines have been read
    std::string stdout_path;           // standard output on this file instead of a pipe ("" for none)
    std::string program;               // another binary to run instead of the extractor ("" for none)
    std::string signal_dir;            // with signal_number: the signal goes once this folder...
    int signal_at_entries = 0;         // ...holds this many entries (instead of signal_at_done)
    long address_space_limit = -1;     // RLIMIT_AS in bytes, -1 for none
    long process_limit = -1;           // RLIMIT_NPROC (threads count), -1 for none
    int run_as_uid = -1;               // when run as root: this user and group, no other groups
};

// Runs the extractor built beside the tests (or plan.program).
RunResult run_extractor(const RunPlan &plan);

// A run held at its first writev (the first write into an output file):
// started under ptrace, stopped at the system call's entry, so that the
// file exists, created and empty, for as long as the test likes. Standard
// output and error go to /dev/null. pid -1 and why when it cannot start
// (ptrace refused, say).
struct HeldRun {
    int pid = -1;
    std::string why;
};
HeldRun start_held_at_first_write(const RunPlan &plan);
// Sends signal_number (0 for none), lets the run go on untraced and waits
// for its end within time_limit seconds (then SIGKILL and timed_out).
RunResult finish_held(const HeldRun &held, int signal_number, double time_limit);

// A fresh empty folder under the system's temporary folder.
std::string make_temp_dir(const std::string &tag);
void remove_tree(const std::string &path);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);
// Names of the regular files in a folder, sorted.
std::vector<std::string> list_files(const std::string &dir);

// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

// The shell's side of the tests: s as one single-quoted word of sh;
// shell_ok runs cmd with its output thrown away and says whether it
// exited 0; shell_output gives what cmd printed on standard output;
// chdman runs `chdman ARGS` as shell_ok does.
std::string shell_arg(const std::string &s);
bool shell_ok(const std::string &cmd);
std::string shell_output(const std::string &cmd);
bool chdman(const std::string &args);
// `chdman createcd -f OPTIONS -i INPUT -o OUTPUT`, the CHD packed once for
// the whole test suite: kept in the build's test cache under a hash of the
// options and the input's bytes (a CUE sheet's and its track files'), and
// copied to output for each test that asks (a test may damage its copy).
bool chdman_createcd(const std::string &input, const std::string &output, const std::string &options = "");

// SHA-256 of bytes in lower-case hex, from libcrypto: the tests' own
// hash, outside the program's digest module.
std::string sha_hex(const std::string &bytes);

// "48 65 6c" (spaces optional) to bytes; and bytes to hex for messages.
std::string unhex(const std::string &hex);
std::string hexdump(const std::string &bytes);

#endif
