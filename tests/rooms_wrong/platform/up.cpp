// The operating system that reaches up into the disc formats: refused.
#include "disc/iso9660.h"
#include "platform/infile.h"
