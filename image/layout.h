// Pixel layout transforms over plain bitmaps (rows top first, no filler).
//
// Each takes a source and a destination that are either the same address
// (in place: tile2rect then copies each band of tiles aside before laying
// it out, a band larger than 16 KB from a temporary copy of the whole
// source; cutimage needs no copy, as every row moves towards the start) or
// separate, non-overlapping buffers; in place gives the bytes a separate
// buffer would get. Every size product is unsigned 32-bit. Results: 0,
// ERR_BAD_ARG (nothing written) or, for tile2rect in place with a band
// past 16 KB, ERR_NO_MEMORY (nothing written). No operation prints
// anything.
//
// cutimage copies the cut_w x cut_h rectangle at column x, row y of a
// src_w x src_h bitmap of bpp bits (whole bytes per pixel: bpp / 8, so bpp
// below 8 is refused) to the start of dst, rows of cut_w x bpp / 8 bytes.
// A rectangle reaching past the right or bottom edge is refused.
//
// tile2rect lays tiles_across x tile_rows tiles of tile_w x tile_h pixels
// (source in reading order, each tile its lines top first, a line
// tile_w x bpp / 8 bytes) out as one bitmap tiles_across x tile_w wide.
//
// swap_endian reverses the bytes of each of count groups of group_bytes
// bytes; group_bytes must be even (0 changes nothing), count above 0.
#ifndef HALVORN_IMAGE_LAYOUT_H
#define HALVORN_IMAGE_LAYOUT_H

#include <cstdint>

int cutimage(const uint8_t *src, uint8_t *dst, uint32_t src_w, uint32_t src_h, uint32_t cut_w,
             uint32_t cut_h, uint32_t x, uint32_t y, uint16_t bpp);
int tile2rect(const uint8_t *src, uint8_t *dst, uint32_t tiles_across, uint32_t tile_rows,
              uint32_t tile_w, uint32_t tile_h, uint16_t bpp);
int swap_endian(const uint8_t *src, uint8_t *dst, uint32_t count, uint8_t group_bytes);

#endif
