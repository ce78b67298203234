// Pure bytes that reach into the operating system: refused.
#include "platform/outfile.h"
#include "base/bytes.h"
