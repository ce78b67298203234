// Status codes and the one reporter that turns them into words.
//
// Every operation returns an int status: 0 or above is success (0, or a
// count where the operation says so), -1 a failure already reported on the
// console, -2 and below an error code that the caller hands to errormes
// together with a label (the operation's name, or the file concerned).
// Codes from -199 to -2 are reported without a label, codes of -200 and
// below with one.
#ifndef HALVORN_APP_STATUS_H
#define HALVORN_APP_STATUS_H

enum {
    ERR_BAD_DRIVE = -105,
    ERR_NO_FILE = -201,
    ERR_UNSUPPORTED = -202,
    ERR_BAD_ARG = -501,
    ERR_NO_MEMORY = -503,
    ERR_READ = -601,
    ERR_WRITE = -602,
};

// Reports code on standard output with label and says whether to stop.
// Returns code unchanged (printing nothing) when it is -1 or above;
// otherwise prints "Error!  " and the code's message and returns -1.
// A labelled code with a null label is reported as a bad argument of
// errormes itself. Never fails.
int errormes(int code, const char *label);

#endif
