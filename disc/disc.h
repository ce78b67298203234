// Drive-letter paths: how a path formatted from "%c:\..." reaches the disc.
//
// The drive letter L (either case) names a root: the value of the
// environment variable HALVORN_DRIVE_<L in upper case> when it is set and
// not empty, otherwise the folder /mnt/<L in lower case>. When the root is
// a folder, the components after "L:\" are looked up one by one: the exact
// name first, else the entry whose name matches without regard to ASCII
// case and without an ISO 9660 version suffix (";1", or ".;1" on a name
// without extension); of several such entries the first in byte order of
// their names. When the root is a regular file or a block device it is a
// disc source (an image or a drive), read by disc_image_read.
//
// On Windows the letter is a drive of the system: the path goes to the
// file system exactly as formatted, drive letter and backslashes.
#ifndef HALVORN_DISC_DISC_H
#define HALVORN_DISC_DISC_H

#include <cstdint>
#include <string>
#include <vector>

enum {
    DISC_NO_FILE = -1,  // the root, a component or the file is not there
    DISC_IO_ERROR = -2, // opened, but reading failed (not the end of the file)
    DISC_NO_MEMORY = -3, // a disc image's directory or map took more memory than there is
};

// Why the last disc_read that failed found no file or could not read it.
enum {
    DISC_WHY_ABSENT = 0,   // not there, or no more is known
    DISC_WHY_PAST_END = 1, // the file's extent, or a directory on its way, lies past the image's end
    DISC_WHY_SYSTEM = 2,   // the system refused to open it; the reason is its error number
};

// The reason for the last disc_read's failure (DISC_WHY_ABSENT after one
// that succeeded); *err is set to the system's error number for
// DISC_WHY_SYSTEM and 0 otherwise. The dialogue shows none of this: a
// file that is not there, lies past the end or cannot be opened is the
// same missing file to it.
int disc_failure(int *err);

// Finds name in folder dir: the exact name, else the first entry in byte
// order whose iso_name_key (case and ISO 9660 version suffix aside) is the
// name's. *path is dir + "/" + the entry ("\\" on Windows, whose own
// lookup ignores case already). False when nothing matches.
bool disc_find_entry(const std::string &dir, const std::string &name, std::string *path);

// The root that drive letter names: HALVORN_DRIVE_<letter in upper case>
// when set and not empty, else /mnt/<letter in lower case>. False when
// letter is not an ASCII letter.
bool disc_root(char letter, std::string *root);

// Maps every drive letter to root from now on, in place of the variables
// and /mnt (the command line's SOURCE, as given). 0, or the system's
// reason when root cannot be opened. On POSIX systems a folder root is
// held open and every lookup starts from it, and an image root is the one
// disc_image_probe opened under the same name and keeps open, so that the
// root stays right however the program changes folder afterwards and
// however deep the working folder is. On Windows root is made absolute
// and replaces the letter's drive: "L:\A\B" reads root\A\B, or A\B
// inside root when root is a disc image.
int disc_set_root(const std::string &root);

// Reads up to size bytes from byte offset of the file that path names into
// buf. Returns the number of bytes delivered (less than size when the file
// ends first, 0 for an offset at or past its end), DISC_NO_FILE,
// DISC_IO_ERROR or DISC_NO_MEMORY (never an exception). size and offset must be 0 or more. Writes only the bytes
// it returns. A disc file is opened without waiting and read only when it
// is a regular file: a folder, a FIFO, a socket or a device under its name
// gives DISC_IO_ERROR at once (0 for a size of 0). On a folder root the
// file is opened and closed within the call; an image or drive root stays
// open, its directories cached, as disc_image_read says.
int64_t disc_read(const char *path, uint8_t *buf, int64_t size, int64_t offset);

// One read that a run will make: bytes [offset, offset + length) of the
// disc file that path ("L:\\A\\B") names, clipped to the file.
struct DiscPlanRead {
    std::string path;
    uint64_t offset;
    uint64_t length;
};

// Tells the disc source the reads that the run will make, in order, so
// that a CHD decodes their hunks ahead and keeps those read again
// (disc/chd.h). A hint only: reads outside it work as before, a path that
// names no file of the source is left out, and a folder or a source that
// is no CHD ignores it. Replaces an earlier plan; never fails.
void disc_plan(const std::vector<DiscPlanRead> &reads);

#endif
