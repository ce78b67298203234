// The battle sprites of the soldiers and of the generals: two series of
// sprite bank files in the GAME folder, each file handed to sbn_out.
//
// ext_soldier reads "%c:\GAME\HV%05d.SBN" for 10100 to 11300 in steps of
// 100, leaving out 11200: at most the first 52,000 bytes of each, the bank
// at file byte 0, name base "HV%05d", palette limit -1 for 10300 and 0 for
// the others. A missing file ends the set.
//
// ext_general reads "%c:\GAME\HV2%03d.SBN" for 105 fixed numbers from 0 to
// 179: at most the first 300,000 bytes, the bank at the offset held in file
// bytes 4-7, name base "HV2%03d", palette limit -1 for 15 of the numbers
// and 0 for the others. A missing file is reported and the set goes on
// with its next number; so does a file whose bytes 4-7 do not name a bank
// inside it, reported as ERR_UNSUPPORTED with the disc path.
//
// A set writes at most sbn_set_bound(game's count, factor) files: twice
// the game's own count of files of the set (2,149 soldiers, 3,816
// generals) times factor, which ext_soldier and ext_general take as 1 and
// a way of writing that gives more files by design raises by its own
// amount. The factor is kept within 1 to 16, so no caller lifts the bound;
// a hostile disc could otherwise ask for millions of files, 65,536 from
// each of the 117 banks. Each bank's files are counted (sbn_count) before
// it is written; a bank that would take the set past its bound is reported
// as ERR_UNSUPPORTED with the disc path, after the sink's bound has left
// the bound for the command line's message, and ends the set; the files of
// the banks before it stay.
//
// drive is the drive letter as typed. All return 0 when the series is
// done and -1 after a failure that ended it (already reported: a missing
// soldier file, a bank or entry outside its file, a sprite that cannot be
// written, the set's bound); the files written before stay. Only the bytes
// read from the current file are ever looked at; the working buffer is the
// extractors'.
//
// ext_soldier_every and ext_general_every write every sprite of each bank
// (sbn_out_every), the set's bound of files raised by the factor of the
// largest block count among the banks read so far (within the factor's
// limit of 16, so a bank of more blocks still meets a bound).
//
// Every failure is reported through the sink, and every sprite handed to
// it as a record of the set "soldiers" or "generals" (sbn_out).
//
// sbn_general_out works one general file's bytes, file[0 .. file_len - 1],
// disc_file its disc path for the records' origin: it finds the bank from
// bytes 4-7 and calls sbn_out with the bank's valid length. Returns sbn_out's result (0, or -1 after a reported failure), or
// ERR_UNSUPPORTED, not reported, when the file is shorter than 8 bytes or
// the bank offset leaves less than the 76-byte bank header in the file.
#ifndef HALVORN_SPRITES_SPRITE_SETS_H
#define HALVORN_SPRITES_SPRITE_SETS_H

#include <cstddef>
#include <cstdint>

#include "image/picture.h"

// The game's own counts of files of the two sets.
enum : uint32_t { SBN_SOLDIER_FILES = 2149, SBN_GENERAL_FILES = 3816 };

int ext_soldier(int drive, const PicSink &sink);
int ext_general(int drive, const PicSink &sink);
int ext_soldier_times(int drive, uint32_t factor, const PicSink &sink);
int ext_general_times(int drive, uint32_t factor, const PicSink &sink);
int ext_soldier_every(int drive, const PicSink &sink);
int ext_general_every(int drive, const PicSink &sink);

uint64_t sbn_set_bound(uint32_t game_files, uint32_t factor);

// The file numbers of a series in the order its set reads them: the i-th
// of the soldiers' (generals false) or the generals', -1 past the last.
int sbn_file_number(bool generals, size_t i);

int sbn_general_out(const PicSink &sink, const char *disc_file, const char *name_base, const uint8_t *file,
                    size_t file_len, int16_t palette_limit);

#endif
