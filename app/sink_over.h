// A sink over another sink: the sheets and the palette files take each
// record, and hand pictures on to the sink below them.
//
// sink_over gives a PicSink whose put is the given one, called with the
// SinkOver as its context (over->state is the caller's own), and whose
// error, read and bound pass to over->inner; pal0 and full_range are the
// inner sink's, and it has no room. over must outlive every use of the sink.
#ifndef HALVORN_APP_SINK_OVER_H
#define HALVORN_APP_SINK_OVER_H

#include "image/picture.h"

struct SinkOver {
    PicSink inner;
    void *state;
};

PicSink sink_over(SinkOver *over, int (*put)(void *ctx, const Picture *pic));

#endif
