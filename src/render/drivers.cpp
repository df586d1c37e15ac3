// Render drivers: a prepared scene in, pixels out.
//
// Three drivers, chosen by the profile the scene was compiled under: the
// filter driver (f1 profiles: planned, bounded surfaces with blur and
// shadows), the tree driver (tree profiles without f1: whole-canvas group
// buffers) and the flat driver (items in order).  RGBA8 output of large f1
// scenes with many isolated groups may be rendered in horizontal bands,
// which bounds memory and gives the same bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "effects/effects.h"
#include "render/render.h"
#include "support/memory.h"

namespace zek {

namespace {

// Banding is considered only for scenes at least this busy: below it one
// whole surface is cheap enough.
constexpr size_t kBandingItems = 128;
constexpr int64_t kBandingGroups = 64;
// Bands are added until one band's full-width RGBA surface is at most
// 384 KiB, up to this many.
constexpr int32_t kMaxBands = 16;
constexpr uint64_t kBandBytes = 393217;
// Striping is an attempt that falls back to the whole surface when it
// fails, so it is kept from running long: it indexes at most this many
// items, and gives up once it has done a quarter of the render work the
// whole surface may do (a render that fails the budget would otherwise pay
// for it twice).
constexpr size_t kStripedItems = size_t{1} << 17;
constexpr uint64_t kStripedWorkShare = 4;
// Up to kWholeSurfaceSide a whole surface (1.1 MiB of doubles) stays in the
// cache by itself, so stripes gain nothing there, while their row index and
// edge cache triple what a render allocates and frees.  From 256 pixels on
// the surface is 2 MiB or more, which is mapped fresh for every render, and
// the stripes are 10-20 % faster.  Scenes with masks keep their stripes at
// every size: a masked group takes a surface and a mask plane of the
// canvas's size, and those cost the same faults.
thread_local int32_t whole_surface_side = kWholeSurfaceSide;

// A stripe's colour surface is an eighth of the whole canvas's, between
// these sizes: large stripes stay in a core's cache while every item of the
// stripe is composited into them, and small images keep all their buffers
// below the C runtime's trim threshold (128 KiB), so that a caller rendering
// icons over and over does not give pages back to the system and fault them
// in again on every render.
constexpr uint64_t kMinStripeBytes = 32768;
constexpr uint64_t kMaxStripeBytes = 524288;

RasterCode report(RasterStatus* status, RasterCode code, const char* message) {
    if (status != nullptr) {
        status->code = code;
        std::snprintf(status->message, sizeof status->message, "%s", message);
    }
    return code;
}

// The worker's per-pixel code becomes the render's error when nothing else
// was reported first; a null `message` names the code.
void adopt_worker_code(RasterState* state, const char* message) {
    if (state->worker == nullptr || state->worker->worker_code == 0 || state->error_code != 0)
        return;
    RasterCode code = state->worker->worker_code;
    if (message == nullptr)
        message = code == RASTER_NON_FINITE ? "non-finite field arithmetic" : "out of memory";
    raster_fail(state, code, message);
}

// Ends a render: the state's outcome goes to `status`, its memory is freed.
RasterCode finish(RasterState* state, RasterStatus* status) {
    RasterCode code = state->error_code;
    if (status != nullptr) raster_status_from_state(status, *state);
    raster_state_release(state);
    return code;
}

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

} // namespace

// ===========================================================================
// Scene shape
// ===========================================================================

uint64_t tree_plane_count(const NodeList& list, int depth) {
    if (depth > kMaxGroupDepth) return kUnbounded;
    uint64_t m = 0;
    for (size_t i = 0; i < list.count; ++i) {
        const SceneNode& node = *list.items[i];
        if (node.kind != NODE_GROUP) continue;
        uint64_t j = tree_plane_count(node.children, depth + 1);
        if (j == kUnbounded) return kUnbounded;
        if (node.has_mask) {
            uint64_t k = tree_plane_count(node.mask, depth + 1);
            if (k == kUnbounded) return kUnbounded;
            m = std::max({m, k, uint64_t{5}});
            j = j + 1;
        }
        m = std::max(m, j);
    }
    return m + 4;
}

// Whether a group of the list, its children or its masks is one that `has`
// picks; a tree nested deeper than groups may be counts as having one.
template <typename Has> bool scene_has_group(const NodeList& list, int depth, Has has) {
    if (depth > kMaxGroupDepth) return true;
    for (size_t i = 0; i < list.count; ++i) {
        const SceneNode& node = *list.items[i];
        if (node.kind != NODE_GROUP) continue;
        if (has(node) || scene_has_group(node.children, depth + 1, has) ||
            (node.has_mask && scene_has_group(node.mask, depth + 1, has)))
            return true;
    }
    return false;
}

bool scene_has_blur_or_shadow(const NodeList& list, int depth) {
    return scene_has_group(list, depth, [](const SceneNode& group) {
        return group.has_blur || group.shadow_count > 0;
    });
}

bool scene_has_mask(const NodeList& list, int depth) {
    return scene_has_group(list, depth, [](const SceneNode& group) { return group.has_mask != 0; });
}

int64_t count_isolated_groups(const SceneView& scene, const NodeList& list, int64_t limit,
                              int depth) {
    if (depth > kMaxGroupDepth || list.count == 0 || limit <= 0) return 0;
    int64_t count = 0;
    for (size_t i = 0; i < list.count && count < limit; ++i) {
        const SceneNode& node = *list.items[i];
        if (node.kind != NODE_GROUP) continue;
        bool drawn_alone = node.children.count > 0 || node.has_blur || node.shadow_count > 0 ||
                           node.has_clip || node.has_mask;
        if (drawn_alone && !is_one_item_group(scene, node)) ++count;
        if (count < limit) count += count_isolated_groups(scene, node.children, limit - count, depth + 1);
        if (node.has_mask && count < limit)
            count += count_isolated_groups(scene, node.mask, limit - count, depth + 1);
    }
    return count;
}

int32_t band_count(int32_t n) {
    int32_t b = 1;
    const int32_t cap = n < kMaxBands ? n : kMaxBands;
    const uint64_t whole = static_cast<uint64_t>(n) * static_cast<uint64_t>(n) * 32;
    while (b < cap) {
        if (whole / static_cast<uint64_t>(b) < kBandBytes) break;
        b *= 2;
    }
    return b < n ? b : n;
}

// ===========================================================================
// Drivers
// ===========================================================================

RasterCode raster_framebuffer(const SceneView* scene, int32_t n, FramebufferOut* out,
                           RasterStatus* status) {
    if (status != nullptr) raster_status_clear(status);
    if (out == nullptr) return report(status, RASTER_BAD_ARGUMENT, "null compiler or canvas");
    *out = FramebufferOut{0, nullptr};
    if (scene == nullptr) return report(status, RASTER_BAD_ARGUMENT, "null compiler or canvas");
    if (n < 1 || n > kMaxOutputSize) {
        char message[160];
        std::snprintf(message, sizeof message, "unsupported output size %d (1..%d)", n,
                      kMaxOutputSize);
        return report(status, RASTER_BAD_SIZE, message);
    }
    const NodeList& roots = scene_roots(*scene);
    const uint64_t side = static_cast<uint64_t>(n);
    if (scene->tree && !scene->f1) {
        // Worst-case nesting of whole-canvas buffers, refused before any is
        // allocated.
        uint32_t plane_bytes = static_cast<uint32_t>(side * side * 8);
        if (tree_plane_count(roots, 0) > kMaxLiveBytes / plane_bytes)
            return report(status, RASTER_BUDGET,
                          "experimental live compositing-buffer budget exceeded");
    }
    RasterState state;
    raster_state_init(&state, n);
    double* pixels = nullptr;
    if (scene->f1) {
        FilterSurface surface;
        render_scene(&state, *scene, Rect{0, 0, n, n}, &surface,
                     "out of memory allocating the framebuffer", "out of memory", nullptr);
        pixels = surface.pixels; // becomes the framebuffer; its stride is n
    } else {
        Framebuffer fb;
        if (!framebuffer_create(n, &fb)) {
            raster_fail(&state, RASTER_NO_MEMORY, "out of memory allocating the framebuffer");
        } else {
            pixels = fb.pixels;
            if (raster_worker_create(&state, "out of memory allocating the framebuffer") &&
                raster_reserve_row(&state, static_cast<size_t>(n), "out of memory")) {
                raster_bind_target(&state, pixels, n, n, n, 0, 0);
                if (scene->tree) {
                    state.live_bytes = side * side * 32;
                    composite_list(&state, *scene, roots, 0);
                } else {
                    for (size_t i = 0; i < scene->item_count && state.error_code == 0; ++i)
                        draw_item(&state, scene->items[i]);
                }
            }
        }
    }
    adopt_worker_code(&state, nullptr);
    RasterCode code = finish(&state, status);
    if (code != RASTER_OK) {
        FramebufferOut failed{n, pixels};
        release_framebuffer(&failed);
        return code;
    }
    *out = FramebufferOut{n, pixels};
    return RASTER_OK;
}

void release_framebuffer(FramebufferOut* out) {
    const size_t side = static_cast<size_t>(out->size > 0 ? out->size : 0);
    mem_release_zeroed(out->pixels, side * side * 4 * sizeof(double));
    *out = FramebufferOut{0, nullptr};
}

namespace {

// A viewport render whose render work starts at `work_before`: the bands of
// one render share one budget, as the rows of an unbanded render do.
RasterCode viewport(const SceneView* scene, int32_t n, int32_t x0, int32_t y0, int32_t w,
                    int32_t h, uint8_t** out_pixels, RasterStatus* status, uint64_t work_before,
                    bool surfaces_charged) {
    if (status != nullptr) raster_status_clear(status);
    if (out_pixels != nullptr) *out_pixels = nullptr;
    const int64_t x1 = int64_t{x0} + w, y1 = int64_t{y0} + h;
    if (out_pixels == nullptr || scene == nullptr || !scene->f1 || n <= 0 || w < 1 ||
        w > kMaxOutputSize || h < 1 || h > kMaxOutputSize ||
        x0 == std::numeric_limits<int32_t>::min() || y0 == std::numeric_limits<int32_t>::min() ||
        x1 > kMaxCoordinate || y1 > kMaxCoordinate)
        return report(status, RASTER_BAD_ARGUMENT,
                      "invalid viewport or missing development filter profile");
    RasterState state;
    raster_state_init(&state, n);
    state.render_work = work_before;
    state.surfaces_charged = surfaces_charged ? 1 : 0;
    state.width = w;
    state.height = h;
    state.stride = w;
    FilterSurface surface;
    render_scene(&state, *scene, Rect{x0, y0, x1, y1}, &surface,
                 "out of memory allocating viewport worker",
                 "out of memory allocating planned coverage row", nullptr);
    uint8_t* pixels = nullptr;
    if (state.error_code == 0) {
        pixels = static_cast<uint8_t*>(mem_calloc(static_cast<size_t>(w) * static_cast<size_t>(h), 4));
        if (pixels == nullptr) {
            raster_fail(&state, RASTER_NO_MEMORY, "out of memory allocating viewport pixels");
        } else {
            // Only pixels on the canvas are converted; the rest stay zero.
            int64_t c0 = x0 > 0 ? x0 : 0, c1 = x1 < n ? x1 : n;
            for (int64_t row = 0; row < h && c0 < c1; ++row) {
                int64_t device_row = y0 + row;
                if (device_row < 0 || device_row >= n) continue;
                size_t first = static_cast<size_t>(row * w + (c0 - x0));
                framebuffer_to_rgba8(surface.pixels + first * 4, static_cast<size_t>(c1 - c0),
                                     pixels + first * 4);
            }
        }
    }
    adopt_worker_code(&state, "viewport worker error");
    mem_release_zeroed(surface.pixels, static_cast<size_t>(surface.bytes));
    RasterCode code = finish(&state, status);
    if (code != RASTER_OK) {
        mem_free(pixels);
        return code;
    }
    *out_pixels = pixels;
    return RASTER_OK;
}

} // namespace

RasterCode raster_viewport(const SceneView* scene, int32_t n, int32_t x0, int32_t y0, int32_t w,
                        int32_t h, uint8_t** out_pixels, RasterStatus* status) {
    return viewport(scene, n, x0, y0, w, h, out_pixels, status, 0, false);
}

RasterCode raster_banded(const SceneView* scene, int32_t n, int32_t bands, uint8_t** out_pixels,
                      RasterStatus* status) {
    if (status != nullptr) raster_status_clear(status);
    if (out_pixels != nullptr) *out_pixels = nullptr;
    if (out_pixels == nullptr || scene == nullptr || !scene->f1 || n < 1 || n > kMaxOutputSize ||
        bands < 1 || bands > n)
        return report(status, RASTER_BAD_ARGUMENT,
                      "invalid viewport or missing development filter profile");
    // The surfaces and effects of the whole canvas, charged by that plan
    // as an unbanded render charges them; the bands add their rows.
    uint64_t plan_work = 0;
    {
        // The whole tree is planned once up front, so a scene over budget
        // fails as it would unbanded, before any band is drawn.
        RasterState state;
        raster_state_init(&state, n);
        uint64_t planned;
        plan_list(&state, *scene, scene_roots(*scene), Rect{0, 0, n, n}, 0, &planned);
        plan_work = state.render_work;
        if (RasterCode code = finish(&state, status)) return code;
    }
    const size_t side = static_cast<size_t>(n);
    auto* result = static_cast<uint8_t*>(mem_alloc(side * side * 4));
    if (result == nullptr) return report(status, RASTER_NO_MEMORY, "out of memory");
    RasterStatus band_status{};
    band_status.render_work = plan_work;
    for (int32_t k = 0; k < bands; ++k) {
        int32_t y0 = static_cast<int32_t>(int64_t{k} * n / bands);
        int32_t y1 = static_cast<int32_t>(int64_t{k + 1} * n / bands);
        uint8_t* band = nullptr;
        const uint64_t work = band_status.render_work;
        RasterCode code = viewport(scene, n, 0, y0, n, y1 - y0, &band, &band_status, work, true);
        if (status != nullptr) *status = band_status;
        if (code != RASTER_OK) {
            mem_free(result);
            return code;
        }
        std::memcpy(result + static_cast<size_t>(y0) * side * 4, band,
                    static_cast<size_t>(y1 - y0) * side * 4);
        mem_free(band);
    }
    *out_pixels = result;
    return RASTER_OK;
}

namespace {

// The groups a striped render holds (see HeldGroups): the list the stripes
// draw from, found as render_list finds it, and its groups that blur or
// cast shadows or hold groups that do; false when there are more than
// kMaxHeldGroups of them, or when the groups drawn through nest deeper than
// a scene may (the plan fails such scenes anyway).
bool find_held_groups(const NodeList& roots, int32_t n, HeldGroups* held) {
    *held = HeldGroups{};
    const NodeList* list = &roots;
    for (int depth = 0; const SceneNode* through = group_drawn_through(*list); ++depth) {
        if (depth == kMaxGroupDepth) return false;
        list = &through->children;
    }
    held->list = list;
    held->canvas = Rect{0, 0, n, n};
    for (size_t i = 0; i < list->count; ++i) {
        const NodeList one{&list->items[i], 1, 1};
        if (list->items[i]->kind != NODE_GROUP || !scene_has_blur_or_shadow(one, 0)) continue;
        if (held->count == kMaxHeldGroups) return false;
        held->groups[held->count++].node = list->items[i];
    }
    return true;
}

} // namespace

RasterCode raster_striped(const SceneView* scene, int32_t n, uint8_t** out_pixels,
                          RasterStatus* status) {
    if (status != nullptr) raster_status_clear(status);
    if (out_pixels != nullptr) *out_pixels = nullptr;
    if (out_pixels == nullptr || scene == nullptr || !scene->f1 || n < 1 || n > kMaxOutputSize)
        return report(status, RASTER_BAD_ARGUMENT,
                      "invalid viewport or missing development filter profile");
    const NodeList& roots = scene_roots(*scene);
    HeldGroups held;
    if (!find_held_groups(roots, n, &held))
        return report(status, RASTER_BAD_ARGUMENT,
                      "too many groups with blur or shadows to stripe");
    const size_t side = static_cast<size_t>(n);
    RasterState state;
    raster_state_init(&state, n);
    state.pool.every_size = 1;
    RowIndex index{};
    ClipCache clips{};
    uint8_t* pixels = nullptr;
    uint64_t planned = 0;
    const bool planned_ok = plan_list(&state, *scene, roots, Rect{0, 0, n, n}, 0, &planned);
    // Given before anything large is allocated, so that the hint's block is
    // free again when the render's own blocks take its place: the result
    // and the planned surfaces are most of what the render holds at once.
    if (planned_ok) mem_expect_working_set(uint64_t{side} * side * 4 + planned);
    if (planned_ok && raster_worker_create(&state, "out of memory allocating the framebuffer")) {
        uint64_t cells = state.planned_row_bytes / sizeof(double);
        if (raster_reserve_row(&state, static_cast<size_t>(cells > 0 ? cells : 1),
                               "out of memory")) {
            state.live_bytes += state.row_bytes;
            if (state.live_bytes > state.live_peak) state.live_peak = state.live_bytes;
            state.filter_mode = 1;
        }
    }
    // Items whose edges did not fit the cache would be flattened again by
    // every stripe they reach; such scenes render faster unstriped.
    if (state.error_code == 0 && build_row_index(&state, *scene, &index) &&
        index.edges.overflowed)
        raster_fail(&state, RASTER_BUDGET, "edge cache overflow");
    if (state.error_code == 0) {
        state.row_index = &index;
        state.edge_cache = &index.edges;
        state.clip_cache = &clips;
        if (held.count > 0) state.held_groups = &held;
        pixels = static_cast<uint8_t*>(mem_alloc_large(side * side * 4));
        if (pixels == nullptr) raster_fail(&state, RASTER_NO_MEMORY, "out of memory");
    }
    const uint64_t row_bytes = static_cast<uint64_t>(n) * 32;
    const uint64_t stripe_bytes =
        std::clamp<uint64_t>(row_bytes * static_cast<uint64_t>(n) / 8, kMinStripeBytes, kMaxStripeBytes);
    const int32_t rows = static_cast<int32_t>(
        std::clamp<uint64_t>(stripe_bytes / row_bytes, 1, static_cast<uint64_t>(n)));
    for (int32_t y0 = 0; y0 < n && state.error_code == 0; y0 += rows) {
        const int32_t y1 = y0 + rows < n ? y0 + rows : n;
        const Rect stripe{0, y0, n, y1};
        FilterSurface surface;
        render_list(&surface, &state, *scene, roots, stripe, 0);
        if (state.error_code == 0) {
            // Only what was drawn is converted; the rest of the stripe gets
            // the zero that transparent pixels convert to (the result is
            // not cleared in advance, as most pictures cover it whole).
            const Rect d = rect_intersect(surface.dirty, stripe);
            for (int64_t y = y0; y < y1; ++y) {
                uint8_t* row = pixels + static_cast<size_t>(y) * side * 4;
                if (y < d.y0 || y >= d.y1) {
                    std::memset(row, 0, side * 4);
                    continue;
                }
                std::memset(row, 0, static_cast<size_t>(d.x0) * 4);
                double* drawn = surface_at(surface, d.x0, y);
                const size_t count = static_cast<size_t>(d.x1 - d.x0);
                framebuffer_to_rgba8(drawn, count, row + static_cast<size_t>(d.x0) * 4);
                // Cleared while its row is still in the cache: the next
                // stripe takes the surface back from the pool as it is.
                std::memset(static_cast<void*>(drawn), 0, count * 4 * sizeof(double));
                std::memset(row + static_cast<size_t>(d.x1) * 4, 0,
                            (side - static_cast<size_t>(d.x1)) * 4);
            }
            // All of it, when it lies in the stripe.
            if (rect_contains(stripe, surface.dirty)) surface.dirty = Rect{0, 0, 0, 0};
        }
        release_surface(&state, &surface);
    }
    release_held_groups(&state, &held);
    state.held_groups = nullptr;
    adopt_worker_code(&state, nullptr);
    state.clip_cache = nullptr;
    clip_cache_release(&clips);
    release_row_index(&index);
    RasterCode code = finish(&state, status);
    if (code != RASTER_OK) {
        mem_free(pixels);
        return code;
    }
    *out_pixels = pixels;
    return RASTER_OK;
}

void set_whole_surface_side(int32_t side) { whole_surface_side = side; }

RasterCode raster_rgba8(const SceneView* scene, int32_t n, uint8_t** out_pixels,
                     RasterStatus* status) {
    if (status != nullptr) raster_status_clear(status);
    if (out_pixels == nullptr) return report(status, RASTER_BAD_ARGUMENT, "null output pointer");
    *out_pixels = nullptr;
    HeldGroups held;
    if (fast_paths() && scene != nullptr && scene->f1 && n >= 1 && n <= kMaxOutputSize &&
        scene->item_count <= kStripedItems && find_held_groups(scene_roots(*scene), n, &held) &&
        (n > whole_surface_side || scene_has_mask(scene_roots(*scene), 0))) {
        RasterStatus striped{};
        const uint64_t limit = render_work_limit();
        set_render_work_limit(limit / kStripedWorkShare);
        const RasterCode code = raster_striped(scene, n, out_pixels, &striped);
        set_render_work_limit(limit);
        if (code == RASTER_OK) {
            if (status != nullptr) *status = striped;
            return RASTER_OK;
        }
    }
    if (scene != nullptr && scene->f1 && n >= 1 && n <= kMaxOutputSize &&
        scene->item_count >= kBandingItems) {
        int32_t bands = band_count(n);
        const NodeList& roots = scene_roots(*scene);
        // Banding repeats the work that reaches across band edges, so it is
        // kept for scenes whose many isolated groups make whole surfaces
        // costly, and never used with blur or shadows, whose halos would
        // have to be drawn again for every band.
        if (bands >= 2 && !scene_has_blur_or_shadow(roots, 0) &&
            count_isolated_groups(*scene, roots, kBandingGroups, 0) >= kBandingGroups)
            return raster_banded(scene, n, bands, out_pixels, status);
    }
    FramebufferOut fb;
    if (RasterCode code = raster_framebuffer(scene, n, &fb, status)) return code;
    const size_t side = static_cast<size_t>(n);
    auto* pixels = static_cast<uint8_t*>(mem_alloc(side * side * 4));
    if (pixels == nullptr) {
        release_framebuffer(&fb);
        return report(status, RASTER_NO_MEMORY, "out of memory");
    }
    framebuffer_to_rgba8(fb.pixels, side * side, pixels);
    release_framebuffer(&fb);
    *out_pixels = pixels;
    return RASTER_OK;
}

} // namespace zek
