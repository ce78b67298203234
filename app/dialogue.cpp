#include "app/dialogue.h"

#include "app/status.h"
#include "app/texts.h"
#include "extract/event.h"
#include "extract/faces_items.h"
#include "extract/field.h"
#include "extract/fld.h"
#include "extract/meet.h"
#include "extract/title.h"
#include "image/bmp.h"
#include "image/colour.h"
#include "image/png_out.h"
#include "platform/console.h"
#include "sprites/sprite_sets.h"

namespace {

typedef int (*Extractor)(int drive);

// One row per menu choice: whether the palette question comes first, and
// the extractors run in order with the drive letter (their results ORed).
// A row without extractors is not available yet.
struct MenuRow {
    char key;
    bool asks_pal0;
    Extractor run[3];
};

const MenuRow kMenu[] = {
    {'1', false, {ext_event, nullptr, nullptr}},
    {'2', false, {ext_face, nullptr, nullptr}},
    {'3', false, {ext_item, nullptr, nullptr}},
    {'4', false, {ext_title, ext_meet, ext_gmover}},
    {'5', false, {ext_fld, nullptr, nullptr}},
    {'6', true, {ext_field, nullptr, nullptr}},
    {'7', true, {ext_soldier, nullptr, nullptr}},
    {'8', true, {ext_general, nullptr, nullptr}},
};

} // namespace

int read_answer()
{
    int answer = con_getc();
    if (answer == CON_EOF) return answer;
    int c;
    do c = con_getc();
    while (c != '\n' && c != CON_EOF);
    return answer;
}

void ask_pal0()
{
    for (;;) {
        con_write(TXT_ASK_PAL0);
        con_flush();
        int a = read_answer();
        con_write(TXT_NEWLINE);
        if (a == 'y' || a == 'Y') {
            pal0_fix = 1;
            return;
        }
        // End of input counts as no: there is no further answer to wait for.
        if (a == 'n' || a == 'N' || a == CON_EOF) return;
    }
}

int run_choice(int choice, int drive)
{
    if (choice == '0') return 0;
    for (const MenuRow &row : kMenu) {
        if (row.key != choice) continue;
        if (!row.run[0]) break;
        if (row.asks_pal0) ask_pal0();
        int status = 0;
        for (Extractor e : row.run) {
            if (!e) continue;
            status |= e(drive);
            // PNG files still being compressed are written and announced
            // before the next extractor runs, as BMP files would have been.
            if (out_format == OUT_FORMAT_PNG) status |= png_finish();
        }
        return status;
    }
    return errormes(ERR_BAD_ARG, "Image No.");
}
