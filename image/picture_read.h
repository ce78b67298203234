// Picture files read back: BMP and PNG bytes to one plain picture, for the
// way back from edited files to disc bytes.
//
// A FilePicture is what a picture file holds, whatever the editor that
// saved it: width, height, and either palette indices (indexed: one byte
// per pixel, the file's colour table as red, green, blue, alpha entries,
// alpha 255 where the file gives none) or colours (one red, green, blue,
// alpha quad per pixel). Rows top first, no filler.
//
// pic_read_bmp takes an uncompressed BMP: the 14-byte file header and an
// information header of 40 bytes or one of the later, longer forms, 1, 4
// or 8 bits with a colour table (its size from the colours-used field, or
// 2^bpp), or 24 or 32 bits (32 bits also with bit-field masks); rows
// bottom first (positive height) or top first (negative height). What
// our own writer writes is one case of it.
//
// pic_read_png takes a PNG of any colour type and depth: a palette file
// stays indexed (its PLTE, with tRNS as the entries' alpha), every other
// one becomes colours. The codec is libspng; a build without it refuses
// every PNG (PIC_READ_NO_PNG).
//
// pic_read_file picks the reader by the first bytes ("BM", the PNG
// signature), not by the name.
//
// Untrusted bytes: every size is checked in 64 bits against the bytes
// given before use; a picture of more than kPicReadMaxPixels pixels is
// refused. Results: PIC_READ_OK, PIC_READ_DAMAGED with *why saying what
// is wrong, PIC_READ_NO_PNG, PIC_READ_NO_MEMORY. No I/O.
#ifndef HALVORN_IMAGE_PICTURE_READ_H
#define HALVORN_IMAGE_PICTURE_READ_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
    PIC_READ_OK = 0,
    PIC_READ_DAMAGED = -1,
    PIC_READ_NO_PNG = -2,
    PIC_READ_NO_MEMORY = -3,
};

// 64 M pixels: far above any picture of the disc (the largest is 640 x
// 480), low enough that a hostile header cannot ask for gigabytes.
constexpr uint64_t kPicReadMaxPixels = uint64_t(1) << 26;

struct FilePicture {
    uint32_t width = 0, height = 0;
    bool indexed = false;
    uint16_t file_bpp = 0;          // the depth as the file stores it
    std::vector<uint8_t> palette;   // indexed: entries of red, green, blue, alpha
    std::vector<uint8_t> pixels;    // indexed: one index a pixel; else red, green, blue, alpha a pixel
};

int pic_read_bmp(const uint8_t *data, size_t size, FilePicture *out, std::string *why);
int pic_read_png(const uint8_t *data, size_t size, FilePicture *out, std::string *why);
int pic_read_file(const uint8_t *data, size_t size, FilePicture *out, std::string *why);

#endif
