#include "app/file_out.h"

#include "app/report.h"
#include "base/status.h"
#include "platform/outfile.h"

int file_out(const char *path, const uint8_t *data, size_t len)
{
    if (!path) return ERR_BAD_ARG;
    report_writing(path);
    int fd = out_create(path);
    if (fd < 0) {
        report_write_failed(out_last_error());
        return ERR_WRITE;
    }
    Slice whole{data, len};
    if (len != 0 && out_write(fd, &whole, 1) != 0) {
        report_write_failed(out_last_error());
        out_discard(fd, path);
        return ERR_WRITE;
    }
    if (out_close(fd) != 0) {
        report_write_failed(out_last_error());
        out_discard(OUT_FAILED, path);
        return ERR_WRITE;
    }
    report_done(path, len);
    return 0;
}
