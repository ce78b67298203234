// The disc file reader: the program's only way of reading input files.
//
// fread_chk reads one block of size bytes from offset of the file that
// path names (a drive-letter path such as "E:\GAME\ITEM.GRP") into buffer,
// through disc_read: on a folder root the file is opened and closed within
// the call; on an image or drive root the source stays open and its
// directories are cached between calls (disc/disc_image.h).
//
// Returns, in allow-short mode (allow_short true): the number of bytes
// read, 0 to size; in exact mode: 0 when exactly size bytes were read,
// ERR_READ otherwise. In both modes: ERR_BAD_ARG (not reported) when path
// or buffer is null or size or offset is negative; -1 when the file cannot
// be opened, after reporting ERR_NO_FILE with the path as formatted (and
// leaving the reason, as disc_failure gives it, as context for the
// command line's message).
// A read error that is not the end of the file (a path naming a folder,
// an I/O error) is ERR_READ in exact mode; in allow-short mode it is
// reported here with the label "fread_chk" and -1 is returned, so callers
// stop as for a missing file. Memory that runs out in the disc reader is
// ERR_NO_MEMORY the same way: returned in exact mode, reported (label
// "fread_chk") with -1 returned in allow-short mode. Only the first n
// bytes of buffer are written.
#ifndef HALVORN_APP_FREAD_CHK_H
#define HALVORN_APP_FREAD_CHK_H

#include <cstdint>

int fread_chk(const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset);

#endif
