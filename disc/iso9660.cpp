#include "disc/iso9660.h"

#include <cstring>

#include "base/bytes.h"

namespace {

// Offsets inside a directory record. Both-endian fields store a
// little-endian copy and then a big-endian one; the big-endian copy is
// read, as every other number of the disc is.
enum {
    REC_LEN = 0,
    REC_EAR_LEN = 1,   // sectors of extended attributes before the data
    REC_EXTENT_BE = 6, // first sector of the extent (both-endian 32-bit at 2)
    REC_SIZE_BE = 14,  // data length in bytes (both-endian 32-bit at 10)
    REC_FLAGS = 25,
    REC_NAME_LEN = 32,
    REC_NAME = 33,
};

enum {
    FLAG_DIRECTORY = 0x02,
    FLAG_ASSOCIATED = 0x04,
};

// Offsets inside the primary volume descriptor.
enum {
    PVD_BLOCK_SIZE_BE = 130, // logical block size (both-endian 16-bit at 128)
    PVD_ROOT = 156,       // the root directory record, 34 bytes
    PVD_ROOT_LEN = 34,
};

// Fills *e from the record at r, which holds len bytes (len >= 33 and the
// name inside them, checked by the caller).
void read_record(const uint8_t *r, IsoEntry *e)
{
    e->key = iso_name_key(reinterpret_cast<const char *>(r + REC_NAME), r[REC_NAME_LEN]);
    e->lba = uint64_t(be32(r + REC_EXTENT_BE)) + r[REC_EAR_LEN];
    e->size = be32(r + REC_SIZE_BE);
    e->is_dir = (r[REC_FLAGS] & FLAG_DIRECTORY) != 0;
}

} // namespace

std::string iso_name_key(const char *name, size_t len)
{
    std::string s(name, len);
    size_t semi = s.rfind(';');
    if (semi != std::string::npos && s.find_first_not_of("0123456789", semi + 1) == std::string::npos)
        s.erase(semi);
    if (!s.empty() && s.back() == '.') s.pop_back();
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

int iso_volume_descriptor(const uint8_t *sector, size_t len, IsoEntry *root)
{
    if (len < ISO_SECTOR || memcmp(sector + 1, "CD001", 5) != 0) return ISO_BAD;
    int kind = sector[0];
    if (kind != ISO_VD_PRIMARY) return kind;
    if (be16(sector + PVD_BLOCK_SIZE_BE) != ISO_SECTOR) return ISO_BAD;
    const uint8_t *r = sector + PVD_ROOT;
    if (r[REC_LEN] < PVD_ROOT_LEN || r[REC_NAME_LEN] != 1) return ISO_BAD;
    read_record(r, root);
    root->key.clear();
    root->is_dir = true;
    return kind;
}

int iso_dir_sector(const uint8_t *sector, size_t limit, std::vector<IsoEntry> *out)
{
    if (limit > ISO_SECTOR) limit = ISO_SECTOR;
    size_t pos = 0;
    while (pos < limit) {
        size_t len = sector[pos + REC_LEN];
        // Records never cross a sector boundary: a length of 0 pads the rest.
        if (len == 0) break;
        if (len < ISO_RECORD_FIXED || len > limit - pos) return ISO_BAD;
        const uint8_t *r = sector + pos;
        size_t name_len = r[REC_NAME_LEN];
        if (name_len == 0 || REC_NAME + name_len > len) return ISO_BAD;
        pos += len;
        // Names 00 and 01 are the directory itself and its parent.
        if (name_len == 1 && (r[REC_NAME] == 0 || r[REC_NAME] == 1)) continue;
        if (r[REC_FLAGS] & FLAG_ASSOCIATED) continue;
        IsoEntry e;
        read_record(r, &e);
        out->push_back(e);
    }
    return ISO_OK;
}
