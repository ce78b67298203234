// The sprite bank: the big-endian container of the battle sprites, and its
// exporter.
//
// A bank is a 76-byte header (19 big-endian 32-bit words), an area of
// palette blocks, a sprite table and packed pixel data. Every offset in the
// header counts from bank byte 4. Header words used: 1 palette_area,
// 2 palette_block_size, 3 sprite_table, 11 pixel_area. The palette area
// holds (sprite_table - palette_area) / palette_block_size blocks of
// colour words. The sprite table is a 16-bit sprite_count, 2 unused bytes,
// then sprite_count entries of 16 bytes: width, height, depth (0: 4 bits
// per pixel, else 8), palette_offset (bytes into a block; / 32 is its
// number in 16-colour palettes), all 16-bit, then the 32-bit pixel_offset
// from the pixel data base (bank byte 4 + pixel_area); 4 bytes unused.
//
// sbn_out hands the sink one record per sprite and palette block that
// passes the selection rules, named "<name_base>_%02d_%03d.BMP": by block
// number (from 01) when the bank has several blocks, by palette number
// (palette_offset / 32) when it has one; the entry number counts every table entry. Block 1
// gives every entry whose palette_offset is at most palette_limit (a
// negative limit stands for palette_block_size, its low 16 bits read as a
// signed number); later blocks give again the entries whose palette_offset
// is 0. An entry whose row (width x bits) is not a whole number of 32-bit
// units is skipped silently. origin says where the bank lies: the set of
// the records, the disc path of its file, the bank's offset in that file,
// and whether file bytes 4-7 located it. Each record's origin is, as
// header, those four bytes (when they located the bank), header words 1-3
// and 11 and the sprite_count, and the sprite's table entry (its 12 used
// bytes); its colour words; its pixel rows. The layout is the entry number,
// the block number (from 1) and the entry's palette_offset.
//
// bank_len is the number of valid bytes from bank on (the bytes read less
// the bank's start); nothing outside them is read. The header and the
// sprite table (its entries only when the bank has a palette block, as
// only then are they read) are checked before anything is written; a
// palette run and a sprite's pixel rows when their entry is reached and
// passes the selection rules, so files written before stay. A bank or an
// entry that reaches outside bank_len, a palette_block_size below 32 (less
// than one 16-colour palette), a sprite_table before palette_area, or a
// bank whose block count times sprite_count exceeds 65,536 (a damaged
// header asking for millions of files; no bank of the game comes near) is
// reported as ERR_UNSUPPORTED with name_base as label, the header's cases
// before anything is written. A sprite of width or height 0, or a picture
// that the sink cannot write, is reported by the sink's code with the label
// "bmp_out". Null arguments or a name too long for the output name are
// reported as ERR_BAD_ARG "sbn_out". Every failure is reported through the
// sink and gives -1; 0 when the bank has been worked through, also when nothing
// was written. The bank is only read; the caller owns it.
//
// sbn_count gives the number of files sbn_out would write from the same
// bytes when nothing fails: the entries that pass the selection rules,
// block by block, at most 65,536. It writes and reports nothing: a bank
// that sbn_out would refuse before writing gives ERR_UNSUPPORTED, a null
// bank ERR_BAD_ARG. A set counts its banks with it before writing them, so
// that the whole set stays within its own bound of files.
//
// sbn_out_every and sbn_count_every do the same for every sprite of the
// bank: each table entry once for each palette block s (from 1), its
// colour words at block s plus its palette_offset, whatever the limit or
// its row width, named by the same scheme. Zero-sized entries reach the
// sink and are refused there, and a palette or pixel run outside the bank
// is refused, as with sbn_out. A sprite whose rows end inside a byte runs
// on into the next row's bits (its pixel range is width x height x bits
// rounded up to whole bytes); one whose rows are not whole 32-bit units is
// handed on in BMP rows, each padded with zero bits (a picture of more than
// 562,144 bytes of such rows is refused as ERR_UNSUPPORTED). sbn_blocks
// gives the bank's count of palette blocks, or ERR_UNSUPPORTED, ERR_BAD_ARG
// as sbn_count does.
#ifndef HALVORN_SPRITES_SPRITE_BANK_H
#define HALVORN_SPRITES_SPRITE_BANK_H

#include <cstddef>
#include <cstdint>

#include "image/picture.h"

struct SbnOrigin {
    const char *set;     // "soldiers"
    const char *file;    // disc path, "GAME/HV10100.SBN"
    uint64_t bank_at;    // the bank's first byte in the file
    bool offset_field;   // file bytes 4-7 hold bank_at
};

int sbn_out(const PicSink &sink, const SbnOrigin &origin, const char *name_base, const uint8_t *bank,
            size_t bank_len, int16_t palette_limit);
int sbn_count(const uint8_t *bank, size_t bank_len, int16_t palette_limit);
int sbn_out_every(const PicSink &sink, const SbnOrigin &origin, const char *name_base, const uint8_t *bank,
                  size_t bank_len);
int sbn_count_every(const uint8_t *bank, size_t bank_len);
int sbn_blocks(const uint8_t *bank, size_t bank_len);

#endif
