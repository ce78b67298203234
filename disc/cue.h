// CUE sheets: where the data track of a BIN/CUE rip lies.
//
// cue_first_data_track parses the sheet's text (untrusted; any bytes) and
// describes its first data track: MODE1/2352, MODE2/2352 (form 1) or
// MODE1/2048. Positions are in frames (sectors, 75 per second) from the
// start of the FILE that the track belongs to. It returns CUE_OK, or
// CUE_NOT_A_SHEET for text that is no sheet (a NUL byte, no FILE before a
// TRACK, a malformed time) or a sheet without such a track. Pure parsing;
// the track owns its strings.
#ifndef HALVORN_DISC_CUE_H
#define HALVORN_DISC_CUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
    CUE_OK = 0,
    CUE_NOT_A_SHEET = -1,
};

struct CueTrack {
    std::string file;           // the FILE name as the sheet writes it, quotes removed
    uint32_t number = 0;        // its TRACK number, 0 when the sheet gives none that reads
    uint32_t sector_size = 0;   // bytes per sector in the file: 2352 or 2048
    uint32_t data_offset = 0;   // where the 2048 data bytes start in a sector: 16, 24 or 0
    uint64_t start_frame = 0;   // the track's INDEX 01
    bool has_end = false;       // a later track of the same FILE ends it...
    uint64_t end_frame = 0;     // ...at that track's first INDEX; else the file's end
};

int cue_first_data_track(const char *text, size_t len, CueTrack *track);

// Every track of a sheet, for a writer that copies the whole disc: its
// FILE, number, mode as the sheet writes it (upper case), the bytes a
// sector takes in the file, where 2048 bytes of file-system data start
// (16, 24, 0; 0 for an audio track), its FLAGS line's words, its PREGAP
// and POSTGAP (frames not in the file) and its INDEX lines, frames counted
// from the start of its FILE. cue_sheet_tracks returns CUE_OK, or
// CUE_NOT_A_SHEET for text that is no sheet, a track of a mode it does not
// know (the mode in *bad_mode when given), a track without INDEX 01, or a
// track whose INDEX lines lie in more than one FILE.
struct CueIndex {
    uint32_t number = 0;
    uint64_t frame = 0;
};
struct CueSheetTrack {
    std::string file;
    uint32_t number = 0;
    std::string mode;
    uint32_t sector_size = 0;
    uint32_t data_offset = 0;
    bool audio = false;
    std::string flags;
    uint64_t pregap = 0;
    uint64_t postgap = 0;
    std::vector<CueIndex> indexes;
};

int cue_sheet_tracks(const char *text, size_t len, std::vector<CueSheetTrack> *tracks, std::string *bad_mode);

#endif
