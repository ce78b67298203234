// Fuzz target: the title scan over the root file "0".
//
// The input is the part of "0" that the scan reads, the bytes from offset
// 46,080 on; the target writes it behind 46,080 zero bytes as the disc's
// file "0" and runs the title extractor on drive Q. Every run must end with
// 0 or -1 and leave only whole BMP files.
#include <cstdint>
#include <cstdlib>

#include "app/picture_out.h"
#include "extract/title.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::enter_scratch("fuzz-title");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::put_disc_file("0", 46080, data, size);
    const OutOptions opts{OUT_FORMAT_BMP, false, false};
    int r = ext_title('Q', out_sink(&opts));
    if (r != 0 && r != -1) abort();
    fuzz::check_and_clear_output();
    return 0;
}
