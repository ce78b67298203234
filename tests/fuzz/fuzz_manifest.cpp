// Fuzz target: the manifest reader that --check runs on a manifest it is
// given. Every input must give either the manifest's fields or a refusal
// with its reason; nothing may throw, crash or leave a refusal unsaid.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/manifest_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CheckManifest m;
    std::string why;
    int r = manifest_parse(reinterpret_cast<const char *>(data), size, &m, &why);
    if (r != 0 && r != -1) abort();
    if (r == -1 && why.empty()) abort();
    if (r == 0)
        for (const CheckPicture &p : m.pictures)
            if (p.content_sha256.size() != 64) abort();
    return 0;
}
