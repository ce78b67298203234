/*
 * Turns a table of option rows into getopt_long's long and short forms, then walks argv and hands
 * each option to apply or, when it is refused, to refuse. A refusal ends the walk, as does a
 * nonzero result from apply. getopt keeps its state in globals such as optind and optarg, so two
 * parses must not overlap.
 */
#include "app/options.h"

#include <getopt.h>

#include <cstring>
#include <vector>

namespace {

// Above any char value, so a long option's code cannot be mistaken for a short letter.
constexpr int kLongBase = 256;

// The option getopt refused, as the user wrote it.
std::string refused_option(char **argv, const OptionRow *rows, size_t count)
{
    if (optopt >= kLongBase && size_t(optopt - kLongBase) < count)
        return std::string("--") + rows[optopt - kLongBase].name;
    if (optopt > 0) return std::string("-") + char(optopt);
    // optopt is 0 for an unknown long option, and optind has already moved past it, so the word
    // before optind is the one refused.
    const char *arg = optind >= 1 ? argv[optind - 1] : "";
    if (strncmp(arg, "--", 2) != 0) return "?";
    return std::string(arg, strcspn(arg, "="));
}

} // namespace

int options_parse(int argc, char **argv, const OptionRow *rows, size_t count,
                  int (*apply)(void *ctx, int id, const char *value), int (*refuse)(void *ctx, const std::string &text),
                  void *ctx)
{
    // The extra zeroed entry ends the table for getopt_long.
    std::vector<struct option> longs(count + 1, option{nullptr, 0, nullptr, 0});
    std::string shorts = ":"; // ':' first: a missing value is told apart
    for (size_t i = 0; i < count; i++) {
        longs[i] = {rows[i].name, rows[i].has_arg, nullptr, kLongBase + int(i)};
        if (!rows[i].letter) continue;
        shorts += rows[i].letter;
        // A letter with optional_argument gets no colon, so its short form takes no value.
        if (rows[i].has_arg == required_argument) shorts += ':';
    }
    opterr = 0; // the messages are the program's
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        const OptionRow *row = nullptr;
        if (c >= kLongBase && size_t(c - kLongBase) < count) row = &rows[c - kLongBase];
        for (size_t i = 0; !row && c != ':' && c != '?' && i < count; i++)
            if (rows[i].letter == c) row = &rows[i];
        if (c == ':') return refuse(ctx, "option '" + refused_option(argv, rows, count) + "' needs a value");
        // A known long option refused is one given a value it does not take.
        if (c == '?' && optopt >= kLongBase)
            return refuse(ctx, "option " + refused_option(argv, rows, count) + " takes no argument");
        if (!row) return refuse(ctx, "unknown option '" + refused_option(argv, rows, count) + "'");
        int r = apply(ctx, row->id, optarg);
        if (r != 0) return r;
    }
    return 0;
}
