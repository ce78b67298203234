// halvorn-extract: writes the pictures of the game disc as image files.
// Without arguments it is the interactive dialogue (its texts Japanese, in
// code page 932), which asks for a drive letter and a set and writes BMP
// files into the current folder; with arguments it is the command line
// (app/cli.h).
#include "app/cli.h"
#include "app/dialogue.h"
#include "app/errormes.h"
#include "base/status.h"
#include "app/texts.h"
#include "platform/console.h"
#include "platform/outfile.h"

namespace {

bool ascii_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int dialogue()
{
    // 1. Banner and the drive question.
    con_write(TXT_TITLE);
    con_write(TXT_ATTRIBUTION);
    con_write(TXT_ASK_DRIVE);
    con_write(TXT_DRIVE_PROMPT);
    con_flush();
    int drive = read_answer();
    con_write(TXT_NEWLINE);
    if (!ascii_letter(drive)) return errormes(ERR_BAD_DRIVE, nullptr);

    // 2. The menu.
    con_write(TXT_OUTPUT_HERE);
    con_write(TXT_ASK_NUMBER);
    for (const char *line : TXT_MENU_LINES) con_write(line);
    con_write(TXT_NEWLINE);
    con_write(TXT_MENU_QUIT);
    con_flush();
    int choice = read_answer();
    con_write(TXT_NEWLINE);

    // 3. The chosen set; its status is the exit status (-1 shows as 255).
    return run_choice(choice, drive);
}

} // namespace

int main(int argc, char **argv)
{
    con_init();
    // A signal that ends the run removes the file being written and writes
    // out the whole lines held; the command line says so on standard error.
    if (argc > 1) con_note_interrupts();
    out_catch_signals();
    // The command line reports a standard output that fails in its own
    // exit status; lines still held go out on every way out.
    if (argc > 1) {
        int status = cli_main(argc, argv);
        con_flush();
        return status;
    }
    int status = dialogue();
    con_flush();
    // Texts that never reached standard output are a failed run, whatever
    // the files written.
    return con_failed() ? -1 : status;
}
