// Event pictures: the 169 frames of the disc's EVENT folder as 24-bit BMPs.
//
// ext_event reads each "EVENT\EV%03d.BMP" (raw 512 x 256 frames of colour
// words, not BMP files despite the name), keeps the visible rectangle of
// that picture number and writes it as "EV%03d.BMP" in the current folder,
// for the numbers 1 to 169 in order. Returns 0 when all 169 were written;
// -1 after the first failure, which has been reported (errormes or
// fread_chk) and ends the set; the files written before it stay. The
// working buffer is the extractor's own; nothing outlives the call.
#ifndef HALVORN_EXTRACT_EVENT_H
#define HALVORN_EXTRACT_EVENT_H

int ext_event(int drive);

#endif
