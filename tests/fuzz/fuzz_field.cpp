// Fuzz target: the field icon anchor search and the icon groups.
//
// The input is the part of GAME/FIELD0.BIN from offset 0x60000 on (the
// window the extractor reads is its first 0x30000 bytes); the target writes
// it behind 0x60000 zero bytes and runs the field extractor on drive Q.
// Every run must end with 0 or -1 and leave only whole BMP files.
#include <cstdint>
#include <cstdlib>

#include "app/picture_out.h"
#include "extract/field.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::enter_scratch("fuzz-field");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::put_disc_file("GAME/FIELD0.BIN", 0x60000, data, size);
    // Which palette-0 answer is tried follows the input, so that each
    // input is run the same way every time.
    const OutOptions opts{OUT_FORMAT_BMP, false, size % 2 != 0};
    int r = ext_field('Q', out_sink(&opts));
    if (r != 0 && r != -1) abort();
    fuzz::check_and_clear_output();
    return 0;
}
