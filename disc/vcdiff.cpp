#include "disc/vcdiff.h"

#include <algorithm>
#include <new>

#include <zlib.h>

namespace {

const uint8_t kMagic[] = {0xD6, 0xC3, 0xC4, 0x00};

enum {
    HDR_PLAIN = 0x00,     // no secondary compressor, no code table, no application data
    VCD_SOURCE = 0x01,    // the window copies from the source
    VCD_ADLER32 = 0x04,   // xdelta3: the target's Adler-32 follows the section lengths
    DELTA_PLAIN = 0x00,   // no section compressed
    // The default code table: ADD and COPY (mode 0, VCD_SELF) with the size
    // given after the instruction byte.
    INST_ADD = 1,
    INST_COPY_SELF = 19,
};

// RFC 3284's integers: 7 bits a byte, most significant first, the top bit
// set on every byte but the last.
void put_varint(std::vector<uint8_t> *v, uint64_t n)
{
    uint8_t b[10];
    int k = 0;
    b[k++] = uint8_t(n & 0x7F);
    while (n >>= 7) b[k++] = uint8_t(0x80 | (n & 0x7F));
    while (k > 0) v->push_back(b[--k]);
}

size_t varint_bytes(uint64_t n)
{
    size_t k = 1;
    while (n >>= 7) k++;
    return k;
}

void put_be32(std::vector<uint8_t> *v, uint32_t n)
{
    for (int i = 3; i >= 0; i--) v->push_back(uint8_t(n >> (8 * i)));
}

struct Sections {
    std::vector<uint8_t> data, inst, addr;
};

void copy_inst(Sections *s, uint64_t at, uint64_t len)
{
    s->inst.push_back(INST_COPY_SELF);
    put_varint(&s->inst, len);
    put_varint(&s->addr, at); // a position in the source segment
}

// One window: target [from, to) with the added ranges that touch it.
int encode_window(uint64_t from, uint64_t to, const std::vector<ByteRange> &added, size_t *next, uint32_t adler,
                  VcdiffRead read, void *ctx, std::vector<uint8_t> *out)
{
    Sections s;
    uint64_t pos = from;
    while (*next < added.size() && added[*next].from < to) {
        const ByteRange &r = added[*next];
        const uint64_t a = std::max(r.from, from), b = std::min(r.to, to);
        if (a > pos) copy_inst(&s, pos - from, a - pos);
        const size_t at = s.data.size();
        s.data.resize(at + size_t(b - a));
        if (!read(ctx, a, s.data.data() + at, size_t(b - a))) return -1;
        s.inst.push_back(INST_ADD);
        put_varint(&s.inst, b - a);
        pos = b;
        if (r.to > to) break; // the range goes on in the next window
        ++*next;
    }
    if (pos < to) copy_inst(&s, pos - from, to - pos);
    const uint64_t target = to - from;
    const uint64_t enc = varint_bytes(target) + 1 + varint_bytes(s.data.size()) + varint_bytes(s.inst.size()) +
                         varint_bytes(s.addr.size()) + 4 + s.data.size() + s.inst.size() + s.addr.size();
    out->push_back(VCD_SOURCE | VCD_ADLER32);
    put_varint(out, target); // the source segment: the same bytes of the source
    put_varint(out, from);
    put_varint(out, enc);
    put_varint(out, target);
    out->push_back(DELTA_PLAIN);
    put_varint(out, s.data.size());
    put_varint(out, s.inst.size());
    put_varint(out, s.addr.size());
    put_be32(out, adler);
    out->insert(out->end(), s.data.begin(), s.data.end());
    out->insert(out->end(), s.inst.begin(), s.inst.end());
    out->insert(out->end(), s.addr.begin(), s.addr.end());
    return 0;
}

} // namespace

uint64_t vcdiff_windows(uint64_t size) { return (size + kVcdiffWindow - 1) / kVcdiffWindow; }

void vcdiff_sums_feed(VcdiffSums *s, const uint8_t *bytes, size_t n)
{
    while (n > 0) {
        const uint64_t within = s->fed % kVcdiffWindow;
        if (within == 0) s->adler.push_back(uint32_t(adler32(0L, Z_NULL, 0)));
        const size_t take = size_t(std::min<uint64_t>(kVcdiffWindow - within, n));
        s->adler.back() = uint32_t(adler32(s->adler.back(), bytes, unsigned(take)));
        s->fed += take;
        bytes += take;
        n -= take;
    }
}

int vcdiff_encode(uint64_t size, const std::vector<ByteRange> &added, const std::vector<uint32_t> &window_adler,
                  VcdiffRead read, void *ctx, std::vector<uint8_t> *out)
{
    if (window_adler.size() != vcdiff_windows(size)) return -1;
    for (size_t i = 0; i < added.size(); i++)
        if (added[i].from >= added[i].to || added[i].to > size || (i > 0 && added[i].from < added[i - 1].to))
            return -1;
    try {
        std::vector<uint8_t> v(kMagic, kMagic + sizeof kMagic);
        v.push_back(HDR_PLAIN);
        size_t next = 0;
        for (uint64_t w = 0; w < window_adler.size(); w++) {
            const uint64_t from = w * kVcdiffWindow, to = std::min(size, from + kVcdiffWindow);
            if (encode_window(from, to, added, &next, window_adler[size_t(w)], read, ctx, &v) != 0) return -1;
        }
        out->swap(v);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
