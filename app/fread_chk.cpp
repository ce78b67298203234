#include "app/fread_chk.h"

#include <cerrno>

#include "app/report.h"
#include "app/errormes.h"
#include "base/status.h"
#include "platform/disc.h"

int fread_chk(const char *path, uint8_t *buffer, bool allow_short, int32_t size, int32_t offset)
{
    // A negative offset has no caller; it is refused like a negative size.
    if (!path || !buffer || size < 0 || offset < 0) return ERR_BAD_ARG;
    report_reading(path, size, offset);
    errno = 0;
    int64_t n = disc_read(path, buffer, size, offset);
    report_read(n, n == DISC_IO_ERROR ? errno : 0);
    if (n == DISC_NO_FILE) return errormes(ERR_NO_FILE, path);
    if (n == DISC_IO_ERROR) {
        // Not a short file: a file that opened but cannot be read.
        if (allow_short) return errormes(ERR_READ, "fread_chk");
        return ERR_READ;
    }
    if (allow_short) return int(n);
    return n == size ? 0 : ERR_READ;
}
