#include "app/cli.h"

#include <getopt.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/errormes.h"
#include "app/manifest.h"
#include "app/manifest_check.h"
#include "app/menu.h"
#include "app/options.h"
#include "app/palettes.h"
#include "app/picture_out.h"
#include "app/png_out.h"
#include "app/read_plan.h"
#include "app/report.h"
#include "app/sheets.h"
#include "base/status.h"
#include "disc/chd_codecs.h"
#include "disc/disc.h"
#include "disc/disc_image.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/infile.h"
#include "platform/outfile.h"
#include "sprites/sprite_sets.h"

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
    "        (the default), in any case; the sets run in menu order\n"
    "\n"
    "  -o, --output DIR   write into DIR (made if missing); default the current folder\n"
    "      --by-set       each set into its own subfolder of DIR, named after the set\n"
    "      --pal0         make palette entry 0 #010101 in the sets icons, soldiers,\n"
    "                     generals\n"
    "      --full-range   5-bit colour channels to the full 0-255 (31 is 255, white\n"
    "                     #FFFFFF) instead of 0-248, in every set\n"
    "  -f, --format FMT   bmp (the default) or png (indexed where the picture has a\n"
    "                     palette; the files are named .png)\n"
    "      --transparent[=all]\n"
    "                     with png: palette index 0 fully transparent in the sets\n"
    "                     icons, soldiers, generals, whose sprites stand on it;\n"
    "                     with =all in every picture that has a palette\n"
    "      --manifest FILE\n"
    "                     also write FILE, a JSON manifest of every file written:\n"
    "                     its picture, hashes and the disc bytes it comes from\n"
    "                     (- for standard output, which then has no file lines)\n"
    "      --check MANIFEST\n"
    "                     write nothing: read again from SOURCE the pictures that\n"
    "                     MANIFEST lists, with its options, and print a line for\n"
    "                     each one that differs or is missing; exit 0 all match,\n"
    "                     1 some differ, 2 a bad manifest\n"
    "  -v, --verbose      the line of every file even when standard output is a\n"
    "                     terminal\n"
    "  -q, --quiet        no line per file at all (wins over -v)\n"
    "  -0, --null         end each file's line with a NUL instead of a line feed\n"
    "                     (for xargs -0)\n"
    "      --sheets[=both]  the sets soldiers, generals as one sheet per bank and\n"
    "                     palette with a JSON atlas beside it, instead of the loose\n"
    "                     sprite files (=both: beside them)\n"
    "      --palettes     every distinct palette of the pictures written as a GIMP\n"
    "                     palette (.gpl) and a JASC palette (.pal), named after the\n"
    "                     first picture that uses it\n"
    "      --every-sprite also the sprites of soldiers, generals that the\n"
    "                     selection skips: every entry once per palette block\n"
    "      --no-sector-check\n"
    "                     read a disc image's raw sectors without checking their\n"
    "                     header and EDC (a damaged rip read anyway)\n"
    "  -l, --list         list the sets and exit\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version, the disc sources and the CHD codecs\n"
    "                     read, and exit\n"
    "\n"
    "Standard output: the path of every file written, one per line, when it is a\n"
    "pipe or a file (on a terminal only with -v). Standard error: messages, the\n"
    "progress line when it is a terminal, and the summary. Exit status: 0 every set\n"
    "written in full, 1 a set failed or is incomplete, or the output folder takes no\n"
    "file (the run stops there), 2 a usage error, an output folder name that holds\n"
    "something else, or a SOURCE that cannot be opened or holds no Halvorn files.\n"
    "\n"
    "Without arguments the program runs its interactive dialogue: it asks for the\n"
    "drive letter of the disc and for a set, and writes that set as BMP files into\n"
    "the current folder. The dialogue's texts are Japanese, in code page 932.\n";

// The options: long name, the short letter (0 for none), getopt's
// argument kind. getopt_long hands back a long option as kLongBase plus
// its row, so that optopt names the very spelling the user gave when
// getopt refuses it.
enum OptId {
    OPT_OUTPUT,
    OPT_BY_SET,
    OPT_PAL0,
    OPT_FORMAT,
    OPT_TRANSPARENT,
    OPT_QUIET,
    OPT_VERBOSE,
    OPT_NULL,
    OPT_LIST,
    OPT_HELP,
    OPT_VERSION,
    OPT_NO_SECTOR_CHECK,
    OPT_MANIFEST,
    OPT_CHECK,
    OPT_SHEETS,
    OPT_PALETTES,
    OPT_EVERY_SPRITE,
    OPT_FULL_RANGE,
};

const OptionRow kOptionRows[] = {
    {"output", 'o', required_argument, OPT_OUTPUT},
    {"by-set", 0, no_argument, OPT_BY_SET},
    {"pal0", 0, no_argument, OPT_PAL0},
    {"format", 'f', required_argument, OPT_FORMAT},
    {"transparent", 0, optional_argument, OPT_TRANSPARENT},
    {"quiet", 'q', no_argument, OPT_QUIET},
    {"verbose", 'v', no_argument, OPT_VERBOSE},
    {"null", '0', no_argument, OPT_NULL},
    {"list", 'l', no_argument, OPT_LIST},
    {"help", 'h', no_argument, OPT_HELP},
    {"version", 'V', no_argument, OPT_VERSION},
    {"no-sector-check", 0, no_argument, OPT_NO_SECTOR_CHECK},
    {"manifest", 0, required_argument, OPT_MANIFEST},
    {"check", 0, required_argument, OPT_CHECK},
    {"sheets", 0, optional_argument, OPT_SHEETS},
    {"palettes", 0, no_argument, OPT_PALETTES},
    {"every-sprite", 0, no_argument, OPT_EVERY_SPRITE},
    {"full-range", 0, no_argument, OPT_FULL_RANGE},
};
constexpr size_t kOptionCount = sizeof kOptionRows / sizeof kOptionRows[0];

// The values of -f: name, and whether it writes PNG files.
struct FormatRow {
    const char *name;
    bool png;
};
const FormatRow kFormats[] = {{"bmp", false}, {"png", true}};

// --sheets: the sprite sets as sheets with their atlases, instead of the
// loose sprite files or (=both) beside them.
enum Sheets { SHEETS_NONE, SHEETS_ONLY, SHEETS_BOTH };

struct Options {
    std::string output; // as given; empty for the current folder
    bool by_set = false, pal0 = false, quiet = false, verbose = false, null = false;
    bool png = false;
    Transparency transparent = TRANSPARENT_NONE;
    Sheets sheets = SHEETS_NONE;
    bool palettes = false, every_sprite = false, full_range = false;
    bool list = false, help = false, version = false;
    bool output_given = false, format_given = false;
    std::string manifest, check; // empty: none
    unsigned sets = 0; // bit i: menu row i
    std::string source;
};

int usage_error(const std::string &what)
{
    report_message(what.c_str());
    con_err(kUsage);
    return EXIT_USAGE;
}

// The ASCII lower case of text: set names and format names match without
// regard to case.
std::string lower_ascii(const char *text)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Edits (insertion, deletion, substitution, swap of neighbours) that turn
// a into b; kFar for a text too long to be a slip of one of the names.
constexpr size_t kFar = 99;
size_t edit_distance(const std::string &a, const std::string &b)
{
    constexpr size_t kMax = 32;
    if (a.size() > kMax || b.size() > kMax) return kFar;
    size_t d[kMax + 1][kMax + 1];
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++)
        for (size_t j = 1; j <= b.size(); j++) {
            size_t best = std::min(d[i - 1][j] + 1, d[i][j - 1] + 1);
            best = std::min(best, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1));
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, d[i - 2][j - 2] + 1);
            d[i][j] = best;
        }
    return d[a.size()][b.size()];
}

// The rows that one SET argument names, as bits; 0 when it names none.
unsigned set_bits(const char *arg)
{
    const std::string name = lower_ascii(arg);
    if (name == "all") return (1u << 8) - 1;
    for (unsigned i = 0; i < 8; i++)
        if ((name.size() == 1 && name[0] == kMenu[i].key) || name == kMenu[i].name) return 1u << i;
    return 0;
}

// "unknown set 'soldier'; did you mean 'soldiers'?": the names nearest to
// arg, when a third of a name's letters or fewer differ; then the valid
// names on a line of their own.
int unknown_set(const char *arg)
{
    const std::string name = lower_ascii(arg);
    const char *names[9];
    for (unsigned i = 0; i < 8; i++) names[i] = kMenu[i].name;
    names[8] = "all";
    size_t best = kFar;
    for (const char *n : names) {
        size_t d = edit_distance(name, n);
        if (d <= strlen(n) / 3) best = std::min(best, d);
    }
    std::string text = std::string("unknown set '") + arg + "'";
    const char *joint = "; did you mean '";
    for (const char *n : names) {
        if (edit_distance(name, n) != best) continue;
        text += joint;
        text += n;
        text += "'";
        joint = " or '";
    }
    if (best != kFar) text += "?";
    report_message(text.c_str());
    std::string valid = "the sets are 1-8";
    for (const char *n : names) {
        valid += ", ";
        valid += n;
    }
    return usage_error(valid);
}


// Applies one option and its value. EXIT_DONE, or the usage error's status.
int apply_option(OptId id, const char *arg, Options *o)
{
    switch (id) {
    case OPT_OUTPUT:
        if (!*arg) return usage_error("empty output folder name");
        o->output = arg;
        o->output_given = true;
        return EXIT_DONE;
    case OPT_FORMAT:
        for (const FormatRow &f : kFormats)
            if (lower_ascii(arg) == f.name) {
                o->png = f.png;
                o->format_given = true;
                return EXIT_DONE;
            }
        return usage_error(std::string("unknown format '") + arg + "' (bmp or png)");
    case OPT_TRANSPARENT:
        if (!arg)
            o->transparent = TRANSPARENT_PAL0_SETS;
        else if (lower_ascii(arg) == "all")
            o->transparent = TRANSPARENT_ALL;
        else
            return usage_error(std::string("option --transparent takes =all or no value, not '") + arg + "'");
        return EXIT_DONE;
    case OPT_BY_SET: o->by_set = true; return EXIT_DONE;
    case OPT_PAL0: o->pal0 = true; return EXIT_DONE;
    case OPT_QUIET: o->quiet = true; return EXIT_DONE;
    case OPT_VERBOSE: o->verbose = true; return EXIT_DONE;
    case OPT_NULL: o->null = true; return EXIT_DONE;
    case OPT_LIST: o->list = true; return EXIT_DONE;
    case OPT_HELP: o->help = true; return EXIT_DONE;
    case OPT_VERSION: o->version = true; return EXIT_DONE;
    case OPT_NO_SECTOR_CHECK: disc_image_set_sector_check(false); return EXIT_DONE;
    case OPT_MANIFEST:
        if (!*arg) return usage_error("empty manifest file name");
        o->manifest = arg;
        return EXIT_DONE;
    case OPT_PALETTES: o->palettes = true; return EXIT_DONE;
    case OPT_EVERY_SPRITE: o->every_sprite = true; return EXIT_DONE;
    case OPT_FULL_RANGE: o->full_range = true; return EXIT_DONE;
    case OPT_SHEETS:
        if (!arg)
            o->sheets = SHEETS_ONLY;
        else if (lower_ascii(arg) == "both")
            o->sheets = SHEETS_BOTH;
        else
            return usage_error(std::string("option --sheets takes =both or no value, not '") + arg + "'");
        return EXIT_DONE;
    case OPT_CHECK:
        if (!*arg) return usage_error("empty manifest file name");
        o->check = arg;
        return EXIT_DONE;
    }
    return EXIT_DONE;
}

// options_parse's calls into this program's table.
int apply_row(void *ctx, int id, const char *value)
{
    return apply_option(OptId(id), value, static_cast<Options *>(ctx));
}

int refuse_row(void *, const std::string &text) { return usage_error(text); }

// Parses argv into *o. EXIT_DONE, or the usage error's status.
int parse(int argc, char **argv, Options *o)
{
    int r = options_parse(argc, argv, kOptionRows, kOptionCount, apply_row, refuse_row, o);
    if (r != EXIT_DONE) return r;
    if (o->help || o->version || o->list) return EXIT_DONE;
    if (!o->check.empty()) {
        // The check writes nothing and reads its options from the manifest.
        if (!o->manifest.empty() || o->output_given || o->by_set || o->format_given || o->pal0 ||
            o->transparent != TRANSPARENT_NONE || o->full_range)
            return usage_error("--check takes no --manifest, -o, --by-set, -f, --pal0, --full-range or "
                               "--transparent: the manifest gives its options");
    }
    if (o->transparent != TRANSPARENT_NONE && !o->png) return usage_error("--transparent needs --format png");
    if (optind >= argc) return usage_error("no SOURCE given");
    o->source = argv[optind++];
    for (; optind < argc; optind++) {
        unsigned bits = set_bits(argv[optind]);
        if (!bits) return unknown_set(argv[optind]);
        o->sets |= bits;
    }
    if (!o->sets) o->sets = (1u << 8) - 1;
    return EXIT_DONE;
}

// An output folder named after something that is not a folder (a file, a
// link to one, a device) could never take the pictures: refused before
// SOURCE is read. EXIT_DONE or EXIT_USAGE after one message.
int check_output(const std::string &output)
{
    if (output.empty()) return EXIT_DONE;
    PathKind kind = fs_kind(output, nullptr);
    if (kind == PATH_MISSING || kind == PATH_FOLDER) return EXIT_DONE;
    report_message(("output folder '" + output + "' is not a folder").c_str());
    return EXIT_USAGE;
}

// The CHD codecs of CD images and the library each needs (cdlz: none, its
// decoder is the program's own); a build without libzstd and libFLAC
// decodes cdzl (zlib), cdlz and uncompressed hunks only.
struct CodecRow {
    int codec;
    const char *name, *library;
};
const CodecRow kCodecs[] = {
    {CHD_CODEC_CDZL, "cdzl", "zlib"},
    {CHD_CODEC_CDLZ, "cdlz", ""},
    {CHD_CODEC_CDZS, "cdzs", "libzstd"},
    {CHD_CODEC_CDFL, "cdfl", "libFLAC"},
};

// -V: the version, the disc sources read and the CHD codecs built in.
std::string version_text()
{
    std::string have, missing;
    for (const CodecRow &c : kCodecs) {
        std::string &to = chd_codec_available(c.codec) ? have : missing;
        to += to.empty() ? "" : ", ";
        to += c.name;
        if (&to == &missing) to += std::string(" (") + c.library + ")";
    }
    std::string text = "halvorn-extract " HALVORN_VERSION "\n"
                       "disc sources: folder, ISO, BIN/CUE, raw BIN, CHD, optical drive\n"
                       "CHD codecs: " + have + ", and uncompressed hunks\n";
    if (!missing.empty()) text += "CHD codecs not built in: " + missing + "\n";
    return text;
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
    if (kind == PATH_FILE || kind == PATH_DEVICE) {
        std::string why;
        if (disc_image_probe(root, &why) != 0) {
            report_message((shown + ": " + why).c_str());
            return EXIT_USAGE;
        }
        // A cut image (a download or copy that stopped) still reads up to
        // its end; said once here, its later files then lie past the end.
        uint64_t held = 0, volume = 0;
        if (disc_image_sectors(&held, &volume) && held < volume)
            report_message((source + ": image cut short: " + report_grouped(held) + " of " + report_grouped(volume) +
                            " sectors (the ISO volume says " + report_grouped(volume) + ")")
                               .c_str());
    }
    // Held open from here on: the output folder may be entered next.
    err = disc_set_root(root);
    if (err != 0) {
        report_message((shown + ": " + strerror(err)).c_str());
        return EXIT_USAGE;
    }
    return EXIT_DONE;
}

// The first disc file of each set, in menu order: a SOURCE that holds
// none of them is no Halvorn disc, while a disc that lacks some still
// runs the sets it can.
const char *const kKeyFiles[] = {
    "EVENT\\EV001.BMP", "FACEFONT.GRP",    "GAME\\ITEM.GRP",    "0",
    "GAME\\FLD001.BIN", "GAME\\FIELD0.BIN", "GAME\\HV10100.SBN", "GAME\\HV2000.SBN",
};

// EXIT_DONE when SOURCE (mapped to every drive letter) holds a key file,
// else EXIT_USAGE after one message naming them. A file that is there
// but cannot be read counts as there: its set reports why.
int check_halvorn_disc(const std::string &source)
{
    std::string names;
    uint8_t unused[1];
    for (const char *key : kKeyFiles) {
        std::string path = std::string(1, char(kDrive)) + ":\\" + key;
        // A key file that lies past the end of a cut image, or that the
        // system refuses to open, is there all the same: the cut or the
        // refusal is what the run then reports.
        int err = 0;
        if (disc_read(path.c_str(), unused, 0, 0) != DISC_NO_FILE || disc_failure(&err) != DISC_WHY_ABSENT)
            return EXIT_DONE;
        names += names.empty() ? "" : ", ";
        for (const char *c = key; *c; c++) names += *c == '\\' ? '/' : *c;
    }
    report_message((source + ": not a Halvorn disc (no " + names + ")").c_str());
    return EXIT_USAGE;
}

} // namespace

int cli_open_disc(const std::string &source)
{
    int r = open_source(source);
    return r == EXIT_DONE ? check_halvorn_disc(source) : r;
}

namespace {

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
// to the sets that ask for it, as in the dialogue; so does a plain
// --transparent.
SetResult run_set(const MenuRow &row, const Options &o, const std::string &prefix, Manifest *manifest,
                  PaletteRun *palettes)
{
    report_set_begin(row.name, prefix.c_str(), row.disc_files, row.damage);
    const OutOptions opts{uint8_t(o.png ? OUT_FORMAT_PNG : OUT_FORMAT_BMP),
                          menu_transparent(row, o.transparent),
                          row.asks_pal0 && o.pal0, manifest, o.full_range};
    if (manifest) manifest_set_prefix(manifest, prefix.c_str());
    PicSink sink = out_sink(&opts);
    // The palette files follow what the writer writes: the sheets, when
    // they are written instead of the sprites.
    if (palettes) sink = palettes_sink(palettes, sink);
    int status = 0;
    // The sprite sets' records go through the sheets, which hand the
    // sheets (and with =both the sprites) on to the writer.
    SheetRun *sheets = nullptr;
    bool can_run = true;
    if (o.sheets != SHEETS_NONE && menu_every_sprite(row.run[0])) {
        sheets = sheets_begin(sink, o.sheets == SHEETS_BOTH, o.png);
        if (sheets) {
            sink = sheets_sink(sheets);
        } else {
            status |= errormes(ERR_NO_MEMORY, "sheets");
            can_run = false;
        }
    }
    bool short_scan = false;
    for (size_t i = 0; can_run && i < 3 && row.run[i] && !report_run_stopped(); i++) {
        uint32_t before = report_set_files();
        const Extractor run = menu_extractor(row.run[i], o.every_sprite);
        status |= run(kDrive, sink);
        if (sheets) status |= sheets_flush(sheets);
        // Pictures still being compressed are written and announced before
        // the next extractor runs, so that each one's count is whole.
        if (opts.format == OUT_FORMAT_PNG) status |= png_finish();
        // Records whose pictures a failed PNG file left unwritten.
        if (manifest) manifest_cancel(manifest);
        if (!report_run_stopped() && report_set_files() - before < row.min_files[i]) short_scan = true;
    }
    sheets_end(sheets);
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

// Makes and enters the folder of a set (or the output folder). 0, or the
// system's reason after a message.
int enter_folder(const std::string &folder, const std::string &shown)
{
    int err = fs_make_dirs(folder);
    if (err == 0) err = fs_enter(folder);
    if (err != 0) report_message(("cannot make the output folder " + shown + ": " + strerror(err)).c_str());
    return err;
}

} // namespace

// The kind of disc source root is, for the manifest: a folder or a
// device by what it is, an image by its first bytes (a CHD's "MComprHD",
// the sync pattern of raw sectors, "CD001" at byte 32,769 of an ISO; what
// else opened as an image is a CUE sheet).
const char *source_kind(const std::string &root)
{
    PathKind kind = fs_kind(root, nullptr);
    if (kind == PATH_FOLDER) return "folder";
    if (kind == PATH_DEVICE) return "device";
    int64_t size = 0;
    int h = in_open(root.c_str(), IN_REGULAR, &size);
    if (h < 0) return "image";
    uint8_t head[16] = {}, iso[5] = {};
    int64_t n = in_read(h, head, sizeof head, 0);
    int64_t m = in_read(h, iso, sizeof iso, 32769);
    in_close(h);
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (n >= 8 && memcmp(head, "MComprHD", 8) == 0) return "chd";
    if (n >= 12 && memcmp(head, kSync, 12) == 0) return "raw bin";
    if (m == 5 && memcmp(iso, "CD001", 5) == 0) return "iso";
    return "bin/cue";
}

namespace {

// The root that SOURCE names: a drive letter's mapping, else SOURCE.
std::string source_root(const std::string &source)
{
    std::string root = source;
    if (source.size() == 2 && source[1] == ':') {
#ifdef _WIN32
        root = source + "\\";
#else
        disc_root(source[0], &root);
#endif
    }
    return root;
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
        const std::string text = version_text();
        con_out_raw(text.data(), text.size());
        return report_output_failed() ? EXIT_INCOMPLETE : EXIT_DONE;
    }
    if (o.list) {
        print_list();
        return report_output_failed() ? EXIT_INCOMPLETE : EXIT_DONE;
    }
    // The lines of the files go to a pipe or a file for a script to read;
    // on a terminal thousands of them would bury the messages, so they come
    // only with -v (-q wins). The progress line is redrawn on a terminal;
    // when the lines of the files go to a terminal too, they are the
    // progress, and a redrawn line between them would only garble both.
    const bool manifest_out = o.manifest == "-";
    const bool lines = !o.quiet && !manifest_out && (o.verbose || !fs_is_terminal(stdout));
    report_cli_begin(!lines, fs_is_terminal(stderr) && !(lines && fs_is_terminal(stdout)), o.null ? '\0' : '\n');

    // 2. The output folder's name and SOURCE, once, before anything is
    // written.
    r = check_output(o.output);
    if (r != EXIT_DONE) return r;
    r = cli_open_disc(o.source);
    if (r != EXIT_DONE) return r;
    if (!o.check.empty()) return check_run(o.check.c_str(), kDrive);

    // The manifest's name is taken from the folder the run starts in.
    FsHeld start;
    Manifest *manifest = nullptr;
    if (!o.manifest.empty()) {
        int err = manifest_out ? 0 : fs_hold_here(&start);
        if (err != 0) {
            report_message(("cannot hold the current folder: " + std::string(strerror(err))).c_str());
            return EXIT_INCOMPLETE;
        }
        const std::string root = source_root(o.source);
        const ManifestHead head{HALVORN_VERSION, o.png ? "png" : "bmp", kTransparencyNames[o.transparent], o.pal0,
                                source_kind(root), o.source.c_str(), o.full_range, o.every_sprite};
        manifest = manifest_new(head);
        if (!manifest) {
            report_message("out of memory for the manifest");
            fs_release(&start);
            return EXIT_INCOMPLETE;
        }
        if (!manifest_out) manifest_write_early(manifest, start.fd, o.manifest.c_str());
    }

    // 3. The output folder.
    if (!o.output.empty() && enter_folder(o.output, o.output) != 0) {
        manifest_free(manifest);
        fs_release(&start);
        return EXIT_INCOMPLETE;
    }
    // Held, not named: a working folder too deep for a path is still
    // returned to after each set's folder.
    FsHeld base;
    if (o.by_set) {
        int err = fs_hold_here(&base);
        if (err != 0) {
            report_message(("cannot hold the output folder " + (o.output.empty() ? std::string(".") : o.output) +
                            ": " + strerror(err))
                               .c_str());
            manifest_free(manifest);
            fs_release(&start);
            return EXIT_INCOMPLETE;
        }
    }
    const std::string prefix = line_prefix(o.output);

    // 4. The sets, in menu order. A failure that every further file would
    // meet too (no permission, a full or read-only file system) ends the
    // run: the sets after it are listed as not run.
    // Distinct palettes over the whole run. The palette files written are
    // palettes_file(palettes, 0 ...), for the run's list of its files.
    PaletteRun *palettes = nullptr;
    if (o.palettes && !(palettes = palettes_begin())) {
        report_message("out of memory for the palette files");
        fs_release(&base);
        manifest_free(manifest);
        fs_release(&start);
        return EXIT_INCOMPLETE;
    }
    // The disc files the sets will read, for a CHD to decode ahead.
    std::vector<DiscPlanRead> plan;
    read_plan_sets(o.sets, kDrive, &plan);
    disc_plan(plan);
    int64_t t0 = fs_now_ns();
    uint64_t files = 0, bytes = 0;
    int status = EXIT_DONE;
    bool stopped = false;
    std::vector<std::string> summary;
    for (unsigned i = 0; i < 8; i++) {
        if (!(o.sets & (1u << i))) continue;
        const MenuRow &row = kMenu[i];
        if (stopped || report_run_stopped()) {
            summary.push_back(std::string(row.name) + ": not run");
            continue;
        }
        std::string set_prefix = prefix;
        SetResult res = {{0, 0, 0}, true, false};
        if (o.by_set) {
            set_prefix += row.name;
            set_prefix += kSep;
            int err = enter_folder(row.name, prefix + row.name);
            stopped = report_write_error_recurs(err);
            if (err == 0) res = run_set(row, o, set_prefix, manifest, palettes);
            int back = fs_return_to(base);
            if (back != 0) {
                report_message(("cannot return to the output folder: " + std::string(strerror(back))).c_str());
                fs_release(&base);
                manifest_free(manifest);
                palettes_end(palettes);
                fs_release(&start);
                return EXIT_INCOMPLETE;
            }
        } else {
            res = run_set(row, o, set_prefix, manifest, palettes);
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

    fs_release(&base);
    palettes_end(palettes);

    // 5. The manifest, from the folder the run started in; one that cannot
    // be written fails the run.
    if (manifest) {
        int err = manifest_out ? 0 : fs_return_to(start);
        int st = err == 0 ? manifest_write(manifest, o.manifest.c_str()) : ERR_WRITE;
        // The file's own failure carries its reason; standard output's none.
        if (err == 0 && st == ERR_WRITE && !manifest_out) err = out_last_error();
        if (st != 0) {
            std::string why = st == ERR_NO_MEMORY ? "out of memory" : err ? strerror(err) : "write failed";
            report_message(("cannot write the manifest " + o.manifest + ": " + why).c_str());
            status = EXIT_INCOMPLETE;
        }
        manifest_free(manifest);
        fs_release(&start);
    }

    // 6. The summary.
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
