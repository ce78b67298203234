// Title pictures: the screens, KUNSHU and TITLE pictures of the root file "0".
//
// ext_title reads up to 700,000 bytes of "%c:\0" from offset 46,080 and
// scans them, 2 bytes at a time, for three six-byte signatures (a tag, the
// width and the height, big-endian), each standing directly in front of a
// palette image record. It hands at most 19 records to the sink (origin:
// the signature as header, the colour words, the pixels, all in "0"): TITLE_0, MAP, OPTION, READY, KUNSHU_0 to KUNSHU_7 and TITLE_1 to
// TITLE_7. No comparison and no record takes a byte from beyond the data
// read: a signature whose six bytes or whose record would run past the end
// is not taken, and the scan goes on 2 bytes further.
//
// Returns 0 when the scan reached the end of the data (whatever it found);
// -1 after a reported failure: the file missing (fread_chk), no screen
// signature or fewer than 636,314 bytes from the first one to the end
// (the unsupported-file message naming "0"; nothing written), or a
// failing picture (palbmp_out), which stops the scan with the files
// written before kept. The working buffer is the extractor's own.
#ifndef HALVORN_EXTRACT_TITLE_H
#define HALVORN_EXTRACT_TITLE_H

#include "image/picture.h"

int ext_title(int drive, const PicSink &sink);

#endif
