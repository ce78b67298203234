/*
 * Makes CD images for the tests in byte strings, checks their sector codes, and finds directory
 * records to patch. raw_sectors lays 2048-byte data into 2352-byte sectors with the code fields
 * left zero; the two ecc variants then fill in EDC, P and Q, in that order, because each one
 * covers the bytes of those before it. The directory walk starts at the record iso_root returns,
 * iso_list reads one directory extent, and iso_find repeats that for each path component. Only
 * pack_iso touches the disk, through a shell command.
 */
#include "tests/cd_image.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The uint8_t casts keep a byte such as 0x80 from sign-extending over the higher ones where char
// is signed. The caller makes sure that at + 3 lies inside b.
uint32_t le32_at(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

// Two decimal digits, so v must be at most 99: 74 gives 0x74.
uint8_t bcd(unsigned v) { return uint8_t((v / 10) << 4 | (v % 10)); }

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::string stored_base(const std::string &name)
{
    std::string s = name;
    // The version goes first, so that a bare trailing dot is then the last character: "0.;1"
    // becomes "0." and then "0".
    size_t semi = s.find(';');
    if (semi != std::string::npos) s.erase(semi);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

} // namespace

bool pack_iso(const std::string &folder, const std::string &iso_path)
{
    std::string cmd = "xorriso -as mkisofs -iso-level 1 --norock -quiet -o " + shell_quote(iso_path) +
                      " " + shell_quote(folder) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string raw_sectors(const std::string &iso, int mode)
{
    std::string out;
    // A last partial sector is dropped: 5000 bytes give 2 sectors.
    size_t n = iso.size() / 2048;
    out.reserve(n * 2352);
    for (size_t s = 0; s < n; s++) {
        std::string sec(2352, '\0');
        sec[0] = '\0';
        for (int i = 1; i <= 10; i++) sec[size_t(i)] = char(0xFF);
        // Image sector 4350 is frame 4500, stored as 01 00 00.
        unsigned a = unsigned(s) + 150;
        sec[12] = char(bcd(a / 75 / 60));
        sec[13] = char(bcd(a / 75 % 60));
        sec[14] = char(bcd(a % 75));
        sec[15] = char(mode);
        size_t data = 16;
        if (mode == 2) {
            // Subheader, twice: file 0, channel 0, submode "data", coding 0.
            sec[18] = sec[22] = char(0x08);
            data = 24;
        }
        sec.replace(data, 2048, iso, s * 2048, 2048);
        out += sec;
    }
    return out;
}

// EDC: CRC-32 (of a mode 1 sector's first 2064 bytes), polynomial
// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1 taken bit-reversed,
// stored little-endian.
uint32_t edc_bits(const std::string &bytes, size_t from, size_t n)
{
    // The register starts at zero and is not inverted at the end, so a run of zero bytes has EDC
    // 0.
    uint32_t crc = 0;
    for (size_t i = from; i < from + n; i++) {
        crc ^= uint8_t(bytes[i]);
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
    }
    return crc;
}

// One parity pass of ECMA-130 over bytes 12 on (1032 two-byte words, P
// code words going down the columns, Q code words along the diagonals):
// for each code word, a running pair (a, b) where a is multiplied by
// alpha after every symbol, then solved for the two parity symbols.
static void ecc_pass(std::string *sec, int majors, int minors, int major_step, int minor_step, size_t out)
{
    // mul2 doubles in GF(256) modulo 0x11D. solve inverts i ^ 2i, which is a multiplication by 3
    // and so one to one, filling all 256 entries.
    uint8_t mul2[256], solve[256];
    for (int i = 0; i < 256; i++) {
        mul2[i] = uint8_t((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
        solve[uint8_t(i ^ mul2[i])] = uint8_t(i);
    }
    // Counted in bytes: 86 * 24 = 2064 for P, 52 * 43 = 2236 for Q.
    const size_t words = size_t(majors) * size_t(minors);
    for (int major = 0; major < majors; major++) {
        // Even and odd majors take the low and high bytes of the words. For P the start is simply
        // major; for Q, majors 2 and 3 start at 86 and 87, the second row.
        size_t at = size_t(major >> 1) * size_t(major_step) + size_t(major & 1);
        uint8_t a = 0, b = 0;
        for (int minor = 0; minor < minors; minor++) {
            uint8_t t = uint8_t((*sec)[12 + at]);
            at += size_t(minor_step);
            // The step is smaller than words, so one subtraction is enough to bring a diagonal
            // back to the top.
            if (at >= words) at -= words;
            a = mul2[a ^ t];
            b ^= t;
        }
        // Finds p with 3p = 2a ^ b. With p and p ^ b appended, both running sums of the code word
        // come to zero. The two symbols lie majors bytes apart: 2076 and 2162 for the first P
        // column.
        a = solve[mul2[a] ^ b];
        (*sec)[out + size_t(major)] = char(a);
        (*sec)[out + size_t(major) + size_t(majors)] = char(a ^ b);
    }
}

// The EDC and P and Q parity of one raw sector, as ECMA-130 gives them for
// mode 1 and CD-ROM XA for mode 2 form 1 (EDC over the subheader and data,
// parity computed with the 4 header bytes taken as zero).
static std::string sealed(std::string sec)
{
    bool mode2 = sec[15] == 2;
    uint32_t e = mode2 ? edc_bits(sec, 16, 2056) : edc_bits(sec, 0, 2064);
    size_t edc_at = mode2 ? 2072 : 2064;
    for (int i = 0; i < 4; i++) sec[edc_at + size_t(i)] = char(e >> (8 * i));
    // These 8 bytes between EDC and P are covered by the parity, so they must be zero before the
    // passes run.
    if (!mode2) sec.replace(2068, 8, 8, '\0');
    std::string header = sec.substr(12, 4);
    if (mode2) sec.replace(12, 4, 4, '\0');
    ecc_pass(&sec, 86, 24, 2, 86, 2076);  // P
    // Q has to follow P: its 2236 bytes from 12 on end at 2247, which takes in the P parity at
    // 2076-2247.
    ecc_pass(&sec, 52, 43, 86, 88, 2248); // Q
    sec.replace(12, 4, header);
    return sec;
}

std::string raw_sectors_ecc(const std::string &iso, int mode)
{
    std::string raw = raw_sectors(iso, mode), out;
    out.reserve(raw.size());
    for (size_t at = 0; at < raw.size(); at += 2352) out += sealed(raw.substr(at, 2352));
    return out;
}

// Computes the codes afresh and compares the whole sector. The length is tested first because
// sealed writes at fixed offsets; a mode byte other than 2 is handled as mode 1.
bool sector_codes_ok(const std::string &sector) { return sector.size() == 2352 && sealed(sector) == sector; }

std::string form1_sectors_ecc(const std::string &iso)
{
    std::string raw = raw_sectors(iso, 2), out;
    out.reserve(raw.size());
    for (size_t at = 0; at < raw.size(); at += 2352) {
        std::string sec = raw.substr(at, 2352);
        // The same steps as sealed takes for mode 2, written out again, so a change there does not
        // reach this function.
        uint32_t e = edc_bits(sec, 16, 2056);
        for (int i = 0; i < 4; i++) sec[2072 + size_t(i)] = char(e >> (8 * i));
        std::string header = sec.substr(12, 4);
        sec.replace(12, 4, 4, '\0');
        ecc_pass(&sec, 86, 24, 2, 86, 2076);
        ecc_pass(&sec, 52, 43, 86, 88, 2248);
        sec.replace(12, 4, header);
        out += sec;
    }
    return out;
}

// Passing an earlier result as crc continues the sum over further bytes.
uint16_t crc16_bits(const std::string &bytes, uint16_t crc)
{
    for (char ch : bytes) {
        crc ^= uint16_t(uint8_t(ch) << 8);
        for (int i = 0; i < 8; i++) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::string tone_sectors(size_t sectors)
{
    std::string out(sectors * 2352, '\0');
    const double kPi = 3.14159265358979323846;
    // A little noise on a tone whose period is no whole number of samples:
    // music-like, so that chdman finds FLAC the smallest codec for it (a
    // pure tone repeats exactly and goes to LZMA or self references).
    uint32_t x = 12345;
    for (size_t i = 0; i < out.size() / 4; i++) {
        x = x * 1103515245u + 12345u;
        // Noise runs from -64 to 63, so the sample stays within 12064 of zero and fits 16 bits.
        // The fixed seed makes every call give the same bytes.
        int noise = int((x >> 16) & 0x7F) - 64;
        int v = int(std::lround(12000.0 * std::sin(2 * kPi * 440.3 * double(i) / 44100.0))) + noise;
        for (int ch = 0; ch < 2; ch++) {
            out[i * 4 + size_t(ch) * 2] = char(v & 0xFF);
            out[i * 4 + size_t(ch) * 2 + 1] = char((v >> 8) & 0xFF);
        }
    }
    return out;
}

std::string audio_sectors(size_t sectors)
{
    std::string out(sectors * 2352, '\0');
    uint32_t x = 0x1234567u;
    for (char &c : out) {
        // Relies on unsigned wraparound modulo 2^32; the top byte is used because the low bits of
        // such a generator repeat soon.
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return out;
}

// Adds no lead-in: 150 frames give "00:02:00".
std::string msf(uint64_t frames)
{
    char b[32];
    snprintf(b, sizeof b, "%02u:%02u:%02u", unsigned(frames / 75 / 60), unsigned(frames / 75 % 60),
             unsigned(frames % 75));
    return b;
}

// Reads the little-endian copies of the extent and size fields. There is no bounds check, so the
// caller must pass an offset with a record inside the image.
static TestRecord record_at(const std::string &iso, size_t at)
{
    TestRecord r;
    r.at = at;
    r.lba = le32_at(iso, at + 2);
    r.size = le32_at(iso, at + 10);
    r.dir = (uint8_t(iso[at + 25]) & 2) != 0;
    r.name = iso.substr(at + 33, uint8_t(iso[at + 32]));
    return r;
}

bool iso_root(const std::string &iso, TestRecord *root)
{
    size_t pvd = 16 * 2048;
    // The size test comes first, so that the later reads stay inside the image. On false, root is
    // left untouched.
    if (iso.size() < pvd + 2048 || iso.compare(pvd + 1, 5, "CD001") != 0 || iso[pvd] != 1) return false;
    *root = record_at(iso, pvd + 156);
    return true;
}

std::vector<TestRecord> iso_list(const std::string &iso, const TestRecord &dir)
{
    std::vector<TestRecord> out;
    size_t begin = size_t(dir.lba) * 2048, end = begin + dir.size;
    // An extent reaching past the image gives an empty list, the same as a directory without
    // entries.
    if (end > iso.size()) return out;
    size_t at = begin;
    while (at < end) {
        uint8_t len = uint8_t(iso[at]);
        if (len == 0) {
            // Records do not cross sectors, so a zero length means padding up to the next one:
            // from 2100 on to 4096.
            at = (at / 2048 + 1) * 2048;
            continue;
        }
        TestRecord r = record_at(iso, at);
        // "." and ".." are stored as the single bytes 0 and 1.
        if (!(r.name.size() == 1 && (r.name[0] == 0 || r.name[0] == 1))) out.push_back(r);
        at += len;
    }
    return out;
}

bool iso_find(const std::string &iso, const std::string &path, TestRecord *out)
{
    TestRecord cur;
    if (!iso_root(iso, &cur)) return false;
    size_t p = 0;
    // For "GAME/ITEM.GRP" p goes 0, 5, 14, and 14 is past the size of 13, which ends the walk
    // after the last component.
    while (p <= path.size()) {
        size_t q = path.find('/', p);
        if (q == std::string::npos) q = path.size();
        std::string want = path.substr(p, q - p);
        bool found = false;
        for (const TestRecord &r : iso_list(iso, cur))
            if (stored_base(r.name) == want) {
                cur = r;
                found = true;
                break;
            }
        if (!found) return false;
        p = q + 1;
    }
    *out = cur;
    return true;
}

void put_both32(std::string *iso, size_t at, uint32_t v)
{
    // Fills 8 bytes from both ends: 0x01020304 is stored as 04 03 02 01 01 02 03 04.
    for (int i = 0; i < 4; i++) {
        (*iso)[at + size_t(i)] = char(v >> (8 * i));
        (*iso)[at + 7 - size_t(i)] = char(v >> (8 * i));
    }
}
