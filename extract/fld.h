// Battle backgrounds: the 31 files "%c:\GAME\FLD001.BIN" to FLD031.BIN.
//
// Each file begins with three palette image records back to back, 230,432
// bytes in all: at offset 0 a 4-bit record of 512 x 256 pixels (16 colour
// words, then rows of 256 bytes), at 65,568 an 8-bit record of 512 x 256
// (256 colour words, then rows of 512 bytes), and at 197,152 an 8-bit
// record of 512 x 64 whose pixels are 512 tiles of 8 x 8 (64 bytes each,
// lines top first), 64 tiles across and 8 tile rows down, in reading
// order. The third record is untiled in place before it is written.
//
// ext_fld hands the sink FLD%03d_%d.BMP with the file number and the
// record number 1 and 2 for every file, and 0 as well for files 3 and 10
// only: 64 pictures, each with its colour words and pixel bytes as origin
// (the third record's layout tiled, 8 x 8 tiles, 64 across). drive is the drive letter as typed. Returns 0 after file 31 and
// -1 after the first failure, which has been reported (missing file, a
// file shorter than 230,432 bytes, a failed untiling, an output file that
// could not be written); the pictures written before it stay and later
// files are not read. The working buffer is the extractor's own.
#ifndef HALVORN_EXTRACT_FLD_H
#define HALVORN_EXTRACT_FLD_H

#include "image/picture.h"

int ext_fld(int drive, const PicSink &sink);

#endif
