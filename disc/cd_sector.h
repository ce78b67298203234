// CD-ROM sectors (ECMA-130): the facts of a raw 2352-byte sector and the
// codes that guard it.
//
// A raw sector starts with the 12-byte sync pattern, then its address as
// minutes, seconds and frames in BCD (the disc's time: the first sector of
// the first track, logical block 0, is 00:02:00 = frame 150), then the mode
// byte. Mode 1 holds 2048 data bytes from byte 16, the EDC over bytes
// 0-2063 at 2064 (little-endian), 8 zero bytes, then the P and Q parity
// (2076-2351). Mode 2 has an 8-byte subheader at 16 (two copies of file,
// channel, submode, coding); form 1 (submode bit 5 clear) holds 2048 data
// bytes from 24 and the EDC over bytes 16-2071 at 2072, then P and Q
// computed with the 4 header bytes taken as zero; form 2 holds 2324 bytes
// and an EDC over 16-2347 at 2348.
//
// The EDC is the CD-ROM CRC-32: polynomial x^32 + x^31 + x^16 + x^15 +
// x^4 + x^3 + x + 1 (0x8001801B), bit-reflected, initial value 0, no final
// XOR. The CRC16 that CHD keeps of every decoded hunk is CRC-16/CCITT as
// CHD uses it: polynomial 0x1021, most significant bit first, initial
// value 0xFFFF, no final XOR.
//
// Each code has a portable path and a SIMD path, and the plain functions
// pick the fastest once, at their first use: the EDC and the CRC16 by
// carry-less multiplication where the CPU has PCLMULQDQ (slicing by 8 and
// by 16 bytes elsewhere), the P and Q parity with AVX2 (64-bit words of
// eight code words elsewhere). The _path forms let tests and benchmarks
// run one path on purpose; a SIMD path the CPU lacks runs the portable
// one. Pure functions over byte buffers, safe from any thread.
#ifndef HALVORN_DISC_CD_SECTOR_H
#define HALVORN_DISC_CD_SECTOR_H

#include <cstddef>
#include <cstdint>

enum {
    CD_SECTOR_BYTES = 2352,
    CD_SYNC_BYTES = 12,
    CD_ADDRESS_AT = 12,     // minutes, seconds, frames in BCD
    CD_MODE_AT = 15,
    CD_SUBMODE_AT = 18,     // mode 2: the first copy of the submode byte
    CD_FIRST_ADDRESS = 150, // 00:02:00, logical block 0
};

extern const uint8_t kCdSync[CD_SYNC_BYTES];

// The disc time that a sector's address bytes give, in frames (75 a
// second); -1 when a byte is no BCD number in range.
int64_t cd_address(const uint8_t *sector);

// The paths of every code here.
enum CdPath {
    CD_PATH_FASTEST,  // what the plain function uses
    CD_PATH_PORTABLE, // no SIMD: slicing tables, 64-bit words
    CD_PATH_SIMD,     // PCLMULQDQ (EDC, CRC16) or AVX2 (ECC)
};

enum CdEdcPath {
    CD_EDC_FASTEST = CD_PATH_FASTEST,
    CD_EDC_PORTABLE = CD_PATH_PORTABLE, // slicing by 8
    CD_EDC_CLMUL = CD_PATH_SIMD,        // carry-less multiplication
};

// The EDC of n bytes at p, continuing from crc (0 to start).
uint32_t cd_edc(const uint8_t *p, size_t n, uint32_t crc = 0);
uint32_t cd_edc_path(int path, const uint8_t *p, size_t n, uint32_t crc = 0);

// True when this CPU runs the carry-less paths (EDC and CRC16).
bool cd_edc_has_clmul();

// The CRC16 of n bytes at p, continuing from crc (0xFFFF to start).
uint16_t cd_crc16(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF);
uint16_t cd_crc16_path(int path, const uint8_t *p, size_t n, uint16_t crc = 0xFFFF);

// Sector checks, from the cheapest reason on.
enum CdCheck {
    CD_CHECK_OK = 0,
    CD_CHECK_NO_EDC = 1,     // EDC all zero (mode 1: the ECC too): the sector carries no check
    CD_CHECK_BAD_HEADER = 2, // sync, address or mode wrong
    CD_CHECK_BAD_EDC = 3,    // a non-zero EDC that does not match
};

// Checks the first have bytes of a raw sector (have <= 2352): sync, the
// address against frame (the disc time it must carry), the mode byte
// against mode (1 or 2), then the EDC. A sector cut before its EDC ends
// (have < 2352) has only its header checked.
int cd_check_sector(const uint8_t *sector, size_t have, int64_t frame, int mode);

// The EDC part of that check for a whole raw sector (2352 bytes) whose
// mode byte is mode: CD_CHECK_OK, CD_CHECK_NO_EDC or CD_CHECK_BAD_EDC.
// cd_check_sector_edc is cd_check_sector with that part's result already
// known (edc, from cd_check_edc over the same bytes; a negative edc works
// it out), so that it can be worked out on another thread.
int cd_check_edc(const uint8_t *sector, int mode);
int cd_check_sector_edc(const uint8_t *sector, size_t have, int64_t frame, int mode, int edc);

// Puts back the sync and the P and Q parity of a sector whose header,
// data and EDC are in place (the CHD codecs store sectors without them).
void cd_restore_ecc(uint8_t *sector);
void cd_restore_ecc_path(int path, uint8_t *sector);

// True when this build and this CPU run the AVX2 path of the parity (a
// Windows build whose assembler cannot make every vector move unaligned
// keeps to the portable one).
bool cd_ecc_has_avx2();

#endif
