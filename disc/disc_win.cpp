// Drive-letter paths on Windows: the letter is a drive of the system, so
// the path goes to the file system exactly as it was formatted.
#ifdef _WIN32

#include "disc/disc.h"

#include <string>
#include <vector>

#include "disc/disc_file.h"
#include "disc/disc_image.h"
#include "platform/fs.h"
#include "platform/hostdir.h"
#include "platform/infile.h"

namespace {

// The command line's SOURCE, or empty; when it is a disc image, every
// drive-letter path is looked up inside it.
std::string g_root_override;
bool g_root_is_image = false;

} // namespace

int disc_set_root(const std::string &root)
{
    // Drive-letter paths are read by name: the absolute form keeps them
    // right after the command line changes folder.
    std::string full;
    int err = fs_absolute(root, &full);
    if (err != 0) return err;
    g_root_override = full;
    g_root_is_image = host_names_nonfolder(full);
    return 0;
}

int64_t disc_read(const char *path, uint8_t *buf, int64_t size, int64_t offset)
{
    disc_note_failure(DISC_WHY_ABSENT, 0);
    if (!path || size < 0 || offset < 0) return DISC_NO_FILE;
    std::string mapped;
    if (!g_root_override.empty() && path[0] != '\0' && path[1] == ':' && path[2] == '\\') {
        if (g_root_is_image) {
            std::vector<std::string> components;
            if (!disc_components(path + 3, &components)) return DISC_NO_FILE;
            return disc_image_read(g_root_override, components, buf, size, offset);
        }
        mapped = g_root_override;
        if (mapped.back() != '\\' && mapped.back() != '/') mapped += '\\';
        mapped += path + 3;
        path = mapped.c_str();
    }
    return disc_read_host(IN_HERE, path, buf, size, offset);
}

void disc_plan(const std::vector<DiscPlanRead> &reads)
{
    // Only a command line's SOURCE that is a disc image is read here.
    if (g_root_override.empty() || !g_root_is_image) return;
    std::vector<DiscImageRead> parts;
    try {
        for (const DiscPlanRead &r : reads) {
            DiscImageRead part;
            const char *p = r.path.c_str();
            if (p[0] == '\0' || p[1] != ':' || p[2] != '\\' || !disc_components(p + 3, &part.components)) continue;
            part.offset = r.offset;
            part.length = r.length;
            parts.push_back(std::move(part));
        }
    } catch (const std::bad_alloc &) {
        return;
    }
    disc_image_plan(g_root_override, parts);
}

#endif
