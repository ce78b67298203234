// Disc sources that are not folders: disc images and drives.
//
// disc_image_read is disc_read for a root that is a regular file or a
// block device. components are the path components after "L:\", in order
// (each non-empty, never "." or ".."). Same results as disc_read: the
// number of bytes delivered from offset up to size, clipped at the end of
// the file as its directory record gives it; DISC_NO_FILE when the source
// is no disc image, the file is not in its ISO 9660 file system, or the
// directories or the file's extent are malformed or lie past the image's
// end (disc_failure, disc/disc.h, then tells DISC_WHY_PAST_END); DISC_IO_ERROR when reading the image fails, when the path names
// a directory and size is above 0 (as reading a folder does), or when the
// source, or the file a sheet names, is no regular file (a block device
// also serves as the source): a FIFO, a socket, a folder, a character
// device; DISC_NO_MEMORY when a directory or a CHD's map or hunk does not
// fit in the memory left (the program goes on; nothing is thrown). Every
// file is opened without waiting (platform/infile.h), so
// none of these can hold the program up. The same on POSIX systems and
// on Windows.
//
// The source is recognised by its content: raw 2352-byte sectors (the sync
// pattern at byte 0; MODE1 data from sector byte 16, MODE2 form 1 from 24),
// 2048-byte sectors with "CD001" at sector 16 (an ISO image or an optical
// drive), or a CUE sheet whose first data track (MODE1/2352, MODE2/2352,
// MODE1/2048) lies in the file that the sheet names relative to itself,
// or a CHD ("MComprHD" at byte 0, read by disc/chd.h; a CHD it
// refuses is DISC_NO_FILE).
//
// Every raw sector read (BIN/CUE, a raw BIN, a CHD of raw sectors) is
// checked (disc/cd_sector.h): its sync, its mode (1, or 2 for a MODE2
// track), its address against the place it is read from (the first
// sector of track 1 is 00:02:00; the first sector of a later track gives
// that track's own start), and its EDC. A sector that fails is a read
// error, DISC_IO_ERROR, with disc_image_failure saying which; a sector
// whose EDC (and for mode 1 ECC) bytes are all zero carries no check and
// is read unchecked, which the notice (when one is set) is told once per
// image.
//
// The last source used stays open, its volume descriptor and the
// directories looked up so far kept in state private to this module, so
// that a run of many reads costs the sectors read, not a rescan. The image
// is taken not to change while the program runs. Not thread-safe.
#ifndef HALVORN_DISC_DISC_IMAGE_H
#define HALVORN_DISC_DISC_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int64_t disc_image_read(const std::string &source, const std::vector<std::string> &components,
                        uint8_t *buf, int64_t size, int64_t offset);

// Opens and recognises source as disc_image_read does, without reading a
// file of it: 0, or DISC_NO_FILE or DISC_IO_ERROR with *why (may be null)
// set to the reason in English words ("not a disc image: ...", "the CUE
// sheet names the file \"X.BIN\", which is not there", a CHD's own reason
// such as "CHD version 4: convert it with `chdman copy`"). The source
// stays open for the reads that follow.
int disc_image_probe(const std::string &source, std::string *why);

// Turns the sector check on (the default) or off, for the reads after it.
void disc_image_set_sector_check(bool on);

// The function told, once per image, that an image's sectors carry no EDC
// ("NAME: the image carries no EDC; its sectors are read unchecked");
// null (the default) for none.
void disc_image_set_notice(void (*notice)(const char *text));

// Why the last disc_image_read failed on a sector ("NAME: sector N: EDC
// mismatch" or "NAME: sector N: bad sector header", NAME the file holding
// the sectors), or "" when it did not.
const std::string &disc_image_failure();

// The size of the source kept open: *held the whole sectors its data track
// holds in the file (a CHD: the sectors of its data track), *volume the
// volume space size of its ISO 9660 primary volume descriptor. A volume
// larger than the track means the image was cut short (a download or copy
// that stopped), which is why its later files lie past the end. False when
// no source is open.
bool disc_image_sectors(uint64_t *held, uint64_t *volume);

// What kind of image the source kept open is and where its data track
// lies, for a writer that copies it: file is the file holding the track's
// sectors (the BIN a sheet names; the source itself otherwise), start the
// byte of that file where the track's sector 0 begins, sector_size 2048 or
// 2352, data_offset where the 2048 file-system bytes start in a sector
// (0, 16 or 24), mode the mode byte of its raw sectors, sectors the whole
// sectors the track holds. For a CHD, file is the CHD and start 0. False
// when no source is open.
enum {
    DI_ISO = 1,   // 2048-byte sectors: an ISO image or a drive
    DI_RAW = 2,   // raw 2352-byte sectors with no sheet
    DI_SHEET = 3, // a CUE sheet and the file(s) it names
    DI_CHD = 4,
};
struct DiscImageLayout {
    int kind = 0;
    std::string file;
    uint64_t start = 0;
    uint32_t sector_size = 0;
    uint32_t data_offset = 0;
    int mode = 1;
    uint64_t sectors = 0;
};
bool disc_image_layout(DiscImageLayout *layout);

// The extent of a disc file in the source kept open (opening source as
// disc_image_read does): *lba its first sector counted from the data
// track's sector 0, *size its bytes; the file's bytes lie in consecutive
// sectors from there. 0; DISC_NO_FILE when the path is not a file of the
// image or its extent lies past the data track's end; DISC_IO_ERROR or
// DISC_NO_MEMORY as disc_image_read gives them.
int disc_image_extent(const std::string &source, const std::vector<std::string> &components, uint64_t *lba,
                      uint64_t *size);

// The reads a run will make of the files of source (opened as
// disc_image_read does), in order: bytes [offset, offset + length) of the
// file at components, clipped to it. Handed to a CHD as its plan
// (chd_plan_run); files not in the image are left out; other sources
// ignore it. A hint: nothing fails.
struct DiscImageRead {
    std::vector<std::string> components;
    uint64_t offset = 0;
    uint64_t length = 0;
};
void disc_image_plan(const std::string &source, const std::vector<DiscImageRead> &reads);

// Closes the source kept open and forgets what was read of it, so that the
// next read opens and recognises its source afresh (for a caller that
// replaces an image under the same path).
void disc_image_close();

#endif
