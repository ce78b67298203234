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
// A BIN/CUE OUTPUT holds one file per track of SOURCE's sheet: a track's
// file runs from its first INDEX (its INDEX 00 when it has one) to the
// next track's first INDEX in the same FILE, or that FILE's end, and the
// new sheet keeps every track's mode, FLAGS, PREGAP, INDEX lines (counted
// from the new file's start) and POSTGAP, with the line ends of SOURCE's
// sheet. A sheet whose track has its INDEX lines in two FILEs is refused.
// From a CHD, a track's file is its frames as the CHD stores them, a
// stored pregap included, audio samples little-endian, no subcode; the
// sheet gives a stored pregap as INDEX 00 and one not stored as PREGAP,
// as `chdman extractcd` does. A raw BIN gives a sheet of one track.
//
// OUTPUT is written through temporary names beside it (NAME.halvorn-tmp)
// and renamed into place only when every byte is written and every file
// closed, the track files before the sheet, so a failed run leaves no half
// image and no temporary file. It must not exist unless force is set (a
// folder tree with force replaces only an empty folder), and it is never
// SOURCE itself or a file SOURCE uses, compared as the same device and
// file number (refused); a folder tree is never written inside SOURCE.
// The copy is streamed through one buffer of about 4 MB: memory stays
// bounded whatever the image's size.
//
// With dry_run nothing is written; the report is filled as the real run
// would fill it.
//
// Returns IW_OK; IW_REFUSED with *why (a usage-level refusal: OUTPUT
// exists, is SOURCE, a patch lies outside its file or overlaps another, a
// disc file is not on the disc, a MODE2 track whose sectors are not form
// 1, found among the sectors a patch changes); IW_IO with *why when
// reading SOURCE or writing OUTPUT fails (the system's reason in the
// words). A changed sector is one whose bytes differ from SOURCE's: a
// patch that writes the bytes already there changes nothing, and its
// sectors keep their EDC and ECC as SOURCE has them.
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
        uint64_t source_begin = 0;   // where the file's bytes begin in source_path (a track of a BIN holding several)
        // The bytes of each changed sector (its last one cut at the file's
        // end), one after the other: as SOURCE has them and as OUTPUT has
        // them, EDC and ECC made again. For patches made from the report.
        std::vector<uint8_t> changed_old, changed_new;
        std::string text;            // the sheet's bytes, for a sheet
    };
    enum Kind { FOLDER, ISO, RAW_BIN, SHEET, CHD };
    Kind kind = FOLDER;                  // what SOURCE is
    std::vector<File> files;             // every output file, in the order written (a BIN/CUE: its sheet last,
                                         // with sector_bytes 0 and no sectors); a folder tree's folders are not listed
    std::vector<std::string> disc_files; // disc paths whose bytes changed
    uint64_t sectors_changed = 0;        // over all files
};

int disc_write_patched(const std::string &source, const std::vector<DiscPatch> &patches,
                       const std::string &output, bool force, bool dry_run, DiscWriteReport *report,
                       std::string *why);

#endif
