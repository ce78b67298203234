/*
 * Turns edited pictures back into patches of the disc's bytes. insert_collect reads files, folders
 * and sheets into InsertFile entries; insert_gather runs the extractors with record_put as their
 * sink, which stores an InsertRecord per picture and settles which files show no change;
 * insert_plan then inverts the remaining files against those records and merges the results per
 * disc file. The three steps run in that order and share the files vector, whose entries
 * insert_gather points into and marks. Files and records are matched by insert_key, and complaints
 * gather in a list of refusals that must be empty before patches are made.
 */
#include "app/insert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "app/errormes.h"
#include "app/fread_chk.h"
#include "app/menu.h"
#include "app/picture_out.h"
#include "app/report.h"
#include "app/sheets.h"
#include "base/status.h"
#include "image/inverse.h"
#include "platform/fs.h"
#include "platform/hostdir.h"
#include "platform/infile.h"
#include "sprites/sprite_sets.h"

namespace {

// The drive letter the extractors and the reads name; every letter is
// mapped to SOURCE.
constexpr char kDrive = 'Q';

// A picture file larger than this is no picture of the disc (the largest
// BMP is under 1 MB) and is refused before it is read.
constexpr int64_t kMaxPictureFile = int64_t(256) << 20;

// Folders of pictures are walked this deep: --by-set puts one level of
// set folders under the output folder.
constexpr int kMaxDepth = 8;

// What record_put needs while one menu row is extracted, handed to it through the sink's ctx. The
// pointers are borrowed from insert_gather, which makes a fresh one for each row. no_memory is a
// flag of its own because the extractors' statuses are merged with bitwise or, after which running
// out of memory could not be told from another failure.
struct Gathering {
    InsertSource *out;
    const std::unordered_map<std::string, InsertFile *> *wanted; // by key
    const char *set;
    bool pal0, index0_transparent, full_range;
    bool no_memory;
};

bool read_whole(const std::string &path, std::vector<uint8_t> *bytes, std::string *why);

// The pixels of a file that are not held, read again; a file that no
// longer reads as it did when it was collected is refused.
bool load_file(const InsertFile &f, FilePicture *out, std::string *why)
{
    std::vector<uint8_t> bytes;
    if (!read_whole(f.path, &bytes, why)) return false;
    const int r = pic_read_file(bytes.data(), bytes.size(), out, why);
    if (r == PIC_READ_NO_MEMORY) {
        *why = "out of memory";
        return false;
    }
    if (r != PIC_READ_OK || out->width != f.pic.width || out->height != f.pic.height || out->indexed != f.pic.indexed) {
        *why = "changed while it was read";
        return false;
    }
    return true;
}

// The file's pixels and palette freed (an assignment of {} would keep
// their memory), its size and kind kept.
void let_go(InsertFile *f)
{
    std::vector<uint8_t>().swap(f->pic.pixels);
    std::vector<uint8_t>().swap(f->pic.palette);
    f->held = false;
}

// Whether the file shows exactly the record's picture, which then needs
// no inverse: the file marked unchanged lets its pixels go. A file read
// again for this that does not show it keeps what was read, for the plan.
bool settle_unchanged(const Picture &pic, const InsertRecord &r, InsertFile *f)
{
    FilePicture again;
    std::string why;
    if (!f->held && !load_file(*f, &again, &why)) return false; // the plan refuses it
    const FilePicture &shows = f->held ? f->pic : again;
    // The options come from the record, so the comparison is made under the same settings that
    // pic_inverse gets in plan_pictures.
    f->unchanged = pic_unchanged(pic, shows, InverseOptions{r.pal0, r.index0_transparent, r.full_range});
    if (f->unchanged) {
        let_go(f);
    } else if (!f->held) {
        f->pic = std::move(again);
        f->held = true;
    }
    return f->unchanged;
}

// Takes the place of the picture writer: it copies the picture into a record and makes no file.
// Pictures without a file get a record too, since find_affected needs their ranges, but palette
// and pixels are copied only where a file still has to go through the inverse, which keeps the
// memory down.
int record_put(void *ctx, const Picture *pic)
{
    Gathering *g = static_cast<Gathering *>(ctx);
    try {
        InsertRecord r;
        r.name = pic->name ? pic->name : "";
        r.set = g->set;
        r.key = insert_key(r.name);
        r.pal0 = g->pal0;
        r.full_range = g->full_range;
        r.index0_transparent = g->index0_transparent && pic->bpp != 24;
        r.width = pic->width;
        r.height = pic->height;
        r.bpp = pic->bpp;
        r.layout = pic->layout;
        for (uint8_t i = 0; i < pic->range_count; i++) {
            const PicRange &pr = pic->ranges[i];
            r.ranges.push_back(InsertRange{pr.file ? pr.file : "", pr.offset, pr.length, pr.role});
        }
        auto file = g->wanted->find(r.key);
        r.kept = file != g->wanted->end();
        // The first record of a key is the one the plan matches.
        const bool unchanged = r.kept && !file->second->matched && !g->out->rewrite_all &&
                               settle_unchanged(*pic, r, file->second);
        // Set only after the test above has read it: a later record with the same key then leaves
        // the file's unchanged mark alone.
        if (r.kept) file->second->matched = true;
        if (r.kept && !unchanged) {
            // A palette entry takes four bytes, so 4 bits give 4 << 4 = 64 bytes and 8 bits give
            // 1024.
            if (pic->palette && pic->bpp <= 8) r.palette.assign(pic->palette, pic->palette + (4u << pic->bpp));
            if (pic->pixels) r.pixels.assign(pic->pixels, pic->pixels + pic_stride(pic->width, pic->bpp) * uint64_t(pic->height));
        }
        // Hashed now, from pic itself, because the record of an unchanged file holds no pixels to
        // hash later. When digest_content refuses, content_sha256 is left unset.
        if (r.kept) {
            uint8_t d[kDigestBytes];
            char text[2 * kDigestBytes + 1];
            if (g->out->hashed && digest_content(pic->width, pic->height, pic->bpp, pic->palette, pic->pixels,
                               int64_t(pic_stride(pic->width, pic->bpp)), d)) {
                digest_hex(d, text);
                r.content_sha256 = text;
            }
        }
        g->out->records.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        // The exception ends here so that it does not unwind through the extractor that called;
        // insert_gather looks at the flag once the row is done.
        g->no_memory = true;
        return ERR_NO_MEMORY;
    }
    return 0;
}

// GAME/ITEM.GRP becomes Q:\GAME\ITEM.GRP, a drive-letter path as fread_chk takes it.
std::string drive_path(const std::string &disc_path)
{
    std::string p = std::string(1, kDrive) + ":\\" + disc_path;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// The disc bytes of a range; false after the reader's message.
bool read_range(const InsertRange &r, std::vector<uint8_t> *bytes)
{
    // fread_chk takes signed 32-bit numbers, so the range must end at or below INT32_MAX. The
    // offset is tested first: only then can the subtraction not wrap round.
    if (r.offset > uint64_t(INT32_MAX) || r.length > uint64_t(INT32_MAX) - r.offset) {
        errormes(ERR_BAD_ARG, "fread_chk");
        return false;
    }
    bytes->resize(r.length);
    const std::string path = drive_path(r.file);
    int st = fread_chk(path.c_str(), bytes->data(), false, int32_t(r.length), int32_t(r.offset));
    // A file that cannot be opened was already reported inside fread_chk and comes back as -1,
    // which errormes passes through in silence; the other codes of exact mode are put into words
    // only here.
    if (st != 0) errormes(st, "fread_chk");
    return st == 0;
}

// Looks at the last four characters with ASCII letters folded, so A.BMP counts and A.jpeg does
// not. Only walk asks this; a file named as an argument goes to add_file whatever its extension.
bool has_picture_extension(const std::string &name)
{
    std::string ext = name.size() >= 4 ? name.substr(name.size() - 4) : "";
    for (char &c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".bmp" || ext == ".png";
}

// The whole of a picture file, read without waiting on a FIFO or a device.
bool read_whole(const std::string &path, std::vector<uint8_t> *bytes, std::string *why)
{
    int64_t size = 0;
    int h = in_open(path.c_str(), IN_REGULAR, &size);
    if (h == IN_NOT_FILE) {
        *why = "not a regular file";
        return false;
    }
    if (h < 0) {
        *why = std::string("cannot be opened: ") + strerror(errno);
        return false;
    }
    bool ok = size >= 0 && size <= kMaxPictureFile;
    if (!ok) *why = "too large for a picture file";
    if (ok) {
        bytes->resize(size_t(size));
        int64_t got = in_read(h, bytes->data(), bytes->size(), 0);
        // A short count means the file shrank after in_open gave its size. A negative one leaves
        // the reason in errno, which is put into words before in_close can change it.
        ok = got == size;
        if (!ok) *why = got < 0 ? std::string("cannot be read: ") + strerror(errno) : "changed while it was read";
    }
    in_close(h);
    return ok;
}

// How a file is named in messages: a sheet's frame with its name.
std::string shown(const InsertFile &f) { return f.frame.empty() ? f.path : f.path + " frame " + f.frame; }

// Takes only what the parser stored as an unsigned integer: -1, 1.0 and 4294967296 are all
// refused. find gives end() for a value that is not an object, so callers may pass any kind of
// JSON value.
bool whole_number(const nlohmann::json &j, const char *key, uint32_t *out)
{
    auto v = j.find(key);
    if (v == j.end() || !v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) return false;
    *out = v->get<uint32_t>();
    return true;
}

// The frames of a sheet whose atlas lies at atlas: each frame's pixels
// cut from the sheet. The checks that need no record are made here.
void add_frames(const InsertFile &sheet, const std::string &atlas, std::vector<InsertFile> *files,
                std::vector<std::string> *refusals)
{
    std::vector<uint8_t> text;
    std::string why;
    if (!read_whole(atlas, &text, &why)) {
        refusals->push_back(atlas + ": " + why);
        return;
    }
    // The last argument turns parse exceptions off: damaged text gives a discarded value, tested
    // below, where a throw would get past insert_collect, which catches bad_alloc alone.
    const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    const FilePicture &pic = sheet.pic;
    uint32_t w = 0, h = 0;
    // Keys are tested with contains before they are used, because operator[] on a const JSON
    // object must not be given a missing key.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("frames") || !doc["frames"].is_array() ||
        !doc.contains("meta") || !doc["meta"].is_object() || !doc["meta"].contains("size") ||
        !whole_number(doc["meta"]["size"], "w", &w) || !whole_number(doc["meta"]["size"], "h", &h)) {
        refusals->push_back(atlas + ": not an atlas of frames and a sheet size");
        return;
    }
    if (w != pic.width || h != pic.height) {
        refusals->push_back(sheet.path + ": size " + std::to_string(pic.width) + "x" + std::to_string(pic.height) +
                            ", its atlas says " + std::to_string(w) + "x" + std::to_string(h) + ": the sheet was resized");
        return;
    }
    const size_t per = pic.indexed ? 1 : 4;
    std::vector<bool> framed(size_t(pic.width) * pic.height, false);
    // Where this sheet's frames begin in files. The first of them carries the sheet's stray
    // message until check_frames; if no frame was accepted, files has not grown and the search for
    // strays is skipped.
    const size_t first = files->size();
    size_t order = 0;
    for (const nlohmann::json &fr : doc["frames"]) {
        InsertFile f;
        uint32_t fw = 0, fh = 0;
        auto name = fr.is_object() ? fr.find("filename") : fr.end();
        if (!fr.is_object() || name == fr.end() || !name->is_string() || !fr.contains("frame") ||
            !whole_number(fr["frame"], "x", &f.frame_x) || !whole_number(fr["frame"], "y", &f.frame_y) ||
            !whole_number(fr["frame"], "w", &fw) || !whole_number(fr["frame"], "h", &fh)) {
            refusals->push_back(atlas + ": frame " + std::to_string(order + 1) + " has no filename and rectangle");
            return;
        }
        f.path = sheet.path;
        f.frame = name->get<std::string>();
        f.key = insert_key(f.frame);
        f.frame_order = order++;
        // The sums are made in 64 bits: in 32 bits an x of 4294967295 with a width of 1 would wrap
        // to 0 and pass. A frame refused here does not stop the later ones from being checked.
        if (fw == 0 || fh == 0 || uint64_t(f.frame_x) + fw > pic.width || uint64_t(f.frame_y) + fh > pic.height) {
            refusals->push_back(shown(f) + ": the rectangle " + std::to_string(fw) + "x" + std::to_string(fh) + " at " +
                                std::to_string(f.frame_x) + "," + std::to_string(f.frame_y) + " is not inside the sheet");
            continue;
        }
        f.pic.width = fw;
        f.pic.height = fh;
        f.pic.indexed = pic.indexed;
        f.pic.file_bpp = pic.file_bpp;
        f.pic.palette = pic.palette;
        f.pic.pixels.reserve(size_t(fw) * fh * per);
        for (uint32_t y = 0; y < fh; y++) {
            // The pixel index of the row's left end in the sheet. With a sheet 100 wide, a frame
            // at 10,20 and y = 3, it is 23 * 100 + 10 = 2310; at four bytes a pixel the copy
            // starts at byte 9240.
            const size_t row = size_t(f.frame_y + y) * pic.width + f.frame_x;
            f.pic.pixels.insert(f.pic.pixels.end(), pic.pixels.begin() + long(row * per),
                                pic.pixels.begin() + long((row + fw) * per));
            std::fill(framed.begin() + long(row), framed.begin() + long(row + fw), true);
        }
        files->push_back(std::move(f));
    }
    // The gaps and the rest of an indexed sheet are index 0: anything else
    // there is a sprite that moved or grew past its frame.
    for (size_t p = 0; pic.indexed && p < framed.size() && first < files->size(); p++)
        if (!framed[p] && pic.pixels[p] != 0) {
            (*files)[first].stray = sheet.path + ": index " + std::to_string(pic.pixels[p]) + " at " +
                                    std::to_string(p % pic.width) + "," + std::to_string(p / pic.width) +
                                    " lies outside every frame: a frame moved or grew";
            return;
        }
}

void add_file(const std::string &path, std::vector<InsertFile> *files, std::vector<std::string> *refusals)
{
    std::vector<uint8_t> bytes;
    std::string why;
    if (!read_whole(path, &bytes, &why)) {
        refusals->push_back(path + ": " + why);
        return;
    }
    InsertFile f;
    f.path = path;
    f.key = insert_key(path);
    int r = pic_read_file(bytes.data(), bytes.size(), &f.pic, &why);
    if (r == PIC_READ_NO_MEMORY) why = "out of memory";
    if (r != PIC_READ_OK) {
        refusals->push_back(path + ": damaged picture file: " + why);
        return;
    }
    // A picture with an atlas of the same name beside it is a sheet: for pics/A.png that is
    // pics/A.json. Its frames then join files in its place, and keep their cut pixels, as a single
    // frame cannot be read again from the path.
    const size_t dot = path.rfind('.');
    const std::string atlas = path.substr(0, dot) + ".json";
    if (dot != std::string::npos && fs_kind(atlas, nullptr) == PATH_FILE) {
        add_frames(f, atlas, files, refusals);
        return;
    }
    // Held again, one at a time, when its record comes.
    let_go(&f);
    files->push_back(std::move(f));
}

void walk(const std::string &dir, int depth, std::vector<InsertFile> *files, std::vector<std::string> *refusals)
{
    std::vector<std::string> names;
    int err = host_list_folder(dir, &names);
    if (err != 0) {
        refusals->push_back(dir + ": cannot be listed: " + strerror(err));
        return;
    }
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const std::string &n : names) {
        const std::string path = base + n;
        PathKind kind = fs_kind(path, nullptr);
        // An argument folder has depth 0, so pictures are found up to eight folders below it.
        // Deeper folders and files with other extensions are passed over without a refusal.
        if (kind == PATH_FOLDER && depth < kMaxDepth)
            walk(path, depth + 1, files, refusals);
        else if (kind == PATH_FILE && has_picture_extension(n))
            add_file(path, files, refusals);
    }
}

// One disc file's asks: a range of bytes of one picture, with the bits it
// determines and the disc's bytes there.
struct Ask {
    size_t file; // index into the files
    uint64_t offset;
    // Borrowed from plan_pictures: bytes and mask lie in its results, orig in its discs, and all
    // must stay in place until merge is done. merge copies the whole of orig into room sized by
    // bytes, so the two have to be equally long.
    const std::vector<uint8_t> *bytes, *mask, *orig;
    uint64_t end() const { return offset + bytes->size(); }
};

// Offset and length in decimal: 12 bytes at 4096 read as "4096+12" after the file's name.
std::string range_text(const std::string &disc, uint64_t offset, uint64_t length)
{
    return disc + " " + std::to_string(offset) + "+" + std::to_string(length);
}

// Refuses the pairs of asks that want different bits at one place: both
// pictures and the bytes where they differ.
void find_conflicts(const std::string &disc, std::vector<Ask> &asks, const std::vector<InsertFile> &files,
                    std::vector<std::string> *refusals)
{
    // The order by offset stays in asks after the return, and merge depends on it. It also lets
    // the inner loop stop at the first ask that starts at or past the end of this one.
    std::sort(asks.begin(), asks.end(), [](const Ask &a, const Ask &b) { return a.offset < b.offset; });
    for (size_t i = 0; i < asks.size(); i++)
        for (size_t j = i + 1; j < asks.size() && asks[j].offset < asks[i].end(); j++) {
            const Ask &a = asks[i], &b = asks[j];
            if (a.file == b.file) continue;
            const uint64_t end = std::min(a.end(), b.end());
            uint64_t first = end, last = 0;
            for (uint64_t at = b.offset; at < end; at++) {
                const uint64_t ia = at - a.offset, ib = at - b.offset;
                // Only bits that both masks claim can clash. Two pictures may share a byte: 0x50
                // under mask 0xF0 and 0x03 under mask 0x0F differ by 0x53, but the masks have no
                // bit in common and the result is 0.
                if (((*a.bytes)[ia] ^ (*b.bytes)[ib]) & (*a.mask)[ia] & (*b.mask)[ib]) {
                    first = std::min(first, at);
                    last = at;
                }
            }
            // One message a pair, over the span from the first to the last clash: clashes at 100
            // and 107 are shown as 100+8, even if the bytes between them agree. first still equal
            // to end means there was none.
            if (first < end)
                refusals->push_back(shown(files[a.file]) + " and " + shown(files[b.file]) +
                                    " ask for different bytes at " + range_text(disc, first, last + 1 - first));
        }
}

// The asks of one disc file merged over its bytes: the runs of bytes that
// differ from the disc, as patches.
void merge(const std::string &disc, const std::vector<Ask> &asks, InsertPlan *plan)
{
    size_t i = 0;
    while (i < asks.size()) {
        // A segment: asks that overlap or touch, in offset order.
        uint64_t start = asks[i].offset, end = asks[i].end();
        // For asks at 0+4, 4+4 and 10+2, the first segment takes two asks and covers 0 to 8; the
        // third starts the next segment at 10.
        size_t j = i + 1;
        while (j < asks.size() && asks[j].offset <= end) end = std::max(end, asks[j++].end());
        // A segment has no gaps, so the asks' disc bytes fill the whole of was and none of its
        // initial zeros remain.
        std::vector<uint8_t> was(end - start), now;
        for (size_t k = i; k < j; k++) std::copy(asks[k].orig->begin(), asks[k].orig->end(), was.begin() + (asks[k].offset - start));
        now = was;
        for (size_t k = i; k < j; k++)
            for (uint64_t b = 0; b < asks[k].bytes->size(); b++) {
                // Bits outside the mask keep what is there: 0xA7 with 0x35 under mask 0xF0 becomes
                // 0x37. The order of different pictures does not matter here, because
                // find_conflicts has already refused those that disagree on a shared bit.
                uint8_t &v = now[asks[k].offset - start + b];
                const uint8_t m = (*asks[k].mask)[b];
                v = uint8_t((v & ~m) | ((*asks[k].bytes)[b] & m));
            }
        // Cuts out only what differs: with start 500, was 01 02 03 04 and now 01 09 08 04, the one
        // patch has offset 501 and two bytes. Patches may therefore be shorter than the asks
        // behind them, and asks that change nothing give none.
        for (uint64_t b = 0; b < now.size();) {
            if (now[b] == was[b]) {
                b++;
                continue;
            }
            uint64_t e = b;
            while (e < now.size() && now[e] != was[e]) e++;
            DiscPatch p;
            p.path = disc;
            p.offset = start + b;
            p.bytes.assign(now.begin() + b, now.begin() + e);
            plan->ranges.push_back(range_text(disc, p.offset, e - b));
            plan->patches.push_back(std::move(p));
            b = e;
        }
        i = j;
    }
}

// The records that are not among the pictures changed and whose ranges
// touch a patch.
void find_affected(const InsertSource &source, const std::vector<bool> &changed, const std::string &ext,
                   InsertPlan *plan)
{
    // For each disc file, the patched stretches as first byte and one past the last.
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> runs;
    for (const DiscPatch &p : plan->patches) runs[p.path].push_back({p.offset, p.offset + p.bytes.size()});
    for (size_t r = 0; r < source.records.size(); r++) {
        if (changed[r]) continue;
        const InsertRecord &rec = source.records[r];
        bool hit = false;
        for (const InsertRange &range : rec.ranges) {
            auto f = runs.find(range.file);
            if (f == runs.end()) continue;
            // Both ends are exclusive, so touching is no overlap: a patch over 501 to 503 does not
            // hit a range that begins at 503.
            for (const auto &run : f->second) hit |= run.first < range.offset + range.length && range.offset < run.second;
        }
        if (!hit) continue;
        // The name is given the extension of the pictures the caller supplied: FACE_012.BMP
        // becomes FACE_012.png when ext is .png. A name without a dot stays as it is.
        std::string name = rec.name;
        const size_t dot = name.rfind('.');
        if (!ext.empty() && dot != std::string::npos) name = name.substr(0, dot) + ext;
        plan->affected.push_back(name);
    }
}

// The record as the inverse takes it, pointing into rec.
Picture picture_of(const InsertRecord &rec)
{
    Picture p = {};
    p.name = rec.name.c_str();
    p.set = rec.set.c_str();
    p.width = rec.width;
    p.height = rec.height;
    p.bpp = rec.bpp;
    p.palette = rec.palette.empty() ? nullptr : rec.palette.data();
    p.pixels = rec.pixels.empty() ? nullptr : rec.pixels.data();
    p.pixels_len = rec.pixels.size();
    // The ranges go in by the record's own order, which the asks' range numbers are later used to
    // index.
    for (const InsertRange &r : rec.ranges) pic_range(&p, r.file.c_str(), r.offset, r.length, r.role);
    p.layout = rec.layout;
    return p;
}

// Each sheet's frames against the packing of their sprites: a frame of
// another size than its sprite is resized, one at another place moved.
void check_frames(const InsertSource &source, const std::unordered_map<std::string, size_t> &by_key,
                  const std::vector<InsertFile> &files, std::vector<std::string> *refusals)
{
    std::map<std::string, std::vector<const InsertFile *>> sheets;
    for (const InsertFile &f : files)
        if (!f.frame.empty()) sheets[f.path].push_back(&f);
    for (auto &s : sheets) {
        std::vector<const InsertFile *> &frames = s.second;
        std::sort(frames.begin(), frames.end(),
                  [](const InsertFile *a, const InsertFile *b) { return a->frame_order < b->frame_order; });
        std::vector<SheetPlace> sizes;
        for (const InsertFile *f : frames) {
            auto found = by_key.find(f->key);
            // The places of later sprites depend on the sizes before them, so the check ends at
            // the first unknown frame; those ahead of it are still compared.
            if (found == by_key.end()) break; // refused as no picture of SOURCE
            const InsertRecord &rec = source.records[found->second];
            // SheetPlace holds a size here: x is the width and y the height.
            sizes.push_back(SheetPlace{uint32_t(rec.width), uint32_t(rec.height)});
        }
        const size_t before = refusals->size();
        uint32_t w = 0, h = 0;
        // Packed from the sizes of the records and not of the frames, so that one resized frame
        // does not make those after it look moved.
        const std::vector<SheetPlace> at = sheet_pack(sizes, &w, &h);
        for (size_t i = 0; i < sizes.size(); i++) {
            const InsertFile &f = *frames[i];
            if (f.pic.width != sizes[i].x || f.pic.height != sizes[i].y)
                refusals->push_back(shown(f) + ": resized: " + std::to_string(f.pic.width) + "x" +
                                    std::to_string(f.pic.height) + ", the sprite is " + std::to_string(sizes[i].x) +
                                    "x" + std::to_string(sizes[i].y));
            else if (f.frame_x != at[i].x || f.frame_y != at[i].y)
                refusals->push_back(shown(f) + ": moved: at " + std::to_string(f.frame_x) + "," +
                                    std::to_string(f.frame_y) + ", its place in the sheet is " +
                                    std::to_string(at[i].x) + "," + std::to_string(at[i].y));
        }
        // A stray pixel is mentioned only if no frame of the sheet was found resized or moved,
        // since those messages already tell what happened. After the sort, frames[0] is the entry
        // that add_frames gave the message to.
        if (refusals->size() == before && !frames[0]->stray.empty()) refusals->push_back(frames[0]->stray);
    }
}

// Returns 0 with the patches in plan, 1 when something was refused, or 2 when the disc could not
// be read. A refused picture does not end the loop, so one run names as many bad pictures as it
// can; running out of memory does end it.
int plan_pictures(const InsertSource &source, const std::vector<InsertFile> &files, bool rewrite_all,
                  InsertPlan *plan, std::vector<std::string> *refusals)
{
    std::unordered_map<std::string, size_t> by_key;
    // emplace keeps the first record of a key, the same one that record_put compared with the file
    // and marked it by.
    for (size_t r = 0; r < source.records.size(); r++) by_key.emplace(source.records[r].key, r);
    check_frames(source, by_key, files, refusals);
    std::vector<bool> changed(source.records.size(), false);
    // Every picture's asks and the disc bytes under them, kept until the
    // patches are made.
    std::vector<InverseResult> results(files.size());
    // Sized once and never grown, like results, because the asks hold pointers into both.
    std::vector<std::vector<std::vector<uint8_t>>> discs(files.size());
    std::map<std::string, std::vector<Ask>> asks;
    for (size_t i = 0; i < files.size(); i++) {
        const InsertFile &f = files[i];
        auto found = by_key.find(f.key);
        // A record that was not kept has no pixels or palette for the inverse to work from.
        if (found == by_key.end() || !source.records[found->second].kept) {
            refusals->push_back(shown(f) + ": no picture of SOURCE is named " + f.key);
            continue;
        }
        if (f.unchanged && !rewrite_all) continue;
        const InsertRecord &rec = source.records[found->second];
        FilePicture again;
        std::string why;
        if (!f.held && !load_file(f, &again, &why)) {
            refusals->push_back(f.path + ": " + why);
            continue;
        }
        std::vector<const uint8_t *> at;
        for (const InsertRange &r : rec.ranges) {
            discs[i].emplace_back();
            // The reader has already printed its message, so nothing is added to the refusals.
            if (!read_range(r, &discs[i].back())) return 2;
        }
        for (const std::vector<uint8_t> &b : discs[i]) at.push_back(b.data());
        const Picture pic = picture_of(rec);
        int st = pic_inverse(pic, at.data(), f.held ? f.pic : again, InverseOptions{rec.pal0, rec.index0_transparent, rec.full_range},
                             &results[i], &why);
        if (st == ERR_NO_MEMORY) {
            refusals->push_back(f.path + ": out of memory");
            return 1;
        }
        if (st != 0) {
            refusals->push_back(shown(f) + ": " + why);
            continue;
        }
        if (results[i].same && !rewrite_all) {
            // Nothing of it goes into the patches: its bytes are let go now.
            results[i] = InverseResult();
            discs[i] = {};
            continue;
        }
        if (!results[i].same) {
            plan->changed.push_back(shown(f));
            plan->inexact += results[i].inexact;
        }
        // Also set for a picture that is the same but rewritten on request, which is thus left out
        // of plan->changed and still not counted as affected by its own bytes.
        changed[found->second] = true;
        // a.range indexes rec.ranges and discs[i] alike, as the latter was filled in the same
        // order. The pointers are taken only now that discs[i] is full: a further emplace_back
        // could move its elements.
        for (const RangeAsk &a : results[i].asks) {
            const InsertRange &r = rec.ranges[a.range];
            asks[r.file].push_back(Ask{i, r.offset, &a.bytes, &a.mask, &discs[i][a.range]});
        }
    }
    for (auto &d : asks) find_conflicts(d.first, d.second, files, refusals);
    // Conflicts are looked for in all disc files before this test, and merge runs only past it.
    // Refusals that the caller left in the list stop the plan here too.
    if (!refusals->empty()) return 1;
    for (const auto &d : asks) merge(d.first, d.second, plan);
    std::string ext;
    if (!files.empty() && files[0].path.size() >= 4) ext = files[0].path.substr(files[0].path.size() - 4);
    find_affected(source, changed, ext, plan);
    return 0;
}

} // namespace

// The common name of files, frames and records: out/Face_012.png and FACE_012.BMP both give
// FACE_012. Only the last extension goes, so a.b.png gives A.B, and a dot in first place is no
// extension: .bmp gives .BMP. Only ASCII letters are folded.
std::string insert_key(const std::string &name)
{
    size_t slash = name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    for (char &c : base) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return base;
}

// Runs the whole menu and fills out->records in the order the pictures come. record_put reads
// out->hashed and out->rewrite_all, which are not set here, so the caller sets them first. Returns
// 0, 1 when an extractor failed, or 2 when memory ran out.
int insert_gather(const InsertOptions &opts, std::vector<InsertFile> *files, InsertSource *out)
{
    out->options = opts;
    out->records.clear();
    try {
        // Points at the elements of files, which must not grow or be reordered while the
        // extractors run.
        std::unordered_map<std::string, InsertFile *> keys;
        for (InsertFile &f : *files) {
            f.matched = f.unchanged = false;
            keys.emplace(f.key, &f);
        }
        int failed = 0;
        for (const MenuRow &row : kMenu) {
            const bool pal0 = row.asks_pal0 && opts.pal0;
            const bool clear = menu_transparent(row, opts.transparent);
            report_set_begin(row.name, "", row.disc_files, row.damage);
            Gathering g{out, &keys, row.name, pal0, clear, opts.full_range, false};
            // The writer sink's error, read and bound; only put is ours.
            const OutOptions unused{OUT_FORMAT_BMP, false, pal0, nullptr, opts.full_range};
            PicSink sink = out_sink(&unused);
            sink.ctx = &g;
            sink.put = record_put;
            sink.room = nullptr;
            int status = 0;
            for (Extractor e : row.run)
                if (e) status |= menu_extractor(e, opts.every_sprite)(kDrive, sink);
            report_set_end();
            if (g.no_memory) return 2;
            // A failed row does not stop the rest: the other rows still add their records, and the
            // failure shows only in the result.
            failed |= status;
        }
        return failed != 0 ? 1 : 0;
    } catch (const std::bad_alloc &) {
        errormes(ERR_NO_MEMORY, "insert_gather");
        return 2;
    }
}

// Adds to files and refusals without clearing them. The result is 1 if refusals holds anything at
// the end, even something that was there before the call.
int insert_collect(const std::vector<std::string> &args, std::vector<InsertFile> *files,
                   std::vector<std::string> *refusals)
{
    try {
        for (const std::string &a : args) {
            int err = 0;
            PathKind kind = fs_kind(a, &err);
            if (kind == PATH_FOLDER)
                walk(a, 0, files, refusals);
            else if (kind == PATH_MISSING)
                refusals->push_back(a + ": " + strerror(err != 0 ? err : ENOENT));
            else
                add_file(a, files, refusals);
        }
        // The same picture twice (FACE_012.png and FACE_012.BMP): both named.
        std::map<std::string, size_t> first;
        // emplace leaves the first index in place when the key is known, so three files of one
        // picture give two messages, both naming the first file.
        for (size_t i = 0; i < files->size(); i++) {
            auto seen = first.emplace((*files)[i].key, i);
            if (!seen.second)
                refusals->push_back(shown((*files)[seen.first->second]) + " and " + shown((*files)[i]) +
                                    " are the same picture " + (*files)[i].key);
        }
    } catch (const std::bad_alloc &) {
        refusals->push_back("out of memory reading the pictures");
    }
    return refusals->empty() ? 0 : 1;
}

// The plan starts empty and is emptied again when memory runs out. After other failures it may
// already list changed pictures, but it holds no patches, as these are made only after the last
// check has passed.
int insert_plan(const InsertSource &source, const std::vector<InsertFile> &files, bool rewrite_all,
                InsertPlan *plan, std::vector<std::string> *refusals)
{
    *plan = InsertPlan();
    try {
        return plan_pictures(source, files, rewrite_all, plan, refusals);
    } catch (const std::bad_alloc &) {
        *plan = InsertPlan();
        refusals->push_back("out of memory planning the patches");
        return 1;
    }
}
