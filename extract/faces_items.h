// Faces of the generals and the items: two palette picture sets that are
// read whole from one disc file each and handed to the sink as records.
//
// ext_face reads the first 323,584 bytes of "%c:\FACEFONT.GRP": a palette
// of 256 colour words at offset 0 shared by every face, 512 bytes that no
// picture uses, then 140 faces of 48 x 48 one-byte indices (rows top first)
// from offset 1,024. It writes FACE_000.BMP to FACE_139.BMP, 8 bits per
// pixel.
//
// ext_item reads the first 14,400 bytes of "%c:\GAME\ITEM.GRP": 25 records
// of 576 bytes, each 16 colour words, 32 unused bytes, then 32 rows of 16
// bytes of 4-bit indices (left pixel in the high bits). Record n - 1 gives
// ITEM_%02d.BMP for n = 1 to 25, 4 bits per pixel.
//
// Each record's origin is its palette's colour words and its pixel bytes
// (linear indices). drive is the drive letter as typed. Both return 0 when
// every picture was taken and -1 after the first failure, which has then
// been reported through the sink (missing file, a file shorter than the
// read size, a picture that could not be written); the pictures taken
// before it stay. The working
// buffers are the extractors' own and last only for the call.
#ifndef HALVORN_EXTRACT_FACES_ITEMS_H
#define HALVORN_EXTRACT_FACES_ITEMS_H

#include "image/picture.h"

int ext_face(int drive, const PicSink &sink);
int ext_item(int drive, const PicSink &sink);

#endif
