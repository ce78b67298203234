// ISO 9660 structures of a CD data track: volume descriptors and directory
// records, parsed from byte buffers that the caller has read.
//
// Everything here is pure parsing of untrusted bytes: no I/O, no state.
// The functions read only within the (pointer, length) they are given and
// report a malformed structure with ISO_BAD; extents they return are raw
// field values that the caller still has to check against the image.
// Entries own their names (std::string); nothing points into the input.
#ifndef HALVORN_DISC_ISO9660_H
#define HALVORN_DISC_ISO9660_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t ISO_SECTOR = 2048;      // logical block size; the only one a CD uses
constexpr uint32_t ISO_FIRST_VD = 16;      // sector of the first volume descriptor
constexpr uint32_t ISO_RECORD_FIXED = 33;  // bytes of a directory record before its name

enum {
    ISO_OK = 0,
    ISO_BAD = -1,
};

// Kinds of volume descriptor (byte 0 of the descriptor's sector).
enum {
    ISO_VD_PRIMARY = 1,
    ISO_VD_TERMINATOR = 255,
};

// A file or directory as a directory record gives it. lba already counts
// the extended attribute record, so it is the first sector of the data.
struct IsoEntry {
    std::string key;   // iso_name_key of the recorded name
    uint64_t lba = 0;  // first data sector, counted from the track's start
    uint64_t size = 0; // bytes of data
    bool is_dir = false;
};

// The name as the program compares it: ASCII lower case, without the
// version suffix (";" and digits) and without the "." that ISO 9660 keeps
// after a name that has no extension ("0.;1" gives "0").
std::string iso_name_key(const char *name, size_t len);

// Examines one volume descriptor sector. Returns its kind (0-255) and, for
// a primary volume descriptor, fills *root from its root directory record;
// ISO_BAD when the sector is no volume descriptor ("CD001" missing) or a
// primary descriptor with another block size or a broken root record.
int iso_volume_descriptor(const uint8_t *sector, size_t len, IsoEntry *root);

// Appends the entries of one directory sector to *out. limit is how many
// bytes of this sector belong to the directory (2048, or less in its last
// sector). The records "." and ".." and associated files are left out.
// Returns ISO_OK, or ISO_BAD for a record shorter than its fixed part,
// running past limit, or with a name longer than the record.
int iso_dir_sector(const uint8_t *sector, size_t limit, std::vector<IsoEntry> *out);

#endif
