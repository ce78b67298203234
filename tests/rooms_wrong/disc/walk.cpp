// A disc format that opens folders itself, not through platform/: refused.
#include <cstdint>
#include <dirent.h>
#include "platform/infile.h"
