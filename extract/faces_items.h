// Faces of the generals and the items: two palette picture sets that are
// read whole from one disc file each and written with bmp_out.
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
// drive is the drive letter as typed. Both return 0 when every picture was
// written and -1 after the first failure, which has then been reported
// (missing file, a file shorter than the read size, an output file that
// could not be written); the pictures written before it stay. The working
// buffers are the extractors' own and last only for the call.
#ifndef HALVORN_EXTRACT_FACES_ITEMS_H
#define HALVORN_EXTRACT_FACES_ITEMS_H

int ext_face(int drive);
int ext_item(int drive);

#endif
