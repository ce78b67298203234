#include "extract/title.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/status.h"
#include "extract/palette_record.h"
#include "base/bytes.h"
#include "image/picture.h"

namespace {

// The data used: up to 700,000 bytes (0xAAE60) of "0" from offset 46,080
// (0xB400); positions below count from that offset.
constexpr int32_t kReadBytes = 700000;
constexpr int32_t kReadOffset = 46080;

// The data must hold this many bytes (0x9B59A) from the first screen
// signature on, more than the 622,674 that the 19 signatures with their
// records take.
constexpr uint64_t kMinSpan = 636314;

constexpr size_t kSigBytes = 6;

// The screens are named in the order found.
constexpr const char *kScreenNames[] = {"TITLE_0", "MAP", "OPTION", "READY"};

// One row per kind of picture, in the order the kinds are tested at each
// position. The six bytes are the tag (bytes 0-1), then width and height
// big-endian; the record after them is 2^bpp colour words and
// width x height x bpp / 8 pixel bytes. names is the name table of the
// kind, or null when the number itself goes into format. The counter of a
// kind starts at first and takes no picture once it reaches limit.
struct TitleKind {
    uint8_t sig[kSigBytes];
    int32_t width, height;
    uint16_t bpp;
    uint32_t record_bytes;
    const char *format;
    const char *const *names;
    uint8_t first, limit;
};

constexpr TitleKind kKinds[] = {
    {{0x50, 0x50, 0x01, 0x40, 0x00, 0xF0}, 320, 240, 8, 77312, "%s.BMP", kScreenNames, 0, 4},
    {{0x50, 0x50, 0x00, 0xA0, 0x00, 0xF0}, 160, 240, 8, 38912, "KUNSHU_%d.BMP", nullptr, 0, 8},
    {{0x70, 0x70, 0x00, 0x20, 0x00, 0x10}, 32, 16, 4, 288, "TITLE_%d.BMP", nullptr, 1, 8},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
constexpr size_t kScreen = 0; // the kind whose first match is the guard's anchor

// The record lengths of the table agree with width, height and bpp, the
// signature bytes with width and height, and a name table covers its
// counter's whole range. Every record length is even, so the scan stays
// on even positions.
constexpr bool kinds_agree()
{
    for (const TitleKind &k : kKinds) {
        if (k.record_bytes != (2u << k.bpp) + uint32_t(k.width) * uint32_t(k.height) * k.bpp / 8)
            return false;
        if (((k.sig[2] << 8) | k.sig[3]) != k.width || ((k.sig[4] << 8) | k.sig[5]) != k.height)
            return false;
        if (k.record_bytes % 2 != 0) return false;
    }
    return kKinds[kScreen].names == kScreenNames &&
           kKinds[kScreen].limit == sizeof kScreenNames / sizeof kScreenNames[0] &&
           kKinds[kScreen].first == 0;
}
static_assert(kinds_agree(), "the signature table does not agree with itself");

uint8_t data[kReadBytes];

// True when the six bytes at pos, all of them inside the n bytes read, are
// the signature of kind k.
bool sig_at(uint64_t pos, uint64_t n, const TitleKind &k)
{
    return !span_past(pos, kSigBytes, n) && memcmp(data + pos, k.sig, kSigBytes) == 0;
}

} // namespace

int ext_title(int drive, const PicSink &sink)
{
    char name[16], disc[16];
    snprintf(name, sizeof name, "%c:\\0", drive);
    int got = sink.read(sink.ctx, name, data, true, kReadBytes, kReadOffset);
    if (got < 0) return -1;
    uint64_t n = uint64_t(got);
    pic_disc_path(name, disc, sizeof disc);

    // Only the data from the first screen signature on is scanned, and it
    // must be long enough to hold every picture.
    uint64_t pos = 0;
    while (pos < n && !sig_at(pos, n, kKinds[kScreen])) pos += 2;
    if (pos >= n || pos + kMinSpan > n) return sink.error(sink.ctx, ERR_UNSUPPORTED, "0");

    uint8_t counter[kKindCount];
    for (size_t i = 0; i < kKindCount; i++) counter[i] = kKinds[i].first;

    while (pos < n) {
        bool taken = false;
        for (size_t i = 0; i < kKindCount && !taken; i++) {
            const TitleKind &k = kKinds[i];
            // A signature whose record runs past the data read is passed
            // over like other bytes: a smaller record further on may still
            // be whole.
            if (counter[i] >= k.limit || !sig_at(pos, n, k) ||
                span_past(pos + kSigBytes, k.record_bytes, n))
                continue;
            if (k.names)
                snprintf(name, sizeof name, k.format, k.names[counter[i]]);
            else
                snprintf(name, sizeof name, k.format, counter[i]);
            counter[i]++;
            // The signature that selected the record, then its colour
            // words and its pixels; positions count from the read's offset.
            const uint64_t at = uint64_t(kReadOffset) + pos;
            const uint64_t colours = uint64_t(1) << k.bpp;
            Picture pic = {};
            pic.name = name;
            pic.set = "screens";
            pic.width = k.width;
            pic.height = k.height;
            pic.bpp = k.bpp;
            pic_range(&pic, disc, at, kSigBytes, PIC_HEADER);
            pic_range(&pic, disc, at + kSigBytes, 2 * colours, PIC_PALETTE);
            pic_range(&pic, disc, at + kSigBytes + 2 * colours, k.record_bytes - 2 * colours, PIC_PIXELS);
            pic.layout.kind = PIC_INDEXED;
            pic.layout.src_w = uint32_t(k.width);
            pic.layout.src_h = uint32_t(k.height);
            const uint8_t *end = palbmp_out(sink, &pic, data + pos + kSigBytes);
            if (!end) return -1;
            pos = uint64_t(end - data);
            taken = true;
        }
        if (!taken) pos += 2;
    }
    return 0;
}
