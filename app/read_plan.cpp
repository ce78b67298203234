#include "app/read_plan.h"

#include <cstdio>
#include <new>

#include "sprites/sprite_sets.h"

namespace {

enum { SERIES_NONE, SERIES_SOLDIERS, SERIES_GENERALS };

const int kMeetPalettes[] = {0, 5, 3, 6}; // the MT_VDP?.GRP beside MEET00-03

// One series of reads of a set: the file names from format with the
// numbers first, first + 1, ... (count of them), or the given ones, or a
// sprite series'. A row marked with_next reads in step with the row after
// it: its i-th file, then that row's i-th.
struct PlanRow {
    int set; // menu row
    const char *format;
    int first, count;
    const int *numbers;
    int series;
    uint64_t offset, length;
    bool with_next;
};

const PlanRow kRows[] = {
    {0, "%c:\\EVENT\\EV%03d.BMP", 1, 169, nullptr, SERIES_NONE, 0, 512 * 256 * 2, false},
    {1, "%c:\\FACEFONT.GRP", 0, 1, nullptr, SERIES_NONE, 0, 323584, false},
    {2, "%c:\\GAME\\ITEM.GRP", 0, 1, nullptr, SERIES_NONE, 0, 14400, false},
    {3, "%c:\\0", 0, 1, nullptr, SERIES_NONE, 46080, 700000, false},
    {3, "%c:\\GAME\\MT_VDP%d.GRP", 0, 4, kMeetPalettes, SERIES_NONE, 9440, 512, true},
    {3, "%c:\\GAME\\MEET%02d.BMP", 0, 4, nullptr, SERIES_NONE, 0, 131072, false},
    {3, "%c:\\GAME\\GMOVER.BIN", 0, 1, nullptr, SERIES_NONE, 0, 70400, false},
    {3, "%c:\\FACEFONT.GRP", 0, 1, nullptr, SERIES_NONE, 0, 512, false},
    {4, "%c:\\GAME\\FLD%03d.BIN", 1, 31, nullptr, SERIES_NONE, 0, 230432, false},
    {5, "%c:\\GAME\\FIELD0.BIN", 0, 1, nullptr, SERIES_NONE, 0x60000, 0x30000, false},
    {6, "%c:\\GAME\\HV%05d.SBN", 0, 0, nullptr, SERIES_SOLDIERS, 0, 52000, false},
    {7, "%c:\\GAME\\HV2%03d.SBN", 0, 0, nullptr, SERIES_GENERALS, 0, 300000, false},
};

// The number of row r's i-th file, -1 past its last.
int row_number(const PlanRow &r, int i)
{
    if (r.series != SERIES_NONE) return sbn_file_number(r.series == SERIES_GENERALS, size_t(i));
    if (i >= r.count) return -1;
    return r.numbers ? r.numbers[i] : r.first + i;
}

void add_read(const PlanRow &r, int drive, int number, std::vector<DiscPlanRead> *plan)
{
    char path[40];
    snprintf(path, sizeof path, r.format, drive, number);
    plan->push_back({path, r.offset, r.length});
}

} // namespace

void read_plan_sets(unsigned sets, int drive, std::vector<DiscPlanRead> *plan)
{
    const size_t rows = sizeof kRows / sizeof kRows[0];
    try {
        for (size_t k = 0; k < rows; k++) {
            const PlanRow &r = kRows[k];
            if (!(sets & (1u << r.set))) continue;
            const PlanRow *next = r.with_next && k + 1 < rows ? &kRows[k + 1] : nullptr;
            for (int i = 0, n; (n = row_number(r, i)) >= 0; i++) {
                add_read(r, drive, n, plan);
                int m = next ? row_number(*next, i) : -1;
                if (m >= 0) add_read(*next, drive, m, plan);
            }
            if (next) k++;
        }
    } catch (const std::bad_alloc &) {
        // A shorter plan: the rest is read as it comes.
    }
}
