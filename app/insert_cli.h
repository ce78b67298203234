// The command line of halvorn-insert: edited pictures back into a patched
// copy of the disc.
//
//     halvorn-insert [OPTION]... SOURCE PICTURES... -o OUTPUT
//
// SOURCE is the disc as halvorn-extract takes it; it is only read.
// PICTURES are picture files named as halvorn-extract wrote them, and
// folders of them (app/insert.h). OUTPUT is the patched copy, of the kind
// of SOURCE (disc/image_write.h).
//
// Standard output: one line per disc file that changes (also with
// --dry-run). Standard error: messages ("halvorn-insert: PATH: cause"),
// with --dry-run the byte ranges, and the summary: pictures changed,
// other pictures affected, disc files and sectors changed, inexact
// colours. insert_cli_main returns the exit status: 0 done; 1 a picture
// refused or OUTPUT not written (nothing left behind); 2 a usage error,
// a SOURCE that cannot be read, OUTPUT = SOURCE, an existing OUTPUT
// without --force.
#ifndef HALVORN_APP_INSERT_CLI_H
#define HALVORN_APP_INSERT_CLI_H

int insert_cli_main(int argc, char **argv);

#endif
