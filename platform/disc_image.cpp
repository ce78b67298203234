#include "platform/disc_image.h"

#include "platform/disc.h"

// Disc images and drives are not read yet: such a root is a file that
// cannot be opened.
int64_t disc_image_read(const std::string &, const std::vector<std::string> &, uint8_t *, int64_t,
                        int64_t)
{
    return DISC_NO_FILE;
}
