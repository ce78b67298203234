#include "extract/meet.h"

#include <cstdint>
#include <cstdio>

#include "extract/palette_record.h"
#include "image/colour.h"
#include "image/layout.h"
#include "image/picture.h"

namespace {

// A meeting screen: 256 rows of 512 one-byte palette indices, top row
// first, of which the top-left 320 x 240 is shown.
constexpr int32_t kMeetBytes = 131072;
constexpr int32_t kPaletteOffset = 9440; // of the 256 colour words in MT_VDP?.GRP
constexpr int32_t kPaletteBytes = 512;

// The digit of the palette file MT_VDP<digit>.GRP of each meeting screen,
// by screen number.
constexpr uint8_t kPaletteDigit[] = {0, 5, 3, 6};

uint8_t meet_buf[kMeetBytes];
uint8_t meet_pal[256 * 4];

// GMOVER.BIN, offsets from the start of the file: at 7 the start byte d,
// the offset of the first record; at d a palette image record of 16 colour
// words and 512 x 256 pixels of 4 bits; right after it one of 16 colour
// words and 184 x 24 pixels of 4 bits; right after that 48 x 48 pixels of
// 8 bits without a palette.
constexpr int32_t kGmoverBytes = 70400;
constexpr uint32_t kStartByteAt = 7;
constexpr uint32_t kFirstRecord = 32 + 256 * 256;
constexpr uint32_t kSecondRecord = 32 + 92 * 24;
constexpr uint32_t kThirdPixels = 48 * 48;
// The largest start byte still keeps all three inside the bytes read, and
// the face palette placed in front of the third picture stays within the
// second record.
static_assert(255 + kFirstRecord + kSecondRecord + kThirdPixels <= uint32_t(kGmoverBytes),
              "the game-over pictures leave the file's bytes");
static_assert(kSecondRecord >= uint32_t(kPaletteBytes),
              "the face palette would reach into the first record");

uint8_t gmover[kGmoverBytes];

} // namespace

int ext_meet(int drive, const PicSink &sink)
{
    char name[32], pal_disc[32], pix_disc[32];
    Picture pic = {};
    pic.name = name;
    pic.set = "screens";
    pic.width = 320;
    pic.height = 240;
    pic.bpp = 8;
    pic.palette = meet_pal;
    pic.pixels = meet_buf;
    pic.pixels_len = 320 * 240;
    pic.layout.kind = PIC_INDEXED;
    pic.layout.src_w = 512;
    pic.layout.src_h = 256;
    pic.layout.colours = 256;
    for (int i = 0; i < int(sizeof kPaletteDigit); i++) {
        snprintf(name, sizeof name, "%c:\\GAME\\MT_VDP%1d.GRP", drive, kPaletteDigit[i]);
        if (pic_read(sink, name, meet_buf, kPaletteBytes, kPaletteOffset)) return -1;
        pic_disc_path(name, pal_disc, sizeof pal_disc);
        // 256 words from a buffer of ours into a separate palette: it
        // cannot fail.
        dec_ss_pal(meet_buf, meet_pal, 256, sink.pal0, sink.full_range);
        snprintf(name, sizeof name, "%c:\\GAME\\MEET%02d.BMP", drive, i);
        if (pic_read(sink, name, meet_buf, kMeetBytes, 0)) return -1;
        pic_disc_path(name, pix_disc, sizeof pix_disc);
        snprintf(name, sizeof name, "MEET%02d.BMP", i);
        if (sink.error(sink.ctx, cutimage(meet_buf, meet_buf, 512, 256, 320, 240, 0, 0, 8), "cutimage"))
            return -1;
        // The shown rows' bytes run from the frame's first byte to the
        // 320th byte of row 239.
        pic.range_count = 0;
        pic_range(&pic, pal_disc, kPaletteOffset, kPaletteBytes, PIC_PALETTE);
        pic_range(&pic, pix_disc, 0, 239 * 512 + 320, PIC_PIXELS);
        if (pic_put(sink, pic)) return -1;
    }
    return 0;
}

int ext_gmover(int drive, const PicSink &sink)
{
    char name[32], disc[32], face_disc[32];
    snprintf(name, sizeof name, "%c:\\GAME\\GMOVER.BIN", drive);
    if (pic_read(sink, name, gmover, kGmoverBytes, 0)) return -1;
    pic_disc_path(name, disc, sizeof disc);
    const uint32_t d = gmover[kStartByteAt];
    uint8_t *first = gmover + d;

    // Every record: the start byte that locates the first, then its colour
    // words and its pixels.
    Picture pic = {};
    pic.name = name;
    pic.set = "screens";
    pic.layout.kind = PIC_INDEXED;

    // Two 4-bit pixels share a byte, so cutting 160 of the 256 bytes of
    // each of the first 240 rows keeps the top-left 320 x 240 pixels,
    // packed right behind the 16 colour words.
    if (sink.error(sink.ctx, cutimage(first + 32, first + 32, 256, 256, 160, 240, 0, 0, 8), "cutimage"))
        return -1;
    snprintf(name, sizeof name, "GMOVER_%1d.BMP", 1);
    pic.width = 320;
    pic.height = 240;
    pic.bpp = 4;
    pic.layout.src_w = 512;
    pic.layout.src_h = 256;
    pic_range(&pic, disc, kStartByteAt, 1, PIC_HEADER);
    pic_range(&pic, disc, d, 32, PIC_PALETTE);
    pic_range(&pic, disc, d + 32, 239 * 256 + 160, PIC_PIXELS);
    if (!palbmp_out(sink, &pic, first)) return -1;

    // The second record follows the first at its uncropped length.
    const uint8_t *second = first + kFirstRecord;
    snprintf(name, sizeof name, "GMOVER_%1d.BMP", 2);
    pic.width = 184;
    pic.height = 24;
    pic.layout.src_w = 184;
    pic.layout.src_h = 24;
    pic.range_count = 1;
    pic_range(&pic, disc, d + kFirstRecord, 32, PIC_PALETTE);
    pic_range(&pic, disc, d + kFirstRecord + 32, kSecondRecord - 32, PIC_PIXELS);
    const uint8_t *third = palbmp_out(sink, &pic, second);
    if (!third) return -1;

    // The face palette goes over the last 512 pixel bytes of the second
    // record, already written, so that a palette image record of 8 bits
    // stands right in front of the third picture.
    uint8_t *record = gmover + (third - gmover) - kPaletteBytes;
    snprintf(name, sizeof name, "%c:\\FACEFONT.GRP", drive);
    if (pic_read(sink, name, record, kPaletteBytes, 0)) return -1;
    pic_disc_path(name, face_disc, sizeof face_disc);
    snprintf(name, sizeof name, "GMOVER_%1d.BMP", 3);
    pic.width = 48;
    pic.height = 48;
    pic.bpp = 8;
    pic.layout.src_w = 48;
    pic.layout.src_h = 48;
    pic.layout.palette_borrowed = true;
    pic.range_count = 1;
    pic_range(&pic, face_disc, 0, kPaletteBytes, PIC_PALETTE);
    pic_range(&pic, disc, d + kFirstRecord + kSecondRecord, kThirdPixels, PIC_PIXELS);
    if (!palbmp_out(sink, &pic, record)) return -1;
    return 0;
}
