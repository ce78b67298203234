// Shared fixtures: sample discs in temporary folders, drive mapping for
// the binary, and BMP files read back with an independent decoder.
#ifndef HALVORN_TESTS_FIXTURES_H
#define HALVORN_TESTS_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/picture.h"
#include "tests/support.h"
#include "tools/sample_disc.h"

// The writer sink that the dialogue installs (BMP files, reported on the
// console), with the palette-0 option as given, for the tests that call
// extractors and exporters in process.
PicSink bmp_sink(bool pal0 = false);

// The program's messages as code page 932 bytes, encoded outside the
// program (Python's cp932 codec), for the tests to compare output with.
// Inline, so that constants built from them in any test file are made
// after them.
inline const std::string kMsgError = "Error!  ";
inline const std::string kMsgBadDrive = unhex("836883898343837582aa96b38cf882c582b781420a");
inline const std::string kMsgNoFile = unhex("837483408343838b82aa8ca982c282a982e882dc82b982f181423e20");
inline const std::string kMsgBadArg = unhex("957390b382c888f8909482aa93fc97cd82b382ea82dc82b582bd8142696e20");
inline const std::string kMsgUnsupported = unhex("82b182cc837483408343838b82cd94f191ce899e82c582b781423e20");
inline const std::string kMsgNoMemory = unhex("83818382838a82aa8a6d95db82c582ab82dc82b982f18142696e20");
inline const std::string kMsgRead =
    unhex("837483408343838b82cc93c782dd8d9e82dd82c98eb8947382b582dc82b582bd8142696e20");
inline const std::string kMsgWrite =
    unhex("837483408343838b82cc8f9182ab8d9e82dd82c98eb8947382b582dc82b582bd8142696e20");
// The palette-0 question, without the line feed that follows the answer.
inline const std::string kMsgAskPal0 =
    unhex("8370838c836283673082cc904682f02330313031303182c982b582dc82b782a981482028792f6e29203e");

// The 54 header bytes of a BMP file from the field values it must hold:
// "BM", file size, 0, pixel offset, 40, width, height, 1 plane, bpp, no
// compression, image bytes, then 16 zero bytes; all little-endian.
std::string bmp_header(uint32_t file_size, uint32_t pixel_offset, int32_t width, int32_t height, uint16_t bpp,
                       uint32_t image_bytes);

// Big-endian 16- and 32-bit values of bytes, as the disc files hold them.
uint32_t get_be16(const std::vector<uint8_t> &b, size_t at);
uint32_t get_be32(const std::vector<uint8_t> &b, size_t at);

// A test whose temporary folders, made with temp(tag), are removed when
// the test ends, whatever its outcome.
class TempDirTest : public testing::Test {
protected:
    std::vector<std::string> dirs;
    std::string temp(const std::string &tag)
    {
        dirs.push_back(make_temp_dir(tag));
        return dirs.back();
    }
    void TearDown() override
    {
        for (const std::string &d : dirs) remove_tree(d);
    }
};

// The small tree of choices 3 and 4: items, faces, the root file "0" and
// the meeting and game-over screens.
SampleTree small_tree();

// Writes tree into a fresh temporary folder and returns the folder.
std::string write_sample_disc(const std::string &tag, const SampleTree &tree,
                              const std::string &short_path = "", const std::string &omit_path = "");

// A run of the binary with drive letter Q mapped to disc_root, output into
// out_dir, answering the drive question with "Q" and the menu with choice;
// extra_input follows (the palette answer, for instance).
RunPlan drive_run(const std::string &disc_root, const std::string &out_dir, char choice,
                  const std::string &extra_input = "");

// The console text that precedes the first line of a set's own output for
// drive Q and a choice: banner, questions, menu, answer lines. Written
// here byte for byte as code page 932 hex, independently of the program.
std::string dialogue_prefix();

// "done > NAME\n" lines for names, in order.
std::string done_lines(const std::vector<std::string> &names);

// A BMP file as an independent decoder (stb_image) sees it, plus the
// header fields read from the bytes directly.
struct DecodedBmp {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;      // width * height * 3, top row first, from stb_image
    uint32_t file_size = 0;        // header field at offset 2
    uint32_t pixel_offset = 0;     // at 10
    uint16_t bpp = 0;              // at 28
    uint32_t image_bytes = 0;      // at 34
    size_t actual_size = 0;        // bytes in the file
};
DecodedBmp decode_bmp(const std::string &path);

// The 8-bit channels of a colour word (first byte high), as the tests
// compute them: each 5-bit channel times 8.
void colour_word_rgb(uint8_t hi, uint8_t lo, uint8_t rgb[3]);

// What one run of a menu choice gave: status, console bytes and every
// file written.
struct Outcome {
    RunResult run;
    std::vector<std::string> names;
    std::vector<std::string> files;
};

// Runs choice with drive Q mapped to root in a fresh folder (the palette
// question of choices 6 to 8 answered n).
Outcome choice_outcome(const std::string &root, char choice);

// "" when have equals want in every byte, else what differs first.
std::string outcome_difference(const Outcome &have, const Outcome &want);

// Code page 932 bytes as UTF-8, converted by the C library's own decoder
// (the program only ever encodes the other way).
std::string cp932_to_utf8(const std::string &cp932);

#endif
