// The disc reads of a run, known before it starts: for each set, the
// bytes of the disc files its extractors read, in the order they read
// them, so that the disc source can decode ahead and keep what a later
// set reads again (disc_plan, disc/disc.h).
//
// read_plan_sets appends the reads of the sets whose bits are set in sets
// (bit i for menu row i, as Options::sets), in menu order, with drive as
// the drive letter. The plan is a hint: a set that meets a damaged or
// missing file reads less, and one that reads what the plan left out
// still reads it.
#ifndef HALVORN_APP_READ_PLAN_H
#define HALVORN_APP_READ_PLAN_H

#include <vector>

#include "disc/disc.h"

void read_plan_sets(unsigned sets, int drive, std::vector<DiscPlanRead> *plan);

#endif
