#include "app/fread_chk.h"

#include <cerrno>

#include "app/report.h"
#include "app/errormes.h"
#include "base/status.h"
#include "disc/disc.h"

int fread_chk(const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset)
{
    // A negative offset has no caller; it is refused like a negative size.
    if (!path || !buffer || size < 0 || offset < 0) return ERR_BAD_ARG;
    report_reading(path, size, offset);
    errno = 0;
    int64_t n = disc_read(path, buffer, size, offset);
    report_read(n, n == DISC_IO_ERROR ? errno : 0);
    if (n == DISC_NO_FILE) {
        int err = 0;
        int why = disc_failure(&err);
        report_no_file(why == DISC_WHY_PAST_END, err);
        return errormes(ERR_NO_FILE, path);
    }
    // Out of memory for a directory of an image: the set's failure, in
    // either mode, and the run goes on with the next set.
    if (n == DISC_NO_MEMORY) return allow_short ? errormes(ERR_NO_MEMORY, "fread_chk") : ERR_NO_MEMORY;
    if (n == DISC_IO_ERROR) {
        // Not a short file: a file that opened but cannot be read.
        if (allow_short) return errormes(ERR_READ, "fread_chk");
        return ERR_READ;
    }
    if (allow_short) return int(n);
    return n == size ? 0 : ERR_READ;
}
