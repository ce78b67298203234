/*
 * Runs the insert command line from its arguments to an exit status. The arguments become one
 * Options record, and the manifest, if there is one, may then change its extraction options, so it
 * has to be loaded before the disc's records are gathered. From there the picture files, the
 * records of SOURCE and the plan are built in turn, each from the one before, and a stage that
 * fails or refuses something ends the run before insert_write is reached. Changed disc files go to
 * standard output and everything else goes through the message reports.
 */
#include "app/insert_cli.h"

#include <getopt.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/insert.h"
#include "app/insert_patch.h"
#include "app/options.h"
#include "app/report.h"
#include "disc/image_write.h"
#include "platform/console.h"
#include "platform/fs.h"

#ifndef HALVORN_VERSION
// Used when the build defines no version. It has to be a string literal, because the --version
// text joins it to its neighbours at compile time.
#define HALVORN_VERSION "unknown"
#endif

namespace {

// The helpers below return these too: EXIT_DONE from one of them means "go on", and any other
// value is handed up unchanged as the exit status.
enum { EXIT_DONE = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2 };

const char kUsage[] = "usage: halvorn-insert [OPTION]... SOURCE PICTURES... -o OUTPUT\n";

const char kHelp[] =
    "Puts edited pictures back into a copy of the disc of the Sega Saturn game Halvorn.\n"
    "\n"
    "SOURCE    the disc as halvorn-extract takes it: a folder, a disc image (.cue,\n"
    "          .bin, .iso, .chd) or an optical drive; it is only read\n"
    "PICTURES  picture files (BMP or PNG) named as halvorn-extract wrote them\n"
    "          (FACE_012.png, EV003.BMP), sheets with their atlas (.json) beside\n"
    "          them, and folders of them\n"
    "\n"
    "  -o, --output OUTPUT  the patched disc, of the kind of SOURCE: a folder, an\n"
    "                       ISO, or a BIN/CUE (OUTPUT names the .cue)\n"
    "      --patch DIR      write into DIR the xdelta and PPF patches that make the\n"
    "                       patched disc from SOURCE, with patch.txt (OUTPUT is\n"
    "                       then optional)\n"
    "  -n, --dry-run        say what would change and write nothing\n"
    "      --rewrite-all    encode every picture given, changed or not\n"
    "      --force          replace an existing OUTPUT\n"
    "      --manifest FILE  the manifest that halvorn-extract --manifest wrote for\n"
    "                       the pictures: their options and records (without it,\n"
    "                       a manifest.json in a PICTURES folder)\n"
    "      --pal0           the pictures were extracted with --pal0\n"
    "      --transparent[=all]\n"
    "                       the pictures were extracted with this --transparent\n"
    "      --full-range     the pictures were extracted with --full-range\n"
    "      --every-sprite   the pictures were extracted with --every-sprite\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Standard output: every disc file that changes, one per line. Standard error:\n"
    "messages and the summary. Exit status: 0 done, 1 a picture refused or OUTPUT\n"
    "not written (nothing is left behind), 2 a usage error, a SOURCE that cannot be\n"
    "read, OUTPUT the same as SOURCE, or an existing OUTPUT without --force.\n";

// The id ties a row of kOptionRows to its case in apply_option. A new option needs an entry here,
// a row and a case, and a line in kHelp.
enum OptId {
    OPT_OUTPUT,
    OPT_PATCH,
    OPT_DRY_RUN,
    OPT_REWRITE_ALL,
    OPT_FORCE,
    OPT_MANIFEST,
    OPT_PAL0,
    OPT_TRANSPARENT,
    OPT_FULL_RANGE,
    OPT_EVERY_SPRITE,
    OPT_HELP,
    OPT_VERSION
};

const OptionRow kOptionRows[] = {
    {"output", 'o', required_argument, OPT_OUTPUT},
    {"patch", 0, required_argument, OPT_PATCH},
    {"dry-run", 'n', no_argument, OPT_DRY_RUN},
    {"rewrite-all", 0, no_argument, OPT_REWRITE_ALL},
    {"force", 0, no_argument, OPT_FORCE},
    {"manifest", 0, required_argument, OPT_MANIFEST},
    {"pal0", 0, no_argument, OPT_PAL0},
    {"transparent", 0, optional_argument, OPT_TRANSPARENT},
    {"full-range", 0, no_argument, OPT_FULL_RANGE},
    {"every-sprite", 0, no_argument, OPT_EVERY_SPRITE},
    {"help", 'h', no_argument, OPT_HELP},
    {"version", 'V', no_argument, OPT_VERSION},
};
constexpr size_t kOptionCount = sizeof kOptionRows / sizeof kOptionRows[0];

// The most pictures named in the summary's "also changes" line.
constexpr size_t kNamedAffected = 10;

// extraction holds the values to work with; given holds only which of them the command line named,
// so that insert_manifest_load can tell a contradiction from a default.
struct Options {
    std::string output, source, patch, manifest;
    std::vector<std::string> pictures;
    bool dry_run = false, rewrite_all = false, force = false, help = false, version = false;
    InsertOptions extraction;
    InsertGiven given;
};

// Returns the exit status so that a caller can report and leave in one statement.
int usage_error(const std::string &what)
{
    report_message(what.c_str());
    con_err(kUsage);
    return EXIT_USAGE;
}

int apply_option(OptId id, const char *arg, Options *o)
{
    switch (id) {
    case OPT_OUTPUT:
        // An empty name is refused here because an empty string later means "not given": parse,
        // check_output and load_manifest all test for it that way.
        if (!*arg) return usage_error("empty OUTPUT name");
        o->output = arg;
        break;
    case OPT_PATCH:
        if (!*arg) return usage_error("empty patch folder name");
        o->patch = arg;
        break;
    case OPT_MANIFEST:
        if (!*arg) return usage_error("empty manifest name");
        o->manifest = arg;
        break;
    case OPT_TRANSPARENT:
        // A plain --transparent arrives with a null arg, so this test must come before the strcmp
        // calls.
        if (!arg)
            o->extraction.transparent = TRANSPARENT_PAL0_SETS;
        else if (strcmp(arg, "all") == 0 || strcmp(arg, "ALL") == 0)
            o->extraction.transparent = TRANSPARENT_ALL;
        else
            return usage_error(std::string("option --transparent takes =all or no value, not '") + arg + "'");
        // Reached only with an accepted value, since a wrong one has already returned.
        o->given.transparent = true;
        break;
    case OPT_DRY_RUN: o->dry_run = true; break;
    case OPT_REWRITE_ALL: o->rewrite_all = true; break;
    case OPT_FORCE: o->force = true; break;
    // Sets the value and the mark that it was given together; the two cases below do the same.
    case OPT_PAL0: o->extraction.pal0 = o->given.pal0 = true; break;
    case OPT_FULL_RANGE: o->extraction.full_range = o->given.full_range = true; break;
    case OPT_EVERY_SPRITE: o->extraction.every_sprite = o->given.every_sprite = true; break;
    case OPT_HELP: o->help = true; break;
    case OPT_VERSION: o->version = true; break;
    }
    return EXIT_DONE;
}

// options_parse's calls into this program's table.
int apply_row(void *ctx, int id, const char *value)
{
    return apply_option(OptId(id), value, static_cast<Options *>(ctx));
}

int refuse_row(void *, const std::string &text) { return usage_error(text); }

int parse(int argc, char **argv, Options *o)
{
    int r = options_parse(argc, argv, kOptionRows, kOptionCount, apply_row, refuse_row, o);
    if (r != EXIT_DONE) return r;
    // Comes before the operand checks, so that --help and --version work with no SOURCE or
    // PICTURES.
    if (o->help || o->version) return EXIT_DONE;
    if (optind >= argc) return usage_error("no SOURCE given");
    // optind is getopt's index of the first argument that is not an option. With "-o OUT DISC
    // FACE_012.png EV003.BMP", DISC becomes the source and the two names after it the pictures.
    o->source = argv[optind++];
    for (; optind < argc; optind++) o->pictures.push_back(argv[optind]);
    if (o->pictures.empty()) return usage_error("no PICTURES given");
    // Either destination is enough: --patch alone passes, and output then stays empty for the rest
    // of the run.
    if (o->output.empty() && o->patch.empty()) return usage_error("no OUTPUT given (-o OUTPUT)");
    return EXIT_DONE;
}

// OUTPUT that is SOURCE, or that exists without --force, is refused
// before anything is read.
int check_output(const Options &o)
{
    // With --patch alone there is no OUTPUT to compare or to look for.
    if (o.output.empty()) return EXIT_DONE;
    std::string out_abs, src_abs;
    // Stands apart from the force test below, so --force does not lift it. If either path cannot
    // be made absolute, only the existence test decides.
    if (fs_absolute(o.output, &out_abs) == 0 && fs_absolute(o.source, &src_abs) == 0 && out_abs == src_abs) {
        report_message((o.output + ": OUTPUT is SOURCE; the source disc is never written").c_str());
        return EXIT_USAGE;
    }
    if (!o.force && fs_kind(o.output, nullptr) != PATH_MISSING) {
        report_message((o.output + ": exists (--force replaces it)").c_str());
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

// The manifest given, or found in a PICTURES folder: its options replace
// the command line's. A manifest refused is a usage error, as with
// halvorn-extract --check.
int load_manifest(Options *o, InsertManifest *m)
{
    std::string path = o->manifest;
    if (path.empty()) {
        path = insert_manifest_find(o->pictures);
        // Leaves *m as it was, with an empty path, which is how insert_cli_main knows that no
        // manifest is in use.
        if (path.empty()) return EXIT_DONE;
        report_message(("using the manifest " + path).c_str());
    }
    std::string why, warning;
    if (insert_manifest_load(path, o->source, o->given, m, &o->extraction, &why, &warning) != 0) {
        report_message((path + ": " + why).c_str());
        return EXIT_USAGE;
    }
    if (!warning.empty()) report_message((path + ": " + warning).c_str());
    return EXIT_DONE;
}

// Prints the whole list, so that one run shows every refusal its stage found.
int refused(const std::vector<std::string> &refusals)
{
    for (const std::string &r : refusals) report_message(r.c_str());
    report_message("nothing written");
    return EXIT_REFUSED;
}

void summary(const InsertPlan &plan, const DiscWriteReport &report, bool dry_run)
{
    // The trailing space lets the verb stand before a number in both messages, as in "changed 3
    // pictures" and "sectors changed 40".
    const std::string verb = dry_run ? "would change " : "changed ";
    report_message((verb + std::to_string(plan.changed.size()) + " pictures").c_str());
    if (!plan.affected.empty()) {
        std::string line = "also changes " + std::to_string(plan.affected.size()) + " pictures:";
        // With 12 affected pictures the line gives the count 12, names the first ten and ends in "
        // ...".
        for (size_t i = 0; i < plan.affected.size() && i < kNamedAffected; i++) line += " " + plan.affected[i];
        if (plan.affected.size() > kNamedAffected) line += " ...";
        report_message(line.c_str());
    }
    report_message(("disc files " + verb + std::to_string(report.disc_files.size()) + ", sectors " + verb +
                    std::to_string(report.sectors_changed))
                       .c_str());
    if (plan.inexact > 0)
        report_message((std::to_string(plan.inexact) +
                        " pixels had colours that 15 bits cannot hold exactly: the nearest was taken")
                           .c_str());
}

} // namespace

int insert_cli_main(int argc, char **argv)
{
    report_set_program("halvorn-insert");
    Options o;
    int r = parse(argc, argv, &o);
    if (r != EXIT_DONE) return r;
    if (o.help || o.version) {
        // Help wins when both options are given.
        const std::string text = o.help ? std::string(kUsage) + kHelp : "halvorn-insert " HALVORN_VERSION "\n";
        con_out_raw(text.data(), text.size());
        return report_output_failed() ? EXIT_REFUSED : EXIT_DONE;
    }
    // Messages on standard error in the command line's words; no file lines.
    report_cli_begin(true, false, '\n');
    r = check_output(o);
    if (r != EXIT_DONE) return r;
    // The disc is opened only after check_output, so a bad OUTPUT is refused without touching
    // SOURCE.
    r = cli_open_disc(o.source);
    if (r != EXIT_DONE) return r;

    InsertManifest manifest;
    r = load_manifest(&o, &manifest);
    if (r != EXIT_DONE) return r;

    std::vector<std::string> refusals;
    std::vector<InsertFile> files;
    insert_collect(o.pictures, &files, &refusals);
    // The same list serves all three checks. Since a non-empty list ends the run here, each later
    // stage starts with an empty one.
    if (!refusals.empty()) return refused(refusals);
    InsertSource source;
    // Both flags must be set before insert_gather, which decides from them what each record keeps.
    // The hashes are needed only by insert_manifest_check.
    source.hashed = !manifest.path.empty();
    source.rewrite_all = o.rewrite_all;
    r = insert_gather(o.extraction, &files, &source);
    if (r != 0) {
        report_message((o.source + ": the disc could not be read in full; nothing written").c_str());
        return r == 2 ? EXIT_USAGE : EXIT_REFUSED;
    }
    // Has to follow insert_gather, as it compares the manifest's hashes with those of the pictures
    // just read from SOURCE.
    if (!manifest.path.empty()) insert_manifest_check(manifest, source, files, &refusals);
    if (!refusals.empty()) return refused(refusals);
    InsertPlan plan;
    r = insert_plan(source, files, o.rewrite_all, &plan, &refusals);
    if (r == 2) return EXIT_USAGE;
    if (r != 0) return refused(refusals);

    DiscWriteReport report;
    std::string why;
    // A dry run still makes this call, because the file list and the summary below are taken from
    // the report it fills.
    const int w = insert_write(o.source, plan, o.output, o.patch, o.force, o.dry_run, &report, &why);
    if (w != IW_OK) {
        report_message(why.c_str());
        return w == IW_REFUSED ? EXIT_USAGE : EXIT_REFUSED;
    }
    for (const std::string &d : report.disc_files) {
        const std::string line = d + "\n";
        con_out_raw(line.data(), line.size());
    }
    if (o.dry_run)
        for (const std::string &range : plan.ranges) report_message(("would change " + range).c_str());
    summary(plan, report, o.dry_run);
    // Asked after the last con_out_raw, so that a failed write of any line of the list gives a
    // non-zero status.
    if (report_output_failed()) {
        report_message("standard output could not be written");
        return EXIT_REFUSED;
    }
    return EXIT_DONE;
}
