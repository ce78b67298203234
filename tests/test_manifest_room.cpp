// The manifest's room handed out before its record is staged (the BMP
// writer's room for rows that an extractor makes in place): the record
// staged next gets that very room for its file, and a room that no record
// takes leaves no byte in the next record's file. Each record's file hash
// in the written document is checked against SHA-256 of the bytes the
// test handed over, computed here with libcrypto.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/manifest.h"
#include "tests/fixtures.h"
#include "tests/support.h"

namespace {

// A 4 x 2 picture of 24 bits: a BMP of 54 + 2 x 12 bytes (the records'
// files need not be that picture: only their hashes are checked).
constexpr uint64_t kFileBytes = 54 + 2 * 12;

Picture picture(const char *name, const uint8_t *pixels)
{
    Picture p = {};
    p.name = name;
    p.set = "events";
    p.width = 4;
    p.height = 2;
    p.bpp = 24;
    p.pixels = pixels;
    p.pixels_len = 24;
    p.layout.kind = PIC_DIRECT15;
    return p;
}

class ManifestRoom : public TempDirTest {};

TEST_F(ManifestRoom, TheRoomAheadGoesToTheNextRecordOrLeavesNoByte)
{
    enum Then { TAKEN, PIECES, OTHER_SIZE, NO_AHEAD };
    struct Step {
        const char *why;
        Then then;
        uint8_t fill; // the file's bytes
    } const steps[] = {
        {"room ahead, then its record's file in that room", TAKEN, 0x11},
        {"room ahead that no record takes, then a file handed over in pieces", PIECES, 0x22},
        {"room ahead, then a room of another size for the staged record", OTHER_SIZE, 0x33},
        {"a room asked for after the stage only", NO_AHEAD, 0x44},
    };
    const ManifestHead head{"test", "bmp", "none", false, "folder", "disc", false, false};
    ::Manifest *m = manifest_new(head);
    ASSERT_NE(m, nullptr);
    manifest_set_prefix(m, "");
    const uint8_t pixels[24] = {};
    std::vector<std::string> names, files;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.why);
        names.push_back(std::string("P") + char('0' + names.size()) + ".BMP");
        const std::string file(s.then == OTHER_SIZE ? kFileBytes + 64 : kFileBytes, char(s.fill));
        files.push_back(file);
        const Picture pic = picture(names.back().c_str(), pixels);
        uint8_t *early = nullptr;
        if (s.then != NO_AHEAD) {
            early = manifest_file_room(m, kFileBytes);
            ASSERT_NE(early, nullptr);
            EXPECT_EQ(manifest_room_ahead(m), early);
            // Bytes that must reach no record's file.
            if (s.then != TAKEN) memset(early, 0xEE, kFileBytes);
        }
        ASSERT_EQ(manifest_stage(m, &pic, s.then == PIECES ? 0 : file.size()), 0);
        if (s.then == PIECES) {
            const Slice parts[2] = {{reinterpret_cast<const uint8_t *>(file.data()), 30},
                                    {reinterpret_cast<const uint8_t *>(file.data()) + 30, file.size() - 30}};
            manifest_file_bytes(m, parts, 2);
        } else {
            uint8_t *room = manifest_file_room(m, file.size());
            ASSERT_NE(room, nullptr);
            if (s.then == TAKEN) {
                EXPECT_EQ(room, early) << "the record staged next takes the room handed out ahead";
            }
            EXPECT_EQ(manifest_room_ahead(m), nullptr);
            memcpy(room, file.data(), file.size());
        }
        manifest_commit(m, names.back().c_str());
    }
    const std::string path = temp("mroom") + "/m.json";
    ASSERT_EQ(manifest_write(m, path.c_str()), 0);
    manifest_free(m);
    nlohmann::json doc = nlohmann::json::parse(read_file(path), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    const nlohmann::json &pics = doc["pictures"];
    ASSERT_EQ(pics.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(steps[i].why);
        EXPECT_EQ(pics[i]["name"], names[i]);
        EXPECT_EQ(pics[i]["sha256"], sha_hex(files[i]));
    }
}

// The read made after a room was handed out ahead is not copied: the
// record whose rows are in that room takes its ranges from the read's
// bytes at its stage, so that what the extractor does to its buffer after
// the put changes no hash; a record not made in the room does not take
// them (its range is read again from the disc, here none: no bytes).
TEST_F(ManifestRoom, TheReadAfterTheRoomGivesTheRangesOfItsRecordOnly)
{
    struct Case {
        const char *why;
        bool rows_in_room;
        std::string want; // the range's hash
    };
    std::string frame(4096, '\0');
    for (size_t i = 0; i < frame.size(); i++) frame[i] = char(i * 7 + 3);
    const std::string range = frame.substr(1000, 300);
    const Case cases[] = {
        {"rows in the room: the range from the read's bytes as read", true, sha_hex(range)},
        {"rows not in the room: not from the held read", false, std::string(64, '0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const ManifestHead head{"test", "bmp", "none", false, "folder", "disc", false, false};
        ::Manifest *m = manifest_new(head);
        ASSERT_NE(m, nullptr);
        manifest_set_prefix(m, "");
        std::vector<uint8_t> buffer(frame.begin(), frame.end());
        uint8_t *room = manifest_file_room(m, kFileBytes);
        ASSERT_NE(room, nullptr);
        manifest_note_read(m, "Q:\\EVENT\\EV001.BMP", buffer.data(), int64_t(buffer.size()), 0);
        const uint8_t pixels[24] = {};
        Picture pic = picture("EV001.BMP", c.rows_in_room ? room + 54 : pixels);
        pic.rows_in_room = c.rows_in_room;
        pic_range(&pic, "EVENT/EV001.BMP", 1000, 300, PIC_PIXELS);
        ASSERT_EQ(manifest_stage(m, &pic, kFileBytes), 0);
        // The extractor's buffer is its own again once the record is put.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE));
        uint8_t *file = manifest_file_room(m, kFileBytes);
        ASSERT_NE(file, nullptr);
        memset(file, 0x55, kFileBytes);
        manifest_commit(m, "EV001.BMP");
        const std::string path = temp("mheld") + "/m.json";
        ASSERT_EQ(manifest_write(m, path.c_str()), 0);
        manifest_free(m);
        nlohmann::json doc = nlohmann::json::parse(read_file(path), nullptr, false);
        ASSERT_TRUE(doc.is_object());
        ASSERT_EQ(doc["pictures"].size(), 1u);
        const nlohmann::json &g = doc["pictures"][0]["ranges"][0];
        EXPECT_EQ(g["path"], "EVENT/EV001.BMP");
        EXPECT_EQ(g["sha256"], c.want);
    }
}

} // namespace
