// make-sample-disc FOLDER [--full] [--noise] [--short PATH] [--omit PATH]
// make-sample-disc --seeds FOLDER
// make-sample-disc --help
// Writes the synthetic sample disc into FOLDER. --full sizes the sprite
// banks like the real ones; --short writes the disc file PATH (such as
// GAME/ITEM.GRP) one byte short; --omit leaves it out; --noise replaces
// the pictures' pixels with random bytes. --seeds writes the
// fuzz targets' seed inputs instead, one folder per target.
//
// A FOLDER that begins with "-" is refused: it is far more likely a
// mistyped option than a folder wanted in the current one (./-x names one).
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/sample_disc.h"
#include "tools/sample_seeds.h"

namespace {

const char kUsage[] =
    "usage: make-sample-disc FOLDER [--full] [--noise] [--short PATH] [--omit PATH]\n"
    "       make-sample-disc --seeds FOLDER\n"
    "       make-sample-disc --help\n"
    "Writes the synthetic sample disc of halvorn-extract into FOLDER (made if missing).\n"
    "  --full        sprite banks sized like the game's\n"
    "  --noise       random pixels in every picture\n"
    "  --short PATH  the disc file PATH (such as GAME/ITEM.GRP) one byte short\n"
    "  --omit PATH   the disc file PATH left out\n"
    "  --seeds       the fuzz targets' seed inputs instead, one folder per target\n";

// Exit statuses: 0 written, 1 a file could not be written, 2 a usage error.
int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "make-sample-disc: %s%s\n%s", what, arg, kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
        }
    if (argc < 2) return usage_error("no folder given", "");
    bool seeds = strcmp(argv[1], "--seeds") == 0;
    const char *folder = seeds ? (argc == 3 ? argv[2] : nullptr) : argv[1];
    if (!folder) return usage_error("--seeds takes one folder and nothing else", "");
    if (folder[0] == '-') return usage_error("a folder name may not begin with '-' (write ./NAME): ", folder);
    if (seeds) {
        if (!sample_seeds_write(folder)) {
            fprintf(stderr, "make-sample-disc: cannot write the seeds\n");
            return 1;
        }
        printf("seeds written to %s\n", folder);
        return 0;
    }
    SampleOptions opt;
    std::string short_path, omit_path;
    bool noise = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--full") == 0)
            opt.full_size = true;
        else if (strcmp(argv[i], "--noise") == 0)
            noise = true;
        else if (strcmp(argv[i], "--short") == 0 && i + 1 < argc)
            short_path = argv[++i];
        else if (strcmp(argv[i], "--omit") == 0 && i + 1 < argc)
            omit_path = argv[++i];
        else
            return usage_error("unknown argument ", argv[i]);
    }
    SampleTree tree = sample_disc_files(opt);
    if (noise) sample_noise(&tree);
    if (!sample_disc_write(folder, tree, short_path, omit_path)) {
        fprintf(stderr, "make-sample-disc: cannot write %s\n", folder);
        return 1;
    }
    printf("%zu files written to %s\n", tree.size(), folder);
    return 0;
}
