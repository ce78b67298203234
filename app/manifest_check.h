// Reading a manifest back (docs/manifest.md), and --check.
//
// manifest_parse reads the text of a manifest, which is untrusted: any
// bytes give either the manifest's fields or a refusal, never a crash and
// never an exception. It returns 0 with *out filled, or -1 with *why set
// to what is wrong, led by the line it is on ("line 12: picture 5: 'width'
// is not a whole number"); a manifest of a newer format version is refused
// by its number. Only the fields that --check and halvorn-insert use are
// taken: the options, the source's kind, and of every picture its set,
// name, content hash and ranges. manifest_read does the same for the
// manifest file at path (a regular file, read whole; why names the cause
// when it cannot be read).
//
// check_run is --check MANIFEST over the SOURCE mapped to drive: it reads
// and parses MANIFEST (a regular file), runs the extractors of the sets
// its pictures belong to with its palette-0 option and a sink that writes
// no file, and compares every picture's content hash with the manifest's.
// On standard output one line per picture of the manifest that differs or
// that the disc no longer gives:
//     differs SET/NAME PATH:OFFSET+LENGTH ...
//     missing SET/NAME PATH:OFFSET+LENGTH ...
// followed by the picture's ranges whose bytes on the disc now have
// another hash (or cannot be read); a summary on standard error. Returns
// the exit status: 0 when every picture matches, 1 when any differs or is
// missing (or standard output failed), 2 for a manifest that cannot be
// read or is refused (one message with the reason).
#ifndef HALVORN_APP_MANIFEST_CHECK_H
#define HALVORN_APP_MANIFEST_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CheckRange {
    std::string path;
    uint64_t offset, length;
    std::string sha256;
};

struct CheckPicture {
    std::string set, name, content_sha256;
    std::vector<CheckRange> ranges;
    uint32_t line;
};

struct CheckManifest {
    int64_t version;
    bool pal0, full_range, every_sprite;
    std::string format, transparent;
    std::string source_kind; // "" when the manifest names none
    std::vector<CheckPicture> pictures;
};

int manifest_parse(const char *text, size_t len, CheckManifest *out, std::string *why);
int manifest_read(const char *path, CheckManifest *out, std::string *why);
int check_run(const char *manifest_path, int drive);

#endif
