// The inserter's work between the command line and the disc writer: the
// picture records of SOURCE, the picture files given, and the patches that
// make the disc decode to the files.
//
// insert_gather gives the records and the options of the extraction that
// the pictures came from. Here they come from reading SOURCE (mapped to
// every drive letter, disc/disc.h) as halvorn-extract reads it, every set
// in menu order, with the options given: the palette-0 option and a plain
// --transparent in the sets that ask the palette-0 question, --transparent
// =all in every set, the full range in every set, and every_sprite running
// the sprite sets as --every-sprite runs them (their records then hold the
// sprites that the selection skips, under the names halvorn-extract gives
// them); a manifest, when there is one, fills the same values.
// Every record keeps its name, set and disc ranges; the records whose key
// is one of the files' are kept and matched to that file as they come: a
// file that shows exactly the picture SOURCE gives (image/inverse.h,
// pic_unchanged) is marked unchanged and neither it nor its record keeps
// pixels, unless the source is to be rewritten in full; every other kept
// record keeps its colour table and pixels. So only the pictures that
// change are held at once. A set that fails is reported as halvorn-extract
// reports it (errormes) and gives -1.
//
// A record's key is its file name without the extension, in upper case
// ("FACE_012"): the pictures go back whatever their format and folder.
//
// insert_collect reads the PICTURES arguments: files, and folders of them
// (every .bmp and .png in them and their subfolders, any case; other
// files skipped). Each becomes an InsertFile keyed as the records are. A
// file that is not there or cannot be read is a refusal, and so is a
// damaged picture file and the same key given twice (both named). A file
// of its own is decoded to be checked and keeps only its size and kind:
// its pixels are read again when its record comes.
// A picture with an atlas beside it (the same name with .json, as
// --sheets writes them) is a sheet: each frame of the atlas becomes an
// InsertFile of its own, keyed by the frame's filename, its pixels cut
// from the sheet at the frame's rectangle, the sheet's colour table kept.
// An atlas that cannot be read, a frame outside the sheet and a sheet of
// another size than its atlas says are refused.
//
// insert_plan matches the files to the records (by key: no two sets share
// a name); the frames of a sheet must lie where the sheet's packing
// (app/sheets.h) of their sprites puts them, at their sprites' sizes: a
// frame moved or resized is refused with its name; otherwise, in an
// indexed sheet, a pixel other than index 0 outside every frame is
// refused (the sprite moved or grew in the picture). It runs the
// inverse (image/inverse.h) for each picture not marked unchanged, one at
// a time: the disc bytes are read through fread_chk, a file's pixels read
// again when they are not held (a file that no longer reads as it did is
// refused). A picture identical to what SOURCE gives is left alone,
// unless rewrite_all. The bytes the changed pictures ask for are merged
// per disc file: two pictures that ask for different bits at one place
// are refused (both named, with the range). The patches hold only the
// bytes that differ from SOURCE, as runs; affected names every picture
// not given (or unchanged) whose disc ranges those runs touch.
//
// Refusals are messages "PATH: cause" in *refusals; a run with any
// refusal writes nothing. insert_collect and insert_plan return 0, 1 when
// something is refused, or 2 when the disc itself cannot be read.
#ifndef HALVORN_APP_INSERT_H
#define HALVORN_APP_INSERT_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/manifest_check.h"
#include "app/menu.h"
#include "disc/image_write.h"
#include "image/picture.h"
#include "image/picture_read.h"

struct InsertOptions {
    bool pal0 = false;
    Transparency transparent = TRANSPARENT_NONE;
    bool full_range = false;   // channels decoded to 0-255
    bool every_sprite = false; // the sprite sets run with every sprite
};

struct InsertRange {
    std::string file; // disc path
    uint64_t offset = 0, length = 0;
    PicRole role = PIC_PIXELS;
};

struct InsertRecord {
    std::string name, set, key;
    bool pal0 = false, index0_transparent = false; // as the extraction applied them
    bool full_range = false;
    bool kept = false;                             // colour table and pixels held
    int32_t width = 0, height = 0;
    uint16_t bpp = 0;
    std::vector<uint8_t> palette, pixels;
    std::string content_sha256; // of the held picture (docs/manifest.md), when hashed
    std::vector<InsertRange> ranges;
    PicLayout layout = {};
};

struct InsertSource {
    bool hashed = false;      // set before insert_gather: kept records get their content hash
    bool rewrite_all = false; // set before insert_gather: unchanged pictures keep their pixels too
    InsertOptions options;
    std::vector<InsertRecord> records;
};

struct InsertFile {
    std::string path;   // as found
    std::string key;    // "FACE_012"
    FilePicture pic;    // its pixels and palette only while held
    bool held = true;   // else they are read again from path
    bool matched = false, unchanged = false; // by insert_gather
    // A frame of a sheet: its filename in the atlas ("" for a picture file
    // of its own), its place, and its number in the atlas's order.
    std::string frame;
    uint32_t frame_x = 0, frame_y = 0;
    size_t frame_order = 0;
    // A sheet's first frame: the refusal of pixels outside every frame,
    // made unless a frame of the sheet is refused as moved or resized.
    std::string stray;
};

struct InsertPlan {
    std::vector<DiscPatch> patches;
    std::vector<std::string> changed;   // the files of the pictures that change
    std::vector<std::string> affected;  // other pictures whose bytes change
    std::vector<std::string> ranges;    // "GAME/ITEM.GRP 64+512": each patch
    uint64_t inexact = 0;               // pixels not exactly representable
};

// The key of a file or record name: without folder and extension, upper case.
std::string insert_key(const std::string &name);

int insert_gather(const InsertOptions &opts, std::vector<InsertFile> *files, InsertSource *out);
int insert_collect(const std::vector<std::string> &args, std::vector<InsertFile> *files,
                   std::vector<std::string> *refusals);
int insert_plan(const InsertSource &source, const std::vector<InsertFile> &files, bool rewrite_all,
                InsertPlan *plan, std::vector<std::string> *refusals);

// The manifest that the pictures came with (docs/manifest.md).
//
// insert_manifest_find gives the manifest.json of the first PICTURES
// folder that has one ("" when none does). insert_manifest_load reads the
// manifest at path and puts its options in *opts: its format version must
// be one this program reads and its transparency one it knows, else it
// returns 2 with *why; a command-line option that says otherwise than the
// manifest (pal0, transparent: given marks those given) is refused the
// same way. A manifest written from another kind of source than SOURCE's
// only gives a warning in *warning.
//
// insert_manifest_check holds every picture file against the manifest and
// SOURCE: a file that the manifest has no record of is refused, and so is
// one whose record's content hash is not that of the picture SOURCE gives
// now under that name (the pictures were extracted from another disc, or
// with other options).
struct InsertManifest {
    std::string path;
    CheckManifest doc;
};

struct InsertGiven {
    bool pal0 = false, transparent = false; // on the command line
    bool full_range = false, every_sprite = false;
};

std::string insert_manifest_find(const std::vector<std::string> &pictures);
int insert_manifest_load(const std::string &path, const std::string &source, const InsertGiven &given,
                         InsertManifest *out, InsertOptions *opts, std::string *why, std::string *warning);
void insert_manifest_check(const InsertManifest &m, const InsertSource &source, const std::vector<InsertFile> &files,
                           std::vector<std::string> *refusals);

#endif
