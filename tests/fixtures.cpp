/*
 * Supplies sample discs, scripted runs of the extractor and the means to judge their results. A
 * SampleTree is written to a temporary folder, drive_run maps that folder to drive Q and scripts
 * the answers, and choice_outcome gathers the console bytes and output files, which
 * outcome_difference compares with those of another run. Expected text, headers and pixels come
 * from constants, local arithmetic, stb_image and iconv, so that a mistake in the program does not
 * also shape what it is compared with.
 */
#include "tests/fixtures.h"

#include <iconv.h>

#include <algorithm>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "app/picture_out.h"

SampleTree small_tree()
{
    SampleTree tree;
    SampleOptions opt;
    sample_faces_items(&tree, opt);
    sample_title(&tree, opt);
    sample_meet(&tree, opt);
    return tree;
}

// Returns an empty string when the folder cannot be made or filled, so callers check for that
// first. On success the caller has to remove the folder.
std::string write_sample_disc(const std::string &tag, const SampleTree &tree,
                              const std::string &short_path, const std::string &omit_path)
{
    std::string root = make_temp_dir(tag);
    if (root.empty() || !sample_disc_write(root, tree, short_path, omit_path)) return "";
    return root;
}

RunPlan drive_run(const std::string &disc_root, const std::string &out_dir, char choice,
                  const std::string &extra_input)
{
    RunPlan plan;
    plan.env.push_back("HALVORN_DRIVE_Q=" + disc_root);
    plan.cwd = out_dir;
    // Each answer is one line, so choice '3' gives "Q\n3\n". extra_input must bring its own line
    // feeds, as the "n\n" of choice_outcome does.
    plan.input = std::string("Q\n") + choice + "\n" + extra_input;
    return plan;
}

// The typed answers are not part of this text, so one prefix serves every choice.
// outcome_difference also uses its length to skip to the output of the choice itself.
std::string dialogue_prefix()
{
    // Code page 932 bytes of the banner, questions and menu, encoded by an
    // independent encoder (Python's cp932 codec), not taken from the program.
    static const char *const kHex =
        // "Halvorn -SegaSaturn-  Image Extractor v1.01\n"
        "48616c766f726e202d5365676153617475726e2d2020496d61676520457874726163746f722076312e30310a"
        // attribution line, then two empty lines
        "50696374757265732066726f6d207468652067616d6520646973632c207772697474656e20617320424d502066696c65730a0a0a"
        // the drive question
        "8351815b8380836683428358834e82aa93fc82c182c482a282e9836883898343837596bc82f093fc97cd82b582c489ba82b382a281420a"
        // "drive letter >" and the line feed after the answer
        "6472697665206c6574746572203e0a"
        // output folder line
        "834a838c8393836783748348838b835f82c989e6919c837483408343838b82f08f6f97cd82b582dc82b781420a"
        // the number question and an empty line
        "8f6f97cd82b782e989e6919c82cc94d48d8682f093fc97cd82b582c489ba82b382a281420a0a"
        // menu line 1
        "31203a20834383788393836720202020202020202020282031363996870945563f3f3f2e424d50290a"
        // menu line 2
        "32203a2095908fab82cc8ae7202020202020202020202820313430968709464143455f3f3f3f2e424d50290a"
        // menu line 3
        "33203a2083418343836583802020202020202020202028202032359687094954454d5f3f3f2e424d50290a"
        // menu line 4
        "34203a2094778c698141835e83438367838b2020202028202032369687095449544c455f3f2e424d502c4b554e5348555f3f2e424d502c2e2e2e290a"
        // menu line 5
        "35203a2090ed93ac94778c69202020202020202020202820203634968709464c445f303f3f5f3f2e424d50290a"
        // menu line 6
        "36203a2083748342815b838b8368834183438352839328203434359687094649454c445f3f3f5f3f3f2e424d50290a"
        // menu line 7
        "37203a2095ba8e6d816990ed93ac816a20202020202028323134399687094856313f3f30305f3f3f5f3f3f3f2e424d50290a"
        // menu line 8
        "38203a2095908fab816990ed93ac816a20202020202028333831369687094856323f3f3f5f3f3f5f3f3f3f2e424d50290a"
        // empty line, the line for 0, "number >" and the line feed after the answer
        "0a30203a208f4997b90a0a6e756d626572203e0a";
    return unhex(kHex);
}

std::string done_lines(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names) s += "done > " + n + "\n";
    return s;
}

static uint32_t le(const std::string &b, size_t off, int n)
{
    uint32_t v = 0;
    // Goes from the highest byte down, so the first byte ends up lowest: 36 04 gives 0x0436. n is
    // at most 4, and the caller checks the bounds.
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | uint8_t(b[off + size_t(i)]);
    return v;
}

std::string bmp_header(uint32_t file_size, uint32_t pixel_offset, int32_t width, int32_t height, uint16_t bpp,
                       uint32_t image_bytes)
{
    std::string s = "BM";
    // Writes the low n bytes of v, lowest first. A negative height passes through uint32_t
    // unchanged in its bits: -224 is stored as 20 FF FF FF.
    auto put = [&s](uint32_t v, int n) {
        for (int i = 0; i < n; i++) s.push_back(char(uint8_t(v >> (8 * i))));
    };
    put(file_size, 4);
    put(0, 4);
    put(pixel_offset, 4);
    put(40, 4);
    put(uint32_t(width), 4);
    put(uint32_t(height), 4);
    put(1, 2);
    put(bpp, 2);
    put(0, 4);
    put(image_bytes, 4);
    // The fields so far take 38 bytes; these 16 complete the 54.
    return s + std::string(16, '\0');
}

uint32_t get_be16(const std::vector<uint8_t> &b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

// Bytes 12 34 56 78 give 0x1234 << 16 | 0x5678 = 0x12345678. All four must lie inside b, as
// nothing is checked here.
uint32_t get_be32(const std::vector<uint8_t> &b, size_t at) { return get_be16(b, at) << 16 | get_be16(b, at + 2); }

DecodedBmp decode_bmp(const std::string &path)
{
    DecodedBmp d;
    std::string bytes = read_file(path);
    d.actual_size = bytes.size();
    // Guards the fixed offsets read below. A shorter file returns with ok false and only
    // actual_size set.
    if (bytes.size() < 54) return d;
    d.file_size = le(bytes, 2, 4);
    d.pixel_offset = le(bytes, 10, 4);
    d.bpp = uint16_t(le(bytes, 28, 2));
    d.image_bytes = le(bytes, 34, 4);
    int w, h, comp;
    // The final 3 asks for RGB whatever the file's depth, so palette and direct colour pictures
    // can be compared alike. When decoding fails, ok stays false but the header fields remain for
    // the test to inspect.
    unsigned char *px = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(bytes.data()),
                                              int(bytes.size()), &w, &h, &comp, 3);
    if (!px) return d;
    d.ok = true;
    d.width = w;
    d.height = h;
    // The pixels are copied before stb_image's buffer is freed.
    d.rgb.assign(px, px + size_t(w) * size_t(h) * 3);
    stbi_image_free(px);
    return d;
}

// Red is in the low five bits, then green, then blue; the top bit is ignored. The word 0x7C1F
// gives 248, 0, 248, and 248 is the highest value a channel reaches.
void colour_word_rgb(uint8_t hi, uint8_t lo, uint8_t rgb[3])
{
    unsigned v = unsigned(hi) * 256 + lo;
    rgb[0] = uint8_t((v & 31) * 8);
    rgb[1] = uint8_t(((v >> 5) & 31) * 8);
    rgb[2] = uint8_t(((v >> 10) & 31) * 8);
}

// Code page 932 bytes as UTF-8, converted by the C library's own decoder
// (the program only ever encodes the other way).
std::string cp932_to_utf8(const std::string &cp932)
{
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == iconv_t(-1)) return "iconv_open failed";
    // Three bytes of UTF-8 for each input byte is enough even for half-width katakana, which grow
    // from one byte to three.
    std::string in = cp932, out(in.size() * 3 + 16, '\0');
    char *ip = &in[0], *op = &out[0];
    size_t il = in.size(), ol = out.size();
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    // Failure comes back as ordinary text, so a comparison with the expected string fails and
    // shows the reason. Input left over counts as failure too.
    if (rc == size_t(-1) || il != 0) return "iconv failed";
    // iconv lowers ol by what it writes, so the difference is the converted length.
    out.resize(out.size() - ol);
    return out;
}

// files[i] holds the bytes of names[i]. They are read into memory before the folder is removed, so
// an Outcome does not depend on the disk.
Outcome choice_outcome(const std::string &root, char choice)
{
    Outcome o;
    std::string out = make_temp_dir("choice-out");
    o.run = run_extractor(drive_run(root, out, choice, "n\n"));
    o.names = list_files(out);
    for (const std::string &n : o.names) o.files.push_back(read_file(out + "/" + n));
    remove_tree(out);
    return o;
}

// "" when have equals want in every byte, else what differs.
std::string outcome_difference(const Outcome &have, const Outcome &want)
{
    // The checks go from coarse to fine, and the first difference found is the one reported.
    if (have.run.signal != 0) return "killed by signal " + std::to_string(have.run.signal);
    if (have.run.status != want.run.status)
        return "status: have " + std::to_string(have.run.status) + ", want " + std::to_string(want.run.status);
    if (have.run.out != want.run.out) {
        // Shows up to 300 bytes from where the fixed dialogue ends. The start is clamped because
        // substr throws when it lies past the end, as it would for a run that stopped during the
        // dialogue.
        size_t from = dialogue_prefix().size();
        return "console: have " + hexdump(have.run.out.substr(std::min(from, have.run.out.size()), 300)) +
               ", want " + hexdump(want.run.out.substr(std::min(from, want.run.out.size()), 300));
    }
    if (have.names != want.names)
        return "files: have " + std::to_string(have.names.size()) + ", want " + std::to_string(want.names.size());
    // The names are equal by now, so both sides have the same count and one index serves both.
    for (size_t i = 0; i < have.names.size(); i++)
        if (have.files[i] != want.files[i]) return "bytes of " + have.names[i] + " differ from the folder's";
    return "";
}

PicSink bmp_sink(bool pal0)
{
    // Static, because out_sink receives a pointer to the options, and that must stay valid after
    // this function returns.
    static const OutOptions kPlain{OUT_FORMAT_BMP, false, false};
    static const OutOptions kPal0{OUT_FORMAT_BMP, false, true};
    return out_sink(pal0 ? &kPal0 : &kPlain);
}
