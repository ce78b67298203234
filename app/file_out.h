// Output files created, written and closed as the pictures are: through
// platform/outfile.h, each failure's reason handed to the reporting layer
// (report_write_failed) and a file that did not come out whole removed.
//
// file_create announces path as being written (report_writing) and
// creates it: its handle, or OUT_FAILED with the reason reported.
//
// file_finish ends a file that file_create made: written says whether
// every write into it succeeded. Closed: 0. Otherwise (a failed write, or
// the close) ERR_WRITE, with the reason reported and the file removed. It
// announces nothing: the caller says report_done once the file is whole.
//
// file_put writes len bytes of data as the whole file path, with the two
// above: 0; ERR_BAD_ARG for a null path; ERR_WRITE when the file could
// not be created, written or closed in full (then removed).
//
// file_out is file_put announced with report_done once whole and closed,
// for whole small files (atlases, palette files). Prints nothing on
// failure.
#ifndef HALVORN_APP_FILE_OUT_H
#define HALVORN_APP_FILE_OUT_H

#include <cstddef>
#include <cstdint>

int file_create(const char *path);
int file_finish(int fd, const char *path, bool written);
int file_put(const char *path, const uint8_t *data, size_t len);
int file_out(const char *path, const uint8_t *data, size_t len);

#endif
