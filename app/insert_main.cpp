// halvorn-insert: puts edited pictures back into a patched copy of the
// game disc (app/insert_cli.h).
#include "app/insert_cli.h"
#include "platform/console.h"
#include "platform/outfile.h"

int main(int argc, char **argv)
{
    con_init();
    con_note_interrupts();
    out_catch_signals();
    int status = insert_cli_main(argc, argv);
    con_flush();
    return status;
}
