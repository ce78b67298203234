// CHD v5 CD images, as `chdman createcd` writes them: the data track's
// 2048-byte sectors read out of the compressed hunks.
//
// A CHD holds the disc as "frames" (2352 sector bytes + 96 subcode bytes)
// packed into hunks of a fixed size, each hunk stored compressed by one of
// up to four codecs named in the header, stored raw, or given as a copy of
// an earlier hunk. The map at the file's end says which, with a CRC16 per
// hunk; the metadata entries (CHT2 or CHTR) give the tracks.
//
// chd_open reads the header, the metadata and the map through read_at and
// checks every field before it allocates by it; the source itself is only
// read, never assumed to stay small or sane. It accepts version 5 with the
// CD codecs cdlz (LZMA), cdzl (deflate), cdzs (zstd) and cdfl (FLAC), or
// the uncompressed form, unit 2448 bytes, CD track metadata, and a first
// data track of MODE1 or MODE2 form 1 sectors, raw or cooked. Everything
// else is refused with a reason in English (*why), which the caller shows
// as it stands:
//   a parent CHD (part of the data lies in another file), other versions
//   ("convert it with `chdman copy`"), codecs for hard disks, DVDs or
//   laserdiscs, GD-ROM and DVD CHDs, and a damaged file ("damaged CHD: ").
// A build without libzstd and libFLAC (HALVORN_CHD_ALL_CODECS not defined:
// a Windows build without its libraries) decodes cdzl, cdlz and raw hunks
// only and refuses a CHD whose data track needs another codec, naming it.
//
// chd_read_data reads bytes of the data track's user data as one stream of
// 2048-byte sectors (sector 0 = the track's INDEX 01). Every hunk it needs
// is decoded and its CRC16 checked; a hunk that does not decode, whose CRC
// differs or whose bytes lie past the end of the file is a read error.
// Decoded hunks are kept (6 MB of them), so that a run of reads over the
// disc's files decodes each hunk once. The hunks a read will need are
// decoded ahead, in the order it needs them, on a pool of threads: as
// many as the processors the process may use, at most 4, started at the
// first read or plan; the reading thread decodes a hunk itself when no
// thread has started on it. A thread that cannot start leaves a smaller
// pool, or none, and the reads are decoded on the reading thread. Audio
// tracks are never decoded.
//
// A run that knows its reads beforehand gives them as a plan
// (chd_plan_run): the pool then decodes the planned hunks in plan order a
// bounded window ahead of the reads, across the ends of files, and a hunk
// that a later planned read wants again is kept until that read has
// passed, before any hunk that none wants. Reads outside the plan still
// work (decoded as they come, with no guesses past them); the plan is a
// hint, not a bound. Without a plan each read decodes its own hunks
// ahead and guesses that the hunks after it come next.
//
// With HALVORN_CHD_STATS set (not empty) in the environment, chd_close
// writes one line to standard error: how many hunks were decoded, how many
// of them more than once, how many were decoded and never read, and the
// size of the pool (for the benchmarks).
//
// One Chd is used by one thread at a time; read_at is only ever called
// from the thread that calls chd_open and the reads.
#ifndef HALVORN_DISC_CHD_H
#define HALVORN_DISC_CHD_H

#include <cstddef>
#include <cstdint>
#include <string>

// Reads up to n bytes at byte pos of the source into dst: the count
// delivered (less than n only at the end of the source), or a negative
// value when reading fails.
typedef int64_t (*ChdReadAt)(void *ctx, uint64_t pos, uint8_t *dst, size_t n);

enum {
    CHD_OK = 0,
    CHD_REFUSED = -1,  // not a CHD this reader reads, or damaged: see *why
    CHD_IO_ERROR = -2, // reading the source failed, or a hunk is bad
};

struct Chd;

// True when the first bytes of a source (at least 8 of them) are a CHD's
// magic "MComprHD".
bool chd_magic(const uint8_t *head, size_t len);

// Opens the CHD that read_at reads (file_size bytes long). CHD_OK with
// *out set, or CHD_REFUSED / CHD_IO_ERROR with *out null and *why holding
// the reason (why may be null).
int chd_open(ChdReadAt read_at, void *ctx, uint64_t file_size, Chd **out, std::string *why);

// Bytes of user data the data track holds: 2048 per sector.
uint64_t chd_data_bytes(const Chd *chd);

// Reads n bytes from byte pos of the data track's user data, which the
// caller has checked lie inside chd_data_bytes. CHD_OK or CHD_IO_ERROR.
int chd_read_data(Chd *chd, uint64_t pos, uint8_t *dst, uint64_t n);

// The data track's number on the disc (1 for the first track), and where
// the user data starts in its frames when they hold raw 2352-byte sectors
// (sync, header, EDC, ECC: 16 for MODE1_RAW, 24 for MODE2_RAW and their
// kin), 0 when they hold user data alone.
uint32_t chd_track_number(const Chd *chd);
uint32_t chd_raw_data_offset(const Chd *chd);

// Points *frame at the 2352 bytes of the data track's sector `sector`
// (below chd_data_bytes / 2048), decoded and checked as chd_read_data
// does; the bytes stay valid until the next read. CHD_OK or CHD_IO_ERROR.
// With edc not null and a track of raw sectors, *edc is the sector's EDC
// verdict as cd_check_edc gives it for the track's mode (disc/cd_sector.h),
// worked out on the thread that decoded the hunk, so that the reading
// thread need not; -1 when the track holds no raw sectors.
int chd_read_frame(Chd *chd, uint64_t sector, const uint8_t **frame, int *edc = nullptr);

// The sectors of one hunk at a time: points *frames at the frame of the
// data track's sector `sector` and says in *count how many of the sectors
// from it on, up to `most` (at least 1), follow it in the same decoded
// hunk, each CHD_FRAME_BYTES after the last (2352 sector bytes, then the
// subcode). With edc not null, *edc points at their EDC verdicts, one
// byte a frame in the same order, as chd_read_frame gives them, or is null
// when the track holds no raw sectors. Checked and valid as chd_read_frame.
enum { CHD_FRAME_BYTES = 2448 };
int chd_read_frames(Chd *chd, uint64_t sector, uint64_t most, const uint8_t **frames, uint32_t *count,
                    const uint8_t **edc = nullptr);

// Every track of the CHD, for a writer that unpacks the whole disc as
// `chdman extractcd` does: index 0 on, in track order. first_frame is the
// CHD frame that holds the track's first frame (a stored pregap's first
// frame when there is one); frames counts the stored pregap too; bytes is
// what a frame of the track gives in a BIN (2352 for raw and audio
// sectors, 2048 for cooked ones, 2336 for MODE2); cue_mode the mode a
// CUE sheet writes for it ("MODE1/2352", "AUDIO", ...). False past the
// last track.
struct ChdTrackInfo {
    uint32_t number = 0;
    std::string type;
    std::string cue_mode;
    uint64_t first_frame = 0;
    uint32_t frames = 0;
    uint32_t pregap = 0;
    bool pregap_stored = false;
    uint32_t postgap = 0;
    uint32_t bytes = 0;
    bool audio = false;
};
bool chd_track_info(const Chd *chd, uint32_t index, ChdTrackInfo *info);

// Points *frame at CHD frame `frame` (2352 sector bytes as the CHD keeps
// them, audio samples big-endian, then the subcode), decoded and checked
// as chd_read_data does; valid until the next read. CHD_OK or
// CHD_IO_ERROR.
int chd_read_any_frame(Chd *chd, uint64_t frame, const uint8_t **bytes);

// Says that the next reads are of the data track's sectors [first, first +
// count) (by chd_read_frame, in order), so that their hunks are decoded
// ahead. chd_read_data plans its own reads.
void chd_will_read(Chd *chd, uint64_t first, uint64_t count);

// The run's plan: the reads of data-track sectors [first, first + count)
// that the run will make, in order (a file read twice is given twice).
// Replaces an earlier plan; extents past the track are clipped. Decoding
// starts at once.
struct ChdExtent {
    uint64_t first;
    uint64_t count;
};
void chd_plan_run(Chd *chd, const ChdExtent *reads, size_t n);

// The size of the decoding pool, from 0 (every hunk decoded by the reading
// thread) to 4, in place of the processors' count; before the first read.
void chd_set_decode_threads(Chd *chd, int n);

// Ends the pool, frees every buffer. Null is allowed.
void chd_close(Chd *chd);

#endif
