/*
 * Sits between an extractor and another sink and writes palette files for the pictures passing
 * through. palettes_sink stores the inner sink in the PaletteRun; palette_put forwards each
 * record, then checks its colour table against those seen, and write_text lists what was written.
 * The run must outlive its sinks, so palettes_end comes last.
 */
#include "app/palettes.h"

#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/file_out.h"
#include "app/sink_over.h"
#include "base/status.h"

struct PaletteRun {
    SinkOver over;
    std::set<std::string> seen;       // colour tables as BMP entries
    std::vector<std::string> files;   // written, in order
};

namespace {

std::string gpl_text(const std::string &stem, const uint8_t *bgr0, size_t entries)
{
    std::string t = "GIMP Palette\nName: " + stem + "\nColumns: 16\n#\n";
    char line[64];
    for (size_t i = 0; i < entries; i++) {
        // An entry is four bytes, blue first, so red is e[2]; the fourth byte is not printed.
        const uint8_t *e = bgr0 + 4 * i;
        snprintf(line, sizeof line, "%3u %3u %3u\tIndex %zu\n", e[2], e[1], e[0], i);
        t += line;
    }
    return t;
}

std::string pal_text(const uint8_t *bgr0, size_t entries)
{
    std::string t = "JASC-PAL\r\n0100\r\n" + std::to_string(entries) + "\r\n";
    char line[32];
    for (size_t i = 0; i < entries; i++) {
        const uint8_t *e = bgr0 + 4 * i;
        snprintf(line, sizeof line, "%u %u %u\r\n", e[2], e[1], e[0]);
        t += line;
    }
    return t;
}

int write_text(PaletteRun *run, const std::string &name, const std::string &text)
{
    int r = file_out(name.c_str(), reinterpret_cast<const uint8_t *>(text.data()), text.size());
    // Listed only after the write succeeds, so palettes_file names no failed file.
    if (r == 0) run->files.push_back(name);
    return r;
}

int palette_put(void *ctx, const Picture *pic)
{
    SinkOver *over = static_cast<SinkOver *>(ctx);
    PaletteRun *run = static_cast<PaletteRun *>(over->state);
    int r = over->inner.put(over->inner.ctx, pic);
    if (r != 0 || !pic || !pic->palette || !pic->name || pic->bpp > 8) return r;
    try {
        const size_t entries = size_t(1) << pic->bpp;
        // The key's length depends on bpp: 4 bits give 16 entries and 64 bytes, 8 bits 256 and
        // 1,024, so tables of different depth never match.
        if (!run->seen.insert(std::string(reinterpret_cast<const char *>(pic->palette), 4 * entries)).second)
            return 0;
        std::string stem = pic->name;
        const size_t dot = stem.rfind('.');
        if (dot != std::string::npos) stem.resize(dot);
        r = write_text(run, stem + ".gpl", gpl_text(stem, pic->palette, entries));
        if (r == 0) r = write_text(run, stem + ".pal", pal_text(pic->palette, entries));
    } catch (const std::bad_alloc &) {
        // Copying the table, building the texts and listing the file can all run out of memory;
        // the exception becomes a status here instead of reaching the sink's caller.
        r = ERR_NO_MEMORY;
    }
    return r;
}

} // namespace

PaletteRun *palettes_begin() { return new (std::nothrow) PaletteRun; }

PicSink palettes_sink(PaletteRun *run, const PicSink &inner)
{
    run->over = SinkOver{inner, run};
    return sink_over(&run->over, palette_put);
}

size_t palettes_count(const PaletteRun *run) { return run ? run->files.size() : 0; }

const char *palettes_file(const PaletteRun *run, size_t i)
{
    // The pointer holds until the next palette file is listed or the run ends.
    return run && i < run->files.size() ? run->files[i].c_str() : nullptr;
}

void palettes_end(PaletteRun *run) { delete run; }
