// Where the extractors' results go.
//
// The extractors report two things: a picture written whole (report_done,
// called once its file is complete and closed under its final name) and a
// failure (errormes, app/errormes.h). The dialogue renders them as its
// console lines ("done > NAME", "Error!  ..."), byte for byte; the command
// line renders them as one path per line on standard output and English
// messages on standard error. The extractors never know which front end
// runs them.
//
// The command line's messages name the disc file and the output file
// concerned, which the status codes do not carry: fread_chk and the
// picture writers leave that context here (report_reading, report_read,
// report_writing) as they work, and errormes draws on it. In the dialogue
// the context is kept but never shown.
#ifndef HALVORN_APP_REPORT_H
#define HALVORN_APP_REPORT_H

#include <cstdint>
#include <string>

// A picture file of bytes bytes written whole under name, the name as the
// extractor formatted it (relative to the output folder).
void report_done(const char *name, uint64_t bytes);

// Context: a disc read of size bytes from offset of the drive-letter path
// begins; it delivered got bytes (or failed with the system's reason err,
// 0 when there is none).
void report_reading(const char *path, int64_t size, int64_t offset);
void report_read(int64_t got, int err);
// Context: the disc file of the last read was not found because it lies
// past the end of a cut image (past_end), or the system refused to open
// it with reason err (0 when it is simply not there).
void report_no_file(bool past_end, int err);

// Context: the output file name is being written; writing it failed with
// the system's reason err (0 when there is none).
void report_writing(const char *name);
void report_write_failed(int err);

// Context: the set stops because the bank being read would make it write
// more than bound files, a multiple of the game's game_files; the
// ERR_UNSUPPORTED that follows is that refusal and says so.
void report_file_bound(uint64_t bound, uint32_t game_files);

// The command line's rendering; without report_cli_begin the dialogue's.
// prefix is put before every name on standard output ("" or "DIR/"),
// quiet drops those lines, line_end ends each ('\n', or '\0' for xargs -0),
// progress redraws a line on standard error.
void report_cli_begin(bool quiet, bool progress, char line_end);

// A set begins: its name, the prefix of its files, the number of files
// the game's disc gives for it.
void report_set_begin(const char *set, const char *prefix, uint32_t expected, const char *damage);

// Files and bytes written and problems reported since report_set_begin.
struct SetTally {
    uint32_t files;
    uint64_t bytes;
    uint32_t problems; // messages: a file missing, short, damaged or not written
};
SetTally report_set_end();

// Files written so far in the running set (for the title scan's floor).
uint32_t report_set_files();

// True when standard output could not be written at some point.
bool report_output_failed();

// The command line's rendering of errormes(code, label); -1 for codes of
// -2 and below, code itself otherwise.
int report_cli_error(int code, const char *label);

// True for a reason of a failed output file that every further file
// would meet too: no permission, a read-only or full file system, a
// quota. The command line ends its run at the first such failure.
bool report_write_error_recurs(int err);

// True once report_cli_error has reported a write failure whose reason
// recurs; it names the output folder then, not the file.
bool report_run_stopped();

// True once report_cli_begin has run.
bool report_is_cli();

// One message line on standard error: the program's name ("halvorn-extract"
// unless report_set_program named another), ": " and text.
void report_message(const char *text);
void report_set_program(const char *name);

// n in decimal with a comma between each group of three digits
// ("4,298"), as the messages give counts.
std::string report_grouped(uint64_t n);

#endif
