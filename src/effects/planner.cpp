// Filter planning: rectangles, bounded surfaces with their recycling pool,
// the raster target bound to a surface region, and the planner that checks
// every budget of a scene before anything is drawn.
#include <algorithm>
#include <cstring>
#include <limits>

#include "effects/effects.h"
#include "support/budget.h"
#include "support/memory.h"

namespace zek {

namespace {

// Sums built with saturating_add are compared with this value, so a byte count too large for 64
// bits is refused instead of wrapping to a small one.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// Only counts and never refuses; both callers test the live budget first. The peak is a high-water
// mark that give_back leaves alone.
void add_live(RasterState* state, uint64_t bytes) {
    state->live_bytes += bytes;
    if (state->live_bytes > state->live_peak) state->live_peak = state->live_bytes;
}

// Room left under the live budget; 0 once it is used up.
uint64_t live_headroom(const RasterState& state) {
    // The comparison comes first because the subtraction is unsigned and would wrap once live
    // bytes pass the budget.
    return state.live_bytes >= kMaxLiveBytes ? 0 : kMaxLiveBytes - state.live_bytes;
}

// Pooled buffers count against nothing, so before a new allocation the pool
// is dropped when live bytes, the new block and the pool together would pass
// the live budget: the process never holds much more than the budget.
void trim_pool(RasterState* state, uint64_t bytes) {
    uint64_t headroom = live_headroom(*state);
    // Worked case: with headroom 100, a block of 30 and 80 pooled, 70 is left, which is less than
    // 80, so the whole pool goes. With 60 pooled it stays.
    uint64_t left = bytes >= headroom ? 0 : headroom - bytes;
    if (left < state->pool.bytes) empty_pool(state);
}

// Zeroed memory, retried once after dropping the pool: surface memory
// (released with mem_release_zeroed) or, for the coverage row, C-runtime
// memory (released with mem_free).
void* fresh_block(RasterState* state, uint64_t bytes, bool surface = true) {
    // Where size_t is 32 bits, the cast below would cut a larger count down to a block that is too
    // small.
    if (bytes > std::numeric_limits<size_t>::max()) return nullptr;
    // An empty request still asks for one byte, so a null result can be read as failure.
    size_t size = bytes > 0 ? static_cast<size_t>(bytes) : 1;
    auto allocate = [&] { return surface ? mem_alloc_zeroed(size) : mem_calloc(1, size); };
    void* block = allocate();
    if (block == nullptr && state->pool.bytes > 0) {
        empty_pool(state);
        block = allocate();
    }
    return block;
}

// Whether blocks of `bytes` go through the pool.
inline bool poolable(const RasterState& state, uint64_t bytes) {
    // The upper bound also protects give_back, which subtracts the block size from kPoolMaxBytes
    // and relies on this test having passed.
    return (bytes >= kPoolMinBytes || state.pool.every_size) && bytes <= kPoolMaxBytes;
}

// Gives a block back: pooled with what a reuse must clear (the slot's dirty
// fields) when it is large enough and there is room, else freed.
void give_back(RasterState* state, const PoolSlot& block) {
    if (block.buffer == nullptr) return;
    // Clamped so that the unsigned counter stops at zero. The bytes stop being live here whether
    // the block is pooled or freed.
    state->live_bytes -= std::min(block.bytes, state->live_bytes);
    if (poolable(*state, block.bytes) && state->pool.bytes <= kPoolMaxBytes - block.bytes) {
        for (PoolSlot& slot : state->pool.slots) {
            // The block goes into the first free slot; when all slots are taken the loop ends and
            // the block is freed below.
            if (slot.buffer != nullptr) continue;
            slot = block;
            state->pool.bytes += block.bytes;
            return;
        }
    }
    mem_release_zeroed(block.buffer, static_cast<size_t>(block.bytes));
}

// Zeroes what the slot's last user wrote: only the dirty rectangle, since a
// group surface spans its whole region while its content is often small.
void clear_dirty(const PoolSlot& slot) {
    char* base = reinterpret_cast<char*>(slot.buffer);
    // Offsets are bytes from the block start. A 4-channel surface 10 pixels wide has rows of 320
    // bytes; with columns 2 to 5 and rows 1 to 3 dirty, the span is 96 and the clears start at 384
    // and 704. row_bytes must not be zero, or the loop would not advance.
    size_t span = static_cast<size_t>(slot.column_end - slot.column_first);
    for (uint64_t row = slot.dirty_first; row < slot.dirty_end; row += slot.row_bytes)
        std::memset(base + row + slot.column_first, 0, span);
}

bool fail_budget(RasterState* state, const char* message) {
    raster_fail(state, RASTER_BUDGET, message);
    return false;
}

} // namespace

// ===========================================================================
// Rectangles
// ===========================================================================

bool rect_valid(Rect r) {
    // Limits are tested before any subtraction, so the sides computed below cannot overflow. Equal
    // edges are valid, which makes an empty rectangle valid, but inverted edges are not.
    if (r.x0 < -kMaxCoordinate || r.y0 < -kMaxCoordinate || r.x1 > kMaxCoordinate ||
        r.y1 > kMaxCoordinate || r.x0 > r.x1 || r.y0 > r.y1)
        return false;
    int64_t area;
    // The product itself is dropped; only whether it fits a signed 64-bit integer matters.
    return !__builtin_mul_overflow(r.x1 - r.x0, r.y1 - r.y0, &area);
}

bool rect_empty(Rect r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

// Needs ordered edges: an inverted side would turn into a huge unsigned number. Edges are
// half-open, so {2, 1, 5, 3} covers 3 * 2 = 6 pixels.
uint64_t rect_area(Rect r) {
    return static_cast<uint64_t>(r.x1 - r.x0) * static_cast<uint64_t>(r.y1 - r.y0);
}

bool rect_contains(Rect outer, Rect inner) {
    return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 &&
           inner.y1 <= outer.y1;
}

Rect rect_intersect(Rect a, Rect b) {
    Rect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    // Disjoint inputs give inverted edges, such as x from 20 to 10; returning zeros keeps
    // rect_area and later subtractions on the result well defined.
    if (rect_empty(r)) return Rect{0, 0, 0, 0};
    return r;
}

Rect rect_union(Rect a, Rect b) {
    // An empty side is ignored, not stretched over. Otherwise joining a fresh dirty rectangle of
    // zeros with {50, 50, 60, 60} would give {0, 0, 60, 60} and make later clears and composites
    // cover pixels nobody drew.
    if (rect_empty(a)) return b;
    if (rect_empty(b)) return a;
    return Rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                std::max(a.y1, b.y1)};
}

bool rect_bytes(Rect r, int32_t channels, uint64_t* bytes) {
    // Validity is settled before rect_area is called, since that function trusts the order of the
    // edges. On failure the output is left unwritten.
    if ((channels != 1 && channels != 4) || !rect_valid(r)) return false;
    uint64_t total;
    // Pixels are doubles, so 100 by 50 with 4 channels takes 5000 * 32 = 160000 bytes. A size
    // above the whole live budget is refused here, before any allocation is tried.
    if (__builtin_mul_overflow(rect_area(r), static_cast<uint64_t>(channels) * sizeof(double),
                               &total) ||
        total > kMaxLiveBytes)
        return false;
    *bytes = total;
    return true;
}

bool expand_rect(Rect r, int64_t radius, bool vertical_only, Rect* out) {
    if (radius < 0 || radius > kMaxRadius) return false;
    // Nothing spreads from an empty rectangle, so it stays empty whatever the radius.
    if (rect_empty(r)) {
        *out = r;
        return true;
    }
    // With radius 3, {10, 10, 20, 20} becomes {10, 7, 20, 23} when only vertical and {7, 7, 23,
    // 23} otherwise. The vertical form sizes the intermediate planes in group_extra_bytes.
    Rect grown{r.x0, r.y0 - radius, r.x1, r.y1 + radius};
    if (!vertical_only) {
        grown.x0 -= radius;
        grown.x1 += radius;
    }
    if (!rect_valid(grown)) return false;
    *out = grown;
    return true;
}

// ===========================================================================
// Pixel work and live memory
// ===========================================================================

bool charge_work(RasterState* state, uint64_t amount, const char* message) {
    uint64_t total;
    if (state->error_code != 0 ||
        !raster_within_budget(state, state->pixel_work, amount, kMaxPixelWork, message, &total))
        return false;
    // Stored only after the check passes, so a refused amount is not added to the running total.
    state->pixel_work = total;
    return true;
}

bool charge_pixel_work(RasterState* state, uint64_t amount) {
    return charge_work(state, amount, "filter pixel work requested %llu, allowed %llu");
}

double* alloc_surface_bytes(RasterState* state, uint64_t bytes) {
    uint64_t total;
    // Checked before the pool is searched, because pooled blocks are not counted as live and
    // reusing one raises live bytes just as a new one does.
    if (state->error_code != 0 ||
        !raster_within_budget(state, state->live_bytes, bytes, kMaxLiveBytes,
                              "filter live bytes requested %llu, allowed %llu", &total))
        return nullptr;
    if (poolable(*state, bytes)) {
        for (PoolSlot& slot : state->pool.slots) {
            // Only an exact size match is reused, which keeps the recorded byte count true for the
            // block when it is given back.
            if (slot.buffer == nullptr || slot.bytes != bytes) continue;
            double* buffer = slot.buffer;
            // Restores the all-zero state that callers also get from fresh_block. It has to run
            // before the slot is reset, since the slot holds the dirty offsets.
            clear_dirty(slot);
            slot = PoolSlot{};
            state->pool.bytes -= bytes;
            add_live(state, bytes);
            return buffer;
        }
    }
    trim_pool(state, bytes);
    auto* buffer = static_cast<double*>(fresh_block(state, bytes));
    if (buffer == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory allocating filter surface");
        return nullptr;
    }
    add_live(state, bytes);
    return buffer;
}

bool new_plane(RasterState* state, Rect rect, int32_t channels, FilterSurface* out) {
    *out = FilterSurface{};
    if (state->error_code != 0) return false;
    uint64_t bytes;
    // On this and the other failures the output stays an empty surface, which release_surface
    // accepts, so callers may release it without checking.
    if (!rect_bytes(rect, channels, &bytes)) return fail_budget(state, "filter surface size limit exceeded");
    double* pixels = alloc_surface_bytes(state, bytes);
    if (pixels == nullptr) return false;
    *out = FilterSurface{rect, rect, Rect{0, 0, 0, 0}, rect.x1 - rect.x0, channels, bytes, pixels};
    return true;
}

// Safe to call twice: the surface is reset at the end, and one without pixels is skipped. Whoever
// writes pixels must have widened the dirty rectangle, as anything outside it stays uncleared when
// the block is reused.
void release_surface(RasterState* state, FilterSurface* surface) {
    if (surface->pixels != nullptr) {
        const uint64_t pixel = static_cast<uint64_t>(surface->channels) * sizeof(double);
        const uint64_t row = static_cast<uint64_t>(surface->stride) * pixel;
        // A surface of zero width has rows of zero bytes; 1 is stored instead so that clear_dirty
        // has a step. The four dirty offsets start at zero, which means nothing to clear.
        PoolSlot block{surface->pixels, surface->bytes, 0, 0, row > 0 ? row : 1, 0, 0};
        // The dirty rectangle never leaves the surface; intersecting keeps
        // a reuse inside the block regardless.
        Rect d = rect_intersect(surface->dirty, surface->rect);
        if (!rect_empty(d)) {
            const Rect& r = surface->rect;
            block.dirty_first = static_cast<uint64_t>(d.y0 - r.y0) * row;
            block.dirty_end = static_cast<uint64_t>(d.y1 - r.y0) * row;
            block.column_first = static_cast<uint64_t>(d.x0 - r.x0) * pixel;
            block.column_end = static_cast<uint64_t>(d.x1 - r.x0) * pixel;
        }
        give_back(state, block);
    }
    *surface = FilterSurface{};
}

void release_buffer(RasterState* state, double* buffer, uint64_t bytes) {
    // A plain buffer is one dirty row holding all of it.
    give_back(state, PoolSlot{buffer, bytes, 0, bytes, bytes > 0 ? bytes : 1, 0, bytes});
}

// live_bytes is not touched, because give_back already took these blocks off the count when it
// pooled them.
void empty_pool(RasterState* state) {
    for (PoolSlot& slot : state->pool.slots) {
        mem_release_zeroed(slot.buffer, static_cast<size_t>(slot.bytes));
        slot = PoolSlot{};
    }
    state->pool.bytes = 0;
}

// ===========================================================================
// Binding the raster target
// ===========================================================================

bool reserve_filter_row(RasterState* state, uint64_t cells) {
    if (state->error_code != 0) return false;
    RasterWorker* worker = state->worker;
    if (worker == nullptr) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "missing raster worker");
        return false;
    }
    uint64_t bytes = cells * sizeof(double);
    // The row only grows. A narrower view reuses the wider row, so after the widest target has
    // been reserved no later bind allocates.
    if (state->row_bytes >= bytes) return true;
    // Only the difference is charged: going from 800 bytes to 150 cells, or 1200 bytes, adds 400
    // to the live count.
    uint64_t growth = bytes - state->row_bytes;
    if (growth > live_headroom(*state)) return fail_budget(state, "filter coverage row budget exceeded");
    trim_pool(state, growth);
    // The new row is obtained before the old one is freed, so on failure the worker keeps a row
    // that matches its capacity. The false flag selects memory that mem_free can release.
    auto* row = static_cast<double*>(fresh_block(state, bytes, false));
    if (row == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory growing filter coverage row");
        return false;
    }
    mem_free(worker->row);
    worker->row = row;
    worker->row_capacity = static_cast<size_t>(cells);
    state->row_bytes = bytes;
    add_live(state, growth);
    return true;
}

bool bind_view(RasterState* state, const FilterSurface& surface, Rect view) {
    if (state->error_code != 0) return false;
    bool empty = rect_empty(view);
    // An empty view is accepted at any origin as long as its edges are not inverted; a non-empty
    // one has to lie wholly inside the surface.
    if (surface.pixels == nullptr || surface.channels != 4 || view.x0 > view.x1 ||
        view.y0 > view.y1 || (!empty && !(rect_valid(view) && rect_contains(surface.rect, view)))) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "invalid filter surface view");
        return false;
    }
    int64_t width = view.x1 - view.x0, height = view.y1 - view.y0;
    // A valid rectangle may run from -kMaxCoordinate to kMaxCoordinate, twice the limit in width,
    // so the sides need their own test before they are narrowed to 32 bits.
    if (width > kMaxCoordinate || height > kMaxCoordinate)
        return fail_budget(state, "filter surface dimensions exceeded");
    uint64_t cells = static_cast<uint64_t>(width);
    if (!reserve_filter_row(state, cells)) return false;
    // cells < 2^31, so the byte count fits a 32-bit size_t as well.
    if (cells > 0)
        std::memset(static_cast<void*>(state->worker->row), 0,
                    static_cast<size_t>(cells) * sizeof(double));
    state->width = static_cast<int32_t>(width);
    state->height = static_cast<int32_t>(height);
    state->origin_x = static_cast<int32_t>(view.x0);
    state->origin_y = static_cast<int32_t>(view.y0);
    // The stride is that of the whole surface, not of the view, so stepping down a row lands in
    // the same column even when the view is narrower.
    state->stride = surface.stride;
    // An empty view draws nothing; pointing it at the first pixel keeps the
    // target pointer inside the block whatever its origin.
    state->pixels = empty ? surface.pixels : surface_at(surface, view.x0, view.y0);
    return true;
}

// ===========================================================================
// Planning
// ===========================================================================

namespace {

// Extra live bytes of a group on top of its list's own surface, before the
// mask; false with the error set.
bool group_extra_bytes(RasterState* state, const SceneView& scene, const SceneNode& group,
                       const EffectPlan& plan, uint64_t children, uint64_t content,
                       uint64_t* extra) {
    uint64_t e = 0;
    // A one-item group gets no surface of its own, so it adds nothing to the list's surface.
    if (is_one_item_group(scene, group)) {
        e = 0;
    } else if (group.has_blur) {
        int64_t m = plan.blur_radius;
        Rect v;
        uint64_t intermediate = 0;
        // The intermediate plane has one channel and is taller than the united rectangle by the
        // radius at each end. A zero radius needs no plane.
        if (m != 0 && (!expand_rect(plan.united, m, true, &v) || !rect_bytes(v, 1, &intermediate)))
            return fail_budget(state, "filter intermediate size exceeded");
        uint64_t kernel = (static_cast<uint64_t>(m) + 1) * sizeof(double);
        // These three are held together. For content and united area of 100 by 100 and radius 3
        // that is 320000 + 84800 + 32 = 404832 bytes.
        uint64_t sum = saturating_add(saturating_add(content, intermediate), kernel);
        if (sum == kSaturated) return fail_budget(state, "filter intermediate size exceeded");
        // Children are finished before the blur starts, so the larger of the two phases counts,
        // not their sum.
        e = std::max(children, sum);
    } else if (group.children.count > 0 || group.shadow_count > 0 || group.has_clip ||
               group.has_mask) {
        e = children;
    }
    if (group.shadow_count > 0) {
        uint64_t source;
        // Matches the single-channel alpha plane that draw_shadows takes over the united rectangle
        // and keeps until the last shadow is drawn.
        if (!rect_bytes(plan.united, 1, &source)) return fail_budget(state, "shadow source-alpha size exceeded");
        for (uint64_t i = 0; i < plan.shadow_count; ++i) {
            const ShadowPlan& sp = plan.shadows[i];
            uint64_t r = static_cast<uint64_t>(sp.radius);
            Rect grown, tall;
            uint64_t plane = 0, intermediate = 0;
            if (!expand_rect(sp.source, sp.radius, false, &grown) || !rect_bytes(grown, 1, &plane) ||
                (r != 0 && (!expand_rect(sp.source, sp.radius, true, &tall) ||
                            !rect_bytes(tall, 1, &intermediate))))
                return fail_budget(state, "shadow intermediate size exceeded");
            uint64_t kernel = sp.blurred ? (r + 1) * sizeof(double) : 0;
            uint64_t sum = saturating_add(
                saturating_add(saturating_add(saturating_add(content, source), plane), intermediate),
                kernel);
            if (sum == kSaturated) return fail_budget(state, "shadow intermediate size exceeded");
            // Shadows are drawn one at a time, so the costliest one sets the need; content and
            // source are part of each sum because they stay alive throughout.
            e = std::max(e, sum);
        }
    }
    *extra = e;
    return true;
}

// Prepares the clip once for a target of the list's height, which checks
// the clip list and charges its scan work.
bool plan_clip(RasterState* state, const SceneView& scene, const SceneNode& group, Rect r,
               uint64_t area) {
    uint64_t k = group.clip.count;
    // Written as a division so that area * (k + 1) is multiplied only once it is known to fit the
    // limit. With 3 clip entries the area may be at most a quarter of kMaxPixelWork. The first
    // test keeps k + 1 from wrapping.
    if (k > kMaxPixelWork || kMaxPixelWork / (k + 1) < area ||
        !charge_pixel_work(state, area * (k + 1)))
        return fail_budget(state, "filter clip work exceeded");
    if (r.y1 - r.y0 > kMaxCoordinate) return fail_budget(state, "filter clip dimensions exceeded");
    int32_t saved = state->height;
    state->height = static_cast<int32_t>(r.y1 - r.y0);
    ClipMask mask;
    bool prepared = prepare_clip(state, scene, group.clip, &mask);
    // Restored before the result is looked at, so a failed preparation does not leave the
    // temporary height behind.
    state->height = saved;
    if (prepared) release_clip(&mask);
    return prepared;
}

} // namespace

bool plan_list(RasterState* state, const SceneView& scene, const NodeList& list, Rect rect,
               int depth, uint64_t* planned) {
    *planned = 0;
    if (state->error_code != 0) return false;
    // Tested on entry, before any recursion, which bounds the stack however deep the node tree is.
    if (depth > kMaxGroupDepth) return fail_budget(state, "filter scene nesting exceeds 16");
    if (!rect_valid(rect) || rect_area(rect) > kMaxSurfacePixels)
        return fail_budget(state, "filter surface size limit exceeded");
    const uint64_t area = rect_area(rect);
    const uint64_t own = area * 4 * sizeof(double);
    uint64_t peak = own;
    // A maximum over the whole recursion, masks included. render_scene later reserves one coverage
    // row of this width.
    state->planned_row_bytes = std::max(state->planned_row_bytes,
                                        static_cast<uint64_t>(rect.x1 - rect.x0) * sizeof(double));
    if (!charge_pixel_work(state, area)) return false;
    if (!state->surfaces_charged && !charge_render_work(state, area * kSurfaceCellWork))
        return false;

    // A lone alpha-1 group with only a clip draws into this list's surface.
    const SceneNode* through = group_drawn_through(list);
    const bool clip_only = through != nullptr && through->has_clip;
    for (size_t i = 0; i < list.count; ++i) {
        if (!charge_pixel_work(state, area)) return false;
        const SceneNode& node = *list.items[i];
        // A plain item is drawn into the list's own surface and needs no memory beyond it.
        if (node.kind != NODE_GROUP) continue;
        EffectPlan plan;
        if (!plan_effects(state, node, rect, &plan) || !charge_pixel_work(state, plan.work))
            return false;
        uint64_t children;
        // Planned over plan.content, the rectangle draw_group_surface starts from when it renders
        // the children, rather than over this list's own rectangle.
        if (!plan_list(state, scene, node.children, plan.content, depth + 1, &children))
            return false;
        uint64_t content = rect_area(plan.content) * 4 * sizeof(double);
        uint64_t extra;
        if (!group_extra_bytes(state, scene, node, plan, children, content, &extra)) return false;
        if (node.has_clip && !plan_clip(state, scene, node, rect, area)) return false;
        if (node.has_mask) {
            uint64_t mask;
            // The mask covers the list's rectangle and counts as one level deeper, just as
            // draw_mask_plane renders it.
            if (!plan_list(state, scene, node.mask, rect, depth + 1, &mask) ||
                !charge_pixel_work(state, 2 * area))
                return false;
            uint64_t with_plane = saturating_add(extra, area * sizeof(double));
            if (with_plane == kSaturated) return fail_budget(state, "mask intermediate size exceeded");
            // Takes the largest of three moments: the group being drawn while its mask plane is
            // held, the mask's 4-channel surface being reduced to that plane (4 + 1 doubles a
            // pixel), and the mask list's own peak. For 100 by 50 the plane is 40000 bytes and the
            // reduction 200000.
            extra = std::max({with_plane, area * 5 * sizeof(double), mask});
        }
        // Here the children's peak already includes the shared surface, so only the excess is
        // extra: 200000 for the children against 160000 own leaves 40000.
        if (clip_only) extra = children > own ? children - own : 0;
        if (extra > kMaxLiveBytes - own)
            return fail_budget(state, "filter live compositing-buffer budget exceeded");
        // Siblings count by the costliest, not by their sum: 160000 own with extras of 40000 and
        // 90000 peaks at 250000.
        peak = std::max(peak, own + extra);
    }
    // All lists share one coverage row, so it is added once, at the root, when the widest target
    // is known. The inner minimum keeps the unsigned subtraction from wrapping.
    if (depth == 0) {
        if (state->planned_row_bytes > kMaxLiveBytes - std::min(peak, kMaxLiveBytes))
            return fail_budget(state, "filter planned coverage-row budget exceeded");
        peak += state->planned_row_bytes;
    }
    *planned = peak;
    return true;
}

} // namespace zek
