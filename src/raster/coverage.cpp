// Scan conversion with exact horizontal coverage.
//
// Each pixel row is sampled on eight horizontal lines at (k + 0.5)/8.  On a
// sample line the crossings of the active edges are sorted and walked with a
// winding sum; every inside span adds its exact length (times 1/8) to the
// cells it covers.  A pixel's coverage is therefore exact in x and sampled
// eight times in y.  The coverage row is zero between rows: cells are
// cleared as they are composited, so only touched cells are ever visited.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

#include "kernel/kernel.h"
#include "raster/raster_state.h"
#include "support/memory.h"

namespace zek {

namespace {

constexpr int kSampleLines = 8;
constexpr double kSampleWeight = 0.125;
// Up to this many crossings a sample line is sorted by stable insertion;
// consecutive lines are nearly in order already, so that is linear in practice.
constexpr size_t kInsertionSortLimit = 48;
// Edges are many per item, so their array starts larger than the others.
constexpr size_t kFirstEdges = 256;
constexpr size_t kFirstEntries = 64;

// Orders doubles ascending with NaN before every number, so sorting never
// meets an inconsistent comparison; a NaN ymin then shows up on the first
// edge, where the scan refuses the shape.
inline int compare_nan_first(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    bool an = a != a, bn = b != b;
    if (an != bn) return an ? -1 : 1;
    return 0;
}

struct EdgeLess {
    bool operator()(const Edge& a, const Edge& b) const {
        int c = compare_nan_first(a.ymin, b.ymin);
        if (c == 0) c = compare_nan_first(a.ymax, b.ymax);
        if (c == 0) c = compare_nan_first(a.x_at_ymin, b.x_at_ymin);
        return c < 0;
    }
};

// x ascending, then winding ascending (-1 first); a NaN x sorts last.
struct CrossingLess {
    bool operator()(const Crossing& a, const Crossing& b) const {
        if (a.x < b.x) return true;
        if (a.x > b.x) return false;
        if (a.x == b.x) return a.winding < b.winding;
        bool an = a.x != a.x, bn = b.x != b.x;
        if (an != bn) return bn;
        return a.winding < b.winding;
    }
};

void sort_crossings(Crossing* c, size_t n) {
    // Past the limit, insertion still runs while the line is nearly in order
    // (the usual case: crossings move little between sample lines) and hands
    // over to a full sort once it has shifted too much.  Crossings equal in x
    // and winding are interchangeable for the walk, so either sort gives the
    // same coverage.
    size_t budget = n <= kInsertionSortLimit ? SIZE_MAX : 4 * n;
    for (size_t i = 1; i < n; ++i) {
        // Most crossings are already in place: nothing to move or count.
        if (!CrossingLess{}(c[i], c[i - 1])) continue;
        const Crossing item = c[i];
        size_t j = i;
        do {
            c[j] = c[j - 1];
            --j;
        } while (j > 0 && CrossingLess{}(item, c[j - 1]));
        c[j] = item;
        budget -= std::min(budget, i - j);
        if (budget == 0) {
            std::sort(c, c + n, CrossingLess{});
            return;
        }
    }
}

// The crossings of one sample line in order.  c[0, kept) belong to edges
// that were active on the line above, in that line's order, so they are
// nearly in order already; c[kept, n) joined on this line, in the order of
// their tops.  Where many edges join (the pieces of a stroke), inserting
// them one by one runs out of budget and sorts the whole line again, so the
// joiners are sorted apart and merged in through `joined` (room for n -
// kept).  The order CrossingLess gives is unique up to crossings equal in x
// and winding, so this is the order sort_crossings gives, for the walk.
void sort_line(Crossing* c, size_t kept, size_t n, Crossing* joined) {
    if (n <= kInsertionSortLimit || kept == n) {
        sort_crossings(c, n);
        return;
    }
    sort_crossings(c, kept);
    const size_t k = n - kept;
    sort_crossings(c + kept, k);
    if (kept == 0 || !CrossingLess{}(c[kept], c[kept - 1])) return;
    std::memcpy(static_cast<void*>(joined), c + kept, k * sizeof(Crossing));
    size_t i = kept, j = k, out = n;
    while (j > 0) {
        if (i > 0 && CrossingLess{}(joined[j - 1], c[i - 1])) c[--out] = c[--i];
        else c[--out] = joined[--j];
    }
}

// The ends of a clamped span lie between the target's int32 columns, so
// their floors are taken through int64 directly, without floor_exact's
// checks for zero and for magnitudes past 2^52.  Only the sign of a zero
// floor can differ from floor_exact's, and fa is only ever used as fa + 1.
// Right of a target that starts at column 0 or later, every end is at
// least 0 and its floor is its truncation.
inline int64_t floor_column(double v, int32_t origin_x) {
    const int64_t i = static_cast<int64_t>(v);
    if (origin_x >= 0) return i;
    return static_cast<double>(i) > v ? i - 1 : i;
}
// The clamped end b and last cell c1 of a span whose start s->a is set;
// false when nothing of the span is left.
inline bool span_end(int32_t origin_x, int32_t width, double xb, SpanCells* s) {
    const double right = static_cast<double>(static_cast<int64_t>(origin_x) + width);
    s->b = xb > right ? right : xb;
    if (!(s->a < s->b)) return false;
    s->c1 = std::min(floor_column(s->b, origin_x) - origin_x, static_cast<int64_t>(width) - 1);
    return true;
}
// The cells of span [xa, xb]; false when nothing of it is left.  Written so
// that a NaN end leaves the span empty.
inline bool span_cells(int32_t origin_x, int32_t width, double xa, double xb, SpanCells* s) {
    const double left = static_cast<double>(origin_x);
    s->a = xa < left ? left : xa;
    if (!span_end(origin_x, width, xb, s)) return false;
    const int64_t first = floor_column(s->a, origin_x);
    s->fa = static_cast<double>(first);
    s->c0 = first - origin_x;
    return true;
}

// The additions of a span to its cells.  Inlined into the scan, where
// stroke rows add a span for every piece.
__attribute__((always_inline)) inline void add_span_cells(double* row, int32_t origin_x,
                                                          const SpanCells& s, int64_t* lo,
                                                          int64_t* hi) {
    if (s.c0 == s.c1) {
        row[s.c0] += (s.b - s.a) * kSampleWeight;
    } else {
        row[s.c0] += ((s.fa + 1.0) - s.a) * kSampleWeight;
        for (int64_t c = s.c0 + 1; c < s.c1; ++c) row[c] += kSampleWeight;
        row[s.c1] += (s.b - static_cast<double>(s.c1 + origin_x)) * kSampleWeight;
    }
    if (s.c0 < *lo) *lo = s.c0;
    if (s.c1 > *hi) *hi = s.c1;
}

// Whether two spans of a line that meet at crossing x may be added as one.
// Every addition a cell receives is an eighth of the length of a span's
// piece in it.  In a cell lying wholly at |x| >= 4 those lengths are
// differences of doubles that are multiples of 2^-50, so each piece is a
// multiple of 2^-53 no larger than 1/8; the pieces of one line are disjoint,
// so every running sum of the cell is a multiple of 2^-53 in [0, 1], which
// a double holds exactly.  Such a cell's sum is then exact whatever the
// pieces, and one span through x gives it the bits the two would.  Cells
// other than x's receive the same additions either way.  NaN never joins.
inline bool joins_exactly(double x) { return x >= 4.0 || x < -4.0; }

__attribute__((always_inline)) inline void add_span(double* row, int32_t origin_x, int32_t width,
                                                    double xa, double xb, int64_t* lo,
                                                    int64_t* hi) {
    SpanCells s;
    if (span_cells(origin_x, width, xa, xb, &s)) add_span_cells(row, origin_x, s, lo, hi);
}

// add_span for the spans of a line walked in order.  Inside a stroke one
// span often starts where the span before it ended; when that end lay
// inside the target, its cell is this span's first and its floor need not
// be taken again.  `*end` carries that cell from span to span (-1 when
// unknown); the sums are add_span's.
__attribute__((always_inline)) inline void add_next_span(double* row, int32_t origin_x,
                                                         int32_t width, double xa, double xb,
                                                         int64_t* lo, int64_t* hi,
                                                         int64_t* end) {
    SpanCells s;
    if (*end >= 0) {
        // xa is the last span's unclamped end: left < xa < right.
        s.a = xa;
        s.c0 = *end;
        s.fa = static_cast<double>(s.c0 + origin_x);
        if (!span_end(origin_x, width, xb, &s)) {
            *end = -1;
            return;
        }
    } else if (!span_cells(origin_x, width, xa, xb, &s)) {
        return;
    }
    add_span_cells(row, origin_x, s, lo, hi);
    // b was not clamped when it lies left of the target's right edge.
    *end = xb < static_cast<double>(static_cast<int64_t>(origin_x) + width) ? s.c1 : -1;
}

// The cells every sample line of the row covers whole through a span's
// interior, as ascending [begin, end) pairs; returns their count and points
// *runs at them, in the list's scratch.  Spans of one line are disjoint and
// ascending, so each line's interiors are too, and intersecting the lines is
// a merge.
__attribute__((always_inline)) inline size_t full_runs(RowSpanList& spans, const int64_t** runs) {
    constexpr size_t capacity = 2 * kRowSpanLimit;
    int64_t* scratch = spans.scratch;
    int64_t* current = scratch;
    int64_t* line = scratch + 2 * capacity;
    int64_t* merged = scratch + 4 * capacity;
    size_t count = 0;
    size_t first = 0;
    for (int k = 0; k < kSampleLines; ++k) {
        size_t line_count = 0;
        // A span covers the cells strictly between its end cells whole.
        for (size_t s = first; s < spans.line_end[k]; ++s) {
            const SpanCells& cells = spans.cells[s];
            if (cells.c1 - cells.c0 < 2) continue;
            line[2 * line_count] = cells.c0 + 1;
            line[2 * line_count + 1] = cells.c1;
            ++line_count;
        }
        first = spans.line_end[k];
        if (k == 0) {
            std::swap(current, line);
            count = line_count;
        } else {
            size_t kept = 0, i = 0, j = 0;
            while (i < count && j < line_count) {
                const int64_t lo = std::max(current[2 * i], line[2 * j]);
                const int64_t hi = std::min(current[2 * i + 1], line[2 * j + 1]);
                if (lo < hi) {
                    merged[2 * kept] = lo;
                    merged[2 * kept + 1] = hi;
                    ++kept;
                }
                if (current[2 * i + 1] < line[2 * j + 1]) ++i;
                else ++j;
            }
            std::swap(current, merged);
            count = kept;
        }
        if (count == 0) break;
    }
    *runs = current;
    return count;
}

// add_span with the interior cells inside `runs` left alone.  `*next_run`
// is the first run that may still meet this or a later span of the line
// (spans of a line ascend, so it only moves forward).
__attribute__((always_inline)) inline void add_span_around(double* row, int32_t origin_x,
                                                            const SpanCells& s,
                                                            const int64_t* runs, size_t run_count,
                                                            size_t* next_run, int64_t* lo,
                                                            int64_t* hi) {
    const int64_t c0 = s.c0, c1 = s.c1;
    if (c0 == c1) {
        row[c0] += (s.b - s.a) * kSampleWeight;
    } else {
        row[c0] += ((s.fa + 1.0) - s.a) * kSampleWeight;
        int64_t c = c0 + 1;
        size_t r = *next_run;
        while (r < run_count && runs[2 * r + 1] <= c) ++r;
        *next_run = r;
        while (c < c1) {
            while (r < run_count && runs[2 * r + 1] <= c) ++r;
            int64_t stop = c1;
            if (r < run_count && runs[2 * r] <= c) {
                c = std::min(runs[2 * r + 1], c1);
                continue;
            }
            if (r < run_count && runs[2 * r] < stop) stop = runs[2 * r];
            for (; c < stop; ++c) row[c] += kSampleWeight;
        }
        row[c1] += (s.b - static_cast<double>(c1 + origin_x)) * kSampleWeight;
    }
    if (c0 < *lo) *lo = c0;
    if (c1 > *hi) *hi = c1;
}

// What a scanned row composites: its cells [lo, hi] (none when hi < lo),
// the full-coverage runs among them (none: every cell is summed), and the
// edge crossings of its sample lines, which its render work counts.
struct RowCoverage {
    int64_t lo, hi;
    uint64_t visits;
    const int64_t* full;
    size_t run_count;
};

// A row whose sample lines all meet the same vertical edges gives the next
// row exactly the same coverage: every line's crossings have the same x and
// winding, so their walks add the same values to the same cells in the same
// order.  Such rows keep the coverage they composited, and the rows after
// them restore it instead of scanning their lines again while no edge joins
// or leaves.  Only rows summed around full-coverage runs are kept: outside
// their runs they touch a few end cells per span.
constexpr size_t kSteadyCells = 8;
struct SteadyRow {
    double until; // the rows repeat while their last line lies above this
    RowCoverage row;
    size_t count;
    int64_t cell[kSteadyCells];
    double value[kSteadyCells];
};

// Fills `steady` from the row just summed when every active edge is
// vertical; false when the row cannot be kept.  Cells of a row never hold
// -0 (every addition is positive or +0), so the cells left at +0 need not
// be kept: the row is zero between uses.
bool keep_steady_row(const Edge* edges, const Crossing* crossings, size_t active,
                     const double* cells, const RowCoverage& row, SteadyRow* steady) {
    double until = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < active; ++i) {
        const Edge& e = edges[crossings[i].edge];
        // A zero slope gives x_at_ymin + (y - ymin) * 0 on every line below
        // ymin: the same sum each time.
        if (!(e.dxdy == 0) || std::isnan(e.ymax)) return false;
        until = std::min(until, e.ymax);
    }
    size_t count = 0;
    int64_t c = row.lo;
    for (size_t r = 0; r <= row.run_count && c <= row.hi; ++r) {
        const int64_t stop = r < row.run_count ? std::min(row.full[2 * r] - 1, row.hi) : row.hi;
        for (; c <= stop; ++c) {
            if (cells[c] == 0) continue;
            if (count == kSteadyCells) return false;
            steady->cell[count] = c;
            steady->value[count] = cells[c];
            ++count;
        }
        if (r < row.run_count) c = std::max(c, row.full[2 * r + 1]);
    }
    steady->until = until;
    steady->row = row;
    steady->count = count;
    return true;
}

// The render work of one scanned row: the edge crossings of its sample
// lines and its cells [lo, hi] (none when hi < lo) at `cell_work` each.
inline bool charge_row(RasterState* state, uint64_t visits, int64_t lo, int64_t hi,
                       uint64_t cell_work) {
    const uint64_t cells = hi >= lo ? static_cast<uint64_t>(hi - lo + 1) : 0;
    return charge_render_work(state, saturating_add(saturating_mul(cells, cell_work), visits));
}

void extend_dirty(RasterState* state, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    if (state->dirty_x0 >= state->dirty_x1) {
        state->dirty_x0 = x0;
        state->dirty_y0 = y0;
        state->dirty_x1 = x1;
        state->dirty_y1 = y1;
        return;
    }
    state->dirty_x0 = std::min(state->dirty_x0, x0);
    state->dirty_y0 = std::min(state->dirty_y0, y0);
    state->dirty_x1 = std::max(state->dirty_x1, x1);
    state->dirty_y1 = std::max(state->dirty_y1, y1);
}

// Charges row r of the target and composites its coverage; false when the
// render stops there.  Without full-coverage runs composite_row_runs is
// composite_row over the whole of [lo, hi].
bool finish_row(RasterState* state, PreparedPaint* prepared, const Affine& inverse, double* cells,
                int64_t r, const RowCoverage& row, uint64_t cell_work) {
    if (!charge_row(state, row.visits, row.lo, row.hi, cell_work)) return false;
    if (row.hi < row.lo) return true;
    extend_dirty(state, state->origin_x + row.lo, state->origin_y + r, state->origin_x + row.hi + 1,
                 state->origin_y + r + 1);
    return composite_row_runs(state, prepared, inverse, cells, r, row.lo, row.hi, row.full,
                              row.run_count);
}

// First target row touched by an extent starting at y_lo, and the end row.
int64_t first_row(double y_lo, int64_t oy, int64_t h) {
    double f = std::floor(y_lo);
    if (f < static_cast<double>(oy)) return 0;
    if (f >= static_cast<double>(oy + h)) return h;
    return static_cast<int64_t>(f) - oy;
}

int64_t end_row(double y_hi, int64_t oy, int64_t h) {
    double c = std::ceil(y_hi);
    if (c > static_cast<double>(oy + h)) return h;
    if (c < static_cast<double>(oy)) return 0;
    return static_cast<int64_t>(c) - oy;
}

bool fail_memory(RasterState* state) {
    raster_fail(state, RASTER_NO_MEMORY, "out of memory");
    return false;
}

// The composite pass needs a worker whose row spans the target; only a
// driver that forgot to set one up can miss this.
bool scan_ready(RasterState* state) {
    if (state->worker == nullptr || state->worker->row == nullptr || state->width < 0 ||
        state->height < 0 || static_cast<size_t>(state->width) > state->worker->row_capacity) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "coverage row does not span the raster target");
        return false;
    }
    return true;
}

// Sample lines lie at y = j/8 + 1/16 for whole j (row r, line k: j = 8r +
// k), and an edge joins the scan on the first line with ymin <= y.  The key
// is that line's index j, offset to stay positive, with NaN first (key 0; no
// number maps there).  Tops past 2^48 in size share the key of 2^48: no
// target reaches that far (its rows are 32-bit), so the scan meets them all
// on its first line or on none.
inline uint64_t join_line_key(double ymin) {
    if (ymin != ymin) return 0;
    constexpr double kFar = 0x1p48;
    const double v = (ymin < -kFar ? -kFar : ymin > kFar ? kFar : ymin) * 8 - 0.5;
    const auto j = static_cast<int64_t>(v); // v is exact and |v| < 2^52
    return static_cast<uint64_t>(j + (static_cast<double>(j) < v) + (int64_t{1} << 53));
}

// Below this many edges the comparison sort is quicker: the radix passes'
// fixed cost (their counts and the copy of the edges) outweighs it.  Above
// the second bound it takes over again, so that the scratch (72 bytes an
// edge) stays under 5 MiB.  An icon's item has a few thousand edges at
// 1024 pixels.
constexpr size_t kRadixEdges = 96;
constexpr size_t kRadixMostEdges = size_t{1} << 16;

// Puts the edges in the order of the sample lines they join on, by an LSD
// radix sort of the byte digits in which those lines differ, with the edge
// of the lowest top first (the scan starts at its row).  Edges that join on
// one line may end in another order than EdgeLess gives them: the line
// sorts its joiners by crossing, so the scan reads the same crossings
// either way, and an edge passed over on its line (it leaves before it) is
// passed over wherever it stands among them.  False, with the edges
// untouched, on the straightforward path, outside the bounds above or when
// the scratch cannot grow.
bool sort_edges_by_top(RasterState* state, Edge* edges, size_t n) {
    if (!fast_paths() || n < kRadixEdges || n > kRadixMostEdges ||
        !grow_scratch(state->edge_keys, state->edge_key_capacity, n, kRadixEdges, 4) ||
        !grow_scratch(state->edge_spare, state->edge_spare_capacity, n, kRadixEdges))
        return false;
    uint64_t* from = state->edge_keys;
    uint64_t* to = state->edge_keys + 2 * n;
    uint64_t lowest = UINT64_MAX, highest = 0;
    size_t first = 0; // the edge of the lowest top
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = join_line_key(edges[i].ymin);
        from[2 * i] = key;
        from[2 * i + 1] = i;
        lowest = std::min(lowest, key);
        highest = std::max(highest, key);
        if (compare_nan_first(edges[i].ymin, edges[first].ymin) < 0) first = i;
    }
    int digits = 0;
    for (uint64_t span = highest - lowest; span != 0; span >>= 8) ++digits;
    for (int d = 0; d < digits; ++d) {
        size_t count[256] = {};
        const int shift = 8 * d;
        for (size_t i = 0; i < n; ++i) ++count[((from[2 * i] - lowest) >> shift) & 0xFF];
        size_t sum = 0;
        for (int v = 0; v < 256; ++v) {
            const size_t here = count[v];
            count[v] = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t at = count[((from[2 * i] - lowest) >> shift) & 0xFF]++;
            to[2 * at] = from[2 * i];
            to[2 * at + 1] = from[2 * i + 1];
        }
        std::swap(from, to);
    }
    // The lowest top joins on the first line, so its edge is in the first
    // group; it trades places with that group's first edge.
    for (size_t i = 0; i < n; ++i) {
        if (from[2 * i + 1] != first) continue;
        std::swap(from[2 * i + 1], from[1]);
        break;
    }
    std::memcpy(static_cast<void*>(state->edge_spare), edges, n * sizeof(Edge));
    for (size_t i = 0; i < n; ++i) edges[i] = state->edge_spare[from[2 * i + 1]];
    return true;
}

// An extent grown by one value, passing over NaN as fmin and fmax do.  Their
// choice between -0 and +0 is left open, and the extents only ever meet
// floors and comparisons, where the two are alike.
inline void widen_down(double* bound, double v) {
    if (v < *bound) *bound = v;
}
inline void widen_up(double* bound, double v) {
    if (v > *bound) *bound = v;
}

} // namespace

// ===========================================================================
// Contours and edges
// ===========================================================================

void contours_clear(RasterState* state) {
    state->contours.point_count = 0;
    state->contours.contour_count = 0;
}

void add_fill_contour(RasterState* state, const Polyline& polyline) {
    if (state->error_code != 0) return;
    ContourStore& store = state->contours;
    size_t start = store.point_count;
    if (!grow_scratch(store.points, store.point_capacity, start + polyline.count, kFirstEntries,
                      2)) {
        fail_memory(state);
        return;
    }
    size_t kept = 0;
    for (size_t i = 0; i < polyline.count; ++i) {
        double x = polyline.points[2 * i], y = polyline.points[2 * i + 1];
        double* out = store.points + 2 * (start + kept);
        if (kept > 0 && out[-2] == x && out[-1] == y) continue;
        out[0] = x;
        out[1] = y;
        ++kept;
    }
    if (kept < 3) return;
    if (!grow_scratch(store.contours, store.contour_capacity, store.contour_count + 1,
                      kFirstEntries)) {
        fail_memory(state);
        return;
    }
    store.contours[store.contour_count++] = Contour{start, kept};
    store.point_count = start + kept;
}

bool build_edges(RasterState* state, const Affine& m, EdgeExtent* extent) {
    state->edge_count = 0;
    if (state->error_code != 0) return false;
    const ContourStore& store = state->contours;
    // Every point starts one pair (the last one closes the contour).
    if (!grow_scratch(state->edges, state->edge_capacity, store.point_count, kFirstEdges))
        return fail_memory(state);
    double inf = std::numeric_limits<double>::infinity();
    EdgeExtent ext{inf, inf, -inf, -inf};
    Edge* edges = state->edges;
    size_t count = 0;
    for (size_t ci = 0; ci < store.contour_count; ++ci) {
        const Contour& contour = store.contours[ci];
        const double* p = store.points + 2 * contour.start;
        double first_x = (m.a * p[0] + m.c * p[1]) + m.e;
        double first_y = (m.b * p[0] + m.d * p[1]) + m.f;
        double x0 = first_x, y0 = first_y;
        for (size_t i = 1; i <= contour.count; ++i) {
            double x1 = first_x, y1 = first_y;
            if (i < contour.count) {
                const double* q = p + 2 * i;
                x1 = (m.a * q[0] + m.c * q[1]) + m.e;
                y1 = (m.b * q[0] + m.d * q[1]) + m.f;
            }
            if (y0 != y1) {
                Edge& e = edges[count++];
                double x_top = x1, x_bottom = x0;
                if (y1 > y0) {
                    e = Edge{y0, y1, x0, 0.0, 1};
                    x_top = x0;
                    x_bottom = x1;
                } else {
                    e = Edge{y1, y0, x1, 0.0, -1};
                }
                e.dxdy = (x_bottom - x_top) / (e.ymax - e.ymin);
                if (extent != nullptr) {
                    widen_down(&ext.min_x, x0);
                    widen_down(&ext.min_x, x1);
                    widen_up(&ext.max_x, x0);
                    widen_up(&ext.max_x, x1);
                    widen_down(&ext.min_y, e.ymin);
                    widen_up(&ext.max_y, e.ymax);
                }
            }
            x0 = x1;
            y0 = y1;
        }
    }
    state->edge_count = count;
    if (!sort_edges_by_top(state, edges, count)) std::sort(edges, edges + count, EdgeLess{});
    if (extent != nullptr) *extent = ext;
    return true;
}

// ===========================================================================
// Coverage
// ===========================================================================

void accumulate_span(double* row, int32_t origin_x, int32_t width, double xa, double xb,
                     int64_t* lo, int64_t* hi) {
    add_span(row, origin_x, width, xa, xb, lo, hi);
}

namespace {

// gather_span and accumulate_row_spans, inlined into the scan.
__attribute__((always_inline)) inline bool gather(RowSpanList* spans, double xa, double xb,
                                                  double* row, int32_t origin_x, int32_t width,
                                                  int64_t* lo, int64_t* hi) {
    if (spans->count < kRowSpanLimit) {
        // A span clamped away adds nothing and covers no cell whole.
        if (span_cells(origin_x, width, xa, xb, &spans->cells[spans->count])) ++spans->count;
        return true;
    }
    for (size_t s = 0; s < spans->count; ++s) add_span_cells(row, origin_x, spans->cells[s], lo, hi);
    return false;
}

__attribute__((always_inline)) inline size_t sum_row_spans(double* row, int32_t origin_x,
                                                           RowSpanList* spans,
                                                           const int64_t** full, int64_t* lo,
                                                           int64_t* hi) {
    static_assert(kSampleLines == 8, "a row span list ends eight lines");
    // Cells that every sample line crosses whole sum to exactly 1 whatever
    // the order; they are left out of the sums.  Every other cell receives
    // its additions in the order the lines and spans give them.
    const size_t run_count = full_runs(*spans, full);
    size_t s = 0;
    for (int k = 0; k < kSampleLines; ++k) {
        size_t next_run = 0;
        for (; s < spans->line_end[k]; ++s)
            add_span_around(row, origin_x, spans->cells[s], *full, run_count, &next_run, lo, hi);
    }
    return run_count;
}

} // namespace

bool gather_span(RowSpanList* spans, double xa, double xb, double* row, int32_t origin_x,
                 int32_t width, int64_t* lo, int64_t* hi) {
    return gather(spans, xa, xb, row, origin_x, width, lo, hi);
}

size_t accumulate_row_spans(double* row, int32_t origin_x, RowSpanList* spans,
                            const int64_t** full, int64_t* lo, int64_t* hi) {
    return sum_row_spans(row, origin_x, spans, full, lo, hi);
}

// The hot loop: one long function so the active list, sample lines and the
// composite pass stay in registers.
namespace {

// Up to this many active edges a row's sample lines may be scanned together.
constexpr size_t kTogetherEdges = 32;

// Scans the eight sample lines of a row at once when they meet the same
// active edges in the same order: no edge joins or leaves on them and every
// line's crossings, taken in the order of the line above, are already in
// CrossingLess order.  Each line's sort would then leave them as they are,
// and its walk would pair the same crossings into spans as long as every
// merge of touching spans is decided alike on all lines; the spans are
// gathered line by line, exactly as the walk gathers them.  False, with
// `crossings` and `spans` left for the line-by-line scan, when the row is
// not of that kind or its spans do not fit the list.
bool scan_row_together(const Edge* edges, Crossing* crossings, size_t active, double row_y,
                       bool nonzero, bool merge_spans, int32_t origin_x, int32_t width,
                       RowSpanList* spans) {
    if (active < 2 || active > kTogetherEdges) return false;
    double y[kSampleLines];
    for (int k = 0; k < kSampleLines; ++k) y[k] = row_y + (k + 0.5) * kSampleWeight;
    double xs[kTogetherEdges][kSampleLines];
    int32_t winding[kTogetherEdges];
    for (size_t i = 0; i < active; ++i) {
        const Edge& e = edges[crossings[i].edge];
        if (!(y[kSampleLines - 1] < e.ymax)) return false;
        for (int k = 0; k < kSampleLines; ++k) xs[i][k] = (y[k] - e.ymin) * e.dxdy + e.x_at_ymin;
        winding[i] = e.winding;
        if (i > 0)
            for (int k = 0; k < kSampleLines; ++k)
                if (CrossingLess{}(Crossing{xs[i][k], winding[i], 0},
                                   Crossing{xs[i - 1][k], winding[i - 1], 0}))
                    return false;
    }
    // The walk, once for every line: the crossings that start and end each
    // span.
    size_t pair[2 * kTogetherEdges];
    size_t pairs = 0;
    int32_t w = 0;
    for (size_t i = 0; i + 1 < active; ++i) {
        w += winding[i];
        const bool inside = nonzero ? w != 0 : (w & 1) != 0;
        if (!inside) continue;
        pair[2 * pairs] = i;
        if (merge_spans) {
            while (i + 2 < active && w + winding[i + 1] != 0) {
                int joins = 0;
                for (int k = 0; k < kSampleLines; ++k) joins += joins_exactly(xs[i + 1][k]);
                if (joins == 0) break;
                if (joins != kSampleLines) return false;
                w += winding[++i];
            }
        }
        pair[2 * pairs + 1] = i + 1;
        ++pairs;
    }
    size_t count = 0;
    for (int k = 0; k < kSampleLines; ++k) {
        for (size_t p = 0; p < pairs; ++p) {
            if (count == kRowSpanLimit) return false;
            if (span_cells(origin_x, width, xs[pair[2 * p]][k], xs[pair[2 * p + 1]][k],
                           &spans->cells[count]))
                ++count;
        }
        spans->line_end[k] = count;
    }
    spans->count = count;
    for (size_t i = 0; i < active; ++i) {
        crossings[i].x = xs[i][kSampleLines - 1];
        crossings[i].winding = winding[i];
    }
    return true;
}

// The rows of a sorted run of edges.
EdgeRun edge_run(const Edge* all, size_t first, size_t count) {
    EdgeRun run{first, count, 0, 0};
    if (count == 0) return run;
    const Edge* edges = all + first;
    run.y_lo = edges[0].ymin;
    run.y_hi = edges[0].ymax;
    for (size_t i = 1; i < count; ++i) {
        if (std::isnan(edges[i].ymax)) run.y_hi = edges[i].ymax;
        if (edges[i].ymax > run.y_hi) run.y_hi = edges[i].ymax;
    }
    return run;
}

} // namespace

void fill_contours(RasterState* state, const Affine& device, bool nonzero, const ItemPaint& paint,
                   const double bounds[4], const Affine& inverse) {
    if (state->error_code != 0 || state->contours.contour_count == 0) return;
    if (!scan_ready(state)) return;
    if (!build_edges(state, device, nullptr) || state->edge_count == 0) return;
    scan_edges(state, state->edges, edge_run(state->edges, 0, state->edge_count), nonzero, paint,
               bounds, inverse);
}

void scan_edges(RasterState* state, const Edge* all, const EdgeRun& run, bool nonzero,
                const ItemPaint& paint, const double bounds[4], const Affine& inverse,
                const double* reach) {
    if (state->error_code != 0 || run.count == 0) return;
    if (!scan_ready(state)) return;
    RasterWorker* worker = state->worker;
    const Edge* edges = all + run.first;
    const size_t edge_count = run.count;
    const double y_lo = run.y_lo;
    const double y_hi = run.y_hi;
    if (!(y_lo <= y_hi)) return;

    const int64_t oy = state->origin_y;
    const int64_t height = state->height;
    const int64_t row_begin = first_row(y_lo, oy, height);
    const int64_t row_end = end_row(y_hi, oy, height);
    if (row_begin >= row_end) return;

    // Twice the edges: the upper half takes the joiners of a line while
    // they are merged in.
    const bool merge_joiners = fast_paths();
    if (!grow_scratch(worker->crossings, worker->crossing_capacity,
                      merge_joiners ? 2 * edge_count : edge_count, kFirstEntries)) {
        fail_memory(state);
        return;
    }
    PreparedPaint prepared;
    if (!prepare_paint(state, paint, bounds, &prepared)) return;
    const uint64_t cell_work = paint_cell_work(paint);

    Crossing* crossings = worker->crossings;
    double* cells = worker->row;
    size_t active = 0;
    size_t next = 0;
    if (reach != nullptr) {
        // Every edge whose reach ends at or above the first sample line
        // would be passed over without joining the active list.
        const double* r = reach + run.first;
        const double y = static_cast<double>(oy + row_begin) + 0.5 * kSampleWeight;
        next = static_cast<size_t>(std::upper_bound(r, r + edge_count, y) - r);
    }
    // A row's spans are kept for the full-coverage runs while there are at
    // most kRowSpanLimit of them; the intersection of the lines' interiors has
    // no more pieces than the lines have spans together.
    const bool runs = fast_paths();
    const bool merge_spans = runs && nonzero;
    RowSpanList spans;
    SteadyRow steady;
    bool repeating = false;
    for (int64_t r = row_begin; r < row_end; ++r) {
        const double last = static_cast<double>(oy + r) + (kSampleLines - 0.5) * kSampleWeight;
        const bool none_join = next == edge_count || !(edges[next].ymin <= last);
        if (repeating) {
            // No edge leaves on the row's lines, and none joins.
            repeating = last < steady.until && none_join;
            if (repeating) {
                for (size_t i = 0; i < steady.count; ++i) cells[steady.cell[i]] = steady.value[i];
                if (!finish_row(state, &prepared, inverse, cells, r, steady.row, cell_work)) break;
                continue;
            }
        }
        int64_t lo = std::numeric_limits<int64_t>::max();
        int64_t hi = -1;
        spans.count = 0;
        // A row scanned together has gathered its spans and meets the same
        // edges on every line; the line-by-line scan below is then skipped.
        const bool together =
            runs && none_join &&
            scan_row_together(edges, crossings, active, static_cast<double>(oy + r), nonzero,
                              merge_spans, state->origin_x, state->width, &spans);
        bool gathering = runs;
        bool lines_alike = true; // the same edges on every line of the row
        // Edges the row's sample lines cross.
        uint64_t visits = together ? kSampleLines * static_cast<uint64_t>(active) : 0;
        for (int k = together ? kSampleLines : 0; k < kSampleLines; ++k) {
            double y = static_cast<double>(oy + r) + (k + 0.5) * kSampleWeight;
            const size_t before = active;
            size_t kept = 0;
            for (size_t i = 0; i < active; ++i) {
                const Edge& e = edges[crossings[i].edge];
                if (!(y < e.ymax)) continue;
                crossings[kept].x = (y - e.ymin) * e.dxdy + e.x_at_ymin;
                crossings[kept].winding = e.winding;
                crossings[kept].edge = crossings[i].edge;
                ++kept;
            }
            active = kept;
            while (next < edge_count && edges[next].ymin <= y) {
                const Edge& e = edges[next];
                if (y < e.ymax) {
                    crossings[active++] =
                        Crossing{(y - e.ymin) * e.dxdy + e.x_at_ymin, e.winding,
                                 static_cast<int64_t>(next)};
                }
                ++next;
            }
            if (k > 0 && (kept != before || active != kept)) lines_alike = false;
            spans.line_end[k] = spans.count;
            visits += active;
            if (active < 2) continue;
            if (merge_joiners) sort_line(crossings, kept, active, crossings + edge_count);
            else sort_crossings(crossings, active);
            int32_t winding = 0;
            int64_t end = -1; // the cell the last span added ended in
            for (size_t i = 0; i + 1 < active; ++i) {
                winding += crossings[i].winding;
                bool inside = nonzero ? winding != 0 : (winding & 1) != 0;
                if (!inside) {
                    end = -1;
                    continue;
                }
                const double xa = crossings[i].x;
                // Overlapping pieces (a stroke's quads and joins) add one
                // span while they stay inside.
                if (merge_spans)
                    while (i + 2 < active && joins_exactly(crossings[i + 1].x) &&
                           winding + crossings[i + 1].winding != 0)
                        winding += crossings[++i].winding;
                const double xb = crossings[i + 1].x;
                // Many narrow spans (stroke pieces, thin stripes) end the
                // gathering: finding runs would cost more than it saves.
                if (gathering) {
                    if (gather(&spans, xa, xb, cells, state->origin_x, state->width, &lo, &hi))
                        continue;
                    gathering = false;
                }
                if (runs)
                    add_next_span(cells, state->origin_x, state->width, xa, xb, &lo, &hi, &end);
                else
                    add_span(cells, state->origin_x, state->width, xa, xb, &lo, &hi);
            }
            spans.line_end[k] = spans.count;
        }
        if (gathering) {
            // The full-coverage runs are composited at full coverage.
            const int64_t* full = nullptr;
            const size_t run_count =
                sum_row_spans(cells, state->origin_x, &spans, &full, &lo, &hi);
            const RowCoverage row{lo, hi, visits, full, run_count};
            repeating = lines_alike && keep_steady_row(edges, crossings, active, cells, row, &steady);
            if (!finish_row(state, &prepared, inverse, cells, r, row, cell_work)) break;
            continue;
        }
        if (!finish_row(state, &prepared, inverse, cells, r, RowCoverage{lo, hi, visits, nullptr, 0},
                        cell_work))
            break;
    }
    if (worker->worker_code != 0) {
        raster_fail(state, worker->worker_code,
                    worker->worker_code == RASTER_NON_FINITE ? "non-finite field arithmetic"
                                                             : "out of memory");
    }
}

// ===========================================================================
// Items
// ===========================================================================

namespace {

// Flattens every subpath of the item into the state's polylines.
bool flatten_item(RasterState* state, const SceneItem& item, double tolerance) {
    // Polylines are kept between items so that drawing allocates nothing once
    // the stores have grown.
    size_t old_capacity = state->polyline_capacity;
    if (!grow_scratch(state->polylines, state->polyline_capacity, item.subpath_count, 8))
        return fail_memory(state);
    if (state->polyline_capacity > old_capacity)
        std::memset(static_cast<void*>(state->polylines + old_capacity), 0,
                    (state->polyline_capacity - old_capacity) * sizeof(Polyline));
    for (size_t i = 0; i < item.subpath_count; ++i) {
        flatten_subpath(state, item.subpaths[i], tolerance, &state->polylines[i]);
        if (state->error_code != 0) return false;
    }
    return true;
}

void fill_contours_of(RasterState* state, const SceneItem& item) {
    contours_clear(state);
    for (size_t i = 0; i < item.subpath_count; ++i) add_fill_contour(state, state->polylines[i]);
}

void stroke_contours_of(RasterState* state, const SceneItem& item, double tolerance) {
    double h = item.stroke_width * 0.5;
    contours_clear(state);
    for (size_t i = 0; i < item.subpath_count; ++i) {
        const Polyline& line = state->polylines[i];
        stroke_polyline(state, line, line.closed != 0, h, item.cap, item.join, tolerance);
    }
}

// Widens [*y0, *y1) by the device rows the current contours' edges reach.
bool add_edge_rows(RasterState* state, const Affine& device, double* y0, double* y1) {
    if (state->error_code != 0) return false;
    if (state->contours.contour_count == 0) {
        state->edge_count = 0;
        return true;
    }
    EdgeExtent extent;
    if (!build_edges(state, device, &extent)) return false;
    if (state->edge_count == 0) return true;
    *y0 = std::fmin(*y0, extent.min_y);
    *y1 = std::fmax(*y1, extent.max_y);
    return true;
}

} // namespace

namespace {

// Edges one cache may hold: 8 MiB, far more than an icon needs, and a bound
// on what a render keeps beside its result.
constexpr size_t kMaxCachedEdges = (size_t{8} << 20) / sizeof(Edge);

const CachedItem* cached_item(const RasterState& state, const SceneItem& item) {
    const EdgeCache* cache = state.edge_cache;
    if (cache == nullptr) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(&item);
    const auto base = reinterpret_cast<uintptr_t>(cache->items);
    if (at < base || (at - base) % sizeof(SceneItem) != 0) return nullptr;
    const size_t k = (at - base) / sizeof(SceneItem);
    if (k >= cache->item_count || !cache->entries[k].cached) return nullptr;
    return &cache->entries[k];
}

// Keeps the state's current edges in the cache; false when they do not fit.
bool keep_edges(RasterState* state, EdgeCache* cache, EdgeRun* run) {
    const size_t n = state->edge_count;
    if (n > kMaxCachedEdges - cache->edge_count) return false;
    const size_t needed = cache->edge_count + n;
    if (needed > cache->edge_capacity) {
        size_t grown = cache->edge_capacity < 256 ? 256 : cache->edge_capacity;
        while (grown < needed) grown = grown > kMaxCachedEdges / 2 ? kMaxCachedEdges : 2 * grown;
        void* block = mem_realloc(cache->edges, grown * sizeof(Edge));
        if (block == nullptr) return false; // the item is simply not cached
        cache->edges = static_cast<Edge*>(block);
        block = mem_realloc(cache->reach, grown * sizeof(double));
        if (block == nullptr) return false;
        cache->reach = static_cast<double*>(block);
        cache->edge_capacity = grown;
    }
    if (n > 0) std::memcpy(cache->edges + cache->edge_count, state->edges, n * sizeof(Edge));
    double highest = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        const double ymax = state->edges[i].ymax;
        // An edge without a number for its end never lets a stripe skip it.
        if (std::isnan(ymax)) highest = std::numeric_limits<double>::infinity();
        else if (ymax > highest) highest = ymax;
        cache->reach[cache->edge_count + i] = highest;
    }
    *run = edge_run(cache->edges, cache->edge_count, n);
    cache->edge_count = needed;
    return true;
}

} // namespace

void draw_item(RasterState* state, const SceneItem& item) {
    if (state->error_code != 0) return;
    const double* b = item.paint_bounds;
    const double h = item.stroke_width * 0.5;
    const double grown_bounds[4] = {b[0] - h, b[1] - h, b[2] + h, b[3] + h};
    Affine inverse = inverse_transform(item.xform);
    if (const CachedItem* cached = cached_item(*state, item)) {
        const Edge* edges = state->edge_cache->edges;
        const double* reach = state->edge_cache->reach;
        if (item.fill_on)
            scan_edges(state, edges, cached->fill, item.rule == 'n', item.fill, b, inverse, reach);
        if (item.stroke_on && state->error_code == 0)
            scan_edges(state, edges, cached->stroke, true, item.stroke, grown_bounds, inverse,
                       reach);
        return;
    }
    Affine device = device_transform(item.xform, state->scale);
    double tolerance = flatten_tolerance(item.xform, state->scale);
    if (!flatten_item(state, item, tolerance)) return;
    if (item.fill_on) {
        fill_contours_of(state, item);
        fill_contours(state, device, item.rule == 'n', item.fill, b, inverse);
    }
    if (item.stroke_on && state->error_code == 0) {
        stroke_contours_of(state, item, tolerance);
        fill_contours(state, device, true, item.stroke, grown_bounds, inverse);
    }
}

bool edge_cache_create(RasterState* state, const SceneItem* items, size_t count,
                       EdgeCache* cache) {
    *cache = EdgeCache{};
    cache->items = items;
    cache->entries = static_cast<CachedItem*>(mem_calloc(count + 1, sizeof(CachedItem)));
    if (cache->entries == nullptr) return fail_memory(state);
    cache->item_count = count;
    return true;
}

void edge_cache_release(EdgeCache* cache) {
    mem_free(cache->entries);
    mem_free(cache->edges);
    mem_free(cache->reach);
    *cache = EdgeCache{};
}

bool item_rows(RasterState* state, const SceneItem& item, EdgeCache* cache, int64_t* first,
               int64_t* end) {
    *first = 0;
    *end = 0;
    if (state->error_code != 0) return false;
    Affine device = device_transform(item.xform, state->scale);
    double tolerance = flatten_tolerance(item.xform, state->scale);
    if (!flatten_item(state, item, tolerance)) return false;
    CachedItem entry{};
    bool keep = cache != nullptr;
    double inf = std::numeric_limits<double>::infinity();
    double y0 = inf, y1 = -inf;
    if (item.fill_on) {
        fill_contours_of(state, item);
        if (!add_edge_rows(state, device, &y0, &y1)) return false;
        keep = keep && keep_edges(state, cache, &entry.fill);
    }
    if (item.stroke_on) {
        stroke_contours_of(state, item, tolerance);
        if (!add_edge_rows(state, device, &y0, &y1)) return false;
        keep = keep && keep_edges(state, cache, &entry.stroke);
    }
    if (cache != nullptr && !keep) cache->overflowed = 1;
    if (keep) {
        const size_t k = static_cast<size_t>(&item - cache->items);
        if (k < cache->item_count) {
            entry.cached = 1;
            cache->entries[k] = entry;
        }
    }
    if (!(y0 <= y1)) return true; // no edge to scan
    // A scan covers the rows from floor(y0) to ceil(y1); an extent beyond
    // the range of int64 covers them all.
    constexpr double kLimit = 4.0e18;
    *first = y0 > -kLimit ? static_cast<int64_t>(std::floor(y0)) : INT64_MIN;
    *end = y1 < kLimit ? static_cast<int64_t>(std::ceil(y1)) : INT64_MAX;
    return true;
}

} // namespace zek
