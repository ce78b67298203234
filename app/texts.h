// Every text the program shows, kept once, as UTF-8.
//
// The console layer (platform/console.h) encodes them for the console:
// Shift-JIS bytes on a pipe or in a file, UTF-8 on a UTF-8 terminal.
// Texts with %s are printf formats.
#ifndef HALVORN_APP_TEXTS_H
#define HALVORN_APP_TEXTS_H

extern const char TXT_TITLE[];
extern const char TXT_ATTRIBUTION[];
extern const char TXT_ASK_DRIVE[];
extern const char TXT_DRIVE_PROMPT[];
extern const char TXT_NEWLINE[];
extern const char TXT_OUTPUT_HERE[];
extern const char TXT_ASK_NUMBER[];
extern const char TXT_MENU_QUIT[];
extern const char TXT_ASK_PAL0[];
extern const char TXT_DONE[];

// Menu lines of choices 1 to 8, index choice - 1.
extern const char *const TXT_MENU_LINES[8];

// errormes: the prefix, and the message of each named code.
extern const char TXT_ERROR_PREFIX[];
extern const char TXT_ERR_BAD_DRIVE[];
extern const char TXT_ERR_NO_FILE[];
extern const char TXT_ERR_UNSUPPORTED[];
extern const char TXT_ERR_BAD_ARG[];
extern const char TXT_ERR_NO_MEMORY[];
extern const char TXT_ERR_READ[];
extern const char TXT_ERR_WRITE[];
extern const char TXT_ERR_OTHER[]; // any other code of -200 or below

#endif
