// The parts of reading a drive-letter path that every system shares: the
// path's components, the lookup of one component in a host folder, the
// read of one disc file from the host's file system and the reason of the
// last failure. Used by disc/disc.cpp, disc/disc_win.cpp and, for the
// failure's reason, disc/disc_image.cpp only.
//
// disc_components splits what follows "L:\" at each backslash. False when
// a component could change what the path names: empty, "." or "..", or
// holding a '/'.
//
// disc_find_entry_at is disc_find_entry (disc/disc.h) with dir relative
// to folder (a folder held by platform/hostdir.h, or IN_HERE). A folder on
// the way that the system refuses (EACCES, ...) is noted for
// disc_failure; a missing one is only absent.
//
// disc_read_host reads up to size bytes from offset of the file host names
// on the host's file system (relative to the open folder descriptor
// folder on POSIX, IN_HERE for the current folder), as disc_read does: the count, DISC_NO_FILE
// when it cannot be opened, DISC_IO_ERROR when it is not a regular file
// (0 for a size of 0, as reading a folder in place of a file gives) or the
// read fails. The file is opened without waiting and closed again. A file
// that is there but cannot be opened (EACCES, ...) is DISC_NO_FILE too,
// with its reason noted for disc_failure; a missing one (ENOENT, ENOTDIR)
// is only absent.
//
// disc_note_failure sets what disc_failure gives next; disc_read notes
// DISC_WHY_ABSENT as it begins.
#ifndef HALVORN_DISC_DISC_FILE_H
#define HALVORN_DISC_DISC_FILE_H

#include <cstdint>
#include <string>
#include <vector>

bool disc_components(const char *after_root, std::vector<std::string> *components);
bool disc_find_entry_at(int folder, const std::string &dir, const std::string &name, std::string *path);
int64_t disc_read_host(int folder, const char *host, uint8_t *buf, int64_t size, int64_t offset);
void disc_note_failure(int why, int err);

#endif
