#include "app/dialogue.h"

#include "app/menu.h"
#include "app/png_out.h"
#include "app/read_plan.h"
#include "app/errormes.h"
#include "base/status.h"
#include "app/texts.h"
#include "platform/console.h"

int read_answer()
{
    int answer = con_getc();
    if (answer == CON_EOF) return answer;
    int c;
    do c = con_getc();
    while (c != '\n' && c != CON_EOF);
    return answer;
}

bool ask_pal0()
{
    for (;;) {
        con_write(TXT_ASK_PAL0);
        con_flush();
        int a = read_answer();
        con_write(TXT_NEWLINE);
        if (a == 'y' || a == 'Y') return true;
        // End of input counts as no: there is no further answer to wait for.
        if (a == 'n' || a == 'N' || a == CON_EOF) return false;
    }
}

int run_choice(int choice, int drive, OutOptions opts)
{
    if (choice == '0') return 0;
    const MenuRow *row = menu_row(choice);
    if (!row || !row->run[0]) return errormes(ERR_BAD_ARG, "Image No.");
    if (row->asks_pal0 && ask_pal0()) opts.pal0 = true;
    // The disc files the choice will read, for a CHD to decode ahead.
    std::vector<DiscPlanRead> plan;
    read_plan_sets(1u << (row - kMenu), drive, &plan);
    disc_plan(plan);
    const PicSink sink = out_sink(&opts);
    int status = 0;
    for (Extractor e : row->run) {
        if (!e) continue;
        status |= e(drive, sink);
        // PNG files still being compressed are written and announced
        // before the next extractor runs, as BMP files would have been.
        if (opts.format == OUT_FORMAT_PNG) status |= png_finish();
    }
    return status;
}
