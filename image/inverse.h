// The way back from a picture to the disc bytes it was decoded from: the
// inverse of each layout of the picture record (image/picture.h) and of
// the colour decoding (image/colour.h).
//
// pic_inverse takes the record of a picture as the extractor made it
// (its colour table and pixels as decoded), the disc bytes of each of its
// ranges (range_bytes[i] holds ranges[i].length bytes), and the picture
// as its file now holds it (image/picture_read.h). It gives, for each
// range that the picture determines, the bytes the range must hold for
// the picture to decode as the file shows it, and a mask of the bits the
// picture determines (the other bits are the disc's, as given): for four
// bits a pixel a mask of one nibble, so two pictures that share a byte
// each own their half.
//
//   24 bits (PIC_DIRECT15): each pixel of the cut rectangle becomes a
//   colour word: each 8-bit channel to the 5-bit value whose decoding is
//   nearest (the default decoding multiplies by 8, so 255 comes back as
//   31; with full_range the decoding is (c << 3) | (c >> 2), and each
//   channel goes to the level of that range nearest to it), bit 15 as the
//   disc word has it; a colour that the disc word already decodes to
//   keeps the disc word exactly. Pixels that are not exactly a decoded
//   colour are counted in *inexact. Words outside the rectangle are not
//   touched.
//   4 and 8 bits (PIC_INDEXED linear or tiled, PIC_SPRITE): an indexed
//   file's indices go back as they stand, and must lie below the
//   2^bpp colours of the picture, whatever depth the file was saved in;
//   the file's colour table entries that differ from the picture's are
//   colour edits (written back as words as above), entries past 2^bpp are
//   ignored, entries a shorter table leaves out are not determined. With
//   pal0 (entry 0 shown as #010101) an entry 0 of #010101 is no edit. A
//   file of colours is matched to the picture's colour table: each colour
//   to the index that has it, where several have it the index the
//   picture has at that pixel, a fully transparent pixel to index 0 when
//   index0_transparent (the extraction made index 0 transparent). It
//   determines no colour word.
//
// *same is true when the file shows exactly the picture of the record
// (pixels and colour table); the asks are filled all the same, so that a
// caller may rewrite unchanged pictures.
//
// pic_unchanged says, without making any ask, that the file shows exactly
// the picture of the record: what pic_inverse would give as *same for a
// picture it does not refuse. It answers false whenever pic_inverse would
// refuse or would have to match colours to the table (an indexed record
// in a file of colours), so a caller can leave a true picture alone and
// give every other one to pic_inverse.
//
// Results: 0; ERR_BAD_ARG with *why for a picture refused (another size,
// an index past the colours, a colour in no entry, a record whose ranges
// do not hold its layout); ERR_NO_MEMORY. No I/O.
#ifndef HALVORN_IMAGE_INVERSE_H
#define HALVORN_IMAGE_INVERSE_H

#include <cstdint>
#include <string>
#include <vector>

#include "image/picture.h"
#include "image/picture_read.h"

struct InverseOptions {
    bool pal0;               // the extraction showed entry 0 as #010101
    bool index0_transparent; // the extraction made index 0 transparent
    bool full_range = false; // the extraction decoded channels to 0-255
};

struct RangeAsk {
    uint8_t range;               // index into the record's ranges
    std::vector<uint8_t> bytes;  // the range's bytes as the picture needs them
    std::vector<uint8_t> mask;   // the bits of each byte that the picture determines
};

struct InverseResult {
    bool same = false;
    uint64_t inexact = 0;
    std::vector<RangeAsk> asks;
};

int pic_inverse(const Picture &rec, const uint8_t *const *range_bytes, const FilePicture &file,
                const InverseOptions &opts, InverseResult *out, std::string *why);

bool pic_unchanged(const Picture &rec, const FilePicture &file, const InverseOptions &opts);

// One 8-bit channel as the 5-bit value whose decoding (times 8, or the
// full range's (c << 3) | (c >> 2) with full_range) is nearest, the
// higher of two equally near; and a colour as a word, bit 15 from
// disc_word, disc_word itself when it decodes to the colour already.
// *exact (may be null) says whether the word decodes to the colour.
uint32_t enc_ss_channel(uint32_t v, bool full_range);
uint16_t enc_ss_word(uint8_t r, uint8_t g, uint8_t b, uint16_t disc_word, bool full_range, bool *exact);

#endif
