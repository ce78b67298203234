#include "extract/event.h"

#include <cstdint>
#include <cstdio>

#include "base/status.h"
#include "image/colour.h"
#include "image/picture.h"

namespace {

// A frame: 512 x 256 colour words, 1,024 bytes per row, top row first.
constexpr uint32_t kFrameW = 512;
constexpr uint32_t kFrameH = 256;
constexpr int32_t kFrameBytes = int32_t(kFrameW * kFrameH * 2);

// The visible rectangle of each picture number: x is the frame column and
// y the frame row of its top left pixel. The rows cover 1 to 169 in order.
struct EventRect {
    int first, last;
    uint32_t x, y, width, height;
};

constexpr EventRect kRects[] = {
    {1, 144, 16, 16, 288, 136},
    {145, 145, 16, 16, 288, 138},
    {146, 154, 16, 16, 288, 136},
    {155, 160, 0, 0, 320, 240},
    {161, 169, 0, 0, 320, 241},
};

// The rows cover 1 to 169 without gap or overlap; every rectangle lies
// inside the frame, and its 24-bit rows (3 bytes per pixel; the widths are
// multiples of 4, so rows carry no filler) fit the buffer that held the
// frame, which dec_ss_hc_cut fills in place.
constexpr bool rects_fit()
{
    int next = 1;
    for (const EventRect &r : kRects) {
        if (r.first != next || r.last < r.first) return false;
        next = r.last + 1;
        if (r.x + r.width > kFrameW || r.y + r.height > kFrameH) return false;
        if (r.width % 4 != 0 || uint64_t(r.width) * r.height * 3 > uint64_t(kFrameBytes))
            return false;
    }
    return next == 170;
}
static_assert(rects_fit(), "the rectangle table does not fit the frames");

uint8_t frame[kFrameBytes];

} // namespace

int ext_event(int drive, const PicSink &sink)
{
    char path[32], disc[32], name[32];
    Picture pic = {};
    pic.name = name;
    pic.set = "events";
    pic.bpp = 24;
    pic.layout.kind = PIC_DIRECT15;
    pic.layout.src_w = kFrameW;
    pic.layout.src_h = kFrameH;
    for (const EventRect &r : kRects) {
        pic.width = int32_t(r.width);
        pic.height = int32_t(r.height);
        pic.pixels_len = size_t(pic_stride(pic.width, 24) * r.height);
        pic.layout.cut_x = r.x;
        pic.layout.cut_y = r.y;
        for (int n = r.first; n <= r.last; n++) {
            snprintf(path, sizeof path, "%c:\\EVENT\\EV%03d.BMP", drive, n);
            // The writer's room, asked for before the read: the frame stays
            // as read until the put (a manifest hashes its ranges there).
            uint8_t *room = pic_room(sink, pic);
            if (pic_read(sink, path, frame, kFrameBytes, 0)) return -1;
            snprintf(name, sizeof name, "EV%03d.BMP", n);
            // The cut and the conversion in one pass over the frame: into
            // the writer's room, bottom row first, where it has one (the
            // rows then go out without another copy), else in place, with
            // the bytes that cutimage and dec_ss_hc in turn would leave.
            int st = room ? dec_ss_hc_cut_up(frame, room, kFrameW, kFrameH, r.width, r.height, r.x, r.y,
                                             sink.full_range)
                          : dec_ss_hc_cut(frame, frame, kFrameW, kFrameH, r.width, r.height, r.x, r.y,
                                          sink.full_range);
            if (sink.error(sink.ctx, st, "dec_ss_hc")) return -1;
            // The words from the rectangle's first to its last.
            pic_disc_path(path, disc, sizeof disc);
            pic.pixels = room ? room : frame;
            pic.rows_in_room = room != nullptr;
            pic.range_count = 0;
            pic_range(&pic, disc, 2 * (uint64_t(r.y) * kFrameW + r.x),
                      2 * (uint64_t(r.height - 1) * kFrameW + r.width), PIC_PIXELS);
            if (pic_put(sink, pic)) return -1;
        }
    }
    return 0;
}
