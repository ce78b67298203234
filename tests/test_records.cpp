// The picture records: every set's extractors run in process on the
// sample disc with a sink of the test's own, which takes each record and
// decodes the picture again from the disc bytes that its origin names,
// by its layout, with code of its own. The records must be exactly the
// pictures that the program writes, in its order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fread_chk.h"
#include "app/menu.h"
#include "extract/field.h"
#include "image/picture.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

struct Seen {
    std::map<std::string, std::vector<uint8_t>> disc; // the sample disc's files by disc path
    bool pal0 = false;
    const char *set = "";
    std::vector<std::string> names;
    int errors = 0;
    int header_ranges = 0;
};

// Index or 24-bit colour of pixel (x, y) of the record's BMP rows.
uint32_t record_pixel(const Picture &p, uint32_t x, uint32_t y)
{
    const uint8_t *row = p.pixels + pic_stride(p.width, p.bpp) * y;
    if (p.bpp == 24) return uint32_t(row[3 * x]) | uint32_t(row[3 * x + 1]) << 8 | uint32_t(row[3 * x + 2]) << 16;
    if (p.bpp == 8) return row[x];
    return x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
}

// Blue, green, red of a colour word as an entry value, each 5-bit channel
// times 8.
uint32_t word_colour(const uint8_t *w)
{
    uint32_t v = uint32_t(w[0]) << 8 | w[1];
    return ((v >> 10) & 31) << 3 | (((v >> 5) & 31) << 3) << 8 | ((v & 31) << 3) << 16;
}

// Byte position (in the pixel range) and shift of the index of pixel
// (x, y) of an indexed or sprite layout.
uint64_t index_position(const Picture &p, uint32_t x, uint32_t y)
{
    const PicLayout &l = p.layout;
    uint64_t pixel;
    if (l.tile_w != 0) {
        uint64_t tile = uint64_t(y / l.tile_h) * l.tiles_across + x / l.tile_w;
        pixel = tile * l.tile_w * l.tile_h + uint64_t(y % l.tile_h) * l.tile_w + x % l.tile_w;
    } else {
        // A sprite's rows are its own width; other rows are the source's.
        const uint32_t src_w = l.kind == PIC_SPRITE ? uint32_t(p.width) : l.src_w;
        pixel = uint64_t(y + l.cut_y) * src_w + x + l.cut_x;
    }
    return pixel * p.bpp; // in bits
}

const PicRange *range_of(const Picture &p, PicRole role)
{
    for (uint8_t i = 0; i < p.range_count; i++)
        if (p.ranges[i].role == role) return &p.ranges[i];
    return nullptr;
}

int check_record(void *ctx, const Picture *pic)
{
    Seen *s = static_cast<Seen *>(ctx);
    const Picture &p = *pic;
    s->names.push_back(p.name);
    SCOPED_TRACE(p.name);
    EXPECT_STREQ(p.set, s->set);
    for (uint8_t i = 0; i < p.range_count; i++) {
        const PicRange &r = p.ranges[i];
        auto f = s->disc.find(r.file);
        if (f == s->disc.end()) {
            ADD_FAILURE() << "range " << int(i) << " names " << r.file << ", not a disc file";
            return 0;
        }
        EXPECT_LE(r.offset + r.length, f->second.size()) << r.file;
        EXPECT_LT(r.length, f->second.size()) << r.file << ": a range is never the whole file";
        if (r.role == PIC_HEADER) s->header_ranges++;
    }
    const PicRange *px = range_of(p, PIC_PIXELS);
    if (!px) {
        ADD_FAILURE() << "no pixel range";
        return 0;
    }
    const std::vector<uint8_t> &pix_file = s->disc[px->file];
    const uint8_t *at = pix_file.data() + px->offset;

    // Every pixel from the disc bytes, and the range ends at the last byte
    // the picture uses.
    uint64_t last = 0;
    int wrong = 0;
    for (uint32_t y = 0; y < uint32_t(p.height); y++) {
        for (uint32_t x = 0; x < uint32_t(p.width); x++) {
            uint32_t want;
            uint64_t end;
            if (p.layout.kind == PIC_DIRECT15) {
                uint64_t pos = 2 * (uint64_t(y) * p.layout.src_w + x);
                want = word_colour(at + pos);
                end = pos + 2;
            } else {
                uint64_t bit = index_position(p, x, y);
                uint8_t byte = at[bit / 8];
                want = p.bpp == 8 ? byte : (bit % 8 == 0 ? byte >> 4 : byte & 0x0F);
                end = bit / 8 + 1;
            }
            if (end > last) last = end;
            if (record_pixel(p, x, y) != want && wrong++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": record " << record_pixel(p, x, y) << ", disc "
                              << want;
        }
    }
    EXPECT_EQ(last, px->length) << "the pixel range ends at the last byte used";

    if (p.bpp != 24) {
        const PicRange *pal = range_of(p, PIC_PALETTE);
        if (!pal) {
            ADD_FAILURE() << "no palette range";
            return 0;
        }
        EXPECT_EQ(pal->length, 2u << p.bpp);
        EXPECT_EQ(p.layout.colours, 1u << p.bpp);
        // Only the game-over screen's third picture takes another
        // picture's colours: the faces' palette.
        const bool borrowed = strcmp(p.name, "GMOVER_3.BMP") == 0;
        EXPECT_EQ(p.layout.palette_borrowed, borrowed);
        if (borrowed) {
            EXPECT_STREQ(pal->file, "FACEFONT.GRP");
        }
        const uint8_t *words = s->disc[pal->file].data() + pal->offset;
        for (uint32_t k = 0; k < (1u << p.bpp); k++) {
            uint32_t want = k == 0 && s->pal0 ? 0x010101 : word_colour(words + 2 * k);
            uint32_t have = uint32_t(p.palette[4 * k]) | uint32_t(p.palette[4 * k + 1]) << 8 |
                            uint32_t(p.palette[4 * k + 2]) << 16;
            EXPECT_EQ(have, want) << "colour " << k;
            EXPECT_EQ(p.palette[4 * k + 3], 0);
        }
    } else {
        EXPECT_EQ(p.palette, nullptr);
    }
    return 0;
}

int count_error(void *ctx, int code, const char *label)
{
    if (code >= -1) return code;
    static_cast<Seen *>(ctx)->errors++;
    ADD_FAILURE() << "error " << code << " " << (label ? label : "");
    return -1;
}

int read_disc(void *, const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset)
{
    return fread_chk(path, buffer, allow_short, size, offset);
}

void no_bound(void *ctx, uint64_t, uint32_t)
{
    static_cast<Seen *>(ctx)->errors++;
    ADD_FAILURE() << "the sample disc reached a set's bound";
}

struct SetCase {
    const char *why;
    char choice;
    bool pal0;
    bool headers; // the set's records name header fields
};

class Records : public TempDirTest {};

TEST_F(Records, EverySetDecodesFromItsOriginAsWritten)
{
    const SetCase cases[] = {
        {"events: 15-bit frames cut to their rectangle", '1', false, false},
        {"faces: one shared palette, linear 8-bit", '2', false, false},
        {"items: a palette per record, 4-bit", '3', false, false},
        {"screens: signatures, cut game-over screen, borrowed face palette", '4', false, true},
        {"battle: the third record tiled", '5', false, false},
        {"icons: the anchor as header, palette-0 option on", '6', true, true},
        {"soldiers: bank headers and entries, palette-0 option on", '7', true, true},
        {"generals: the bank offset field too", '8', false, true},
    };
    const SampleTree tree = sample_disc_files();
    const std::string root = write_sample_disc("records", tree);
    ASSERT_FALSE(root.empty());
    dirs.push_back(root);
    setenv("HALVORN_DRIVE_Q", root.c_str(), 1);
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.why);
        const MenuRow *row = menu_row(c.choice);
        ASSERT_NE(row, nullptr);
        Seen seen;
        for (const SampleFile &f : tree) seen.disc[f.path] = f.data;
        seen.pal0 = c.pal0;
        seen.set = row->name;
        const PicSink sink{&seen, check_record, count_error, read_disc, no_bound, c.pal0};
        int status = 0;
        for (Extractor e : row->run)
            if (e) status |= e('Q', sink);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(seen.errors, 0);
        EXPECT_EQ(seen.header_ranges > 0, c.headers);

        // The program itself writes the same pictures, in the same order
        // (its done lines; the pal0 answer is the case's).
        const std::string out = make_temp_dir("records-out");
        dirs.push_back(out);
        RunPlan plan = drive_run(root, out, c.choice, c.pal0 ? "y\n" : "n\n");
        plan.time_limit = 60;
        RunResult run = run_extractor(plan);
        EXPECT_EQ(run.status, 0);
        std::vector<std::string> written;
        const std::string done = "done > ";
        for (size_t at = run.out.find(done); at != std::string::npos; at = run.out.find(done, at)) {
            at += done.size();
            size_t end = run.out.find('\n', at);
            written.push_back(run.out.substr(at, end - at));
        }
        EXPECT_EQ(seen.names, written);
        EXPECT_EQ(list_files(out).size(), written.size());
    }
}

} // namespace
