// Clipping a raster target by the union of clip items.
//
// A clip list becomes one set of device edges tagged with their item.  Each
// sample line walks all crossings once, keeping a winding counter per item
// and a count of items inside; the union is inside wherever that count is
// non-zero, so every item keeps its own fill rule and overlaps count once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "raster/raster_state.h"
#include "support/memory.h"

namespace zek {

namespace {

// Edges a ClipCache keeps in all (64 MiB); past them clips are prepared
// again where they are used.
constexpr size_t kMaxCachedClipEdges = size_t{1} << 20;
// Lists this long cannot be indexed by the signed item tags.
constexpr uint64_t kMaxClipItems = uint64_t{1} << 62;
// Every edge of a clip may be active on every sample line; these bound that
// work in the drivers that have no plan of their own.
constexpr size_t kMaxClipEdges = 4194304;
constexpr uint64_t kMaxPixelWork = uint64_t{1} << 32;
constexpr double kMaxCoordinate = 2147483647.0;

struct ClipCrossing {
    double x;
    int32_t winding;
    int64_t item;
    size_t edge; // index into the mask's edges, so the array doubles as the active list
};

// x, then winding, then item, ascending; NaN x last so the order is total.
bool clip_crossing_less(const ClipCrossing& a, const ClipCrossing& b) {
    if (a.x < b.x) return true;
    if (a.x > b.x) return false;
    bool an = std::isnan(a.x), bn = std::isnan(b.x);
    if (an != bn) return bn;
    if (a.winding != b.winding) return a.winding < b.winding;
    return a.item < b.item;
}

// Tops ascending with NaN first, so a scan can start past the edges that
// never cross a sample line and take the others in as it moves down.
bool top_before(const ClipEdge& a, const ClipEdge& b) {
    return a.edge.ymin < b.edge.ymin || (std::isnan(a.edge.ymin) && !std::isnan(b.edge.ymin));
}

bool inside_rule(bool nonzero, int32_t counter) { return nonzero ? counter != 0 : (counter & 1) != 0; }

// Device bound of a finite extreme, kept inside the int32 coordinate range.
int64_t bound(double v) {
    v = std::fmin(std::fmax(v, -kMaxCoordinate), kMaxCoordinate);
    return static_cast<int64_t>(v);
}

// Flattens one clip item into the state's contour store and edge buffer.
bool clip_item_edges(RasterState* state, const SceneItem& item, EdgeExtent* extent) {
    contours_clear(state);
    double tolerance = flatten_tolerance(item.xform, state->scale);
    Polyline line{};
    for (size_t i = 0; i < item.subpath_count && state->error_code == 0; ++i) {
        flatten_subpath(state, item.subpaths[i], tolerance, &line);
        add_fill_contour(state, line);
    }
    polyline_release(&line);
    if (state->error_code != 0) return false;
    return build_edges(state, device_transform(item.xform, state->scale), extent);
}

bool append_clip_edges(RasterState* state, ClipMask* mask, int64_t item) {
    if (!grow_scratch(mask->edges, mask->edge_capacity, mask->edge_count + state->edge_count,
                      256)) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory storing clip edges");
        return false;
    }
    for (size_t i = 0; i < state->edge_count; ++i)
        mask->edges[mask->edge_count++] = ClipEdge{state->edges[i], item};
    return true;
}

} // namespace

// ===========================================================================
// Preparation
// ===========================================================================

namespace {

bool prepare_clip_mask(RasterState* state, const SceneView& scene, const NodeList& list,
                       ClipMask* mask);

} // namespace

bool prepare_clip(RasterState* state, const SceneView& scene, const NodeList& list,
                  ClipMask* mask) {
    ClipCache* cache = state->clip_cache;
    if (cache != nullptr && state->error_code == 0) {
        for (size_t i = 0; i < cache->count; ++i) {
            if (cache->entries[i].list != &list) continue;
            *mask = cache->entries[i].mask;
            return true;
        }
    }
    if (!prepare_clip_mask(state, scene, list, mask)) return false;
    if (cache != nullptr && mask->edge_count <= kMaxCachedClipEdges - cache->edges &&
        grow_scratch(cache->entries, cache->capacity, cache->count + 1, 8)) {
        mask->borrowed = 1;
        cache->entries[cache->count++] = ClipCacheEntry{&list, *mask};
        cache->edges += mask->edge_count;
    }
    return true;
}

void clip_cache_release(ClipCache* cache) {
    for (size_t i = 0; i < cache->count; ++i) {
        ClipMask& mask = cache->entries[i].mask;
        mask.borrowed = 0;
        release_clip(&mask);
    }
    mem_free(cache->entries);
    *cache = ClipCache{};
}

namespace {

bool prepare_clip_mask(RasterState* state, const SceneView& scene, const NodeList& list,
                       ClipMask* mask) {
    *mask = ClipMask{};
    if (state->error_code != 0) return false;
    if (list.count >= kMaxClipItems) {
        raster_fail(state, RASTER_BUDGET, "clip item limit exceeded");
        return false;
    }
    size_t slots = list.count > 0 ? list.count : 1;
    mask->counters = static_cast<int32_t*>(mem_calloc(slots, sizeof(int32_t)));
    mask->nonzero = static_cast<uint8_t*>(mem_calloc(slots, sizeof(uint8_t)));
    if (mask->counters == nullptr || mask->nonzero == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory preparing clip");
        release_clip(mask);
        return false;
    }
    mask->item_count = list.count;
    double inf = std::numeric_limits<double>::infinity();
    EdgeExtent all{inf, inf, -inf, -inf};
    for (size_t i = 0; i < list.count; ++i) {
        const SceneNode* node = list.items[i];
        if (node->kind != NODE_ITEM) {
            raster_fail(state, RASTER_BAD_ARGUMENT, "effect-bearing group in clip");
            break;
        }
        // A reference past the item array cannot come from the compiler; it
        // is refused rather than read.
        if (node->item >= scene.item_count) {
            raster_fail(state, RASTER_BAD_ARGUMENT, "clip item reference out of range");
            break;
        }
        const SceneItem& item = scene.items[node->item];
        mask->nonzero[i] = item.rule == 'n' ? 1 : 0;
        EdgeExtent ext;
        if (!clip_item_edges(state, item, &ext)) break;
        if (!state->filter_mode && (state->edge_count > kMaxClipEdges ||
                                    state->clip_edges + state->edge_count > kMaxClipEdges)) {
            raster_fail(state, RASTER_BUDGET, "experimental clip edge budget exceeded");
            break;
        }
        state->clip_edges += state->edge_count;
        if (!append_clip_edges(state, mask, static_cast<int64_t>(i))) break;
        all.min_x = std::fmin(all.min_x, ext.min_x);
        all.min_y = std::fmin(all.min_y, ext.min_y);
        all.max_x = std::fmax(all.max_x, ext.max_x);
        all.max_y = std::fmax(all.max_y, ext.max_y);
    }
    if (state->error_code == 0 && !state->filter_mode) {
        // height x edges x 8 fits easily in 64 bits: both factors are bounded
        // by 2^31 and 2^22 here.
        uint64_t work = static_cast<uint64_t>(state->height < 0 ? 0 : state->height) *
                        mask->edge_count * 8;
        if (work > kMaxPixelWork - std::min(state->pixel_work, kMaxPixelWork)) {
            raster_fail(state, RASTER_BUDGET, "experimental clip scan budget exceeded");
        } else {
            state->pixel_work += work;
            // Each of those edge crossings is also sorted with its line's
            // others; the render work weighs them as they cost.
            if (!state->surfaces_charged) charge_render_work(state, work * kClipCrossingWork);
        }
    }
    if (state->error_code != 0) {
        release_clip(mask);
        return false;
    }
    std::sort(mask->edges, mask->edges + mask->edge_count, top_before);
    if (mask->edge_count > 0 && std::isfinite(all.min_x) && std::isfinite(all.min_y) &&
        std::isfinite(all.max_x) && std::isfinite(all.max_y)) {
        mask->bounds_valid = 1;
        mask->x0 = bound(std::floor(all.min_x) - 1);
        mask->y0 = bound(std::floor(all.min_y) - 1);
        mask->x1 = bound(std::floor(all.max_x) + 2);
        mask->y1 = bound(std::ceil(all.max_y) + 1);
    }
    return true;
}

} // namespace

void release_clip(ClipMask* mask) {
    if (mask->borrowed) {
        *mask = ClipMask{};
        return;
    }
    mem_free(mask->edges);
    mem_free(mask->counters);
    mem_free(mask->nonzero);
    *mask = ClipMask{};
}

// ===========================================================================
// Application
// ===========================================================================

void apply_clip(RasterState* state, const ClipMask& mask, double* pixels, int64_t first_row,
                int64_t end_row, int64_t first_column, int64_t end_column) {
    if (state->error_code != 0) return;
    const int64_t width = state->width, height = state->height, stride = state->stride;
    if (mask.edge_count == 0) {
        // An empty clip region hides the whole target.
        for (int64_t r = 0; r < height; ++r)
            std::memset(static_cast<void*>(pixels + r * stride * 4), 0,
                        static_cast<size_t>(width) * 4 * sizeof(double));
        return;
    }
    RasterWorker* worker = state->worker;
    if (worker == nullptr || static_cast<size_t>(width) > worker->row_capacity) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "coverage row does not span the raster target");
        return;
    }
    auto* crossings = static_cast<ClipCrossing*>(mem_alloc(mask.edge_count * sizeof(ClipCrossing)));
    if (crossings == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory storing clip crossings");
        return;
    }
    double* cells = worker->row;
    const int64_t oy = state->origin_y;
    int64_t r0 = std::max<int64_t>(first_row, 0), r1 = std::min(end_row, height);
    int64_t c0 = std::max<int64_t>(first_column, 0), c1 = std::min(end_column, width);
    // Sample lines only move down, so an edge joins the active list once its
    // top is reached and leaves it for good past its bottom.
    size_t next = 0, active = 0;
    while (next < mask.edge_count && std::isnan(mask.edges[next].edge.ymin)) ++next;
    // The coverage row is zero between uses, and each row below leaves only
    // the cells it summed to clear; the fast path relies on that instead of
    // clearing the whole row twice.
    const bool fast = fast_paths();
    // The fast path gathers a row's spans first, so that the cells every
    // sample line covers whole (most of a clip's inside) are neither summed
    // nor applied: they would sum to exactly 1, and a pixel times 1 is the
    // pixel.
    RowSpanList spans;
    for (int64_t r = r0; r < r1; ++r) {
        if (!fast)
            std::memset(static_cast<void*>(cells), 0, static_cast<size_t>(width) * sizeof(double));
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = -1;
        spans.count = 0;
        bool gathering = fast;
        for (int k = 0; k < 8; ++k) {
            double y = (k + 0.5) * 0.125 + static_cast<double>(r + oy);
            spans.line_end[k] = spans.count;
            size_t n = 0;
            for (size_t i = 0; i < active; ++i) {
                size_t index = crossings[i].edge;
                const Edge& e = mask.edges[index].edge;
                if (y < e.ymax)
                    crossings[n++] = ClipCrossing{(y - e.ymin) * e.dxdy + e.x_at_ymin, e.winding,
                                                  mask.edges[index].item, index};
            }
            for (; next < mask.edge_count && mask.edges[next].edge.ymin <= y; ++next) {
                const Edge& e = mask.edges[next].edge;
                if (y < e.ymax)
                    crossings[n++] = ClipCrossing{(y - e.ymin) * e.dxdy + e.x_at_ymin, e.winding,
                                                  mask.edges[next].item, next};
            }
            active = n;
            if (n < 2) continue;
            std::sort(crossings, crossings + n, clip_crossing_less);
            for (size_t i = 0; i < n; ++i) mask.counters[crossings[i].item] = 0;
            int64_t inside = 0;
            for (size_t i = 0; i + 1 < n; ++i) {
                int64_t item = crossings[i].item;
                bool nz = mask.nonzero[item] != 0;
                int32_t& counter = mask.counters[item];
                bool before = inside_rule(nz, counter);
                counter += crossings[i].winding;
                bool after = inside_rule(nz, counter);
                inside += static_cast<int64_t>(after) - static_cast<int64_t>(before);
                if (inside == 0) continue;
                if (gathering) {
                    if (gather_span(&spans, crossings[i].x, crossings[i + 1].x, cells,
                                    state->origin_x, state->width, &lo, &hi))
                        continue;
                    gathering = false;
                }
                accumulate_span(cells, state->origin_x, state->width, crossings[i].x,
                                crossings[i + 1].x, &lo, &hi);
            }
            spans.line_end[k] = spans.count;
        }
        const int64_t* full = nullptr;
        size_t run_count = 0;
        if (gathering)
            run_count = accumulate_row_spans(cells, state->origin_x, &spans, &full,
                                             &lo, &hi);
        double* row_pixels = pixels + r * stride * 4;
        int64_t c = c0;
        for (size_t q = 0; q <= run_count; ++q) {
            const int64_t stop = q < run_count ? std::min(full[2 * q], c1) : c1;
            for (; c < stop; ++c) {
                double m = cells[c];
                double h = m > kCoverageEpsilon ? (m < 1 ? m : 1) : 0;
                // Inside the clip a pixel times 1 is the pixel.
                if (fast && h == 1) continue;
                double* px = row_pixels + c * 4;
                px[0] = px[0] * h;
                px[1] = px[1] * h;
                px[2] = px[2] * h;
                px[3] = px[3] * h;
            }
            if (q < run_count) c = std::max(c, full[2 * q + 1]);
        }
        if (!fast)
            std::memset(static_cast<void*>(cells), 0, static_cast<size_t>(width) * sizeof(double));
        else if (lo <= hi)
            std::memset(static_cast<void*>(cells + lo), 0,
                        static_cast<size_t>(hi - lo + 1) * sizeof(double));
    }
    mem_free(crossings);
}

void clip_rect(RasterState* state, const SceneView& scene, const NodeList& list, double* pixels,
               int64_t first_row, int64_t end_row, int64_t first_column, int64_t end_column) {
    ClipMask mask;
    if (!prepare_clip(state, scene, list, &mask)) return;
    apply_clip(state, mask, pixels, first_row, end_row, first_column, end_column);
    release_clip(&mask);
}

} // namespace zek
