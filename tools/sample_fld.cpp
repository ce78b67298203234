#include "tools/sample_disc.h"

// Not yet part of the sample disc.
void sample_fld(SampleTree *, const SampleOptions &) {}
