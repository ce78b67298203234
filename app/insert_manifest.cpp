// The manifest that came with the pictures (app/insert.h): its options in
// place of the command line's, and its records held against SOURCE.
#include <cstring>
#include <unordered_map>

#include "app/cli.h"
#include "app/insert.h"
#include "platform/fs.h"

namespace {

// The file name that halvorn-extract's walk-through and the tests give the
// manifest beside the pictures.
const char kManifestName[] = "manifest.json";

// The words stand in the numeric order of the Transparency values, which index the array directly,
// so a new value needs its entry at the same place.
std::string transparency_words(Transparency t)
{
    static const char *const kWords[] = {"no --transparent", "--transparent", "--transparent=all"};
    return kWords[t];
}

} // namespace

// Goes through the arguments in the order given and takes the first folder that holds the
// manifest; picture files are passed over, and an empty string means that none was found.
std::string insert_manifest_find(const std::vector<std::string> &pictures)
{
    for (const std::string &p : pictures) {
        if (fs_kind(p, nullptr) != PATH_FOLDER) continue;
        const std::string path = p.empty() || p.back() == '/' ? p + kManifestName : p + "/" + kManifestName;
        if (fs_kind(path, nullptr) == PATH_FILE) return path;
    }
    return "";
}

// Returns 0, or 2 with *why set. *opts is written after the last check has passed, so a refusal
// leaves the caller's options as they were, while *out may already be filled.
int insert_manifest_load(const std::string &path, const std::string &source, const InsertGiven &given,
                         InsertManifest *out, InsertOptions *opts, std::string *why, std::string *warning)
{
    out->path = path;
    out->doc = CheckManifest{};
    if (manifest_read(path.c_str(), &out->doc, why) != 0) return 2;
    const CheckManifest &m = out->doc;
    // The index found here is cast to Transparency below, so kTransparencyNames must keep the
    // order of that enum; 3 means that no name matched.
    size_t t = 0;
    while (t < 3 && m.transparent != kTransparencyNames[t]) t++;
    if (t == 3) {
        *why = "unknown 'transparent' option '" + m.transparent.substr(0, 40) + "'";
        return 2;
    }
    const Transparency transparent = Transparency(t);
    // The refusal goes one way: a switch given here but absent from the manifest is an error,
    // while one that the manifest alone has is taken over silently below.
    if (given.pal0 && !m.pal0) {
        *why = "its pictures were extracted without --pal0, which the command line gives";
        return 2;
    }
    // Unlike the plain switches, this one is compared by value, so --transparent against a
    // manifest of --transparent=all is refused as well.
    if (given.transparent && opts->transparent != transparent) {
        *why = "its pictures were extracted with " + transparency_words(transparent) + ", not " +
               transparency_words(opts->transparent);
        return 2;
    }
    if (given.full_range && !m.full_range) {
        *why = "its pictures were extracted without --full-range, which the command line gives";
        return 2;
    }
    if (given.every_sprite && !m.every_sprite) {
        *why = "its pictures were extracted without --every-sprite, which the command line gives";
        return 2;
    }
    opts->pal0 = m.pal0;
    opts->transparent = transparent;
    opts->full_range = m.full_range;
    opts->every_sprite = m.every_sprite;
    const std::string kind = source_kind(source);
    // A different kind of source gives a warning and still returns 0, because
    // insert_manifest_check compares the pictures by content hash.
    if (!m.source_kind.empty() && m.source_kind != kind)
        *warning = "written from a source of kind " + m.source_kind.substr(0, 20) + "; SOURCE is of kind " + kind +
                   " (the records are checked all the same)";
    return 0;
}

void insert_manifest_check(const InsertManifest &m, const InsertSource &source, const std::vector<InsertFile> &files,
                           std::vector<std::string> *refusals)
{
    try {
        std::unordered_map<std::string, const CheckPicture *> listed;
        // emplace keeps the first of several records with the same key. Both maps hold pointers
        // into m and source, which must not change during the call.
        for (const CheckPicture &p : m.doc.pictures) listed.emplace(insert_key(p.name), &p);
        std::unordered_map<std::string, const InsertRecord *> given;
        for (const InsertRecord &r : source.records) given.emplace(r.key, &r);
        for (const InsertFile &f : files) {
            auto l = listed.find(f.key);
            if (l == listed.end()) {
                refusals->push_back(f.path + ": " + m.path + " has no record of " + f.key);
                continue;
            }
            auto g = given.find(f.key);
            // A name that SOURCE lacks is refused by the plan as unknown.
            if (g == given.end() || !g->second->kept) continue;
            // A mismatch adds a refusal and the loop goes on, so one run reports every picture
            // that fails.
            if (g->second->content_sha256 != l->second->content_sha256)
                refusals->push_back(f.path + ": SOURCE's " + f.key + " is not the picture that " + m.path + " line " +
                                    std::to_string(l->second->line) +
                                    " records (another content hash): the pictures were extracted from another disc");
        }
    } catch (const std::bad_alloc &) {
        // Running out of memory counts as a refusal, so an unfinished check cannot pass for a
        // successful one.
        refusals->push_back(m.path + ": out of memory checking the records");
    }
}
