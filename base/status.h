// Status codes, shared by every room of the program.
//
// Every operation returns an int status: 0 or above is success (0, or a
// count where the operation says so), -1 a failure already reported, -2
// and below an error code that the caller hands to the reporter (errormes
// in app/, a sink's error below it) together with a label (the
// operation's name, or the file concerned). Codes from -199 to -2 are
// reported without a label, codes of -200 and below with one.
#ifndef HALVORN_BASE_STATUS_H
#define HALVORN_BASE_STATUS_H

enum {
    ERR_BAD_DRIVE = -105,
    ERR_NO_FILE = -201,
    ERR_UNSUPPORTED = -202,
    ERR_BAD_ARG = -501,
    ERR_NO_MEMORY = -503,
    ERR_READ = -601,
    ERR_WRITE = -602,
};

#endif
