// halvorn-extract: writes the pictures of the game disc as BMP files into
// the current folder. The whole dialogue is here; the sets are run by
// run_choice.
#include "app/dialogue.h"
#include "app/status.h"
#include "app/texts.h"
#include "platform/console.h"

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

int main()
{
    con_init();
    int status = dialogue();
    con_flush();
    // Texts that never reached standard output are a failed run, whatever
    // the files written.
    return con_failed() ? -1 : status;
}
