/*
 * Builds a sink whose error, read and bound calls go on to the inner sink; each forwarder casts
 * its ctx back to SinkOver and calls with inner.ctx instead.
 */
#include "app/sink_over.h"

namespace {

int over_error(void *ctx, int code, const char *label)
{
    const PicSink &in = static_cast<SinkOver *>(ctx)->inner;
    return in.error(in.ctx, code, label);
}

int over_read(void *ctx, const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset)
{
    const PicSink &in = static_cast<SinkOver *>(ctx)->inner;
    return in.read(in.ctx, path, buffer, allow_short, size, offset);
}

void over_bound(void *ctx, uint64_t bound, uint32_t game_files)
{
    const PicSink &in = static_cast<SinkOver *>(ctx)->inner;
    in.bound(in.ctx, bound, game_files);
}

} // namespace

PicSink sink_over(SinkOver *over, int (*put)(void *ctx, const Picture *pic))
{
    // Copying first keeps pal0 and full_range; ctx must change together with the callbacks, which
    // all cast it.
    PicSink s = over->inner;
    s.ctx = over;
    s.put = put;
    s.error = over_error;
    s.read = over_read;
    s.bound = over_bound;
    // The room is the writer's, for records put straight to it.
    s.room = nullptr;
    return s;
}
