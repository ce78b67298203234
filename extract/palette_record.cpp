#include "extract/palette_record.h"

#include "base/status.h"
#include "image/colour.h"

const uint8_t *palbmp_out(const PicSink &sink, Picture *pic, const uint8_t *record)
{
    // The record's palette must fit the 256 entries below, and its rows
    // must be whole BMP rows, or the writer would read past the record.
    const uint16_t bpp = pic->bpp;
    if (bpp > 8 || (int64_t(pic->width) * bpp) % 32 != 0) {
        sink.error(sink.ctx, ERR_BAD_ARG, "palbmp_out");
        return nullptr;
    }
    uint32_t n = 1u << bpp;
    uint8_t palette[256 * 4];
    if (sink.error(sink.ctx, dec_ss_pal(record, palette, n, sink.pal0, sink.full_range), "dec_ss_pal")) return nullptr;
    const uint8_t *pixels = record + 2 * n;
    const size_t bytes = (uint32_t(pic->width) * uint32_t(pic->height) * bpp) / 8;
    pic->palette = palette;
    pic->pixels = pixels;
    pic->pixels_len = bytes;
    pic->layout.colours = n;
    int r = pic_put(sink, *pic);
    pic->palette = nullptr;
    return r ? nullptr : pixels + bytes;
}
