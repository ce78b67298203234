// PPF 3.0 patches of a CD image's data track.
//
// The layout, from the format's published description: "PPF30", the
// encoding byte 2, a 50-byte description (space-padded), the image type
// (0 for BIN), the block check flag (1: the 1,024 bytes of the image at
// 0x9320 follow the header, and an applier refuses an image whose bytes
// there differ), the undo flag (1: each record carries the bytes it
// replaces), a zero byte, the block check bytes, then the records: the
// offset in the track as 8 bytes little-endian, a count of 1 to 255, the
// new bytes and as many old bytes.
//
// ppf_encode compares old and new sector by sector (PpfSector: its offset
// in the track and its bytes, sorted and disjoint) and writes records for
// the bytes that differ, runs split at 255 bytes; runs at most 4 equal
// bytes apart go in one record, which is then no larger than two records.
// block is the track's bytes at 0x9320 (kPpfBlockBytes of them). Returns 0,
// or -1 when memory runs out (std::bad_alloc caught).
#ifndef HALVORN_DISC_PPF_H
#define HALVORN_DISC_PPF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t kPpfBlockAt = 0x9320;
constexpr size_t kPpfBlockBytes = 1024;

struct PpfSector {
    uint64_t offset = 0;
    const uint8_t *old_bytes = nullptr, *new_bytes = nullptr;
    size_t len = 0;
};

int ppf_encode(const std::string &description, const uint8_t block[kPpfBlockBytes],
               const std::vector<PpfSector> &sectors, std::vector<uint8_t> *out);

#endif
