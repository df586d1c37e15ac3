// The filter scene renderer: draws a node list into a bounded surface, each
// group isolated in a surface of its own that covers only the region able to
// reach the visible rectangle.  Inside a group the order is fixed: children,
// blur, shadows (drop shadows behind, inner shadows over), clip, mask, group
// alpha; so the clip and mask also cut the blur halo and the shadows.
//
// The planner has already walked the same tree for the same rectangles, so
// nesting and budgets hold here; allocations still check the live bytes.
#include <algorithm>
#include <functional>

#include "effects/effects.h"
#include "support/budget.h"
#include "support/memory.h"

namespace zek {

namespace {

// Draws the item `node` names, or the item of the one-item group
// `direct_group` with that group's alpha, into `out` over `r`, keeping the
// surface's dirty rectangle.
void draw_node_item(RasterState* state, FilterSurface* out, const SceneView& scene,
                    const SceneNode& node, Rect r, const SceneNode* direct_group) {
    if (!bind_view(state, *out, r)) return;
    state->dirty_x0 = out->dirty.x0;
    state->dirty_y0 = out->dirty.y0;
    state->dirty_x1 = out->dirty.x1;
    state->dirty_y1 = out->dirty.y1;
    if (direct_group != nullptr) {
        draw_direct_group(state, scene, *direct_group);
    } else if (const SceneItem* item = referenced_item(state, scene, node)) {
        draw_item(state, *item);
    }
    Rect dirty{state->dirty_x0, state->dirty_y0, state->dirty_x1, state->dirty_y1};
    out->dirty = rect_empty(dirty) ? Rect{0, 0, 0, 0} : dirty;
}

// Applies a prepared clip to `surface` over `region`, with the target bound
// to `view` (which holds the region).
void apply_clip_region(RasterState* state, const ClipMask& clip, const FilterSurface& surface,
                       Rect view, Rect region) {
    if (!bind_view(state, surface, view)) return;
    apply_clip(state, clip, state->pixels, region.y0 - view.y0, region.y1 - view.y0,
               region.x0 - view.x0, region.x1 - view.x0);
}

// The mask list drawn over `r`, reduced to its alpha.
bool draw_mask_plane(RasterState* state, const SceneView& scene, const SceneNode& group, Rect r,
                     int depth, FilterSurface* plane) {
    FilterSurface drawn;
    render_list(&drawn, state, scene, group.mask, r, depth + 1);
    if (state->error_code == 0 && new_plane(state, r, 1, plane)) {
        for (int64_t y = r.y0; y < r.y1; ++y) {
            const double* from = surface_at(drawn, r.x0, y);
            double* to = surface_at(*plane, r.x0, y);
            for (int64_t x = 0; x < r.x1 - r.x0; ++x) to[x] = from[4 * x + 3];
        }
        plane->dirty = r;
    }
    release_surface(state, &drawn);
    return state->error_code == 0;
}

// Casts the group's shadows from its alpha over U (taken before any shadow
// is drawn): drop shadows in order, then inner shadows in reverse order.
void draw_shadows(RasterState* state, const SceneNode& group, const EffectPlan& plan,
                  FilterSurface* surface) {
    const Rect u = plan.united;
    FilterSurface source;
    if (!new_plane(state, u, 1, &source)) return;
    // The alpha outside what the group drew is the plane's own zero.
    const Rect drawn = rect_intersect(u, surface->dirty);
    if (!rect_empty(drawn)) {
        for (int64_t y = drawn.y0; y < drawn.y1; ++y) {
            const double* from = surface_at(*surface, drawn.x0, y);
            double* to = surface_at(source, drawn.x0, y);
            for (int64_t x = 0; x < drawn.x1 - drawn.x0; ++x) to[x] = from[4 * x + 3];
        }
        source.dirty = drawn;
    }
    for (uint64_t i = 0; i < plan.shadow_count; ++i)
        if (!group.shadows[i].inner)
            draw_shadow(state, surface, source, group.shadows[i], plan.shadows[i], plan.visible,
                        false);
    for (uint64_t i = plan.shadow_count; i-- > 0;)
        if (group.shadows[i].inner)
            draw_shadow(state, surface, source, group.shadows[i], plan.shadows[i], plan.visible,
                        true);
    release_surface(state, &source);
    surface->dirty = rect_union(surface->dirty, plan.visible);
}

// Draws the surface of a group that needs one of its own over `r`: its
// children, blur, shadows and clip, and its mask plane; `g->region` is what
// it composites (empty when nothing).  The caller releases `g`.
void draw_group_surface(RasterState* state, const SceneView& scene, const SceneNode& group, Rect r,
                        int depth, DrawnGroup* g) {
    *g = DrawnGroup{};
    EffectPlan plan;
    if (!plan_effects(state, group, r, &plan)) return;
    if (group.has_mask && !draw_mask_plane(state, scene, group, r, depth, &g->mask)) return;
    Rect content = plan.content;
    ClipMask clip{};
    bool early_clip = group.has_clip && !group.has_blur && group.shadow_count == 0;
    if (early_clip) {
        // Without blur or shadows nothing outside the clip's bounds can
        // show, so the children are drawn only where the clip may reach.
        if (!prepare_clip(state, scene, group.clip, &clip)) return;
        if (clip.edge_count == 0) content = Rect{0, 0, 0, 0};
        else if (clip.bounds_valid)
            content = rect_intersect(content, Rect{clip.x0, clip.y0, clip.x1, clip.y1});
        if (rect_empty(content)) {
            release_clip(&clip);
            return;
        }
    }
    FilterSurface& surface = g->surface;
    render_list(&surface, state, scene, group.children, content, depth + 1);
    if (state->error_code == 0 && group.has_blur &&
        blur_surface(state, &surface, plan.united, plan.blur_sigma))
        surface.dirty = rect_union(surface.dirty, plan.united);
    if (state->error_code == 0 && group.shadow_count > 0) draw_shadows(state, group, plan, &surface);

    Rect view = early_clip ? content : r;
    Rect region = rect_intersect(view, surface.dirty);
    if (group.has_clip && state->error_code == 0) {
        if (early_clip) {
            apply_clip_region(state, clip, surface, view, region);
        } else if (bind_view(state, surface, view)) {
            clip_rect(state, scene, group.clip, state->pixels, region.y0 - view.y0,
                      region.y1 - view.y0, region.x0 - view.x0, region.x1 - view.x0);
        }
    }
    release_clip(&clip);
    if (state->error_code == 0 && !rect_empty(region)) g->region = region;
}

// Composites rows [y0, y1) of a drawn group into `out`, its mask applied
// first.
void composite_group_rows(FilterSurface* out, DrawnGroup* g, double alpha, int64_t y0,
                          int64_t y1) {
    const Rect rows = rect_intersect(g->region, Rect{g->region.x0, y0, g->region.x1, y1});
    if (rect_empty(rows)) return;
    out->dirty = rect_union(out->dirty, rows);
    const int64_t w = rows.x1 - rows.x0;
    for (int64_t y = rows.y0; y < rows.y1; ++y) {
        double* source = surface_at(g->surface, rows.x0, y);
        if (g->mask.pixels != nullptr) mask_pixels(source, surface_at(g->mask, rows.x0, y), w);
        composite_pixels(surface_at(*out, rows.x0, y), source, w, alpha);
    }
}

void release_drawn_group(RasterState* state, DrawnGroup* g) {
    release_surface(state, &g->surface);
    release_surface(state, &g->mask);
    g->region = Rect{0, 0, 0, 0};
}

// Every group that needs a surface of its own.
void draw_isolated_group(RasterState* state, FilterSurface* out, const SceneView& scene,
                         const SceneNode& group, Rect r, int depth) {
    DrawnGroup g;
    draw_group_surface(state, scene, group, r, depth, &g);
    if (state->error_code == 0)
        composite_group_rows(out, &g, group.alpha, g.region.y0, g.region.y1);
    release_drawn_group(state, &g);
}

// A held group of a striped render, `held`, composited into the stripe
// `rect`: drawn over the whole canvas the first time, as an unstriped render
// draws it (nothing culled by rows, which its halo may leave), and released
// after the last stripe it reaches.
void draw_held_group(RasterState* state, FilterSurface* out, const SceneView& scene,
                     const SceneNode& group, HeldGroup* held, Rect rect, int depth) {
    if (!held->drawn) {
        const RowIndex* index = state->row_index;
        state->row_index = nullptr;
        draw_group_surface(state, scene, group, state->held_groups->canvas, depth, &held->group);
        state->row_index = index;
        held->drawn = true;
    }
    if (state->error_code == 0)
        composite_group_rows(out, &held->group, group.alpha, rect.y0, rect.y1);
    if (rect.y1 >= held->group.region.y1) release_drawn_group(state, &held->group);
}

// Adds the rows of every node of `list` to [*first, *end); groups are
// recorded in the index with the rows of their children.
bool index_list(RasterState* state, const SceneView& scene, const NodeList& list, RowIndex* index,
                int64_t* first, int64_t* end, int depth) {
    if (depth > kMaxGroupDepth) {
        raster_fail(state, RASTER_BUDGET, "filter scene nesting exceeds 16");
        return false;
    }
    for (size_t i = 0; i < list.count; ++i) {
        const SceneNode& node = *list.items[i];
        int64_t f = 0, e = 0;
        if (node.kind != NODE_GROUP) {
            if (node.item >= scene.item_count) {
                // Never culled: drawing it reports the bad reference.
                f = INT64_MIN;
                e = INT64_MAX;
            } else {
                f = index->item_rows[2 * node.item];
                e = index->item_rows[2 * node.item + 1];
            }
        } else {
            if (!index_list(state, scene, node.children, index, &f, &e, depth + 1)) return false;
            if (!grow_scratch(index->groups, index->group_capacity, index->group_count + 1, 16)) {
                raster_fail(state, RASTER_NO_MEMORY, "out of memory");
                return false;
            }
            // A masked group is drawn in every stripe: its mask list is
            // scanned over every row of the group's surface, as an unstriped
            // render scans it, so both charge the same render work.
            if (node.has_mask) {
                f = INT64_MIN;
                e = INT64_MAX;
            }
            index->groups[index->group_count++] = GroupRows{&node, f, e};
            // Mask lists are drawn through the index too; they add no rows
            // to the group's own.
            int64_t mask_first = 0, mask_end = 0;
            if (node.has_mask &&
                !index_list(state, scene, node.mask, index, &mask_first, &mask_end, depth + 1))
                return false;
        }
        if (f < e) {
            *first = *first < *end ? std::min(*first, f) : f;
            *end = std::max(*end, e);
        }
    }
    return true;
}

bool is_skipped_group(const SceneNode& group) {
    return group.children.count == 0 && !group.has_blur && group.shadow_count == 0 &&
           !group.has_clip && !group.has_mask;
}

} // namespace

bool build_row_index(RasterState* state, const SceneView& scene, RowIndex* index) {
    *index = RowIndex{};
    if (state->error_code != 0) return false;
    index->item_rows = static_cast<int64_t*>(mem_calloc(scene.item_count + 1, 2 * sizeof(int64_t)));
    if (index->item_rows == nullptr) {
        raster_fail(state, RASTER_NO_MEMORY, "out of memory");
        return false;
    }
    index->item_count = scene.item_count;
    if (!edge_cache_create(state, scene.items, scene.item_count, &index->edges)) return false;
    for (size_t i = 0; i < scene.item_count; ++i)
        if (!item_rows(state, scene.items[i], &index->edges, &index->item_rows[2 * i],
                       &index->item_rows[2 * i + 1]))
            return false;
    int64_t first = 0, end = 0;
    if (!index_list(state, scene, scene_roots(scene), index, &first, &end, 0)) return false;
    std::sort(index->groups, index->groups + index->group_count,
              [](const GroupRows& a, const GroupRows& b) {
                  return std::less<const SceneNode*>{}(a.group, b.group);
              });
    return true;
}

void release_held_groups(RasterState* state, HeldGroups* held) {
    for (size_t k = 0; k < held->count; ++k) release_drawn_group(state, &held->groups[k].group);
}

void release_row_index(RowIndex* index) {
    edge_cache_release(&index->edges);
    mem_free(index->item_rows);
    mem_free(index->groups);
    *index = RowIndex{};
}

bool node_reaches_rows(const RowIndex& index, const SceneView& scene, const SceneNode& node,
                       int64_t first, int64_t end) {
    int64_t f = INT64_MIN, e = INT64_MAX;
    if (node.kind != NODE_GROUP) {
        if (node.item < scene.item_count && node.item < index.item_count) {
            f = index.item_rows[2 * node.item];
            e = index.item_rows[2 * node.item + 1];
        }
    } else {
        const GroupRows* g = std::lower_bound(
            index.groups, index.groups + index.group_count, &node,
            [](const GroupRows& a, const SceneNode* b) { return std::less<const SceneNode*>{}(a.group, b); });
        if (g != index.groups + index.group_count && g->group == &node) {
            f = g->first;
            e = g->end;
        }
    }
    return f < e && f < end && first < e;
}

const SceneNode* group_drawn_through(const NodeList& list) {
    if (list.count != 1) return nullptr;
    const SceneNode& group = *list.items[0];
    if (group.kind != NODE_GROUP || group.alpha != 1 || group.has_mask || group.has_blur ||
        group.shadow_count > 0)
        return nullptr;
    return &group;
}

void render_list(FilterSurface* out, RasterState* state, const SceneView& scene,
                 const NodeList& list, Rect rect, int depth) {
    *out = FilterSurface{};
    if (state->error_code != 0) return;
    if (const SceneNode* through = group_drawn_through(list)) {
        const SceneNode& group = *through;
        // Opaque and unmasked: its children can draw straight into this
        // list's surface, with the clip applied to what they drew.
        render_list(out, state, scene, group.children, rect, depth + 1);
        if (group.has_clip && state->error_code == 0 && bind_view(state, *out, rect)) {
            Rect region = rect_intersect(rect, out->dirty);
            clip_rect(state, scene, group.clip, state->pixels, region.y0 - rect.y0,
                      region.y1 - rect.y0, region.x0 - rect.x0, region.x1 - rect.x0);
        }
        return;
    }
    if (!new_plane(state, rect, 4, out) || list.count == 0) return;
    HeldGroups* held = state->held_groups;
    if (held != nullptr && held->list != &list) held = nullptr;
    for (size_t i = 0; i < list.count && state->error_code == 0; ++i) {
        const SceneNode& node = *list.items[i];
        HeldGroup* kept = nullptr;
        for (size_t k = 0; held != nullptr && k < held->count; ++k)
            if (held->groups[k].node == &node) kept = &held->groups[k];
        if (kept == nullptr && state->row_index != nullptr &&
            !node_reaches_rows(*state->row_index, scene, node, rect.y0, rect.y1))
            continue;
        if (node.kind != NODE_GROUP) {
            draw_node_item(state, out, scene, node, rect, nullptr);
        } else if (is_skipped_group(node)) {
            continue;
        } else if (is_direct_group(state, scene, node, depth)) {
            draw_node_item(state, out, scene, node, rect, &node);
        } else if (kept != nullptr) {
            draw_held_group(state, out, scene, node, kept, rect, depth);
        } else {
            draw_isolated_group(state, out, scene, node, rect, depth);
        }
    }
}

bool render_scene(RasterState* state, const SceneView& scene, Rect rect, FilterSurface* out,
                  const char* worker_message, const char* row_message, uint64_t* planned) {
    *out = FilterSurface{};
    const NodeList& roots = scene_roots(scene);
    uint64_t peak = 0;
    if (!plan_list(state, scene, roots, rect, 0, &peak)) return false;
    if (planned != nullptr) *planned = peak;
    // Before anything large is allocated: the planned peak and an RGBA8 copy
    // of the rectangle are most of what this render holds at once.
    mem_expect_working_set(saturating_add(peak, rect_area(rect) * 4));
    if (!raster_worker_create(state, worker_message)) return false;
    // The planned row is the widest target any list will bind; it is never
    // regrown while drawing.
    uint64_t cells = state->planned_row_bytes / sizeof(double);
    if (!raster_reserve_row(state, static_cast<size_t>(cells > 0 ? cells : 1), row_message))
        return false;
    state->live_bytes += state->row_bytes;
    if (state->live_bytes > state->live_peak) state->live_peak = state->live_bytes;
    state->filter_mode = 1;
    render_list(out, state, scene, roots, rect, 0);
    return state->error_code == 0;
}

} // namespace zek
