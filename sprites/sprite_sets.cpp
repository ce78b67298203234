#include "sprites/sprite_sets.h"

#include <cstdio>

#include "base/status.h"
#include "base/bytes.h"
#include "image/picture.h"
#include "sprites/sprite_bank.h"

namespace {

constexpr size_t kBankHeaderBytes = 76;
constexpr size_t kBankOffsetField = 4;   // general files: bytes 4-7 hold the bank's offset

// A set may write this many times the game's count of its files, times
// the caller's factor, which stays within [1, kMaxBoundFactor].
constexpr uint64_t kBoundTimes = 2;
constexpr uint32_t kMaxBoundFactor = 16;

struct SbnFile {
    int number;
    int16_t palette_limit;   // 0: first-palette sprites only; -1: the whole first block
};

// One series of sprite bank files.
struct SbnSet {
    const char *set;
    const char *disc_path;    // pattern: drive letter, file number
    const char *name_base;    // pattern: file number
    int32_t read_size;        // at most this many bytes from offset 0
    bool bank_in_file;        // bank at the offset in bytes 4-7, else at byte 0
    bool missing_goes_on;     // a missing file is reported and passed over
    uint32_t game_files;      // files the game's disc gives for the set
    const SbnFile *files;
    size_t file_count;
};

// 10100 to 11300 in steps of 100; 11200 is no soldier bank.
constexpr SbnFile kSoldiers[] = {
    {10100, 0}, {10200, 0}, {10300, -1}, {10400, 0}, {10500, 0},  {10600, 0},
    {10700, 0}, {10800, 0}, {10900, 0},  {11000, 0}, {11100, 0},  {11300, 0},
};

// The general numbers that exist, ascending, by range of numbers.
constexpr SbnFile kGenerals[] = {
    // 0-44: all 45; limit -1 for 6, 12, 15, 41.
    {0, 0},   {1, 0},   {2, 0},   {3, 0},   {4, 0},   {5, 0},   {6, -1},  {7, 0},   {8, 0},
    {9, 0},   {10, 0},  {11, 0},  {12, -1}, {13, 0},  {14, 0},  {15, -1}, {16, 0},  {17, 0},
    {18, 0},  {19, 0},  {20, 0},  {21, 0},  {22, 0},  {23, 0},  {24, 0},  {25, 0},  {26, 0},
    {27, 0},  {28, 0},  {29, 0},  {30, 0},  {31, 0},  {32, 0},  {33, 0},  {34, 0},  {35, 0},
    {36, 0},  {37, 0},  {38, 0},  {39, 0},  {40, 0},  {41, -1}, {42, 0},  {43, 0},  {44, 0},
    // 45-75: ten files; limit -1 for 49.
    {49, -1}, {52, 0},  {53, 0},  {54, 0},  {55, 0},  {62, 0},  {63, 0},  {66, 0},  {67, 0},
    {74, 0},
    // 76-124: all but 78, 84, 85, 86, 95, 110, 116, 123; limit -1 for 120, 121.
    {76, 0},  {77, 0},  {79, 0},  {80, 0},  {81, 0},  {82, 0},  {83, 0},  {87, 0},  {88, 0},
    {89, 0},  {90, 0},  {91, 0},  {92, 0},  {93, 0},  {94, 0},  {96, 0},  {97, 0},  {98, 0},
    {99, 0},  {100, 0}, {101, 0}, {102, 0}, {103, 0}, {104, 0}, {105, 0}, {106, 0}, {107, 0},
    {108, 0}, {109, 0}, {111, 0}, {112, 0}, {113, 0}, {114, 0}, {115, 0}, {117, 0}, {118, 0},
    {119, 0}, {120, -1}, {121, -1}, {122, 0}, {124, 0},
    // 125-179: nine files; limit -1 for all of them but 127.
    {126, -1}, {127, 0}, {140, -1}, {141, -1}, {157, -1}, {161, -1}, {167, -1}, {169, -1},
    {179, -1},
};

static_assert(sizeof kSoldiers / sizeof kSoldiers[0] == 12, "12 soldier files");
static_assert(sizeof kGenerals / sizeof kGenerals[0] == 105, "105 general files");

// The file as read; one set runs per call. Only the bytes read from the
// current file are passed on, so nothing of an earlier file is reachable.
uint8_t g_file[300000];

constexpr SbnSet kSoldierSet = {"soldiers", "%c:\\GAME\\HV%05d.SBN", "HV%05d", 52000, false, false,
                                SBN_SOLDIER_FILES, kSoldiers, sizeof kSoldiers / sizeof kSoldiers[0]};
constexpr SbnSet kGeneralSet = {"generals", "%c:\\GAME\\HV2%03d.SBN", "HV2%03d", 300000, true, true,
                                SBN_GENERAL_FILES, kGenerals, sizeof kGenerals / sizeof kGenerals[0]};

static_assert(kSoldierSet.read_size <= int32_t(sizeof g_file) &&
                  kGeneralSet.read_size <= int32_t(sizeof g_file),
              "each read fits the working buffer");

// The bank of a general file: at the offset held in bytes 4-7, with at
// least its header inside the file. 0, or ERR_UNSUPPORTED (not reported).
int general_bank(const uint8_t *file, size_t file_len, const uint8_t **bank, size_t *bank_len)
{
    if (!file || span_past(0, kBankOffsetField + 4, file_len)) return ERR_UNSUPPORTED;
    // Counted from the first byte of the file; the bytes before the bank
    // are not looked at.
    const uint64_t at = be32(file + kBankOffsetField);
    if (span_past(at, kBankHeaderBytes, file_len)) return ERR_UNSUPPORTED;
    *bank = file + at;
    *bank_len = size_t(file_len - at);
    return 0;
}

// every: every sprite of each bank (sbn_out_every), the set's bound then
// raised by the largest block count of the banks read so far.
int ext_sbnset(const SbnSet &set, int drive, uint32_t factor, bool every, const PicSink &sink)
{
    uint64_t bound = sbn_set_bound(set.game_files, factor);
    uint64_t written = 0; // files of the banks worked through
    char path[32], disc[32], base[16];
    for (size_t i = 0; i < set.file_count; i++) {
        const SbnFile &f = set.files[i];
        snprintf(path, sizeof path, set.disc_path, drive, f.number);
        // Allow-short mode: the count read; negative after a reported failure.
        int n = sink.read(sink.ctx, path, g_file, true, set.read_size, 0);
        if (n < 0) {
            if (set.missing_goes_on) continue;
            return -1;
        }
        const uint8_t *bank = g_file;
        size_t bank_len = size_t(n);
        if (set.bank_in_file && general_bank(g_file, size_t(n), &bank, &bank_len) != 0) {
            // The file names no bank inside itself: passed over like a
            // missing file.
            sink.error(sink.ctx, ERR_UNSUPPORTED, path);
            continue;
        }
        // A bank that sbn_out refuses gives no count; sbn_out reports it.
        const int count = every ? sbn_count_every(bank, bank_len) : sbn_count(bank, bank_len, f.palette_limit);
        const int blocks = every ? sbn_blocks(bank, bank_len) : 0;
        if (blocks > int(factor)) {
            factor = uint32_t(blocks);
            bound = sbn_set_bound(set.game_files, factor);
        }
        if (count > 0 && written + uint64_t(count) > bound) {
            sink.bound(sink.ctx, bound, set.game_files);
            return sink.error(sink.ctx, ERR_UNSUPPORTED, path);
        }
        snprintf(base, sizeof base, set.name_base, f.number);
        pic_disc_path(path, disc, sizeof disc);
        const SbnOrigin origin{set.set, disc, uint64_t(bank - g_file), set.bank_in_file};
        const int r = every ? sbn_out_every(sink, origin, base, bank, bank_len)
                            : sbn_out(sink, origin, base, bank, bank_len, f.palette_limit);
        if (r != 0) return -1;
        if (count > 0) written += uint64_t(count);
    }
    return 0;
}

} // namespace

uint64_t sbn_set_bound(uint32_t game_files, uint32_t factor)
{
    if (factor < 1) factor = 1;
    if (factor > kMaxBoundFactor) factor = kMaxBoundFactor;
    return kBoundTimes * factor * game_files;
}

int sbn_general_out(const PicSink &sink, const char *disc_file, const char *name_base, const uint8_t *file,
                    size_t file_len, int16_t palette_limit)
{
    const uint8_t *bank = nullptr;
    size_t bank_len = 0;
    int r = general_bank(file, file_len, &bank, &bank_len);
    if (r != 0) return r;
    const SbnOrigin origin{kGeneralSet.set, disc_file, uint64_t(bank - file), true};
    return sbn_out(sink, origin, name_base, bank, bank_len, palette_limit);
}

int ext_soldier_times(int drive, uint32_t factor, const PicSink &sink)
{
    return ext_sbnset(kSoldierSet, drive, factor, false, sink);
}

int ext_general_times(int drive, uint32_t factor, const PicSink &sink)
{
    return ext_sbnset(kGeneralSet, drive, factor, false, sink);
}

int ext_soldier(int drive, const PicSink &sink) { return ext_soldier_times(drive, 1, sink); }

int ext_general(int drive, const PicSink &sink) { return ext_general_times(drive, 1, sink); }

int ext_soldier_every(int drive, const PicSink &sink) { return ext_sbnset(kSoldierSet, drive, 1, true, sink); }

int ext_general_every(int drive, const PicSink &sink) { return ext_sbnset(kGeneralSet, drive, 1, true, sink); }

int sbn_file_number(bool generals, size_t i)
{
    const SbnSet &set = generals ? kGeneralSet : kSoldierSet;
    return i < set.file_count ? set.files[i].number : -1;
}
