// A picture extractor that reaches up into the front end: refused.
#include "app/menu.h"
