// The picture sets: one row per menu choice, shared by the dialogue and
// the command line.
//
// Each row gives the menu key, whether the palette-0 question comes first,
// the extractors run in order with the drive letter and the sink of their
// records (their results ORed),
// and what the command line needs: the set's name, the number of files the
// game's disc gives for it, the names of the files written, and for each
// extractor the fewest files it writes from an intact disc (0: no such
// floor; the title scan must find its 19 pictures).
#ifndef HALVORN_APP_MENU_H
#define HALVORN_APP_MENU_H

#include <cstddef>
#include <cstdint>

#include "image/picture.h"

typedef int (*Extractor)(int drive, const PicSink &sink);

struct MenuRow {
    char key;
    bool asks_pal0;
    Extractor run[3];
    uint32_t min_files[3];
    const char *name;    // command-line name, also the --by-set folder
    uint32_t disc_files; // files written from the game's disc
    const char *pattern; // names of the files written
    const char *damage;  // what a damaged file of the set is, in words
};

extern const MenuRow kMenu[8];

// --transparent: palette index 0 transparent in the sets whose dialogue
// asks the palette-0 question (their sprites and icons stand on colour 0),
// or with =all in every palette picture. kTransparencyNames are the
// manifest's names of the three, in this order.
enum Transparency : uint8_t { TRANSPARENT_NONE, TRANSPARENT_PAL0_SETS, TRANSPARENT_ALL };
extern const char *const kTransparencyNames[3];

// Whether index 0 is transparent in the pictures of row.
bool menu_transparent(const MenuRow &row, Transparency t);

// The row of menu key c ('1' to '8'), or null.
const MenuRow *menu_row(int c);

// The extractor that writes every sprite of a sprite set's banks
// (--every-sprite) in place of run, an extractor of that set; null for an
// extractor of any other set.
Extractor menu_every_sprite(Extractor run);

// run, or with every_sprite its every-sprite extractor where it has one.
Extractor menu_extractor(Extractor run, bool every_sprite);

#endif
