// The command line: every chosen set in one unattended run.
//
//     halvorn-extract [OPTION]... SOURCE [SET]...
//
// SOURCE is a folder holding the disc's files, a disc image (CUE sheet,
// raw BIN, ISO, CHD), an optical drive device, or a drive letter with a colon
// mapped as the dialogue maps it. SET is a menu number 1-8, a set name
// (events faces items screens battle icons soldiers generals) or all; no
// SET means all. Sets run in menu order, each once.
//
// Standard output: one line per file written, its path as the output
// folder joined with its name, ended by a line feed (a NUL with -0); on a
// terminal only with -v, never with -q. Standard error: messages, progress
// (on a terminal only) and the summary. cli_main returns the exit status:
// 0 when every chosen set was written in full; 1 when a set failed or came
// out incomplete, or when the output folder refused a file for a reason
// that every file would meet (the run ends there, the sets not reached
// listed as not run); 2 for a usage error, an output folder name that
// holds something other than a folder, or a SOURCE that cannot be opened
// or holds none of the game's key files (nothing is written then).
#ifndef HALVORN_APP_CLI_H
#define HALVORN_APP_CLI_H

#include <string>

int cli_main(int argc, char **argv);

// Opens SOURCE as the command line does and maps every drive letter to
// it: 0, or 2 after one message (it cannot be opened, or holds none of
// the game's key files). halvorn-insert reads its SOURCE through it too.
int cli_open_disc(const std::string &source);

// The kind of disc that SOURCE (not a drive letter) is, as the manifest
// names it: "folder", "device", "chd", "raw bin", "iso" or "bin/cue".
const char *source_kind(const std::string &root);

#endif
