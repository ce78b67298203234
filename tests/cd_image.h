// Test helpers for disc images: packing a folder with xorriso, wrapping
// an ISO image into raw CD sectors with an audio track after it, and an
// ISO 9660 directory walker of the tests' own for finding the bytes that a
// test patches. Independent of disc/: written from the format only.
#ifndef HALVORN_TESTS_CD_IMAGE_H
#define HALVORN_TESTS_CD_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

// Packs folder into iso_path with plain ISO 9660 names ("ITEM.GRP;1",
// "0.;1"): no Rock Ridge, no Joliet. False when xorriso fails.
bool pack_iso(const std::string &folder, const std::string &iso_path);

// The 2048-byte sectors of iso as raw 2352-byte sectors: sync, address
// (minutes, seconds, frames in BCD, 2 seconds of lead-in added), mode,
// then for mode 1 the data and 288 zero bytes where EDC/ECC would be; for
// mode 2 form 1 an 8-byte subheader, the data and 280 zero bytes.
std::string raw_sectors(const std::string &iso, int mode);

// The sectors of iso as a redump-style MODE1/2352 data track: sync, BCD
// address (2 seconds of lead-in added), mode 1, the data, EDC and the P
// and Q parity of ECMA-130, all correct, as a real rip has them. With
// mode 2: MODE2/2352 form 1 sectors, EDC over subheader and data, P and Q
// computed with the header taken as zero, as CD-ROM XA defines.
std::string raw_sectors_ecc(const std::string &iso, int mode = 1);

// True when a 2352-byte mode 1 or mode 2 form 1 sector holds the EDC and
// the P and Q parity that its other bytes call for.
bool sector_codes_ok(const std::string &sector);

// The same data as mode 2 form 1 sectors: subheader zero (form 1), EDC
// over bytes 16-2071 at 2072, P and Q computed with the header as zero.
std::string form1_sectors_ecc(const std::string &iso);

// The CD-ROM EDC of bytes [from, from + n) of bytes, computed bit by bit.
uint32_t edc_bits(const std::string &bytes, size_t from, size_t n);

// The CRC16 that CHD keeps of each hunk, bit by bit: polynomial 0x1021,
// most significant bit first, initial value 0xFFFF.
uint16_t crc16_bits(const std::string &bytes, uint16_t crc = 0xFFFF);

// sectors of 2352 bytes of a 440.3 Hz tone with a little noise, 16-bit
// stereo little-endian, as an audio track of a BIN holds it.
std::string tone_sectors(size_t sectors);

// sectors of 2352 bytes of a deterministic waveform, as an audio track.
std::string audio_sectors(size_t sectors);

// "mm:ss:ff" of a frame count (75 frames a second).
std::string msf(uint64_t frames);

// One directory record as the tests read it.
struct TestRecord {
    size_t at = 0;       // byte of the image where the record starts
    std::string name;    // as stored, version included ("ITEM.GRP;1")
    uint32_t lba = 0;
    uint32_t size = 0;
    bool dir = false;
};

// The root directory record of the primary volume descriptor (at sector 16).
bool iso_root(const std::string &iso, TestRecord *root);
// The records of the directory dir, "." and ".." left out, in order.
std::vector<TestRecord> iso_list(const std::string &iso, const TestRecord &dir);
// The record of a '/'-separated path of stored names without versions
// ("GAME/ITEM.GRP"); false when absent.
bool iso_find(const std::string &iso, const std::string &path, TestRecord *out);

// Writes a both-endian 32-bit value (little-endian copy first) at iso[at].
void put_both32(std::string *iso, size_t at, uint32_t v);

#endif
