#include "app/errormes.h"
#include "base/status.h"

#include "app/png_out.h"
#include "app/report.h"
#include "app/texts.h"
#include "platform/console.h"

namespace {

struct Message {
    int code;
    const char *format;
};

// The labelled codes (-200 and below) and their formats.
const Message kMessages[] = {
    {ERR_NO_FILE, TXT_ERR_NO_FILE},     {ERR_UNSUPPORTED, TXT_ERR_UNSUPPORTED},
    {ERR_BAD_ARG, TXT_ERR_BAD_ARG},     {ERR_NO_MEMORY, TXT_ERR_NO_MEMORY},
    {ERR_READ, TXT_ERR_READ},           {ERR_WRITE, TXT_ERR_WRITE},
};

} // namespace

int errormes(int code, const char *label)
{
    if (code >= -1) return code;
    // Pictures still queued for PNG output are written and announced
    // first, so that the lines keep the order of the files.
    int queued = png_settle();
    if (queued != 0) errormes(queued, "bmp_out");
    if (report_is_cli()) return report_cli_error(code, label);
    con_write(TXT_ERROR_PREFIX);
    if (code > -200) {
        // Label-free codes; of them only the bad drive has words.
        if (code == ERR_BAD_DRIVE) con_write(TXT_ERR_BAD_DRIVE);
        return -1;
    }
    if (!label) return errormes(ERR_BAD_ARG, "errormes");
    const char *format = TXT_ERR_OTHER;
    for (const Message &m : kMessages)
        if (m.code == code) format = m.format;
    con_printf(format, label);
    return -1;
}
