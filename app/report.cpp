#include "app/report.h"

#include "app/texts.h"
#include "platform/console.h"

void report_done(const char *name) { con_printf(TXT_DONE, name); }
