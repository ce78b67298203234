#include "app/cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/menu.h"
#include "app/picture_out.h"
#include "app/png_out.h"
#include "app/report.h"
#include "platform/console.h"
#include "platform/disc.h"
#include "platform/disc_image.h"
#include "platform/fs.h"

#ifndef HALVORN_VERSION
#define HALVORN_VERSION "unknown"
#endif

namespace {

enum { EXIT_DONE = 0, EXIT_INCOMPLETE = 1, EXIT_USAGE = 2 };

// The drive letter handed to the extractors; disc_set_root maps every
// letter to SOURCE, so which one does not matter.
constexpr int kDrive = 'Q';

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

const char kUsage[] = "usage: halvorn-extract [OPTION]... SOURCE [SET]...\n"
                      "       halvorn-extract                (the interactive dialogue)\n";

const char kHelp[] =
    "Writes the pictures of the Sega Saturn game Halvorn from its disc as image files.\n"
    "\n"
    "SOURCE  a folder holding the disc's files, a disc image (.cue, .bin, .iso, .chd),\n"
    "        an optical drive device, or a drive letter with a colon (E:)\n"
    "SET     1-8 or events faces items screens battle icons soldiers generals, or all\n"
    "        (the default); the sets run in menu order\n"
    "\n"
    "  -o, --output DIR   write into DIR (made if missing); default the current folder\n"
    "      --by-set       each set into its own subfolder of DIR, named after the set\n"
    "      --pal0         make palette entry 0 #010101 in the sets icons, soldiers, generals\n"
    "  -f, --format FMT   bmp (the default) or png (indexed where the picture has a\n"
    "                     palette; the files are named .png)\n"
    "      --transparent  with png: palette index 0 fully transparent\n"
    "  -q, --quiet        no line per file on standard output\n"
    "  -l, --list         list the sets and exit\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Standard output: the path of every file written, one per line. Standard error:\n"
    "messages and the summary. Exit status: 0 every set written in full, 1 a set\n"
    "failed or is incomplete, 2 a usage error or a SOURCE that cannot be opened.\n"
    "Without arguments the program asks for a drive letter and a set, as it did on\n"
    "the Windows console.\n";

enum { OPT_BY_SET = 256, OPT_PAL0, OPT_TRANSPARENT };

const struct option kOptions[] = {
    {"output", required_argument, nullptr, 'o'}, {"by-set", no_argument, nullptr, OPT_BY_SET},
    {"pal0", no_argument, nullptr, OPT_PAL0},    {"format", required_argument, nullptr, 'f'},
    {"transparent", no_argument, nullptr, OPT_TRANSPARENT},
    {"quiet", no_argument, nullptr, 'q'},        {"list", no_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

struct Options {
    std::string output; // as given; empty for the current folder
    bool by_set = false, pal0 = false, quiet = false;
    bool png = false, transparent = false;
    bool list = false, help = false, version = false;
    unsigned sets = 0; // bit i: menu row i
    std::string source;
};

int usage_error(const std::string &what)
{
    report_message(what.c_str());
    con_err(kUsage);
    return EXIT_USAGE;
}

// The rows that one SET argument names, as bits; 0 when it names none.
unsigned set_bits(const char *arg)
{
    if (strcmp(arg, "all") == 0) return (1u << 8) - 1;
    for (unsigned i = 0; i < 8; i++)
        if ((arg[0] == kMenu[i].key && arg[1] == '\0') || strcmp(arg, kMenu[i].name) == 0) return 1u << i;
    return 0;
}

// Parses argv into *o. EXIT_DONE, or the usage error's status.
int parse(int argc, char **argv, Options *o)
{
    opterr = 0; // the messages are ours
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":o:f:qlhV", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'o':
            if (!*optarg) return usage_error("the output folder is empty");
            o->output = optarg;
            break;
        case 'f':
            if (strcmp(optarg, "bmp") == 0)
                o->png = false;
            else if (strcmp(optarg, "png") == 0)
                o->png = true;
            else
                return usage_error(std::string("unknown format '") + optarg + "' (bmp or png)");
            break;
        case OPT_TRANSPARENT: o->transparent = true; break;
        case OPT_BY_SET: o->by_set = true; break;
        case OPT_PAL0: o->pal0 = true; break;
        case 'q': o->quiet = true; break;
        case 'l': o->list = true; break;
        case 'h': o->help = true; break;
        case 'V': o->version = true; break;
        case ':': return usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (o->help || o->version || o->list) return EXIT_DONE;
    if (o->transparent && !o->png) return usage_error("--transparent needs --format png");
    if (optind >= argc) return usage_error("no SOURCE given");
    o->source = argv[optind++];
    for (; optind < argc; optind++) {
        unsigned bits = set_bits(argv[optind]);
        if (!bits) return usage_error(std::string("unknown set '") + argv[optind] + "'");
        o->sets |= bits;
    }
    if (!o->sets) o->sets = (1u << 8) - 1;
    return EXIT_DONE;
}

void print_list()
{
    char line[256];
    for (const MenuRow &row : kMenu) {
        snprintf(line, sizeof line, "%c  %-9s %5u  %s\n", row.key, row.name, row.disc_files, row.pattern);
        con_out_raw(line, strlen(line));
    }
}

// Finds and opens SOURCE, and maps every drive letter to it. EXIT_DONE,
// or EXIT_USAGE after one message that says why.
int open_source(const std::string &source)
{
    std::string root = source;
    // "E:" is a drive letter, mapped as the dialogue maps it.
    if (source.size() == 2 && source[1] == ':') {
#ifdef _WIN32
        root = source + "\\";
#else
        if (!disc_root(source[0], &root)) return usage_error("'" + source + "' is no drive letter");
#endif
    }
    int err = 0;
    PathKind kind = fs_kind(root, &err);
    std::string shown = root == source ? source : source + " (" + root + ")";
    if (kind == PATH_MISSING) {
        report_message((shown + ": " + strerror(err)).c_str());
        return EXIT_USAGE;
    }
    if (kind == PATH_OTHER) {
        report_message((shown + ": not a folder, a disc image or a drive").c_str());
        return EXIT_USAGE;
    }
    root = fs_absolute(root);
    if (kind == PATH_FILE || kind == PATH_DEVICE) {
        std::string why;
        if (disc_image_probe(root, &why) != 0) {
            report_message((shown + ": " + why).c_str());
            return EXIT_USAGE;
        }
    }
    disc_set_root(root);
    return EXIT_DONE;
}

// The output folder as it prefixes each line: "" for the current folder,
// else the folder as given with one separator after it.
std::string line_prefix(const std::string &folder)
{
    if (folder.empty()) return "";
    std::string p = folder;
    while (p.size() > 1 && (p.back() == '/' || p.back() == kSep)) p.pop_back();
    if (p.back() != '/' && p.back() != kSep) p += kSep;
    return p;
}

struct SetResult {
    SetTally tally;
    bool failed, incomplete;
};

// Runs one set in the current folder. The palette-0 option applies only
// to the sets that ask for it, as in the dialogue.
SetResult run_set(const MenuRow &row, OutOptions opts, const std::string &prefix)
{
    report_set_begin(row.name, prefix.c_str(), row.disc_files, row.damage);
    opts.pal0 = row.asks_pal0 && opts.pal0;
    const PicSink sink = out_sink(&opts);
    int status = 0;
    bool short_scan = false;
    for (size_t i = 0; i < 3 && row.run[i]; i++) {
        uint32_t before = report_set_files();
        status |= row.run[i](kDrive, sink);
        // Pictures still being compressed are written and announced before
        // the next extractor runs, so that each one's count is whole.
        if (opts.format == OUT_FORMAT_PNG) status |= png_finish();
        if (report_set_files() - before < row.min_files[i]) short_scan = true;
    }
    SetResult r;
    r.tally = report_set_end();
    r.failed = status != 0;
    r.incomplete = !r.failed && (r.tally.problems > 0 || short_scan);
    if (short_scan) {
        std::string text = std::string(row.name) + ": the title scan found fewer than its " +
                           std::to_string(row.min_files[0]) + " pictures";
        report_message(text.c_str());
    }
    return r;
}

// Makes and enters the folder of a set (or the output folder). EXIT_DONE or
// EXIT_INCOMPLETE after a message.
int enter_folder(const std::string &folder, const std::string &shown)
{
    int err = fs_make_dirs(folder);
    if (err == 0) err = fs_enter(folder);
    if (err == 0) return EXIT_DONE;
    report_message(("cannot make the output folder " + shown + ": " + strerror(err)).c_str());
    return EXIT_INCOMPLETE;
}

} // namespace

int cli_main(int argc, char **argv)
{
    // 1. Options and sets.
    Options o;
    int r = parse(argc, argv, &o);
    if (r != EXIT_DONE) return r;
    if (o.help) {
        con_out_raw(kUsage, strlen(kUsage));
        con_out_raw(kHelp, strlen(kHelp));
        return report_output_failed() ? EXIT_INCOMPLETE : EXIT_DONE;
    }
    if (o.version) {
        const char text[] = "halvorn-extract " HALVORN_VERSION "\n";
        con_out_raw(text, strlen(text));
        return report_output_failed() ? EXIT_INCOMPLETE : EXIT_DONE;
    }
    if (o.list) {
        print_list();
        return report_output_failed() ? EXIT_INCOMPLETE : EXIT_DONE;
    }
    // The progress line is redrawn on a terminal; when the lines of the
    // files go to a terminal too, they are the progress, and a redrawn line
    // between them would only garble both.
    report_cli_begin(o.quiet, fs_is_terminal(stderr) && (o.quiet || !fs_is_terminal(stdout)));
    const OutOptions out{uint8_t(o.png ? OUT_FORMAT_PNG : OUT_FORMAT_BMP), o.transparent, o.pal0};

    // 2. SOURCE, once, before anything is written.
    r = open_source(o.source);
    if (r != EXIT_DONE) return r;

    // 3. The output folder.
    std::string base = ".";
    if (!o.output.empty()) {
        if (enter_folder(o.output, o.output) != EXIT_DONE) return EXIT_INCOMPLETE;
        base = fs_absolute(".");
    }
    const std::string prefix = line_prefix(o.output);

    // 4. The sets, in menu order.
    int64_t t0 = fs_now_ns();
    uint64_t files = 0, bytes = 0;
    int status = EXIT_DONE;
    std::vector<std::string> summary;
    for (unsigned i = 0; i < 8; i++) {
        if (!(o.sets & (1u << i))) continue;
        const MenuRow &row = kMenu[i];
        std::string set_prefix = prefix;
        SetResult res = {{0, 0, 0}, true, false};
        if (o.by_set) {
            set_prefix += row.name;
            set_prefix += kSep;
            bool entered = enter_folder(row.name, prefix + row.name) == EXIT_DONE;
            if (entered) res = run_set(row, out, set_prefix);
            int back = fs_enter(base);
            if (back != 0) {
                report_message(("cannot return to the output folder: " + std::string(strerror(back))).c_str());
                return EXIT_INCOMPLETE;
            }
        } else {
            res = run_set(row, out, set_prefix);
        }
        files += res.tally.files;
        bytes += res.tally.bytes;
        if (res.failed || res.incomplete) status = EXIT_INCOMPLETE;
        char line[128];
        // More files than the game has may come from a modified disc: marked,
        // but not a failure by itself; the sets' own bounds stop a hostile one.
        snprintf(line, sizeof line, "%s: %u files of %u%s%s", row.name, res.tally.files, row.disc_files,
                 res.tally.files > row.disc_files ? ", more than the game has" : "",
                 res.failed ? ", failed" : res.incomplete ? ", incomplete" : "");
        summary.push_back(line);
    }

    // 5. The summary.
    if (report_output_failed()) {
        report_message("standard output could not be written");
        status = EXIT_INCOMPLETE;
    }
    double seconds = double(fs_now_ns() - t0) / 1e9;
    for (const std::string &line : summary) report_message(line.c_str());
    char total[128];
    snprintf(total, sizeof total, "total: %llu files, %llu bytes, %.2f s", (unsigned long long)files,
             (unsigned long long)bytes, seconds);
    report_message(total);
    return status;
}
