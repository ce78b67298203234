/*
 * Ties each menu key to the extractors that produce its set and answers questions about that
 * table. menu_row finds a row, menu_extractor and menu_every_sprite swap an extractor for its
 * every-sprite variant, and menu_transparent decides on index 0 from the row's asks_pal0. The
 * tables are constant and no extractor is run here.
 */
#include "app/menu.h"

#include "extract/event.h"
#include "extract/faces_items.h"
#include "extract/field.h"
#include "extract/fld.h"
#include "extract/meet.h"
#include "extract/title.h"
#include "sprites/sprite_sets.h"

// Slot i of min_files belongs to slot i of run, so in row '4' the floor of 19 applies to ext_title
// alone; unused run slots are null.
const MenuRow kMenu[8] = {
    {'1', false, {ext_event, nullptr, nullptr}, {0, 0, 0}, "events", 169, "EV001.BMP-EV169.BMP",
     "damaged"},
    {'2', false, {ext_face, nullptr, nullptr}, {0, 0, 0}, "faces", 140, "FACE_000.BMP-FACE_139.BMP",
     "damaged"},
    {'3', false, {ext_item, nullptr, nullptr}, {0, 0, 0}, "items", 25, "ITEM_01.BMP-ITEM_25.BMP",
     "damaged"},
    {'4', false, {ext_title, ext_meet, ext_gmover}, {19, 0, 0}, "screens", 26,
     "TITLE_0.BMP MAP.BMP OPTION.BMP READY.BMP KUNSHU_?.BMP TITLE_?.BMP MEET??.BMP GMOVER_?.BMP",
     "damaged: the title pictures are not where they belong"},
    {'5', false, {ext_fld, nullptr, nullptr}, {0, 0, 0}, "battle", 64, "FLD001_1.BMP-FLD031_2.BMP",
     "damaged"},
    {'6', true, {ext_field, nullptr, nullptr}, {0, 0, 0}, "icons", 445, "FIELD_??.BMP FIELD_??_??.BMP FIELD_??_??_??.BMP",
     "damaged: its icon table reaches outside the file"},
    {'7', true, {ext_soldier, nullptr, nullptr}, {0, 0, 0}, "soldiers", SBN_SOLDIER_FILES, "HV1??00_??_???.BMP",
     "damaged: its sprite bank reaches outside the file or is malformed"},
    {'8', true, {ext_general, nullptr, nullptr}, {0, 0, 0}, "generals", SBN_GENERAL_FILES, "HV2???_??_???.BMP",
     "damaged: it holds no sprite bank, or its bank reaches outside the file"},
};

const MenuRow *menu_row(int c)
{
    for (const MenuRow &row : kMenu)
        if (row.key == c) return &row;
    return nullptr;
}

namespace {

// The sets of the sprite banks: each extractor, and the one of
// --every-sprite.
struct EveryRow {
    Extractor run, every;
};
const EveryRow kEveryRows[] = {{ext_soldier, ext_soldier_every}, {ext_general, ext_general_every}};

} // namespace

Extractor menu_every_sprite(Extractor run)
{
    // Extractors are matched by address; a null run, as in a row's unused slots, matches no entry
    // and gives null.
    for (const EveryRow &e : kEveryRows)
        if (run == e.run) return e.every;
    return nullptr;
}

Extractor menu_extractor(Extractor run, bool every_sprite)
{
    Extractor every = every_sprite ? menu_every_sprite(run) : nullptr;
    return every ? every : run;
}

const char *const kTransparencyNames[3] = {"none", "pal0-sets", "all"};

bool menu_transparent(const MenuRow &row, Transparency t)
{
    // With TRANSPARENT_PAL0_SETS rows '6' to '8' give true and rows '1' to '5' false.
    return t == TRANSPARENT_ALL || (t == TRANSPARENT_PAL0_SETS && row.asks_pal0);
}
