// Disc sources that are not folders: disc images and drives.
//
// disc_image_read is disc_read for a root that is a regular file or a
// block device. components are the path components after "L:\", in order.
// Same results as disc_read.
#ifndef HALVORN_PLATFORM_DISC_IMAGE_H
#define HALVORN_PLATFORM_DISC_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int64_t disc_image_read(const std::string &source, const std::vector<std::string> &components,
                        uint8_t *buf, int64_t size, int64_t offset);

#endif
