// make-sample-disc FOLDER [--full] [--noise] [--short PATH] [--omit PATH]
// make-sample-disc --seeds FOLDER
// Writes the synthetic sample disc into FOLDER. --full sizes the sprite
// banks like the real ones; --short writes the disc file PATH (such as
// GAME/ITEM.GRP) one byte short; --omit leaves it out; --noise replaces
// the pictures' pixels with random bytes. --seeds writes the
// fuzz targets' seed inputs instead, one folder per target.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/sample_disc.h"
#include "tools/sample_seeds.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: make-sample-disc FOLDER [--full] [--noise] [--short PATH] [--omit PATH]\n"
                        "       make-sample-disc --seeds FOLDER\n");
        return 2;
    }
    if (strcmp(argv[1], "--seeds") == 0) {
        if (argc != 3 || !sample_seeds_write(argv[2])) {
            fprintf(stderr, "make-sample-disc: cannot write the seeds\n");
            return 1;
        }
        printf("seeds written to %s\n", argv[2]);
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
        else {
            fprintf(stderr, "make-sample-disc: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    SampleTree tree = sample_disc_files(opt);
    if (noise) sample_noise(&tree);
    if (!sample_disc_write(argv[1], tree, short_path, omit_path)) {
        fprintf(stderr, "make-sample-disc: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("%zu files written to %s\n", tree.size(), argv[1]);
    return 0;
}
