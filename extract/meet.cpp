#include "extract/meet.h"

#include <cstdint>
#include <cstdio>

#include "app/fread_chk.h"
#include "app/status.h"
#include "image/bmp.h"
#include "image/colour.h"
#include "image/layout.h"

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

int ext_meet(int drive)
{
    char name[32];
    for (int i = 0; i < int(sizeof kPaletteDigit); i++) {
        snprintf(name, sizeof name, "%c:\\GAME\\MT_VDP%1d.GRP", drive, kPaletteDigit[i]);
        if (errormes(fread_chk(name, meet_buf, false, kPaletteBytes, kPaletteOffset), "fread_chk"))
            return -1;
        // 256 words from a buffer of ours into a separate palette: it
        // cannot fail.
        dec_ss_pal(meet_buf, meet_pal, 256);
        snprintf(name, sizeof name, "%c:\\GAME\\MEET%02d.BMP", drive, i);
        if (errormes(fread_chk(name, meet_buf, false, kMeetBytes, 0), "fread_chk")) return -1;
        snprintf(name, sizeof name, "MEET%02d.BMP", i);
        if (errormes(cutimage(meet_buf, meet_buf, 512, 256, 320, 240, 0, 0, 8), "cutimage"))
            return -1;
        if (errormes(bmp_out(name, meet_pal, meet_buf, 320, 240, 8), "bmp_out")) return -1;
    }
    return 0;
}

int ext_gmover(int drive)
{
    char name[32];
    snprintf(name, sizeof name, "%c:\\GAME\\GMOVER.BIN", drive);
    if (errormes(fread_chk(name, gmover, false, kGmoverBytes, 0), "fread_chk")) return -1;
    uint8_t *first = gmover + gmover[kStartByteAt];

    // Two 4-bit pixels share a byte, so cutting 160 of the 256 bytes of
    // each of the first 240 rows keeps the top-left 320 x 240 pixels,
    // packed right behind the 16 colour words.
    if (errormes(cutimage(first + 32, first + 32, 256, 256, 160, 240, 0, 0, 8), "cutimage"))
        return -1;
    snprintf(name, sizeof name, "GMOVER_%1d.BMP", 1);
    if (!palbmp_out(name, first, 320, 240, 4)) return -1;

    // The second record follows the first at its uncropped length.
    const uint8_t *second = first + kFirstRecord;
    snprintf(name, sizeof name, "GMOVER_%1d.BMP", 2);
    const uint8_t *third = palbmp_out(name, second, 184, 24, 4);
    if (!third) return -1;

    // The face palette goes over the last 512 pixel bytes of the second
    // record, already written, so that a palette image record of 8 bits
    // stands right in front of the third picture.
    uint8_t *record = gmover + (third - gmover) - kPaletteBytes;
    snprintf(name, sizeof name, "%c:\\FACEFONT.GRP", drive);
    if (errormes(fread_chk(name, record, false, kPaletteBytes, 0), "fread_chk")) return -1;
    snprintf(name, sizeof name, "GMOVER_%1d.BMP", 3);
    if (!palbmp_out(name, record, 48, 48, 8)) return -1;
    return 0;
}
