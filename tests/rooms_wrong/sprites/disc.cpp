// A sprite set that reads the disc itself, not through the sink: refused.
#include "disc/disc.h"
#include "image/picture.h"
