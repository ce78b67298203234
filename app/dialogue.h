// The console dialogue: answers, the palette-0 question, the menu.
//
// read_answer reads one answer line: its first character (0 to 255, or
// CON_EOF) is the answer, and the rest of the line up to and including the
// line feed is thrown away. When the answer is itself the line feed the
// following line is thrown away too. Nothing is read after end of input.
//
// ask_pal0 asks whether palette entry 0 of every decoded palette is to be
// the colour #010101: true on y or Y, false on n, N and end of input; any
// other answer asks again.
//
// run_choice runs menu choice `choice` (the answer character) with the
// drive letter, its pictures going to the writer sink over opts (the
// dialogue's: BMP files, no palette-0 option; the answer to the palette-0
// question turns it on for the choice), and returns its status: 0, or -1 after a reported failure.
// A character that is no choice, or a choice whose extractor is not
// available, is reported as a bad argument "Image No." and gives -1.
#ifndef HALVORN_APP_DIALOGUE_H
#define HALVORN_APP_DIALOGUE_H

#include "app/picture_out.h"

int read_answer();
bool ask_pal0();
int run_choice(int choice, int drive, OutOptions opts = OutOptions{OUT_FORMAT_BMP, false, false});

#endif
