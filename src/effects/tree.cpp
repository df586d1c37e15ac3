// Group semantics shared by both group drivers, and the tree compositor of
// the profiles without filters: every group buffer covers the whole canvas,
// bounded by the "experimental" budgets on nesting, pixel work and live
// buffer memory.
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_TREE_VECTOR 1
#endif

#include "effects/effects.h"
#include "support/dispatch.h"
#include "support/memory.h"

namespace zek {

// ===========================================================================
// Group semantics
// ===========================================================================

const NodeList& scene_roots(const SceneView& scene) {
    static const NodeList empty{};
    return scene.roots != nullptr ? *scene.roots : empty;
}

const SceneItem* referenced_item(RasterState* state, const SceneView& scene,
                                 const SceneNode& node) {
    // The compiler only makes references to emitted items; anything else is
    // refused rather than read.
    if (node.item >= scene.item_count) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "item reference out of range");
        return nullptr;
    }
    return &scene.items[node.item];
}

bool is_one_item_group(const SceneView& scene, const SceneNode& group) {
    if (group.kind != NODE_GROUP || group.has_clip || group.has_mask || group.has_blur ||
        group.shadow_count != 0 || group.children.count != 1)
        return false;
    const SceneNode& child = *group.children.items[0];
    if (child.kind != NODE_ITEM || child.item >= scene.item_count) return false;
    const SceneItem& item = scene.items[child.item];
    return item.fill_on && !item.stroke_on && item.fill.op != PAINT_OUT;
}

bool is_direct_group(const RasterState* state, const SceneView& scene, const SceneNode& group,
                     int depth) {
    // The tree compositor refuses the shortcut at the deepest level so that
    // a group there still opens a list one level too deep and fails; the
    // filter planner has checked nesting before the filter renderer runs.
    if (!state->immediate || (!state->filter_mode && depth >= kMaxGroupDepth)) return false;
    return is_one_item_group(scene, group);
}

void draw_direct_group(RasterState* state, const SceneView& scene, const SceneNode& group) {
    const SceneItem* item = referenced_item(state, scene, *group.children.items[0]);
    if (item == nullptr) return;
    // A lone item needs no isolation: drawing its coverage times the group
    // alpha gives the same pixels as a buffer composited with that alpha.
    state->direct_alpha = 1;
    state->direct_alpha_value = group.alpha;
    draw_item(state, *item);
    state->direct_alpha = 0;
}

void mask_pixels(double* source, const double* mask, int64_t count) {
    for (int64_t i = 0; i < count; ++i, source += 4) {
        double m = mask[i];
        source[0] = source[0] * m;
        source[1] = source[1] * m;
        source[2] = source[2] * m;
        source[3] = source[3] * m;
    }
}

namespace {

void composite_pixels_scalar(double* target, const double* source, int64_t count, double alpha) {
    for (int64_t i = 0; i < count; ++i, target += 4, source += 4) {
        double keep = 1 - source[3] * alpha;
        target[0] = target[0] * keep + source[0] * alpha;
        target[1] = target[1] * keep + source[1] * alpha;
        target[2] = target[2] * keep + source[2] * alpha;
        target[3] = target[3] * keep + source[3] * alpha;
    }
}

#ifdef ZEK_TREE_VECTOR
// One pixel per register: S alpha in every lane at once, keep from its
// alpha lane, then T keep + S alpha, the scalar form's operations lane for
// lane (no fused multiply-add).
__attribute__((target("avx2"))) void composite_pixels_avx2(double* target, const double* source,
                                                           int64_t count, double alpha) {
    const __m256d a = _mm256_set1_pd(alpha), one = _mm256_set1_pd(1.0);
    for (int64_t i = 0; i < count; ++i, target += 4, source += 4) {
        const __m256d sa = _mm256_mul_pd(_mm256_loadu_pd(source), a);
        const __m256d keep = _mm256_sub_pd(one, _mm256_permute4x64_pd(sa, 0xFF));
        _mm256_storeu_pd(target, _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(target), keep), sa));
    }
    _mm256_zeroupper();
}
#endif

using CompositePixels = void (*)(double*, const double*, int64_t, double);

CompositePixels composite_pixels_level(int level) {
#ifdef ZEK_TREE_VECTOR
    __builtin_cpu_init();
    if (level == 1) return __builtin_cpu_supports("avx2") ? composite_pixels_avx2 : nullptr;
#endif
    return level == 0 ? composite_pixels_scalar : nullptr;
}

} // namespace

void composite_pixels(double* target, const double* source, int64_t count, double alpha) {
    // Chosen once per process; every form gives the scalar sums.
    static const CompositePixels composite = widest_form(composite_pixels_level, 1);
    composite(target, source, count, alpha);
}

bool composite_pixels_at(int level, double* target, const double* source, int64_t count,
                         double alpha) {
    return call_at_level(composite_pixels_level, level, target, source, count, alpha);
}

// ===========================================================================
// Tree compositor
// ===========================================================================

namespace {

bool charge_tree_work(RasterState* state, uint64_t amount) {
    return charge_work(state, amount, "experimental pixel-work budget exceeded");
}

// A zeroed whole-canvas buffer counted in the live bytes.
double* tree_buffer(RasterState* state, uint64_t bytes) {
    uint64_t total;
    if (state->error_code != 0 ||
        !raster_within_budget(state, state->live_bytes, bytes, kMaxLiveBytes,
                              "experimental live compositing-buffer budget exceeded", &total))
        return nullptr;
    auto* buffer = static_cast<double*>(mem_calloc(1, static_cast<size_t>(bytes)));
    if (buffer == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory allocating group buffer");
        return nullptr;
    }
    state->live_bytes += bytes;
    if (state->live_bytes > state->live_peak) state->live_peak = state->live_bytes;
    return buffer;
}

void free_tree_buffer(RasterState* state, double* buffer, uint64_t bytes) {
    if (buffer == nullptr) return;
    mem_free(buffer);
    state->live_bytes -= bytes;
}

void bind_canvas(RasterState* state, double* pixels) {
    int32_t n = state->canvas_size;
    raster_bind_target(state, pixels, n, n, n, 0, 0);
}

// The mask list drawn into a buffer of its own and reduced to its alpha.
double* tree_mask_plane(RasterState* state, const SceneView& scene, const SceneNode& group,
                        int depth, double* target) {
    const uint64_t area = static_cast<uint64_t>(state->canvas_size) *
                          static_cast<uint64_t>(state->canvas_size);
    if (!charge_render_work(state, area * kSurfaceCellWork)) return nullptr;
    double* drawn = tree_buffer(state, area * 32);
    if (drawn == nullptr) return nullptr;
    bind_canvas(state, drawn);
    composite_list(state, scene, group.mask, depth + 1);
    bind_canvas(state, target);
    double* plane = nullptr;
    if (state->error_code == 0 && charge_tree_work(state, area) &&
        (plane = tree_buffer(state, area * sizeof(double))) != nullptr)
        for (uint64_t i = 0; i < area; ++i) plane[i] = drawn[4 * i + 3];
    free_tree_buffer(state, drawn, area * 32);
    return plane;
}

void composite_tree_group(RasterState* state, const SceneView& scene, const SceneNode& group,
                          int depth) {
    const int64_t n = state->canvas_size;
    const uint64_t area = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
    double* target = state->pixels;
    double* plane = nullptr;
    if (group.has_mask) {
        plane = tree_mask_plane(state, scene, group, depth, target);
        if (plane == nullptr) return;
    }
    double* buffer =
        charge_render_work(state, area * kSurfaceCellWork) ? tree_buffer(state, area * 32) : nullptr;
    if (buffer != nullptr) {
        bind_canvas(state, buffer);
        composite_list(state, scene, group.children, depth + 1);
        if (group.has_clip && state->error_code == 0) {
            uint64_t entries = group.clip.count + 1;
            uint64_t work;
            if (entries == 0 || __builtin_mul_overflow(area, entries, &work)) work = UINT64_MAX;
            if (charge_tree_work(state, work))
                clip_rect(state, scene, group.clip, buffer, 0, n, 0, n);
        }
        if (plane != nullptr && state->error_code == 0)
            mask_pixels(buffer, plane, static_cast<int64_t>(area));
    }
    free_tree_buffer(state, plane, area * sizeof(double));
    bind_canvas(state, target);
    if (buffer != nullptr && state->error_code == 0)
        composite_pixels(target, buffer, static_cast<int64_t>(area), group.alpha);
    free_tree_buffer(state, buffer, area * 32);
}

} // namespace

void composite_list(RasterState* state, const SceneView& scene, const NodeList& list, int depth) {
    if (state->error_code != 0) return;
    if (depth > kMaxGroupDepth) {
        raster_fail(state, RASTER_BUDGET, "experimental scene nesting exceeds 16");
        return;
    }
    const uint64_t area = static_cast<uint64_t>(state->canvas_size) *
                          static_cast<uint64_t>(state->canvas_size);
    for (size_t i = 0; i < list.count && state->error_code == 0; ++i) {
        if (!charge_tree_work(state, area)) return;
        const SceneNode& node = *list.items[i];
        if (node.kind != NODE_GROUP) {
            if (const SceneItem* item = referenced_item(state, scene, node)) draw_item(state, *item);
        } else if (is_direct_group(state, scene, node, depth)) {
            if (charge_tree_work(state, area)) draw_direct_group(state, scene, node);
        } else {
            composite_tree_group(state, scene, node, depth);
        }
    }
}

} // namespace zek
