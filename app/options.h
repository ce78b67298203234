// Command-line options as a table, for both programs.
//
// Each row gives a long name, the short letter (0 for none), getopt's
// argument kind (no_argument, required_argument, optional_argument) and
// the program's own number for it. options_parse reads argv's options by
// the table: for each one given, in order, apply(ctx, id, value) with its
// value (null when it takes none or was given none), which returns 0 to
// go on or a status to stop with. An option the table refuses stops with
// refuse(ctx, text), text naming the option as the user wrote it:
//   "unknown option '-z'", "unknown option '--colour'" (what follows '='
//   left out), "option '-f' needs a value" (a long option by its full
//   name), "option --pal0 takes no argument".
// Options and operands may come in any order; once it returns 0, optind
// is the index of the first operand, the operands gathered after the
// options.
//
// getopt_long hands back a long option as a base plus its row, so that
// optopt names the very spelling the user gave when getopt refuses it.
#ifndef HALVORN_APP_OPTIONS_H
#define HALVORN_APP_OPTIONS_H

#include <cstddef>
#include <string>

struct OptionRow {
    const char *name;
    char letter;
    int has_arg;
    int id;
};

int options_parse(int argc, char **argv, const OptionRow *rows, size_t count,
                  int (*apply)(void *ctx, int id, const char *value), int (*refuse)(void *ctx, const std::string &text),
                  void *ctx);

#endif
