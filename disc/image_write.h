// Patched copies of a disc: the other half of re-insertion.
//
// disc_write_patched writes OUTPUT, a copy of the disc SOURCE in which the
// bytes of some disc files are replaced, and nothing else differs:
//
//   SOURCE kind          OUTPUT
//   folder tree          a folder tree: every file copied, the changed ones
//                        patched (names as in SOURCE)
//   ISO image, drive     an ISO image (2048-byte sectors)
//   BIN/CUE, raw BIN     a BIN/CUE: OUTPUT names the .cue; its track files
//                        are named after it as redump-style sets are
//                        ("NAME (Track 1).bin", two digits from 10 tracks);
//                        every sector of the data track that changed gets
//                        its EDC and ECC again (disc/cd_sector.h); audio
//                        tracks are copied unchanged
//   CHD                  such a BIN/CUE, one file per track, each track's
//                        bytes those that `chdman extractcd` writes for it
//
// A patch names a disc file by its disc path ("GAME/ITEM.GRP", upper case,
// "/" between folders), a byte offset in that file and the new bytes; the
// bytes must lie inside the file (a patch never grows a file). Patches may
// come in any order but must not overlap. An empty list gives OUTPUT equal
// to SOURCE byte for byte (for an image SOURCE: the same bytes in the
// same kind of file).
//
// OUTPUT is written through temporary names beside it and renamed into
// place only when every byte is written and every file closed, so a
// failed run leaves no half image. It must not exist unless force is set,
// and it is never SOURCE itself or a file SOURCE uses (refused). The copy
// is streamed: memory stays bounded whatever the image's size.
//
// With dry_run nothing is written; the report is filled as the real run
// would fill it.
//
// Returns IW_OK; IW_REFUSED with *why (a usage-level refusal: OUTPUT
// exists, is SOURCE, a patch lies outside its file or overlaps another, a
// disc file is not on the disc, a MODE2 track whose sectors are not form
// 1); IW_IO with *why when reading SOURCE or writing OUTPUT fails (the
// system's reason in the words).
#ifndef HALVORN_DISC_IMAGE_WRITE_H
#define HALVORN_DISC_IMAGE_WRITE_H

#include <cstdint>
#include <string>
#include <vector>

enum {
    IW_OK = 0,
    IW_REFUSED = -1,
    IW_IO = -2,
};

struct DiscPatch {
    std::string path;           // disc path, "GAME/ITEM.GRP"
    uint64_t offset = 0;        // byte offset in that disc file
    std::vector<uint8_t> bytes; // the new bytes
};

// What a run changed (or would change), for the report and for patches.
struct DiscWriteReport {
    struct File {
        std::string path;            // the output file, as written (a track file, the ISO, a file of the tree)
        std::string source_path;     // the SOURCE file it was copied from
        uint64_t size = 0;           // its bytes
        std::vector<uint64_t> changed_sectors; // sectors (2048 or 2352 bytes, as the file holds them) that differ from SOURCE
        uint32_t sector_bytes = 0;   // 2352, 2048, or 0 for a file of a folder tree (then changed_sectors counts 2048-byte blocks)
    };
    std::vector<File> files;             // every output file, in the order written
    std::vector<std::string> disc_files; // disc paths whose bytes changed
    uint64_t sectors_changed = 0;        // over all files
};

int disc_write_patched(const std::string &source, const std::vector<DiscPatch> &patches,
                       const std::string &output, bool force, bool dry_run, DiscWriteReport *report,
                       std::string *why);

#endif
