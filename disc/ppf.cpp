/*
 * Builds a whole PPF patch in memory: a fixed header, the block check bytes, then undo records
 * found by comparing each sector's old and new bytes. Sectors are encoded one at a time in the
 * order given, so no record spans two of them.
 */
#include "disc/ppf.h"

#include <algorithm>
#include <new>

namespace {

const char kMagic[] = "PPF30";

enum {
    ENCODING_PPF3 = 2,
    DESCRIPTION_BYTES = 50,
    IMAGE_BIN = 0,
    BLOCK_CHECK_ON = 1,
    UNDO_ON = 1,
    MAX_RUN = 255,
    MERGE_GAP = 4, // equal bytes cost 2 each inside a record, a new record 9
};

void put_record(std::vector<uint8_t> *v, uint64_t offset, const uint8_t *now, const uint8_t *was, size_t n)
{
    for (int i = 0; i < 8; i++) v->push_back(uint8_t(offset >> (8 * i)));
    // The count has one byte, so n must not exceed 255; encode_sector's MAX_RUN bound ensures
    // that.
    v->push_back(uint8_t(n));
    v->insert(v->end(), now, now + n);
    v->insert(v->end(), was, was + n);
}

void encode_sector(const PpfSector &s, std::vector<uint8_t> *v)
{
    size_t i = 0;
    while (i < s.len) {
        if (s.old_bytes[i] == s.new_bytes[i]) {
            i++;
            continue;
        }
        // A run of differing bytes, with short equal gaps taken along.
        size_t end = i + 1, last = i;
        while (end < s.len && end - i < MAX_RUN && end - last <= MERGE_GAP) {
            if (s.old_bytes[end] != s.new_bytes[end]) last = end;
            end++;
        }
        // Drops the equal bytes scanned after the last difference: if only bytes 0 and 2 differ,
        // the scan stops at 7 but n is 3.
        const size_t n = last + 1 - i;
        put_record(v, s.offset + i, s.new_bytes + i, s.old_bytes + i, n);
        i = last + 1;
    }
}

} // namespace

int ppf_encode(const std::string &description, const uint8_t block[kPpfBlockBytes],
               const std::vector<PpfSector> &sectors, std::vector<uint8_t> *out)
{
    try {
        // Five bytes, leaving out the literal's terminating zero.
        std::vector<uint8_t> v(kMagic, kMagic + 5);
        v.push_back(ENCODING_PPF3);
        std::string d = description.substr(0, DESCRIPTION_BYTES);
        d.resize(DESCRIPTION_BYTES, ' ');
        v.insert(v.end(), d.begin(), d.end());
        v.push_back(IMAGE_BIN);
        v.push_back(BLOCK_CHECK_ON);
        v.push_back(UNDO_ON);
        v.push_back(0);
        v.insert(v.end(), block, block + kPpfBlockBytes);
        for (const PpfSector &s : sectors) encode_sector(s, &v);
        // Swapped in only once complete, so running out of memory leaves *out as it was.
        out->swap(v);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
