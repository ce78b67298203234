#include "disc/cue.h"

#include <cstring>
#include <vector>

namespace {

// Track modes whose sectors carry 2048 bytes of file-system data.
struct DataMode {
    const char *name;
    uint32_t sector_size;
    uint32_t data_offset; // after sync (12), address (3) and mode (1); MODE2 form 1 adds an 8-byte subheader
};

const DataMode kDataModes[] = {
    {"MODE1/2352", 2352, 16},
    {"MODE2/2352", 2352, 24},
    {"MODE1/2048", 2048, 0},
};

// Every track mode a sheet may give, with the bytes of a sector in the
// file and where file-system data starts (-1: audio, no such data).
struct SheetMode {
    const char *name;
    uint32_t sector_size;
    int data_offset;
};

const SheetMode kSheetModes[] = {
    {"AUDIO", 2352, -1},      {"MODE1/2352", 2352, 16}, {"MODE2/2352", 2352, 24}, {"MODE1/2048", 2048, 0},
    {"MODE2/2336", 2336, -1}, {"CDI/2352", 2352, 24},   {"CDG", 2448, -1},
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string upper(const std::string &s)
{
    std::string u = s;
    for (char &c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

// The next word of line from *pos on; a word in double quotes may hold
// spaces and comes back without its quotes.
std::string next_word(const std::string &line, size_t *pos)
{
    size_t p = *pos;
    while (p < line.size() && is_space(line[p])) p++;
    std::string w;
    if (p < line.size() && line[p] == '"') {
        size_t q = line.find('"', p + 1);
        if (q == std::string::npos) q = line.size();
        w = line.substr(p + 1, q - p - 1);
        p = q < line.size() ? q + 1 : q;
    } else {
        size_t q = p;
        while (q < line.size() && !is_space(line[q])) q++;
        w = line.substr(p, q - p);
        p = q;
    }
    *pos = p;
    return w;
}

// The name of a FILE line: quoted, or everything up to the file type that
// ends the line (names without quotes may still hold spaces).
std::string file_name(const std::string &line, size_t pos)
{
    while (pos < line.size() && is_space(line[pos])) pos++;
    if (pos < line.size() && line[pos] == '"') return next_word(line, &pos);
    size_t end = line.size();
    while (end > pos && is_space(line[end - 1])) end--;
    size_t type = end;
    while (type > pos && !is_space(line[type - 1])) type--;
    if (type == pos) return line.substr(pos, end - pos); // no type given
    while (type > pos && is_space(line[type - 1])) type--;
    return line.substr(pos, type - pos);
}

// The line of text from *pos on, without its line end; *pos moves past it.
std::string next_line(const char *text, size_t len, size_t *pos)
{
    size_t p = *pos;
    const char *nl = static_cast<const char *>(memchr(text + p, '\n', len - p));
    size_t end = nl ? size_t(nl - text) : len;
    std::string line(text + p, end - p);
    *pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// "mm:ss:ff" to frames; false when it is not a time (seconds below 60,
// frames below 75).
bool parse_msf(const std::string &w, uint64_t *frames)
{
    uint64_t part[3] = {0, 0, 0};
    size_t i = 0;
    for (int k = 0; k < 3; k++) {
        size_t digits = 0;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9' && digits < 6) {
            part[k] = part[k] * 10 + uint64_t(w[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0) return false;
        if (k < 2) {
            if (i >= w.size() || w[i] != ':') return false;
            i++;
        }
    }
    if (i != w.size() || part[1] >= 60 || part[2] >= 75) return false;
    *frames = (part[0] * 60 + part[1]) * 75 + part[2];
    return true;
}

// A TRACK's number, 0 when it is none (no digits, or past 99).
uint32_t track_number(const std::string &w)
{
    uint32_t n = 0;
    for (char c : w) {
        if (c < '0' || c > '9' || n > 99) return 0;
        n = n * 10 + uint32_t(c - '0');
    }
    return n > 99 ? 0 : n;
}

} // namespace

int cue_first_data_track(const char *text, size_t len, CueTrack *track)
{
    if (!text || memchr(text, 0, len)) return CUE_NOT_A_SHEET;
    size_t start = 0;
    if (len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) start = 3; // UTF-8 byte order mark

    std::string current_file;
    bool have_file = false;
    // 0: looking for the data track; 1: in it, waiting for its INDEX 01;
    // 2: found, waiting for the next track of the same file to end it.
    int state = 0;
    bool next_track_seen = false;
    CueTrack t;

    size_t p = start;
    while (p < len) {
        std::string line = next_line(text, len, &p);

        size_t pos = 0;
        std::string key = upper(next_word(line, &pos));
        if (key == "FILE") {
            if (state == 2) break; // the data track runs to the end of its file
            current_file = file_name(line, pos);
            have_file = !current_file.empty();
        } else if (key == "TRACK") {
            if (!have_file) return CUE_NOT_A_SHEET;
            std::string number = next_word(line, &pos);
            std::string mode = upper(next_word(line, &pos));
            if (state == 2) {
                next_track_seen = true;
            } else if (state == 1) {
                return CUE_NOT_A_SHEET; // the data track had no INDEX 01
            } else {
                for (const DataMode &m : kDataModes)
                    if (mode == m.name) {
                        t.file = current_file;
                        t.number = track_number(number);
                        t.sector_size = m.sector_size;
                        t.data_offset = m.data_offset;
                        state = 1;
                    }
            }
        } else if (key == "INDEX") {
            std::string number = next_word(line, &pos);
            uint64_t frames;
            if (!parse_msf(next_word(line, &pos), &frames)) return CUE_NOT_A_SHEET;
            if (state == 1 && (number == "01" || number == "1")) {
                // A track's pregap (INDEX 00) may end one FILE and its data
                // begin in the next: INDEX 01 counts from the FILE it follows.
                t.file = current_file;
                t.start_frame = frames;
                state = 2;
            } else if (state == 2 && next_track_seen) {
                if (frames <= t.start_frame) return CUE_NOT_A_SHEET;
                t.has_end = true;
                t.end_frame = frames;
                break;
            }
        }
    }
    if (state != 2) return CUE_NOT_A_SHEET;
    *track = t;
    return CUE_OK;
}

int cue_sheet_tracks(const char *text, size_t len, std::vector<CueSheetTrack> *tracks, std::string *bad_mode)
{
    tracks->clear();
    if (!text || memchr(text, 0, len)) return CUE_NOT_A_SHEET;
    size_t p = len >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    std::string current_file;
    while (p < len) {
        std::string line = next_line(text, len, &p);
        size_t pos = 0;
        std::string key = upper(next_word(line, &pos));
        CueSheetTrack *t = tracks->empty() ? nullptr : &tracks->back();
        if (key == "FILE") {
            current_file = file_name(line, pos);
            if (current_file.empty()) return CUE_NOT_A_SHEET;
        } else if (key == "TRACK") {
            if (current_file.empty()) return CUE_NOT_A_SHEET;
            if (t && t->indexes.empty()) return CUE_NOT_A_SHEET;
            CueSheetTrack n;
            n.file = current_file;
            n.number = track_number(next_word(line, &pos));
            n.mode = upper(next_word(line, &pos));
            const SheetMode *m = nullptr;
            for (const SheetMode &k : kSheetModes)
                if (n.mode == k.name) m = &k;
            if (!m || n.number == 0) {
                if (bad_mode) *bad_mode = n.mode;
                return CUE_NOT_A_SHEET;
            }
            n.sector_size = m->sector_size;
            n.audio = n.mode == "AUDIO";
            n.data_offset = m->data_offset < 0 ? 0 : uint32_t(m->data_offset);
            tracks->push_back(n);
        } else if (key == "INDEX" || key == "PREGAP" || key == "POSTGAP" || key == "FLAGS") {
            if (!t) return CUE_NOT_A_SHEET;
            if (key == "FLAGS") {
                while (pos < line.size() && is_space(line[pos])) pos++;
                t->flags = line.substr(pos);
                continue;
            }
            CueIndex ix;
            if (key == "INDEX") ix.number = track_number(next_word(line, &pos));
            if (!parse_msf(next_word(line, &pos), &ix.frame)) return CUE_NOT_A_SHEET;
            if (key == "PREGAP") t->pregap = ix.frame;
            if (key == "POSTGAP") t->postgap = ix.frame;
            if (key != "INDEX") continue;
            // A track's INDEX lines in two FILEs (a pregap at the end of one
            // file, the track in the next) would split the track.
            if (t->indexes.empty()) t->file = current_file;
            else if (t->file != current_file) return CUE_NOT_A_SHEET;
            if (!t->indexes.empty() && ix.frame < t->indexes.back().frame) return CUE_NOT_A_SHEET;
            t->indexes.push_back(ix);
        }
    }
    if (tracks->empty() || tracks->back().indexes.empty()) return CUE_NOT_A_SHEET;
    for (const CueSheetTrack &t : *tracks) {
        bool has_01 = false;
        for (const CueIndex &ix : t.indexes) has_01 = has_01 || ix.number == 1;
        if (!has_01) return CUE_NOT_A_SHEET;
    }
    return CUE_OK;
}
