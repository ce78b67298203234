/*
 * Carries a file from announcement through creation and writing to a checked close; file_finish
 * takes over the handle that file_create made, so the caller must not use it afterwards.
 */
#include "app/file_out.h"

#include "app/report.h"
#include "base/status.h"
#include "platform/outfile.h"

int file_create(const char *path)
{
    report_writing(path);
    int fd = out_create(path);
    if (fd < 0) report_write_failed(out_last_error());
    return fd < 0 ? OUT_FAILED : fd;
}

int file_finish(int fd, const char *path, bool written)
{
    if (!written) {
        report_write_failed(out_last_error());
        out_discard(fd, path);
        return ERR_WRITE;
    }
    if (out_close(fd) != 0) {
        report_write_failed(out_last_error());
        // The handle was already passed to out_close, so OUT_FAILED leaves only the path to
        // remove.
        out_discard(OUT_FAILED, path);
        return ERR_WRITE;
    }
    return 0;
}

int file_put(const char *path, const uint8_t *data, size_t len)
{
    if (!path) return ERR_BAD_ARG;
    int fd = file_create(path);
    if (fd == OUT_FAILED) return ERR_WRITE;
    Slice whole{data, len};
    // Empty data needs no write to count as whole.
    return file_finish(fd, path, len == 0 || out_write(fd, &whole, 1) == 0);
}

int file_out(const char *path, const uint8_t *data, size_t len)
{
    int r = file_put(path, data, len);
    if (r == 0) report_done(path, len);
    return r;
}
