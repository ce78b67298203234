#include "sprites/sprite_bank.h"

#include <cstdio>
#include <cstring>

#include "base/status.h"
#include "base/bytes.h"
#include "image/colour.h"
#include "image/picture.h"

namespace {

constexpr uint64_t kHeaderBytes = 76;     // 19 words of 32 bits
constexpr uint64_t kOffsetBase = 4;       // header offsets count from bank byte 4
constexpr uint64_t kTableHeadBytes = 4;   // sprite_count, then 2 unused bytes
constexpr uint64_t kEntryBytes = 16;

// A block smaller than one 16-colour palette (16 colour words) cannot hold
// the palette it is said to hold.
constexpr uint32_t kMinBlockBytes = 32;

// The most files one bank may ask for (blocks x entries). Far above any
// bank of the game (the whole soldier set is 2,149 files), far below what
// a damaged header can ask: 39,928 blocks of 1 byte and 749 entries are
// 29.9 million files, enough to fill a file system in seconds.
constexpr uint64_t kMaxBankFiles = 65536;

// Byte positions of the header words that the exporter uses.
enum {
    HDR_PALETTE_AREA = 4,        // word 1
    HDR_PALETTE_BLOCK_SIZE = 8,  // word 2
    HDR_SPRITE_TABLE = 12,       // word 3
    HDR_PIXEL_AREA = 44,         // word 11
};

// Byte positions inside a sprite entry; bytes 12-15 are not used.
enum {
    ENT_WIDTH = 0,
    ENT_HEIGHT = 2,
    ENT_DEPTH = 4,
    ENT_PALETTE_OFFSET = 6,
    ENT_PIXEL_OFFSET = 8,
};

struct Header {
    uint32_t palette_area, palette_block_size, sprite_table, pixel_area;
};

struct Entry {
    uint32_t width, height, depth, palette_offset, pixel_offset;
};

Header read_header(const uint8_t *bank)
{
    return Header{be32(bank + HDR_PALETTE_AREA), be32(bank + HDR_PALETTE_BLOCK_SIZE),
                  be32(bank + HDR_SPRITE_TABLE), be32(bank + HDR_PIXEL_AREA)};
}

Entry read_entry(const uint8_t *e)
{
    return Entry{be16(e + ENT_WIDTH), be16(e + ENT_HEIGHT), be16(e + ENT_DEPTH),
                 be16(e + ENT_PALETTE_OFFSET), be32(e + ENT_PIXEL_OFFSET)};
}

// What the header and the table head of a bank say, once checked: the
// entries lie in the bank when block_count is non-zero.
struct Bank {
    Header h;
    uint64_t table;
    uint32_t sprite_count, block_count;
    int32_t limit;
};

// 0 with *b filled, or ERR_UNSUPPORTED (not reported) for a bank that the
// exporter refuses before writing anything.
int open_bank(const uint8_t *bank, size_t bank_len, int16_t palette_limit, Bank *b)
{
    // The header, the table head and, when a palette block makes them be
    // read, all the entries must lie in the bank before anything is written.
    if (bank_len < kHeaderBytes) return ERR_UNSUPPORTED;
    b->h = read_header(bank);
    if (b->h.palette_block_size < kMinBlockBytes || b->h.sprite_table < b->h.palette_area)
        return ERR_UNSUPPORTED;
    b->table = kOffsetBase + b->h.sprite_table;
    if (span_past(b->table, kTableHeadBytes, bank_len)) return ERR_UNSUPPORTED;
    b->sprite_count = be16(bank + b->table);

    // The blocks lie between palette_area and sprite_table, so inside the
    // bank once the table head is; a remainder shorter than a block is no
    // block. Without a block no entry is looked at.
    b->block_count = (b->h.sprite_table - b->h.palette_area) / b->h.palette_block_size;
    if (b->block_count != 0) {
        if (uint64_t(b->block_count) * b->sprite_count > kMaxBankFiles) return ERR_UNSUPPORTED;
        if (span_past(b->table, kTableHeadBytes + kEntryBytes * b->sprite_count, bank_len))
            return ERR_UNSUPPORTED;
    }

    // A negative limit admits every palette that starts within the first
    // block or exactly at its end: the block size read as signed 16 bits.
    b->limit = palette_limit;
    if (b->limit < 0) b->limit = int16_t(uint16_t(b->h.palette_block_size & 0xFFFF));
    return 0;
}

Entry entry_of(const uint8_t *bank, const Bank &b, uint32_t n)
{
    return read_entry(bank + b.table + kTableHeadBytes + kEntryBytes * (n - 1));
}

uint32_t bits_of(const Entry &e) { return e.depth != 0 ? 8 : 4; }

// Selection of entry e for block s (from 1): within the limit; later
// blocks repeat only the sprites whose palette begins at the block's
// start; rows must be whole 32-bit units, as BMP rows are.
bool selected(const Entry &e, uint64_t s, int32_t limit, bool every)
{
    if (every) return true;
    if (int32_t(e.palette_offset) > limit) return false;
    if (s != 1 && e.palette_offset != 0) return false;
    return (uint64_t(e.width) * bits_of(e)) % 32 == 0;
}

// Rows of a sprite whose row is not a whole number of 32-bit units, moved
// to BMP rows: the pixels run on from row to row without padding, so row r
// starts at bit r x width x bits. The largest picture that a bank of the
// sets' reads can hold (300,000 bytes of pixels) with 3 bytes of padding on
// each of 65,535 rows fits.
uint8_t g_rows[300000 + 4 * 65536];

// 0 with the rows in g_rows, or ERR_UNSUPPORTED for a picture too large for it.
int pad_rows(const uint8_t *src, uint32_t width, uint32_t height, uint32_t bits, uint64_t stride)
{
    if (stride * height > sizeof g_rows) return ERR_UNSUPPORTED;
    memset(g_rows, 0, size_t(stride * height));
    const uint64_t row_bits = uint64_t(width) * bits;
    for (uint64_t r = 0; r < height; r++) {
        uint8_t *dst = g_rows + r * stride;
        for (uint64_t b = 0; b < row_bits; b += bits) {
            const uint64_t at = r * row_bits + b;
            const uint8_t v = bits == 8 ? src[at / 8] : uint8_t((src[at / 8] >> (4 - at % 8)) & 15);
            dst[b / 8] = uint8_t(bits == 8 ? v : dst[b / 8] | (v << (4 - b % 8)));
        }
    }
    return 0;
}

int count_of(const uint8_t *bank, size_t bank_len, int16_t palette_limit, bool every)
{
    if (!bank) return ERR_BAD_ARG;
    Bank b;
    int r = open_bank(bank, bank_len, palette_limit, &b);
    if (r != 0) return r;
    // At most 65,536 blocks x entries, so the count fits and the walk is short.
    int count = 0;
    for (uint64_t s = 1; s <= b.block_count; s++)
        for (uint32_t n = 1; n <= b.sprite_count; n++)
            if (selected(entry_of(bank, b, n), s, b.limit, every)) count++;
    return count;
}

int out_of(const PicSink &sink, const SbnOrigin &origin, const char *name_base, const uint8_t *bank,
           size_t bank_len, int16_t palette_limit, bool every)
{
    if (!name_base || !bank) return sink.error(sink.ctx, ERR_BAD_ARG, "sbn_out");
    Bank b;
    if (open_bank(bank, bank_len, palette_limit, &b) != 0)
        return sink.error(sink.ctx, ERR_UNSUPPORTED, name_base);
    const uint64_t palette_base = kOffsetBase + b.h.palette_area;
    const uint64_t pixel_base = kOffsetBase + b.h.pixel_area;

    // Every record of the bank: the header fields that locate the bank and
    // its areas, then per sprite its table entry (the 12 bytes used), its
    // colour words and its pixels; offsets count from the file's start.
    char name[256];
    uint8_t palette[256 * 4];
    const char *file = origin.file ? origin.file : "";
    const uint64_t at = origin.bank_at;
    Picture pic = {};
    pic.name = name;
    pic.set = origin.set;
    pic.palette = palette;
    pic.layout.kind = PIC_SPRITE;
    if (origin.offset_field) pic_range(&pic, file, 4, 4, PIC_HEADER);
    pic_range(&pic, file, at + HDR_PALETTE_AREA, 12, PIC_HEADER);
    pic_range(&pic, file, at + HDR_PIXEL_AREA, 4, PIC_HEADER);
    pic_range(&pic, file, at + b.table, 2, PIC_HEADER);
    const uint8_t kept = pic.range_count;
    static_assert(4 + 3 <= kPicMaxRanges, "a sprite's ranges fit its record");
    pic.range_count = uint8_t(kept + 3);

    for (uint64_t s = 1; s <= b.block_count; s++) {
        for (uint32_t n = 1; n <= b.sprite_count; n++) {
            const Entry e = entry_of(bank, b, n);
            if (!selected(e, s, b.limit, every)) continue;
            const uint32_t bits = bits_of(e);

            const uint64_t pal_at =
                palette_base + (s - 1) * b.h.palette_block_size + e.palette_offset;
            const uint32_t colours = 1u << bits;
            if (span_past(pal_at, 2 * uint64_t(colours), bank_len))
                return sink.error(sink.ctx, ERR_UNSUPPORTED, name_base);
            // 16-bit width and height: the product cannot wrap in 64 bits.
            // Rows that end inside a byte run on into the next row's bits.
            const uint64_t rows_bytes = (uint64_t(e.width) * bits * e.height + 7) / 8;
            const uint64_t pix_at = pixel_base + e.pixel_offset;
            if (span_past(pix_at, rows_bytes, bank_len))
                return sink.error(sink.ctx, ERR_UNSUPPORTED, name_base);

            // One block: numbered by palette; several: numbered by block.
            const unsigned set_no = b.block_count > 1 ? unsigned(s) : e.palette_offset / 32;
            int len = snprintf(name, sizeof name, "%s_%02u_%03u.BMP", name_base, set_no, n);
            if (len < 0 || size_t(len) >= sizeof name) return sink.error(sink.ctx, ERR_BAD_ARG, "sbn_out");

            // With colours 16 or 256 and both pointers set it cannot fail.
            dec_ss_pal(bank + pal_at, palette, colours, sink.pal0, sink.full_range);
            pic.width = int32_t(e.width);
            pic.height = int32_t(e.height);
            pic.bpp = uint16_t(bits);
            pic.pixels = bank + pix_at;
            pic.pixels_len = size_t(rows_bytes);
            const uint64_t stride = pic_stride(int32_t(e.width), uint16_t(bits));
            if (stride * 8 != uint64_t(e.width) * bits) {
                if (pad_rows(bank + pix_at, e.width, e.height, bits, stride) != 0)
                    return sink.error(sink.ctx, ERR_UNSUPPORTED, name_base);
                pic.pixels = g_rows;
                pic.pixels_len = size_t(stride * e.height);
            }
            pic.layout.colours = colours;
            pic.layout.entry = n;
            pic.layout.block = uint32_t(s);
            pic.layout.palette_offset = e.palette_offset;
            // Set in place: this runs for every one of thousands of sprites.
            pic.ranges[kept] = PicRange{file, at + b.table + kTableHeadBytes + kEntryBytes * (n - 1), 12, PIC_HEADER};
            pic.ranges[kept + 1] = PicRange{file, at + pal_at, 2 * uint64_t(colours), PIC_PALETTE};
            pic.ranges[kept + 2] = PicRange{file, at + pix_at, rows_bytes, PIC_PIXELS};
            if (pic_put(sink, pic)) return -1;
        }
    }
    return 0;
}

} // namespace

int sbn_count(const uint8_t *bank, size_t bank_len, int16_t palette_limit)
{
    return count_of(bank, bank_len, palette_limit, false);
}

int sbn_count_every(const uint8_t *bank, size_t bank_len) { return count_of(bank, bank_len, 0, true); }

int sbn_out(const PicSink &sink, const SbnOrigin &origin, const char *name_base, const uint8_t *bank,
            size_t bank_len, int16_t palette_limit)
{
    return out_of(sink, origin, name_base, bank, bank_len, palette_limit, false);
}

int sbn_out_every(const PicSink &sink, const SbnOrigin &origin, const char *name_base, const uint8_t *bank,
                  size_t bank_len)
{
    return out_of(sink, origin, name_base, bank, bank_len, 0, true);
}

int sbn_blocks(const uint8_t *bank, size_t bank_len)
{
    Bank b;
    if (!bank) return ERR_BAD_ARG;
    int r = open_bank(bank, bank_len, 0, &b);
    return r != 0 ? r : int(b.block_count);
}
