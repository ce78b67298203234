// Fuzz target: the picture file readers of the inserter
// (image/picture_read.h), BMP and PNG as pic_read_file picks them, and the
// inverse of a small indexed picture over what they read.
//
// Every input either reads (then its pixels and colour table have exactly
// the sizes the picture's width, height and kind say, and every index of a
// 4-bit record's inverse is checked against its 16 colours) or is refused
// with a reason. The input is the file; its signature picks the reader.
//
// Seeds: BMP and PNG files that halvorn-extract writes from the sample
// disc (scripts/fuzz.sh).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/inverse.h"
#include "image/picture_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FilePicture pic;
    std::string why;
    const int r = pic_read_file(data, size, &pic, &why);
    if (r == PIC_READ_DAMAGED && why.empty()) abort();
    if (r != PIC_READ_OK) return 0;
    const uint64_t pixels = uint64_t(pic.width) * pic.height;
    if (pixels == 0 || pixels > kPicReadMaxPixels) abort();
    if (pic.pixels.size() != pixels * (pic.indexed ? 1 : 4)) abort();
    if (pic.palette.size() % 4 != 0) abort();

    // A 4-bit picture of the read size over bytes of its own: the inverse
    // must refuse or fill its ranges, never read outside them.
    if (pixels > 4096) return 0;
    static uint8_t pal[64], words[32], disc[4096];
    const uint64_t bytes = (pixels + 1) / 2;
    Picture rec = {};
    rec.name = "FUZZ.BMP";
    rec.set = "fuzz";
    rec.width = int32_t(pic.width);
    rec.height = int32_t(pic.height);
    rec.bpp = 4;
    rec.palette = pal;
    std::string rows(pic_stride(rec.width, 4) * pic.height, '\0');
    rec.pixels = reinterpret_cast<const uint8_t *>(rows.data());
    rec.pixels_len = rows.size();
    pic_range(&rec, "FUZZ", 0, bytes, PIC_PIXELS);
    pic_range(&rec, "FUZZ", 0, 32, PIC_PALETTE);
    rec.layout.kind = PIC_SPRITE;
    rec.layout.colours = 16;
    const uint8_t *at[2] = {disc, words};
    InverseResult out;
    const int st = pic_inverse(rec, at, pic, InverseOptions{false, true}, &out, &why);
    if (st == 0)
        for (const RangeAsk &a : out.asks)
            if (a.bytes.size() != rec.ranges[a.range].length || a.mask.size() != a.bytes.size()) abort();
    return 0;
}
