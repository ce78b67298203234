// Fuzz target: the sprite bank exporter and the general files' bank offset.
//
// The input is one sprite bank file as read from the disc. It is exported
// twice: as a soldier file (the bank at byte 0) and as a general file (the
// bank at the offset in bytes 4-7), with the palette limit 0 or -1 chosen
// by the input's length so that every input runs the same way each time.
// Every call must return 0, -1 or, for the general file, ERR_UNSUPPORTED,
// and leave only whole BMP files.
//
// A bank writes one file per palette block and sprite entry, by design, so
// a damaged header can ask for millions of files. Those inputs only time
// the file system, not the exporter's reading: a call whose header allows
// more than kMaxFiles files is left out.
#include <cstdint>
#include <cstdlib>

#include "app/picture_out.h"
#include "base/status.h"
#include "base/bytes.h"
#include "sprites/sprite_bank.h"
#include "sprites/sprite_sets.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kMaxFiles = 2000;

// Most files the bank at bank[0 .. len - 1] can make sbn_out write: its
// palette blocks times its sprite entries; 0 when the header or table does
// not lie in the bytes given (nothing is written then).
uint64_t files_bound(const uint8_t *bank, size_t len)
{
    if (len < 76) return 0;
    uint64_t area = be32(bank + 4), block = be32(bank + 8), table = be32(bank + 12);
    if (block == 0 || table < area || span_past(4 + table, 2, len)) return 0;
    return (table - area) / block * be16(bank + 4 + table);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::enter_scratch("fuzz-sprite-bank");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int16_t limit = size % 2 ? -1 : 0;
    const OutOptions opts{OUT_FORMAT_BMP, false, (size / 2) % 2 != 0};
    const PicSink sink = out_sink(&opts);
    if (files_bound(data, size) <= kMaxFiles) {
        int r = sbn_out(sink, SbnOrigin{"soldiers", "GAME/HV10100.SBN", 0, false}, "HV10100", data, size, limit);
        if (r != 0 && r != -1) abort();
    }
    if (size >= 8) {
        uint64_t at = be32(data + 4);
        if (at > size || files_bound(data + at, size - at) <= kMaxFiles) {
            int r = sbn_general_out(sink, "GAME/HV2000.SBN", "HV2000", data, size, limit);
            if (r != 0 && r != -1 && r != ERR_UNSUPPORTED) abort();
        }
    } else {
        int r = sbn_general_out(sink, "GAME/HV2000.SBN", "HV2000", data, size, limit);
        if (r != ERR_UNSUPPORTED) abort();
    }
    fuzz::check_and_clear_output();
    return 0;
}
