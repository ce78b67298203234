// Whole small files (atlases, palette files) written and announced as the
// pictures are.
//
// file_out writes len bytes of data as the file path (in the current
// folder), through platform/outfile.h like every output file, announced
// with report_done once whole and closed. 0; ERR_BAD_ARG for a null path;
// ERR_WRITE when the file could not be created, written or closed in full
// (then removed and not announced). Prints nothing on failure.
#ifndef HALVORN_APP_FILE_OUT_H
#define HALVORN_APP_FILE_OUT_H

#include <cstddef>
#include <cstdint>

int file_out(const char *path, const uint8_t *data, size_t len);

#endif
