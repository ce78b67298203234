// Event pictures: the 169 frames of the disc's EVENT folder as 24-bit BMPs.
//
// ext_event reads each "EVENT\EV%03d.BMP" (raw 512 x 256 frames of colour
// words, not BMP files despite the name) through the sink, keeps the
// visible rectangle of that picture number and hands it to the sink as a
// 24-bit record named "EV%03d.BMP" (its origin the rectangle's words, a
// direct-colour layout with the cut), for the numbers 1 to 169 in order.
// Returns 0 when all 169 were taken; -1 after the first failure, which has
// been reported through the sink and ends the set; the pictures taken
// before it stay. The working buffer is the extractor's own; nothing
// outlives the call.
#ifndef HALVORN_EXTRACT_EVENT_H
#define HALVORN_EXTRACT_EVENT_H

#include "image/picture.h"

int ext_event(int drive, const PicSink &sink);

#endif
