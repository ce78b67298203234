// The sprite kits of the command line: sheets with their atlases, palette
// files, every sprite of a bank, and full-range colour. Every picture is
// read by two decoders (PNG: libspng for header, palette, tRNS and the raw
// indices, stb_image for the colours; BMP: the test's own reading of the
// header, colour table and rows, stb_image for the colours), which must
// agree; every atlas is read by nlohmann-json here and by python3's json
// module. Expected pixels and colours come from the sample disc's bytes,
// decoded by the test itself.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spng.h>
#include <stb_image.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// ---- pictures as two decoders see them ---------------------------------

struct Img {
    bool ok = false;
    std::string why;
    int width = 0, height = 0, bpp = 0;
    std::vector<uint8_t> palette;   // 3 bytes an entry, red first
    std::vector<uint8_t> trns;      // PNG tRNS; empty when absent
    std::vector<uint8_t> index;     // one a pixel, top row first
};

uint32_t le(const std::string &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v * 256 + uint8_t(b[at + size_t(i)]);
    return v;
}

uint8_t packed_at(const uint8_t *row, int x, int bits)
{
    if (bits == 8) return row[x];
    const int per = 8 / bits, shift = 8 - bits * (x % per + 1);
    return uint8_t((row[x / per] >> shift) & ((1 << bits) - 1));
}

// The colours stb_image gives must be the palette entries of the indices
// the first reader gives, pixel by pixel (alpha from tRNS for PNG).
void agree_with_stb(const std::string &bytes, Img *img, bool png)
{
    int w, h, comp;
    uint8_t *px = stbi_load_from_memory(reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()), &w, &h,
                                        &comp, 4);
    if (!px) {
        img->why = std::string("stb_image: ") + stbi_failure_reason();
        return;
    }
    bool same = w == img->width && h == img->height;
    for (size_t p = 0; same && p < img->index.size(); p++) {
        const uint8_t i = img->index[p];
        const uint8_t alpha = png && i < img->trns.size() ? img->trns[i] : 255;
        same = px[4 * p] == img->palette[3 * i] && px[4 * p + 1] == img->palette[3 * i + 1] &&
               px[4 * p + 2] == img->palette[3 * i + 2] && px[4 * p + 3] == alpha;
    }
    stbi_image_free(px);
    if (!same) img->why = "stb_image sees other colours";
    img->ok = same;
}

Img read_bmp(const std::string &path)
{
    Img img;
    const std::string b = read_file(path);
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        img.why = path + ": no BMP";
        return img;
    }
    img.width = int(le(b, 18, 4));
    img.height = int(le(b, 22, 4));
    img.bpp = int(le(b, 28, 2));
    const uint32_t offset = le(b, 10, 4);
    const size_t colours = size_t(1) << img.bpp, stride = (size_t(img.width) * img.bpp + 31) / 32 * 4;
    if (img.bpp > 8 || 54 + 4 * colours > b.size() || offset + stride * size_t(img.height) > b.size()) {
        img.why = path + ": not an indexed BMP that fits its file";
        return img;
    }
    for (size_t i = 0; i < colours; i++)
        img.palette.insert(img.palette.end(), {uint8_t(b[54 + 4 * i + 2]), uint8_t(b[54 + 4 * i + 1]),
                                               uint8_t(b[54 + 4 * i])});
    for (int y = 0; y < img.height; y++) {
        const uint8_t *row = reinterpret_cast<const uint8_t *>(b.data()) + offset + stride * size_t(img.height - 1 - y);
        for (int x = 0; x < img.width; x++) img.index.push_back(packed_at(row, x, img.bpp));
    }
    agree_with_stb(b, &img, false);
    if (!img.ok) img.why = path + ": " + img.why;
    return img;
}

Img read_png(const std::string &path)
{
    Img img;
    const std::string b = read_file(path);
    spng_ctx *ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, b.data(), b.size());
    struct spng_ihdr ihdr;
    struct spng_plte plte;
    size_t size = 0;
    if (spng_get_ihdr(ctx, &ihdr) != 0 || ihdr.color_type != 3 || spng_get_plte(ctx, &plte) != 0 ||
        spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) != 0) {
        spng_ctx_free(ctx);
        img.why = path + ": libspng finds no indexed PNG";
        return img;
    }
    img.width = int(ihdr.width);
    img.height = int(ihdr.height);
    img.bpp = ihdr.bit_depth;
    for (uint32_t i = 0; i < plte.n_entries; i++)
        img.palette.insert(img.palette.end(), {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    struct spng_trns trns;
    if (spng_get_trns(ctx, &trns) == 0) img.trns.assign(trns.type3_alpha, trns.type3_alpha + trns.n_type3_entries);
    Bytes rows(size);
    const int err = spng_decode_image(ctx, rows.data(), size, SPNG_FMT_PNG, 0);
    spng_ctx_free(ctx);
    if (err != 0) {
        img.why = path + ": libspng: " + spng_strerror(err);
        return img;
    }
    const size_t stride = (size_t(img.width) * size_t(img.bpp) + 7) / 8;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++) img.index.push_back(packed_at(&rows[size_t(y) * stride], x, img.bpp));
    agree_with_stb(b, &img, true);
    if (!img.ok) img.why = path + ": " + img.why;
    return img;
}

bool is_png(const std::string &name) { return name.size() > 4 && name.substr(name.size() - 4) == ".png"; }
bool is_bmp(const std::string &name) { return name.size() > 4 && name.substr(name.size() - 4) == ".BMP"; }

Img read_picture(const std::string &path) { return is_png(path) ? read_png(path) : read_bmp(path); }

std::string stem_of(const std::string &name) { return name.substr(0, name.rfind('.')); }

// A loose sprite's name ends in _NNN. (three digits: its entry number);
// a sheet's in the prefix or _k.
bool loose_sprite(const std::string &name)
{
    const size_t u = name.rfind('_'), dot = name.rfind('.');
    return u != std::string::npos && dot == u + 4 && std::all_of(name.begin() + long(u) + 1, name.begin() + long(dot), ::isdigit);
}

// ---- the sample disc ------------------------------------------------------

struct Disc {
    std::string root;
    SampleTree tree;
};

class Kits : public TempDirTest {
protected:
    Disc disc()
    {
        Disc d;
        d.tree = sample_disc_files();
        d.root = temp("kits-disc");
        EXPECT_TRUE(sample_disc_write(d.root, d.tree));
        return d;
    }
    RunResult run(const std::vector<std::string> &args, double limit = 60)
    {
        RunPlan plan;
        plan.args = args;
        plan.time_limit = limit;
        return run_extractor(plan);
    }
};

// Python's json module reads every .json file of dir, the second parser
// of the atlases: the count of files it read, or -1 when one failed.
int python_reads_json(const std::string &dir)
{
    const std::string cmd = "python3 -c 'import glob,json,sys\n"
                            "n=0\n"
                            "for f in glob.glob(sys.argv[1]+\"/*.json\"):\n"
                            "    json.load(open(f)); n+=1\n"
                            "sys.exit(n%256)' '" + dir + "' 2>/dev/null";
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_python() { return system("python3 -c 'import json' 2>/dev/null") == 0; }

// ---- sheets ------------------------------------------------------------

struct SheetMode {
    const char *why;
    std::vector<std::string> args;
    bool png, transparent, pal0;
};

// Every frame of every atlas, cropped out of its sheet, is the loose
// sprite of the same name (written beside it by =both) in pixels and
// colours; no two frames overlap; the sheet is index 0 around them; rows
// are at most 1,024 pixels; every loose sprite is in exactly one sheet.
TEST_F(Kits, SheetFramesAreTheLooseSprites)
{
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    const Disc d = disc();
    const std::vector<SheetMode> modes = {
        {"png_transparent_pal0", {"-f", "png", "--transparent", "--pal0"}, true, true, true},
        {"bmp", {"-f", "bmp"}, false, false, false},
    };
    for (const SheetMode &m : modes) {
        SCOPED_TRACE(m.why);
        const std::string out = temp("kits-sheets");
        std::vector<std::string> args = {"-o", out, "--sheets=both"};
        args.insert(args.end(), m.args.begin(), m.args.end());
        args.insert(args.end(), {d.root, "soldiers", "generals"});
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;

        std::set<std::string> loose, framed;
        for (const std::string &f : list_files(out))
            if (loose_sprite(f) && (m.png ? is_png(f) : is_bmp(f))) loose.insert(f);
        size_t sheets = 0;
        for (const std::string &f : list_files(out)) {
            if (f.size() < 5 || f.substr(f.size() - 5) != ".json") continue;
            sheets++;
            SCOPED_TRACE(f);
            const std::string path = out + "/" + f;
            const nlohmann::json atlas = nlohmann::json::parse(read_file(path), nullptr, false);
            ASSERT_FALSE(atlas.is_discarded());
            const std::string image = atlas["meta"]["image"];
            EXPECT_EQ(image, stem_of(f) + (m.png ? ".png" : ".BMP"));
            EXPECT_EQ(atlas["meta"]["app"], "halvorn-extract");
            EXPECT_EQ(atlas["meta"]["scale"], "1");
            const Img sheet = read_picture(out + "/" + image);
            ASSERT_TRUE(sheet.ok) << sheet.why;
            EXPECT_EQ(atlas["meta"]["size"]["w"], sheet.width);
            EXPECT_EQ(atlas["meta"]["size"]["h"], sheet.height);
            EXPECT_EQ(sheet.trns, m.transparent ? Bytes{0} : Bytes{});
            if (m.pal0) {
                EXPECT_EQ(Bytes(sheet.palette.begin(), sheet.palette.begin() + 3), (Bytes{1, 1, 1}));
            }
            std::vector<int> covered(sheet.index.size(), 0);
            std::vector<std::vector<int>> rects;
            for (const nlohmann::json &fr : atlas["frames"]) {
                const std::string name = fr["filename"];
                EXPECT_TRUE(framed.insert(name).second) << name << " in two sheets";
                const int x = fr["frame"]["x"], y = fr["frame"]["y"], w = fr["frame"]["w"], h = fr["frame"]["h"];
                EXPECT_EQ(fr["rotated"], false);
                EXPECT_EQ(fr["trimmed"], false);
                EXPECT_EQ(fr["sourceSize"]["w"], w);
                EXPECT_EQ(fr["spriteSourceSize"]["h"], h);
                EXPECT_EQ(fr["entry"].get<int>(), std::stoi(name.substr(name.rfind('_') + 1, 3)));
                EXPECT_FALSE(fr["origin"].empty());
                rects.push_back({x, y, w, h});
                ASSERT_LE(x + w, sheet.width);
                ASSERT_LE(y + h, sheet.height);
                EXPECT_TRUE(x + w <= 1024 || x == 0) << name;
                const Img sprite = read_picture(out + "/" + name);
                ASSERT_TRUE(sprite.ok) << sprite.why;
                ASSERT_EQ(sprite.width, w);
                ASSERT_EQ(sprite.height, h);
                EXPECT_EQ(sprite.palette, sheet.palette) << name;
                EXPECT_EQ(sprite.trns, sheet.trns) << name;
                int wrong = 0;
                for (int yy = 0; yy < h; yy++)
                    for (int xx = 0; xx < w; xx++) {
                        const size_t at = size_t(y + yy) * size_t(sheet.width) + size_t(x + xx);
                        covered[at]++;
                        wrong += sheet.index[at] != sprite.index[size_t(yy) * size_t(w) + size_t(xx)];
                    }
                EXPECT_EQ(wrong, 0) << name;
            }
            // The column right of a frame and the row below it are the gap:
            // no frame reaches into them.
            int touching = 0;
            for (const std::vector<int> &q : rects) {
                for (int yy = q[1]; q[0] + q[2] < sheet.width && yy < q[1] + q[3]; yy++)
                    touching += covered[size_t(yy) * size_t(sheet.width) + size_t(q[0] + q[2])] != 0;
                for (int xx = q[0]; q[1] + q[3] < sheet.height && xx < q[0] + q[2]; xx++)
                    touching += covered[size_t(q[1] + q[3]) * size_t(sheet.width) + size_t(xx)] != 0;
            }
            EXPECT_EQ(touching, 0);
            int stray = 0, overlap = 0;
            for (size_t p = 0; p < covered.size(); p++) {
                overlap += covered[p] > 1;
                stray += covered[p] == 0 && sheet.index[p] != 0;
            }
            EXPECT_EQ(overlap, 0);
            EXPECT_EQ(stray, 0);
        }
        EXPECT_GT(sheets, 20u);
        // A file that python could not read ends it with status 1.
        EXPECT_EQ(python_reads_json(out), int(sheets % 256));
        EXPECT_EQ(framed, loose);
    }
}

// --sheets alone writes the sheets and atlases of the sprite sets and no
// loose sprite; the other sets are written as ever; --by-set puts them in
// the set's folder.
TEST_F(Kits, SheetsReplaceTheLooseSprites)
{
    const Disc d = disc();
    const std::string plain = temp("kits-plain"), sheets = temp("kits-only");
    ASSERT_EQ(run({"-o", plain, d.root, "items", "soldiers"}).status, 0);
    const RunResult r = run({"-o", sheets, "--by-set", "--sheets", d.root, "items", "soldiers"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> items;
    for (const std::string &f : list_files(plain))
        if (f.rfind("ITEM_", 0) == 0) items.push_back(f);
    EXPECT_EQ(list_files(sheets + "/items"), items);
    size_t json = 0;
    for (const std::string &f : list_files(sheets + "/soldiers")) {
        EXPECT_FALSE(loose_sprite(f)) << f;
        json += f.size() > 5 && f.substr(f.size() - 5) == ".json";
    }
    EXPECT_EQ(json * 2, list_files(sheets + "/soldiers").size());
    EXPECT_TRUE(file_exists(sheets + "/soldiers/HV10100_01.BMP"));
    EXPECT_TRUE(file_exists(sheets + "/soldiers/HV10100_01_2.json"));
}

// ---- palette files ------------------------------------------------------

// The colours of a .gpl file (RGB bytes), read by the test's own parser:
// four header lines, then "r g b<tab>name" lines.
Bytes parse_gpl(const std::string &text, std::string *name)
{
    Bytes rgb;
    const std::vector<std::string> lines = lines_of(text);
    if (lines.size() < 4 || lines[0] != "GIMP Palette" || lines[3] != "#") return rgb;
    *name = lines[1].substr(0, 6) == "Name: " ? lines[1].substr(6) : "";
    for (size_t i = 4; i < lines.size(); i++) {
        unsigned r, g, b;
        if (sscanf(lines[i].c_str(), "%u %u %u", &r, &g, &b) != 3) return Bytes();
        rgb.insert(rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    }
    return rgb;
}

// The colours of a JASC .pal file: "JASC-PAL", "0100", the count, then
// "r g b" lines, every line ended by CR LF.
Bytes parse_pal(const std::string &text)
{
    Bytes rgb;
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t crlf; (crlf = text.find("\r\n", at)) != std::string::npos; at = crlf + 2)
        lines.push_back(text.substr(at, crlf - at));
    if (at != text.size() || lines.size() < 3 || lines[0] != "JASC-PAL" || lines[1] != "0100") return rgb;
    for (size_t i = 3; i < lines.size(); i++) {
        unsigned r, g, b;
        if (sscanf(lines[i].c_str(), "%u %u %u", &r, &g, &b) != 3) return Bytes();
        rgb.insert(rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
    }
    if (std::to_string(rgb.size() / 3) != lines[2]) return Bytes();
    return rgb;
}

// Walking the pictures in the order written: the first one with a colour
// table not seen before has NAME.gpl and NAME.pal holding that table; no
// other picture has one; and no palette file is left over.
TEST_F(Kits, PaletteFilesHoldEachDistinctTableOnce)
{
    const Disc d = disc();
    const std::string out = temp("kits-palettes");
    const RunResult r = run({"-o", out, "--palettes", "--pal0", d.root, "faces", "items", "icons", "soldiers"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<Bytes> seen;
    size_t firsts = 0, pictures = 0;
    for (const std::string &line : lines_of(r.out)) {
        const std::string name = line.substr(line.rfind('/') + 1);
        if (!is_bmp(name)) continue;
        pictures++;
        const Img img = read_bmp(out + "/" + name);
        ASSERT_TRUE(img.ok) << img.why;
        const std::string stem = stem_of(name);
        const bool first = seen.insert(img.palette).second;
        ASSERT_EQ(file_exists(out + "/" + stem + ".gpl"), first) << name;
        ASSERT_EQ(file_exists(out + "/" + stem + ".pal"), first) << name;
        if (!first) continue;
        firsts++;
        std::string gpl_name;
        EXPECT_EQ(parse_gpl(read_file(out + "/" + stem + ".gpl"), &gpl_name), img.palette) << name;
        EXPECT_EQ(gpl_name, stem);
        EXPECT_EQ(parse_pal(read_file(out + "/" + stem + ".pal")), img.palette) << name;
    }
    size_t gpl = 0, pal = 0;
    for (const std::string &f : list_files(out)) {
        gpl += f.size() > 4 && f.substr(f.size() - 4) == ".gpl";
        pal += f.size() > 4 && f.substr(f.size() - 4) == ".pal";
    }
    EXPECT_GT(pictures, firsts);
    EXPECT_GT(firsts, 10u);
    EXPECT_EQ(gpl, firsts);
    EXPECT_EQ(pal, firsts);
}

// ---- every sprite ---------------------------------------------------------

// One sprite of a bank as the test reads the bank: its name, size, bits,
// and where its colour words and pixels lie in the disc file.
struct Want {
    std::string name;
    size_t pal, pix;
    uint32_t w, h, bits;
};

// Every entry of every block of the bank at file byte at (header offsets
// count from bank byte 4), named by block with several blocks, by palette
// number with one.
std::vector<Want> every_sprite_of(const Bytes &f, size_t at, const std::string &base)
{
    std::vector<Want> v;
    const uint32_t pal_area = get_be32(f, at + 4), block = get_be32(f, at + 8), table_off = get_be32(f, at + 12);
    const size_t table = at + 4 + table_off;
    const uint32_t count = get_be16(f, table), blocks = (table_off - pal_area) / block;
    for (uint32_t s = 1; s <= blocks; s++)
        for (uint32_t n = 1; n <= count; n++) {
            const size_t e = table + 4 + 16 * (n - 1);
            const uint32_t po = get_be16(f, e + 6);
            char name[64];
            snprintf(name, sizeof name, "%s_%02u_%03u", base.c_str(), blocks > 1 ? s : po / 32, n);
            v.push_back({name, at + 4 + pal_area + (s - 1) * block + po, at + 4 + get_be32(f, at + 44) + get_be32(f, e + 8),
                         get_be16(f, e), get_be16(f, e + 2), get_be16(f, e + 4) ? 8u : 4u});
        }
    return v;
}

// "" when img is the sprite w as the bank holds it (pixels run on from row
// to row, 4-bit high nibble first; colours 5 bits times 8), else why not.
std::string compare_sprite(const Img &img, const Bytes &f, const Want &w)
{
    if (!img.ok) return img.why;
    if (uint32_t(img.width) != w.w || uint32_t(img.height) != w.h || uint32_t(img.bpp) != w.bits) return w.name + ": size";
    for (uint32_t i = 0; i < (1u << w.bits); i++) {
        uint8_t rgb[3];
        colour_word_rgb(f[w.pal + 2 * i], f[w.pal + 2 * i + 1], rgb);
        if (!std::equal(rgb, rgb + 3, img.palette.begin() + 3 * long(i))) return w.name + ": colour " + std::to_string(i);
    }
    for (size_t p = 0; p < size_t(w.w) * w.h; p++) {
        const uint8_t byte = f[w.pix + p * w.bits / 8];
        const uint8_t want = w.bits == 8 ? byte : uint8_t(p % 2 ? byte & 15 : byte >> 4);
        if (img.index[p] != want) return w.name + ": pixel " + std::to_string(p);
    }
    return "";
}

// With --every-sprite each format writes exactly the sprites that the
// bank tables give (entries times blocks, for every bank of the sample
// disc), each with the bank's pixels and colours; rows that are not whole
// 32-bit units included.
TEST_F(Kits, EverySpriteWritesEveryEntryOfEveryBlock)
{
    Disc d = disc();
    std::map<std::string, std::pair<const Bytes *, Want>> want;
    size_t odd_rows = 0;
    for (const SampleFile &file : d.tree) {
        int number = 0;
        bool general = sscanf(file.path.c_str(), "GAME/HV2%3d.SBN", &number) == 1;
        if (!general && sscanf(file.path.c_str(), "GAME/HV1%4d.SBN", &number) != 1) continue;
        char base[16];
        snprintf(base, sizeof base, general ? "HV2%03d" : "HV1%04d", number);
        const size_t at = general ? get_be32(file.data, 4) : 0;
        for (const Want &w : every_sprite_of(file.data, at, base)) {
            want[w.name] = {&file.data, w};
            odd_rows += w.w * w.bits % 32 != 0;
        }
    }
    ASSERT_GT(odd_rows, 0u);
    for (const char *format : {"bmp", "png"}) {
        SCOPED_TRACE(format);
        const std::string out = temp("kits-every");
        const RunResult r = run({"-o", out, "-f", format, "--every-sprite", d.root, "soldiers", "generals"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> have;
        for (const std::string &name : list_files(out)) {
            have.insert(stem_of(name));
            const auto it = want.find(stem_of(name));
            if (it == want.end()) continue;
            const Img img = read_picture(out + "/" + name);
            EXPECT_EQ(compare_sprite(img, *it->second.first, it->second.second), "");
        }
        std::set<std::string> names;
        for (const auto &w : want) names.insert(w.first);
        EXPECT_EQ(have, names);
    }
}

// ---- full-range colour ------------------------------------------------

// The full range of a 5-bit level: its bits shifted up by three, its top
// two bits repeated below them.
uint8_t full_level(uint32_t c) { return uint8_t((c << 3) | (c >> 2)); }

// A palette of all 32 levels in every channel (the faces' 256 colour
// words: red k mod 32, green and blue the same ramp turned on by 11 and
// 22, bit 15 on odd entries) comes out with --full-range in BMP and PNG as
// the formula gives, 0 to 255, and without it as five bits times 8; the
// event pictures' 24-bit pixels are the default ones widened channel by
// channel; the manifest records the option and --check reads it back.
TEST_F(Kits, FullRangeTakesThe32LevelsToZeroTo255)
{
    Disc d;
    d.tree = sample_disc_files();
    for (SampleFile &f : d.tree) {
        if (f.path != "FACEFONT.GRP") continue;
        for (uint32_t k = 0; k < 256; k++) {
            const uint32_t w = (k & 31) | ((k + 11) & 31) << 5 | ((k + 22) & 31) << 10 | (k & 1) << 15;
            f.data[2 * k] = uint8_t(w >> 8);
            f.data[2 * k + 1] = uint8_t(w);
        }
    }
    d.root = temp("kits-levels");
    ASSERT_TRUE(sample_disc_write(d.root, d.tree));
    Bytes full, plain;
    for (uint32_t k = 0; k < 256; k++) {
        const uint32_t c[3] = {k & 31, (k + 11) & 31, (k + 22) & 31};
        for (uint32_t v : c) {
            full.push_back(full_level(v));
            plain.push_back(uint8_t(v * 8));
        }
    }
    std::set<uint8_t> reds(full.begin(), full.end());
    ASSERT_EQ(reds.size(), 32u);
    ASSERT_EQ(*reds.begin(), 0);
    ASSERT_EQ(*reds.rbegin(), 255);
    for (const char *format : {"bmp", "png"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("FACE_000.") + (format[0] == 'b' ? "BMP" : "png");
        const std::string a = temp("kits-full"), b = temp("kits-default");
        ASSERT_EQ(run({"-o", a, "-f", format, "--full-range", d.root, "faces"}).status, 0);
        ASSERT_EQ(run({"-o", b, "-f", format, d.root, "faces"}).status, 0);
        const Img img = read_picture(a + "/" + name), was = read_picture(b + "/" + name);
        ASSERT_TRUE(img.ok) << img.why;
        ASSERT_TRUE(was.ok) << was.why;
        EXPECT_EQ(img.palette, full);
        EXPECT_EQ(was.palette, plain);
        EXPECT_EQ(img.index, was.index);
    }

    // 24 bits: every channel of every pixel d becomes d + d / 32, the
    // default's c x 8 plus c / 4.
    const std::string a = temp("kits-ev-full"), b = temp("kits-ev-default");
    ASSERT_EQ(run({"-o", a, "--full-range", d.root, "events"}).status, 0);
    ASSERT_EQ(run({"-o", b, d.root, "events"}).status, 0);
    const std::string fa = read_file(a + "/EV001.BMP"), fb = read_file(b + "/EV001.BMP");
    int w1, h1, w2, h2, comp;
    uint8_t *p1 = stbi_load_from_memory(reinterpret_cast<const uint8_t *>(fa.data()), int(fa.size()), &w1, &h1, &comp, 3);
    uint8_t *p2 = stbi_load_from_memory(reinterpret_cast<const uint8_t *>(fb.data()), int(fb.size()), &w2, &h2, &comp, 3);
    ASSERT_TRUE(p1 && p2);
    ASSERT_EQ(w1, w2);
    ASSERT_EQ(h1, h2);
    size_t wrong = 0, top = 0;
    for (size_t i = 0; i < size_t(w1) * size_t(h1) * 3; i++) {
        wrong += p2[i] % 8 != 0 || p1[i] != p2[i] + p2[i] / 32;
        top += p1[i] == 255;
    }
    stbi_image_free(p1);
    stbi_image_free(p2);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(top, 0u);

    // The manifest: the option, a content hash that follows the colours,
    // and a check that decodes as the run did.
    const std::string m = temp("kits-manifest");
    std::string hashes[2];
    for (int f = 0; f < 2; f++) {
        const std::string out = m + (f ? "/full" : "/default"), path = m + (f ? "/full.json" : "/default.json");
        std::vector<std::string> args = {"-o", out, "--manifest", path, d.root, "faces"};
        if (f) args.insert(args.begin(), "--full-range");
        ASSERT_EQ(run(args).status, 0);
        const nlohmann::json doc = nlohmann::json::parse(read_file(path), nullptr, false);
        ASSERT_FALSE(doc.is_discarded());
        EXPECT_EQ(doc["options"]["full_range"], f == 1);
        hashes[f] = doc["pictures"][0]["content_sha256"];
        const RunResult c = run({"--check", path, d.root});
        EXPECT_EQ(c.status, 0) << c.out << c.err;
    }
    EXPECT_NE(hashes[0], hashes[1]);
}

} // namespace
