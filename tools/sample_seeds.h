// Seed inputs for the fuzz targets, cut from the sample disc's files.
//
// sample_seeds_write makes one folder per fuzz target under root, named
// after the target, and writes into it the inputs that target starts from:
//   fuzz_sprite_bank  sprite bank files as read (soldier banks at byte 0,
//                     general files with the bank at the offset in bytes
//                     4-7), small ones of every kind and two full-size ones;
//   fuzz_title        the bytes of the root file "0" from offset 46,080,
//                     whole and cut to just the span the scan requires
//                     after the first screen signature;
//   fuzz_field        the window of GAME/FIELD0.BIN from offset 0x60000.
// Returns false when a folder or file cannot be written.
#ifndef HALVORN_TOOLS_SAMPLE_SEEDS_H
#define HALVORN_TOOLS_SAMPLE_SEEDS_H

#include <string>

bool sample_seeds_write(const std::string &root);

#endif
