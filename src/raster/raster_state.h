// Records shared by every stage of the rasteriser: the framebuffer, the
// working state of one render, the worker that owns the scan scratch, and the
// geometry stores that flattening, stroking, clipping and scan conversion
// pass between each other.
//
// Error model: the first error of a render sticks in RasterState.  Every
// operation returns at once when `error_code` is set, and a later report never
// replaces an earlier one.  Per-pixel failures (non-finite paint arithmetic)
// go to `RasterWorker::worker_code` and are copied into the state when the
// current paint finishes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scene/field.h"
#include "scene/scene.h"
#include "support/budget.h"
#include "support/memory.h"

namespace zek {

// ===========================================================================
// Result codes
// ===========================================================================

// Outcomes of a render: the sticky RasterState::error_code and
// RasterStatus::code.
enum RasterCode : int32_t {
    RASTER_OK = 0,
    RASTER_BAD_SIZE = 1,     // output size outside what the drivers draw
    RASTER_NO_MEMORY = 2,    // an allocation failed
    RASTER_GEOMETRY = 3,     // geometry that cannot be drawn
    RASTER_BAD_ARGUMENT = 4, // a malformed scene or call
    RASTER_NON_FINITE = 5,   // paint or geometry arithmetic left the finite numbers
    RASTER_BUDGET = 6,       // a nesting, size, memory or pixel-work bound
};

// A finished render's outcome as the drivers report it.
struct RasterStatus {
    RasterCode code;
    char message[160];
    // Render work the drawing charged (see kMaxRenderWork); for tests and
    // benchmarks.
    uint64_t render_work;
};

// Render work: every pixel row an item's scan visits is charged, before it
// is composited, with the edges its eight sample lines cross and the cells
// it composites weighted by what one cell of the paint costs (a solid colour
// 1, every field term more; see paint_cell_work).  The bound keeps the time
// of any render that passes within seconds while the densest pictures stay
// far below it; a render past it stops with RASTER_BUDGET.  The total is a
// function of the scene and the size alone, whichever way the rows are
// visited (whole, in bands or in stripes).
inline constexpr uint64_t kMaxRenderWork = uint64_t{1} << 30;
inline constexpr char kRenderWorkMessage[] = "render work budget exceeded";
// Render work of one edge crossing of a clip's sample line (see prepare_clip)
// and of one pixel of a group's or list's surface (made, drawn into and
// composited).  Blur and shadows are bounded by the filter planner's pixel
// work, whose units cost a fraction of these.
inline constexpr uint64_t kClipCrossingWork = 2;
inline constexpr uint64_t kSurfaceCellWork = 2;

// ===========================================================================
// Framebuffer
// ===========================================================================

// size x size premultiplied pixels of four doubles (r, g, b, a), rows top to
// bottom, sRGB-encoded colour; all zero is transparent.
struct Framebuffer {
    int32_t size;
    double* pixels;
};

// A zeroed framebuffer of n x n pixels; false (and {0, null}) when the size
// arithmetic overflows or the allocation fails.
bool framebuffer_create(int32_t n, Framebuffer* out);
void framebuffer_release(Framebuffer* fb);

// Coverage at or below this is rounding residue from spans that cancel, not
// ink; compositing or keeping it would only dirty the pixel.
inline constexpr double kCoverageEpsilon = 1e-12;

// ===========================================================================
// Geometry stores (flatten.cpp, coverage.cpp, stroke.cpp)
// ===========================================================================

// Points of one flattened subpath in item space: x, y pairs.
struct Polyline {
    double* points;
    size_t count;    // points (pairs)
    size_t capacity; // points (pairs)
    uint8_t closed;
};

struct Contour {
    size_t start; // first point (pair index) in ContourStore::points
    size_t count; // points
};

// The closed contours about to be scanned, in item space.
struct ContourStore {
    double* points; // x, y pairs
    size_t point_count;
    size_t point_capacity;
    Contour* contours;
    size_t contour_count;
    size_t contour_capacity;
};

// One non-horizontal edge in device space.
struct Edge {
    double ymin;
    double ymax;
    double x_at_ymin;
    double dxdy;
    int8_t winding; // +1 when the contour runs toward larger y
};

struct Crossing {
    double x;
    int32_t winding;
    int64_t edge;
};

// Working memory of stroke_polyline and the last round polygon it built.
struct StrokeScratch {
    double* points; // de-duplicated polyline, x, y pairs
    size_t point_capacity;
    double* segments; // per kept segment: start x, y, end x, y, unit dx, dy
    size_t segment_capacity;
    double round_radius;    // NaN until the first round polygon
    double round_tolerance; // NaN until the first round polygon
    int32_t round_count;
    double* round_offsets; // x, y pairs
    size_t round_capacity;
};

// ===========================================================================
// Render state
// ===========================================================================

struct RasterWorker;
struct RowIndex;  // the effects layer's culling index (effects.h)
struct HeldGroups; // the effects layer's groups drawn once for every stripe (effects.h)
struct ClipCache; // prepared clips of a striped render (below)
struct WideMemoSlot; // the worker's colour memo (below)

// A run of device edges sorted as build_edges sorts them, with the rows they
// span: y_lo is the first edge's ymin and y_hi the largest ymax (NaN when
// one is NaN), so that a scan of the run needs nothing else.
struct EdgeRun {
    size_t first; // into EdgeCache::edges
    size_t count;
    double y_lo, y_hi;
};

// The fill and stroke edges of every item of a scene, built once for a
// render that scans the scene in stripes; an item whose edges did not fit
// the cache is flattened and built again by every stripe that draws it.
struct CachedItem {
    uint8_t cached;
    EdgeRun fill;
    EdgeRun stroke;
};
struct EdgeCache {
    const SceneItem* items; // the scene's item array the entries follow
    CachedItem* entries;
    size_t item_count;
    Edge* edges;
    // reach[i]: the largest ymax of the edges of i's run up to i.  It never
    // falls along a run, so a stripe finds by bisection the first edge that
    // can still cross its rows instead of walking past all above them.
    double* reach;
    size_t edge_count;
    size_t edge_capacity;
    uint8_t overflowed; // an item's edges did not fit
};

// Item space to device space: X = (a x + c y) + e, Y = (b x + d y) + f.
struct Affine {
    double a, b, c, d, e, f;
};

// One slot of the recycling pool of large surface buffers.
// What a reuse must clear is the dirty rectangle of the last user: the rows
// [dirty_first, dirty_end) (byte offsets, `row_bytes` apart) and within each
// row the bytes [column_first, column_end).
struct PoolSlot {
    double* buffer;
    uint64_t bytes;
    uint64_t dirty_first;
    uint64_t dirty_end;
    uint64_t row_bytes;
    uint64_t column_first;
    uint64_t column_end;
};
inline constexpr int kPoolSlots = 8;

// Large surface buffers kept for reuse by exact size within one render
// (the filter driver releases and reallocates same-sized group surfaces
// constantly); `bytes` is the total they hold.
struct SurfacePool {
    PoolSlot slots[kPoolSlots];
    uint64_t bytes;
    // Buffers below the usual minimum are kept too: a striped render's
    // stripe surfaces, which it hands back cleared.
    uint8_t every_size;
};

struct RasterState {
    int32_t canvas_size;
    // The current raster target: `pixels` is its top-left pixel, `stride` its
    // row pitch in pixels, (origin_x, origin_y) its top-left device pixel.
    int32_t width;
    int32_t height;
    int32_t origin_x;
    int32_t origin_y;
    int64_t stride;
    double* pixels;
    double scale;

    uint8_t immediate; // items are drawn at once (the only mode there is)
    uint8_t direct_alpha;
    double direct_alpha_value;

    ContourStore contours;
    Polyline* polylines; // one per subpath of the current item, reused
    size_t polyline_capacity;
    Edge* edges;
    size_t edge_count;
    size_t edge_capacity;
    // Scratch of the radix sort of edges: key and index pairs, two arrays
    // of them, and a copy of the edges to gather from.
    uint64_t* edge_keys;
    size_t edge_key_capacity;
    Edge* edge_spare;
    size_t edge_spare_capacity;
    StrokeScratch stroke;

    RasterWorker* worker;

    RasterCode error_code;
    char error_message[160];

    // Budget counters of the group compositors.
    uint64_t live_bytes;
    uint64_t live_peak; // high-water mark of live_bytes, for tests and benchmarks
    uint64_t pixel_work;
    SurfacePool pool;
    uint64_t planned_row_bytes;
    uint64_t row_bytes; // current coverage-row capacity in bytes
    uint64_t clip_edges; // clip edges prepared in this render
    uint64_t render_work; // charged by charge_render_work
    // Set when the surfaces and effects of this render were charged by an
    // earlier plan of the whole canvas (the bands of one render).
    uint8_t surfaces_charged;

    uint8_t filter_mode;
    // When set, the filter renderer skips nodes that cannot reach the rows
    // of the rectangle it draws (a render in horizontal stripes), and
    // draw_item scans an item's cached edges instead of building them.
    const RowIndex* row_index;
    const EdgeCache* edge_cache;
    ClipCache* clip_cache;
    HeldGroups* held_groups; // a striped render's, or null
    // Device pixels touched in the current target; empty when x0 >= x1.
    int64_t dirty_x0, dirty_y0, dirty_x1, dirty_y1;
};

// The steps of the last arc flattened: icons repeat circles and corners of
// one radius, whose steps are the same whatever the centre.  `count` 0 is
// empty; the last entry is the arc's end point.
constexpr int32_t kArcStepCache = 256;
struct ArcSteps {
    uint64_t start_bits, sweep_bits;
    int32_t count;
    double cos[kArcStepCache + 1];
    double sin[kArcStepCache + 1];
};

struct RasterWorker {
    RasterState* state;
    ArcSteps arc_steps;
    double* row; // coverage, one cell per target column; zero between uses
    size_t row_capacity;
    Crossing* crossings;
    size_t crossing_capacity;
    NoiseCache* noise_caches; // one per random term of the current paint
    size_t noise_cache_capacity;
    WideMemoSlot* wide_memo; // made on first use
    int wide_memo_shift;      // 64 - log2 of its slot count
    uint64_t memo_paints;     // paints that have used it
    // The memo by target column, made with the wide memo: a ramp along the
    // rows gives each column the same t on every row, and the wide memo,
    // one slot per hash, loses some of a row's colours to collisions on
    // every row.
    WideMemoSlot* column_memo;
    size_t column_memo_count;
    // Pixel centres in canvas units of the target's columns, valid for the
    // origin, width and scale they were computed for.
    double* centres;
    size_t centres_capacity;
    uint8_t centres_valid;
    int64_t centres_origin;
    size_t centres_width;
    double centres_scale;
    double* stop_colours; // converted stops of the current paint, 3 per stop
    size_t stop_capacity;
    RasterCode worker_code;
};

// A fresh state for an n x n canvas whose target is the whole canvas (with
// no pixels bound yet).
void raster_state_init(RasterState* state, int32_t n);
// Creates the worker; false with RASTER_NO_MEMORY and `message` when that fails.
bool raster_worker_create(RasterState* state, const char* message);
// Makes the coverage row hold at least `cells` values; false with RASTER_NO_MEMORY and
// `message` when that fails.
bool raster_reserve_row(RasterState* state, size_t cells, const char* message);
// Frees every scratch store, the worker and the pooled buffers.
void raster_state_release(RasterState* state);
// Points the rasteriser at a buffer region and empties the dirty rectangle.
void raster_bind_target(RasterState* state, double* pixels, int32_t width, int32_t height,
                        int64_t stride, int32_t origin_x, int32_t origin_y);

// The fast paths (striped renders, full-coverage runs, skipped zero work)
// give the very bytes of the straightforward ones.  Tests and benchmarks
// switch them off to compare; the switch is per thread and on by default.
void set_fast_paths(bool on);
bool fast_paths();
// The render-work bound of this thread's renders: kMaxRenderWork unless a
// test lowers it to meet the bound in small renders.
void set_render_work_limit(uint64_t limit);
uint64_t render_work_limit();

// Records the first error of the render; later reports are ignored.
void raster_fail(RasterState* state, RasterCode code, const char* message);
// Adds `amount` to the render work; past the bound the render fails with
// RASTER_BUDGET and false is returned.
bool charge_render_work(RasterState* state, uint64_t amount);
[[gnu::format(printf, 3, 4)]] void raster_failf(RasterState* state, RasterCode code,
                                                const char* format, ...);
// Whether `used + amount` stays within `limit` (the sum goes to `*total`);
// otherwise the render fails with RASTER_BUDGET and `message`, a format in
// which two %llu (if present) name the requested total (saturated) and the
// limit.
bool raster_within_budget(RasterState* state, uint64_t used, uint64_t amount, uint64_t limit,
                          const char* message, uint64_t* total);
// The state's outcome as a status record.
void raster_status_from_state(RasterStatus* status, const RasterState& state);
void raster_status_clear(RasterStatus* status);

// ===========================================================================
// Flattening and coverage (flatten.cpp, coverage.cpp)
// ===========================================================================

Affine device_transform(const double xform[6], double scale);
// Canvas back to item space; the linear part is normalised by its largest
// coefficient first so that huge or tiny matrices do not overflow.
Affine inverse_transform(const double xform[6]);
// Item-space chord tolerance for about 1/8 pixel of error.
double flatten_tolerance(const double xform[6], double scale);

// Draws an item's fill, then its stroke, into the current target.
void draw_item(RasterState* state, const SceneItem& item);
// Device rows [*first, *end) that draw_item may touch (empty when it has no
// edges to scan; the whole int64 range when its extent is unbounded).  With
// a cache, the item's edges are kept in it while it has room for them.
// False with the error set when flattening or stroking fails.
bool item_rows(RasterState* state, const SceneItem& item, EdgeCache* cache, int64_t* first,
               int64_t* end);
// An empty cache for the `count` items at `items`; false with the error set.
bool edge_cache_create(RasterState* state, const SceneItem* items, size_t count,
                       EdgeCache* cache);
void edge_cache_release(EdgeCache* cache);

// Appends the subpath to `polyline` (emptied first); returns its closed flag.
bool flatten_subpath(RasterState* state, const Subpath& subpath, double tolerance,
                     Polyline* polyline);
void subdivide_cubic(RasterState* state, const double p0[2], const double c1[2],
                     const double c2[2], const double p3[2], double tolerance, Polyline* polyline,
                     int depth);
bool polyline_push(RasterState* state, Polyline* polyline, double x, double y);
void polyline_release(Polyline* polyline);

void contours_clear(RasterState* state);
void add_fill_contour(RasterState* state, const Polyline& polyline);

// Extremes of the device end points of the edges built (NaN ignored).
struct EdgeExtent {
    double min_x, min_y, max_x, max_y;
};
// Fills state->edges from the current contours, sorted by ymin, ymax, then
// x_at_ymin; false after an allocation failure.
bool build_edges(RasterState* state, const Affine& device, EdgeExtent* extent);

struct PreparedPaint;
// Scan-converts the current contours and composites `paint` into the target.
void fill_contours(RasterState* state, const Affine& device, bool nonzero, const ItemPaint& paint,
                   const double bounds[4], const Affine& inverse);
// The scan of fill_contours over edges already built and sorted.
// `reach` (optional) runs beside `edges` as EdgeCache::reach does.
void scan_edges(RasterState* state, const Edge* edges, const EdgeRun& run, bool nonzero,
                const ItemPaint& paint, const double bounds[4], const Affine& inverse,
                const double* reach = nullptr);

// Adds the coverage of span [xa, xb] on one sample line to `row` (target
// columns [0, width) starting at device column origin_x); widens the touched
// column range [*lo, *hi].
void accumulate_span(double* row, int32_t origin_x, int32_t width, double xa, double xb,
                     int64_t* lo, int64_t* hi);

// The inside spans of one pixel row gathered sample line by sample line
// (line k's end before line_end[k]), with room for the merge of their
// interiors.  Rows with more spans than kRowSpanLimit (two per sample line)
// are summed cell by cell: full-coverage runs pay off on wide spans only.
constexpr size_t kRowSpanLimit = 16;
// A span clamped to the target columns: its ends a, b, floor(a), and its
// first and last cells.
struct SpanCells {
    double a, b, fa;
    int64_t c0, c1;
};
struct RowSpanList {
    SpanCells cells[kRowSpanLimit]; // the spans left after clamping
    size_t count;
    size_t line_end[8];
    int64_t scratch[3 * 2 * 2 * kRowSpanLimit];
};

// Keeps span [xa, xb] (nothing when clamping leaves nothing of it) and
// returns true while the list has room.  The first
// span past it sums the kept ones into `row` in order (as accumulate_span)
// and returns false: the caller then sums that span and the rest of the
// row's as they come.
bool gather_span(RowSpanList* spans, double xa, double xb, double* row, int32_t origin_x,
                 int32_t width, int64_t* lo, int64_t* hi);

// accumulate_span for every kept span of `spans` in order, except on the
// cells that every sample line covers whole: those would sum to exactly 1
// and are left alone.  Returns how many such runs there are and points
// *full at them, ascending [begin, end) column pairs in the list's scratch.
size_t accumulate_row_spans(double* row, int32_t origin_x, RowSpanList* spans,
                            const int64_t** full, int64_t* lo, int64_t* hi);

// ===========================================================================
// Paint (paint.cpp)
// ===========================================================================

// Ramps in linear light or Oklab cost three pow calls per pixel to bring the
// colour back to sRGB.  The colour is a function of t alone, and many pixels
// share a t (a vertical ramp has one t per row), so recent colours are kept by
// the exact bits of t; a hit returns the very value a recomputation would.
constexpr size_t kColourMemoSlots = 64;
struct ColourMemo {
    uint64_t key[kColourMemoSlots];
    uint8_t used[kColourMemoSlots];
    double rgba[kColourMemoSlots][4];
};

// The fast path's larger memo in the worker: a ramp along one axis of the
// item repeats each column's (or row's) t on every row (or column), so it
// holds about two slots per column of the canvas (64 to 2048 slots, a
// power of two, so that it stays a small allocation).  Slots carry the
// number of the paint that filled them, so a new paint starts with an empty
// memo without clearing it.
constexpr size_t kWideMemoMinSlots = 64;
constexpr size_t kWideMemoMaxSlots = 2048;
struct WideMemoSlot {
    uint64_t key;
    uint64_t paint; // PreparedPaint::memo_id of the filling paint; 0 never matches
    double rgba[4];
};

struct PreparedPaint {
    uint8_t erase;
    uint8_t kind;     // PaintKind
    uint8_t space;    // PaintSpace: SPACE_SRGB, SPACE_LINEAR or SPACE_OKLAB
    uint8_t constant; // the colour below serves every pixel
    uint8_t by_rows;  // parameters computed a row at a time (fast paths)
    PreparedField field; // with the worker's noise caches
    double bounds[4];
    const PaintStop* stops;
    size_t stop_count;
    const double* converted; // 3 per stop, linear or OKLab; null for sRGB
    double colour[4]; // straight r, g, b and alpha of a constant paint
    uint8_t last_used; // the colour of the last t evaluated, by its bits
    uint64_t last_key;
    double last_rgba[4];
    ColourMemo memo; // used for ramps with converted stops
    WideMemoSlot* wide; // the worker's wide memo (fast path), or null
    int wide_shift;     // 64 - log2 of its slot count
    WideMemoSlot* columns; // the worker's memo by target column, or null
    size_t column_count;
    uint32_t column_hits;
    uint32_t column_misses;
    uint64_t memo_id;
    uint8_t batch_encode; // converted ramps encode a chunk's colours together (fast paths)
    // Hits and misses of the wide memo.  A paint whose colours rarely repeat
    // (noise, fbm and grain fields give every pixel its own t) stops asking
    // it once a trial shows so: a miss costs a hash, a slot load and a
    // store on top of the colour.
    uint32_t wide_hits;
    uint32_t wide_misses;
    uint8_t memo_off;
};

// Misses of the column memo's trial (see column_find in paint.cpp).
constexpr uint32_t kColumnTrial = 64;

// Misses of the wide memo's trial, and the hits under which it is dropped.
constexpr uint32_t kWideMemoTrial = 4096;
constexpr uint32_t kWideMemoTrialHits = kWideMemoTrial / 8;

// Render work of one composited cell of `paint` (at least 1).  It is read
// from the paint as the scene holds it, never from how a render path
// prepared it, so every path charges the same.
uint64_t paint_cell_work(const ItemPaint& paint);

// False with the state's error set when the scratch tables cannot grow.
bool prepare_paint(RasterState* state, const ItemPaint& paint, const double bounds[4],
                   PreparedPaint* out);
// Field parameter at target pixel (column, row); false (worker RASTER_NON_FINITE) when
// the arithmetic is not finite.
bool paint_parameter(RasterWorker* worker, PreparedPaint* paint, const Affine& inverse,
                     int64_t column, int64_t row, double* t);
// Whether the paint parameters of this field are computed a row at a time
// (`row_parameters`): any base but a conic one, with any random terms.
bool row_batchable(const PreparedField& field);
// The parameters of `count` pixels of one row at canvas centres cx[i], cy:
// t[i] is field_value at the centre mapped through `inverse`, with grain at
// device pixel (device[0] + i, device[1]).
using RowParameters = void (*)(const PreparedField& field, const Affine& inverse, const double* cx,
                               double cy, const int64_t device[2], int64_t count, double* t);
// The widest form the processor has.
RowParameters choose_row_parameters();
// The form of one level (0 scalar, 1 AVX2, 2 AVX-512) on a batchable field,
// for the tests; false when the processor lacks the level or the field is
// not batchable.
bool row_parameters_at(int level, const PreparedField& field, const Affine& inverse,
                       const double* cx, double cy, const int64_t device[2], int64_t count,
                       double* t);
// Every channel c of `count` pixels from px becomes px[c] * keep + add[c],
// or px[c] * keep with `add` null: a run at full coverage under one colour.
using ScaleAdd = void (*)(double* px, int64_t count, double keep, const double* add);
// The widest form the processor has.
ScaleAdd choose_scale_add();
// The form of one level (0 scalar, 1 AVX2, 2 AVX-512), for the tests; false
// when the processor lacks the level.
bool scale_add_at(int level, double* px, int64_t count, double keep, const double* add);
// Straight colour and alpha of the paint at parameter t.
void paint_colour(const PreparedPaint& paint, double t, double rgba[4]);
// paint_colour short of the sRGB encoding: true when rgba[0..2] hold linear
// values still to be encoded (a converted ramp between two stops), false
// when rgba is the colour.
bool paint_colour_linear(const PreparedPaint& paint, double t, double rgba[4]);
// paint_colour_linear of four pixels, t[0..3]: bit i of the result is its
// value for pixel i.  Only for ramps and sets of two stops or more that are
// not one colour (`ramp_lanes_apply`).
using RampColours = unsigned (*)(const PreparedPaint& paint, const double* t, double rgba[][4]);
bool ramp_lanes_apply(const PreparedPaint& paint);
// The widest form the processor has.
RampColours choose_ramp_colours();
// The form of one level (0 scalar, 1 AVX2), for the tests; false when the
// processor lacks the level.
bool ramp_colours_at(int level, const PreparedPaint& paint, const double* t, double rgba[][4],
                     unsigned* linear);
// Composites and clears coverage cells [lo, hi] of target row `row`; false
// once a pixel raised a worker code (the remaining cells are still cleared).
bool composite_row(RasterState* state, PreparedPaint* paint, const Affine& inverse, double* cells,
                   int64_t row, int64_t lo, int64_t hi);
// composite_row for a row whose cells in the `run_count` ascending
// [begin, end) pairs of `runs` (inside [lo, hi]) hold nothing and are covered
// whole: they composite at coverage exactly 1 without reading a cell.
bool composite_row_runs(RasterState* state, PreparedPaint* paint, const Affine& inverse,
                        double* cells, int64_t row, int64_t lo, int64_t hi, const int64_t* runs,
                        size_t run_count);

// sRGB transfer functions and OKLab (IEC 61966-2-1; Ottosson's OKLab).
double srgb_decode(double v);
double srgb_encode(double v);
// The power srgb_encode raises linear values to, about 1/2.4.
constexpr double kEncodePower = 0.4166666666666667;
// srgb_encode of `count` values in place, with the fast form of the power
// where the processor has it (encode_power.cpp); the results of srgb_encode.
// Independent values keep the fast form busy: it pays in batches, not one
// colour at a time.
void srgb_encode_many(double* values, size_t count);
// The form of one level (0 scalar, 1 AVX2 with FMA, 2 AVX-512) for the
// tests; false when the processor lacks it.
bool srgb_encode_many_at(int level, double* values, size_t count);
// The fast power of one level's vector, x[i]^kEncodePower for its lanes:
// sets the mask of the lanes proven equal to the correctly rounded power
// and returns the lane count (at most 8; 0 when the processor lacks the
// level or it has no vector form).
size_t encode_power_lanes(int level, const double* x, double* out, unsigned* proven);
void linear_to_oklab(const double rgb[3], double lab[3]);
void oklab_to_linear(const double lab[3], double rgb[3]);

// ===========================================================================
// Strokes (stroke.cpp)
// ===========================================================================

void stroke_polyline(RasterState* state, const Polyline& polyline, bool closed,
                     double half_width, uint8_t cap, uint8_t join, double tolerance);
void add_convex_polygon(RasterState* state, const double* points, size_t count);
void add_round_polygon(RasterState* state, double cx, double cy, double radius, double tolerance);
// sqrt(a^2 + b^2), nearly always correctly rounded, with one fixed sequence
// of operations (the only place the library uses a fused multiply-add).
double stroke_hypot(double a, double b);

// ===========================================================================
// Clipping (clip.cpp)
// ===========================================================================

struct ClipEdge {
    Edge edge;
    int64_t item; // position of its clip item in the clip list
};

struct ClipMask {
    ClipEdge* edges;
    size_t edge_count;
    size_t edge_capacity;
    size_t item_count;
    int32_t* counters; // per item winding, scratch
    uint8_t* nonzero;  // per item: 1 nonzero rule, 0 even-odd
    uint8_t bounds_valid;
    int64_t x0, y0, x1, y1; // conservative device bounds, half-open
    uint8_t borrowed; // owned by a ClipCache: release_clip leaves it alone
};

// Prepared clips kept for a render that draws the scene in stripes: a clip
// list's edges are in device space and do not depend on the target, so
// every stripe reuses the mask the first one prepared.
struct ClipCacheEntry {
    const NodeList* list;
    ClipMask mask;
};
struct ClipCache {
    ClipCacheEntry* entries;
    size_t count;
    size_t capacity;
    size_t edges; // kept in all
};
void clip_cache_release(ClipCache* cache);

bool prepare_clip(RasterState* state, const SceneView& scene, const NodeList& list,
                  ClipMask* mask);
// Multiplies the current target's pixels in rows [first_row, end_row) and
// columns [first_column, end_column) (target coordinates, clamped to the
// target) by the clip coverage.  `pixels` is the target's top-left pixel.
void apply_clip(RasterState* state, const ClipMask& mask, double* pixels, int64_t first_row,
                int64_t end_row, int64_t first_column, int64_t end_column);
void release_clip(ClipMask* mask);
void clip_rect(RasterState* state, const SceneView& scene, const NodeList& list, double* pixels,
               int64_t first_row, int64_t end_row, int64_t first_column, int64_t end_column);

} // namespace zek
