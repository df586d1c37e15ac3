// Groups and their effects: the whole-canvas tree compositor, the filter
// planner with its bounded surfaces and budgets, blur and shadows, and the
// filter scene renderer.
//
// A group draws its children isolated in a transparent buffer, then (filter
// driver only) blurs it and adds its shadows, cuts it by its clip, weights
// it by its mask's alpha and composites it with its group alpha:
//   T = T (1 - S.a alpha) + S alpha      (premultiplied source over).
//
// The filter driver plans the whole tree before it draws: every surface is
// sized to what can reach the visible rectangle and every budget is checked
// up front, so a scene that cannot be drawn fails before any pixel is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raster/raster_state.h"
#include "scene/scene.h"

namespace zek {

// ===========================================================================
// Bounds and budgets
// ===========================================================================

// Device coordinates stay inside int32 (the raster target's origin type);
// the smallest int32 is left out so that every coordinate can be negated.
inline constexpr int64_t kMaxCoordinate = 2147483647;
// One colour surface of 4096 x 4096 pixels is 512 MiB; nothing larger is
// ever planned or allocated.
inline constexpr uint64_t kMaxSurfacePixels = 16777216;
// Live compositing memory of one render: surfaces, planes, kernels,
// intermediates and the coverage row together.
inline constexpr uint64_t kMaxLiveBytes = 536870912;
// Pixel operations of one render, so that deep or wide trees cannot make a
// render run for minutes.
inline constexpr uint64_t kMaxPixelWork = uint64_t{1} << 32;
// A blur or shadow radius reaches at most this many pixels; it bounds the
// kernel and the margins that surfaces grow by.
inline constexpr int64_t kMaxRadius = 4096;
// One-channel planes and blur intermediates hold at most this many values
// (512 MiB of doubles).
inline constexpr uint64_t kMaxPlaneValues = 67108864;
// Only buffers this large are worth pooling: smaller ones are cheap to
// allocate and would crowd the eight slots.
inline constexpr uint64_t kPoolMinBytes = 524288;
// The pool never holds more than this, so recycling cannot hoard memory.
inline constexpr uint64_t kPoolMaxBytes = 16777216;

static_assert(kMaxSurfacePixels * 4 * sizeof(double) == kMaxLiveBytes,
              "the largest colour surface fills the live budget exactly");
static_assert(kMaxPlaneValues * sizeof(double) == kMaxLiveBytes,
              "the largest plane fills the live budget exactly");
static_assert(kPoolMaxBytes / kPoolMinBytes >= kPoolSlots, "every slot can hold a buffer");

// ===========================================================================
// Rectangles (planner.cpp)
// ===========================================================================

// Half-open device-pixel rectangle [x0, x1) x [y0, y1).
struct Rect {
    int64_t x0, y0, x1, y1;
};

// Coordinates within +-kMaxCoordinate, ordered, and an area that fits int64.
bool rect_valid(Rect r);
bool rect_empty(Rect r);
uint64_t rect_area(Rect r); // of a valid rectangle
bool rect_contains(Rect outer, Rect inner);
Rect rect_intersect(Rect a, Rect b); // {0, 0, 0, 0} when they do not meet
// The bounding box of both; an empty operand adds nothing.
Rect rect_union(Rect a, Rect b);
// area x channels x 8 of a valid rectangle, for 1 or 4 channels, when it
// fits the live budget.
bool rect_bytes(Rect r, int32_t channels, uint64_t* bytes);
// Grows a non-empty rectangle by `radius` (0..kMaxRadius) above and below,
// and left and right unless `vertical_only`; false when the result is not
// valid.  An empty rectangle comes back unchanged.
bool expand_rect(Rect r, int64_t radius, bool vertical_only, Rect* out);

// ===========================================================================
// Surfaces, the pool and the budgets (planner.cpp)
// ===========================================================================

// A bounded buffer over `rect`: device pixel (x, y) is at
// pixels[((y - rect.y0) * stride + (x - rect.x0)) * channels].  Pixels are
// zero at creation; `dirty` bounds every pixel written since (what a reuse
// from the pool has to clear).
struct FilterSurface {
    Rect rect;
    Rect full; // pixels that are final after a blur
    Rect dirty;
    int64_t stride; // pixels per row
    int32_t channels; // 4 colour (premultiplied r, g, b, a), 1 alpha plane
    uint64_t bytes;
    double* pixels;
};

inline double* surface_at(const FilterSurface& s, int64_t x, int64_t y) {
    return s.pixels + ((y - s.rect.y0) * s.stride + (x - s.rect.x0)) * s.channels;
}

// Adds `amount` to the render's pixel work; false (RASTER_BUDGET with
// `message`, see raster_within_budget) past the limit.
bool charge_work(RasterState* state, uint64_t amount, const char* message);
// charge_work with the filter driver's message.
bool charge_pixel_work(RasterState* state, uint64_t amount);
// A zeroed buffer of `bytes` counted in the live bytes (reused from the pool
// when one of exactly that size is there); null with the error set.
double* alloc_surface_bytes(RasterState* state, uint64_t bytes);
// A zeroed surface of `channels` (1 or 4) over `rect`; false with the error
// set (and `out` empty) when it is too large or cannot be allocated.
bool new_plane(RasterState* state, Rect rect, int32_t channels, FilterSurface* out);
// Hand memory back: into the pool when it is worth keeping, else freed.
// Both accept empty surfaces and null buffers.
void release_surface(RasterState* state, FilterSurface* surface);
void release_buffer(RasterState* state, double* buffer, uint64_t bytes);
// Frees every pooled buffer.
void empty_pool(RasterState* state);
// Makes `view` of a colour surface the raster target (growing the coverage
// row when the view is wider than it); false with the error set.
bool bind_view(RasterState* state, const FilterSurface& surface, Rect view);
// Makes the coverage row hold at least `cells` values, counting any growth
// in the live bytes; false with the error set.
bool reserve_filter_row(RasterState* state, uint64_t cells);

// Walks `list` as the filter renderer will draw it into a surface over
// `rect`: validates every group's effects, charges all work, prepares every
// clip once, and estimates the peak live bytes into `*planned` (at depth 0
// including the widest coverage row).  False with the error set.
bool plan_list(RasterState* state, const SceneView& scene, const NodeList& list, Rect rect,
               int depth, uint64_t* planned);

// ===========================================================================
// Blur and shadows (blur.cpp)
// ===========================================================================

struct ShadowPlan {
    Rect source;    // Q: the pixels its resampling reads
    int64_t radius; // blur radius in pixels, 0 without blur
    double sigma;   // device pixels
    double dx, dy;  // device pixels
    uint8_t inner;
    uint8_t blurred;
};

struct EffectPlan {
    Rect visible;   // R: the rectangle the group is composited into
    Rect united;    // U: R joined with every shadow's grown source region
    Rect content;   // C: U grown by the blur radius; the children's surface
    int64_t blur_radius;
    double blur_sigma; // device pixels
    uint64_t shadow_count;
    ShadowPlan shadows[kMaxShadows];
    uint64_t work; // pixel work of the blur and shadows
};

// Validates the group's alpha, shadows and radii and computes its regions
// and effect work for the visible rectangle `r`; false with the error set.
bool plan_effects(RasterState* state, const SceneNode& group, Rect r, EffectPlan* plan);
// The source rectangle that a resampling of `r` shifted by (dx, dy) reads;
// RASTER_NON_FINITE or RASTER_BUDGET (out of range) when it has none.
RasterCode shift_rect(Rect r, double dx, double dy, Rect* out);
// Gaussian weights K[0..ceil(3 sigma)] for offsets 0..r, normalised over
// -r..r.
RasterCode make_kernel(double sigma, double* weights, size_t capacity);
// One output row of a blur pass: out[x] = sum over l = 0 .. 2r, ascending
// from 0, of K[|l - r|] src[x + l step] (step 1 along a row, step w down the
// rows of an intermediate).  The vector form is chosen once per process and
// reports false (writing nothing) on a processor without it.
void convolve_row_scalar(double* out, const double* src, int64_t step, const double* k,
                         int64_t r, int64_t count);
bool convolve_row_vector(double* out, const double* src, int64_t step, const double* k,
                         int64_t r, int64_t count);
// The sums of a blur restricted to content, as the fast path takes them:
// outputs [x_first, count) of a row pass whose source is zero outside the
// ascending index `runs` (out[x] sums kf[l] src[x + l] in ascending l,
// kf[l] = K[|l - r|]), and one output row of a column pass over the tap
// ranges `taps` (rows `step` apart).  `level` picks the form: 0 scalar,
// 1 AVX2, 2 AVX-512; false (nothing written) when the processor lacks it.
// The row pass reads src[0, count + 2r); `phase_copies` has the vector
// forms load the source through aligned shifted copies, as the blur does
// from radius 8 up.
bool convolve_runs_at(int level, double* out, const double* src, const double* kf, int64_t r,
                      int64_t x_first, int64_t count, const int64_t* runs, size_t run_count,
                      bool phase_copies);
// The row pass over the four-channel pixels of a colour surface, as the
// blur takes it: out[4x + c] for outputs [x_first, count) sums kf[l]
// src[4(x + l) + c] in ascending l, src zero outside the pixel `runs` and
// holding count + 2r pixels; level and phase copies as above.
bool convolve_pixels_at(int level, double* out, const double* src, const double* kf, int64_t r,
                        int64_t x_first, int64_t count, const int64_t* runs, size_t run_count,
                        bool phase_copies);
bool convolve_rows_at(int level, double* out, const double* base, int64_t step, const double* kf,
                      int64_t count, const int64_t* taps, size_t tap_count);
// Four consecutive output rows of a column pass at once, row j over its one
// tap range [taps[j][0], taps[j][1]] (relative to its own row), into out + j *
// out_step; the sums convolve_rows_at gives each row.
bool convolve_rows4_at(int level, double* out, int64_t out_step, const double* base, int64_t step,
                       const double* kf, int64_t count, const int64_t taps[4][2]);
// Eight rows the same way, taps[j] for row j; only AVX-512 (level 2) has a
// vector form.
bool convolve_rows8_at(int level, double* out, int64_t out_step, const double* base, int64_t step,
                       const double* kf, int64_t count, const int64_t taps[8][2]);
// Values clamped to [0, 1] from `from` into `to` (at stride `step`), as the
// blur's passes leave them, `rows` rows of `count` values (rows
// `from_stride` and `to_stride` apart); *finite says whether every value
// was finite.  `level` as above (0 scalar, 1 AVX2).
bool clamp_run_at(int level, bool* finite, const double* from, int64_t from_stride, double* to,
                  int64_t to_stride, int64_t count, int64_t rows, int64_t step);
// One row of n pixels `d` taking a shadow whose offset is whole pixels, as
// draw_shadow composites it: v the plane's values the pixels read, a the
// group's alpha (inner shadows), color the shadow's r, g, b and 1, ca its
// alpha.  *finite is false when a value of v is not.  `level` as above (0
// scalar, 1 AVX2).
bool shadow_row_at(int level, bool* finite, double* d, const double* v, const double* a, int64_t n,
                   const double color[4], double ca, bool inner);
// The narrowest strip (pixels) colour surfaces are blurred in, four
// channels together; 0 restores the default of 32.  Tests narrow it to 4 so
// that small canvases cross many strips; it changes no value, only which
// pass computes it.  Per thread.
void set_pixel_strip_floor(int64_t pixels);
// Blurs every channel of `surface` over `region` in place (separable, both
// passes clamped to [0, 1]); the surface must hold `region` grown by the
// radius.  False with the error set.
bool blur_surface(RasterState* state, FilterSurface* surface, Rect region, double sigma);
// Resamples the one-channel `source` (group alpha over U) by the shadow's
// offset, blurs it and composites the shadow into `group` over `r`: drop
// shadows behind the content, inner shadows over it.
bool draw_shadow(RasterState* state, FilterSurface* group, const FilterSurface& source,
                 const Shadow& shadow, const ShadowPlan& plan, Rect r, bool inner);
// The plane's value at device (x - dx, y - dy), bilinear between its four
// neighbours, clamped to [0, 1].
RasterCode sample_bilinear(const FilterSurface& plane, int64_t x, int64_t y, double dx, double dy,
                        double* value);

// ===========================================================================
// The filter scene renderer (filter_render.cpp)
// ===========================================================================

// Device rows [first, end) a group's children may draw into.
struct GroupRows {
    const SceneNode* group;
    int64_t first, end;
};

// The rows every item and group of a scene may draw into, so that a render
// in horizontal stripes draws in each stripe only what can reach it.  A
// group without blur or shadows leaves every pixel its children do not draw
// as it was; those with them are held (HeldGroups) and never culled.
struct RowIndex {
    int64_t* item_rows; // first, end per scene item
    size_t item_count;
    EdgeCache edges; // the items' edges, built while measuring them
    GroupRows* groups; // ordered by node address
    size_t group_count;
    size_t group_capacity;
};

// Measures every item (flattening and stroking it once, keeping its edges)
// and every group; false with the error set.
bool build_row_index(RasterState* state, const SceneView& scene, RowIndex* index);
void release_row_index(RowIndex* index);
// Whether `node` may draw into rows [first, end).
bool node_reaches_rows(const RowIndex& index, const SceneView& scene, const SceneNode& node,
                       int64_t first, int64_t end);


// A group's surface drawn for compositing: what it composites (`region`),
// with its mask plane when it has one.
struct DrawnGroup {
    FilterSurface surface;
    FilterSurface mask;
    Rect region;
};
// The groups of a striped render that blur or cast shadows (or hold groups
// that do): each is drawn once, over the whole canvas as an unstriped render
// draws it, and its rows are composited into every stripe they reach, so no
// halo is drawn twice.  They are groups of `list`, the list the stripes draw
// from (the roots, or the children of the lone groups drawn straight
// through).
constexpr size_t kMaxHeldGroups = 2;
struct HeldGroup {
    const SceneNode* node;
    DrawnGroup group;
    bool drawn;
};
struct HeldGroups {
    const NodeList* list;
    Rect canvas;
    HeldGroup groups[kMaxHeldGroups];
    size_t count;
};
// Releases what the held groups still hold.
void release_held_groups(RasterState* state, HeldGroups* held);

// The lone group of `list` that render_list draws straight into the list's
// own surface (alpha 1, no mask, blur or shadows; a clip is applied to what
// its children drew), or null.
const SceneNode* group_drawn_through(const NodeList& list);

// Draws `list` into `out`, a new colour surface over `rect`.  Errors go to
// the state; `out` then holds whatever was drawn and is the caller's to free.
void render_list(FilterSurface* out, RasterState* state, const SceneView& scene,
                 const NodeList& list, Rect rect, int depth);
// The filter driver: plans the scene's roots for `rect`, creates the worker
// with the planned coverage row and draws the roots into `out`.  The two
// messages report a failed worker or row allocation.  `*planned` (optional)
// receives the planned peak.  False with the error set.
bool render_scene(RasterState* state, const SceneView& scene, Rect rect, FilterSurface* out,
                  const char* worker_message, const char* row_message, uint64_t* planned);

// ===========================================================================
// Groups and the tree compositor (tree.cpp)
// ===========================================================================

// The roots of a scene; an empty list when it has none.
const NodeList& scene_roots(const SceneView& scene);
// The item a reference node names; null (RASTER_BAD_ARGUMENT) when it names none.
const SceneItem* referenced_item(RasterState* state, const SceneView& scene,
                                 const SceneNode& node);
// A group that can be drawn without a buffer: no clip, mask, blur or
// shadows and a single child that references a filled, unstroked item
// whose fill does not erase.
bool is_one_item_group(const SceneView& scene, const SceneNode& group);
// Whether the one-item shortcut applies to `group` drawn in a list at
// `depth`.
bool is_direct_group(const RasterState* state, const SceneView& scene, const SceneNode& group,
                     int depth);
// Draws the item of a one-item group straight into the current target with
// the group's alpha.
void draw_direct_group(RasterState* state, const SceneView& scene, const SceneNode& group);
// Group compositing over `count` pixels: S = S x M, then
// T = T (1 - S.a alpha) + S alpha.
void mask_pixels(double* source, const double* mask, int64_t count);
void composite_pixels(double* target, const double* source, int64_t count, double alpha);
// composite_pixels in the form of one level (0 scalar, 1 AVX2); false
// (nothing written) when the processor lacks it.
bool composite_pixels_at(int level, double* target, const double* source, int64_t count,
                         double alpha);
// Draws `list` at `depth` into the current target (the framebuffer at depth
// 0) with whole-canvas group buffers, for the tree profiles without f1.
void composite_list(RasterState* state, const SceneView& scene, const NodeList& list, int depth);

} // namespace zek
