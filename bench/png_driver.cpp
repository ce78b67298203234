// png-driver: runs picture sets the way the program runs them, with the
// output format chosen here, for bench/png.sh and until the command line
// offers PNG output. Run in the output folder, the disc's folder given as
// drive Q (HALVORN_DRIVE_Q):
//   png-driver [--bmp] [--transparent] [--pal0] CHOICE...
// CHOICE is a menu number 1 to 8. Prints what the program prints for the
// sets (done lines, messages); exit status 0, or 255 after a failure.
#include <cstring>

#include "app/status.h"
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

// The menu's extractors by choice, as the dialogue runs them.
const Extractor kSets[8][3] = {
    {ext_event, nullptr, nullptr},  {ext_face, nullptr, nullptr},
    {ext_item, nullptr, nullptr},   {ext_title, ext_meet, ext_gmover},
    {ext_fld, nullptr, nullptr},    {ext_field, nullptr, nullptr},
    {ext_soldier, nullptr, nullptr}, {ext_general, nullptr, nullptr},
};

} // namespace

int main(int argc, char **argv)
{
    con_init();
    out_format = OUT_FORMAT_PNG;
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--bmp") == 0) {
            out_format = OUT_FORMAT_BMP;
        } else if (strcmp(argv[i], "--transparent") == 0) {
            out_transparent = 1;
        } else if (strcmp(argv[i], "--pal0") == 0) {
            pal0_fix = 1;
        } else if (argv[i][0] >= '1' && argv[i][0] <= '8' && argv[i][1] == 0) {
            for (Extractor e : kSets[argv[i][0] - '1']) {
                if (!e) continue;
                status |= e('Q');
                // Every picture of the extractor written before the next runs.
                if (out_format == OUT_FORMAT_PNG) status |= png_finish();
            }
        } else {
            status = errormes(ERR_BAD_ARG, "png-driver");
        }
    }
    con_flush();
    return status;
}
