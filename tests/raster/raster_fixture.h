// Test helpers for the rasteriser: scene items built by hand from the scene
// records, and a small raster target to draw them into.
#pragma once

#include <array>
#include <deque>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "raster/raster_state.h"

namespace zek::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Unused values stay zero and count records how many were given, so seg('Z') has a count of 0. The
// loop has no bounds check: the list must fit the values array.
inline Segment seg(char kind, std::initializer_list<double> values = {}) {
    Segment s{};
    s.kind = static_cast<uint8_t>(kind);
    int i = 0;
    for (double v : values) s.values[i++] = v;
    s.count = i;
    return s;
}

inline FieldTerm term(TermKind kind, std::initializer_list<double> params, uint32_t channel = 0) {
    FieldTerm t{};
    t.kind = kind;
    int i = 0;
    for (double v : params) t.params[i++] = v;
    t.param_count = i;
    // Derived from the kind, not from the argument. A radial term with {8, 8, 9} gets three
    // parameters and no channel, and a channel passed for it is stored but not flagged.
    t.has_channel = kind == TERM_NOISE || kind == TERM_FBM || kind == TERM_GRAIN;
    t.channel = channel;
    return t;
}

// Owns the arrays a SceneItem points into; `get()` refreshes the pointers.
struct TestPaint {
    // One opaque black stop, so a paint that was never configured still has a stop to point at.
    std::vector<PaintStop> stops{{0, 0, 0, 1, 0}};
    std::vector<FieldTerm> terms;
    ItemPaint paint{};

    TestPaint& solid(double r, double g, double b, double a) {
        // Replaces the stops but leaves a field set earlier by base() or random() in place.
        stops = {{r, g, b, a, 0}};
        paint.kind = PAINT_SOLID;
        return *this;
    }
    TestPaint& ramp(std::vector<PaintStop> s, PaintKind kind = PAINT_RAMP,
                    PaintSpace space = SPACE_SRGB) {
        stops = std::move(s);
        paint.kind = kind;
        paint.space = space;
        return *this;
    }
    // A second call replaces the base term, whereas random() appends. Both set has_field, but
    // field.present is set here alone, so a paint with just random terms has a field without a
    // base.
    TestPaint& base(const FieldTerm& t) {
        paint.has_field = 1;
        paint.field.present = 1;
        paint.field.base = t;
        return *this;
    }
    TestPaint& random(const FieldTerm& t) {
        paint.has_field = 1;
        terms.push_back(t);
        return *this;
    }
    // Pointers are taken as late as possible because adding stops or terms can move the vectors'
    // storage. Call it again after a change.
    const ItemPaint& get() {
        paint.stops = stops.data();
        paint.stop_count = stops.size();
        paint.stop_capacity = stops.size();
        paint.field.random = terms.data();
        paint.field.random_count = terms.size();
        paint.field.random_capacity = terms.size();
        return paint;
    }
};

// Builds a scene item through chained calls. The entries of segments, points and subpaths with the
// same index belong together, and get() joins them by that index.
struct TestItem {
    std::deque<std::vector<Segment>> segments;
    std::deque<std::vector<double>> points;
    std::vector<Subpath> subpaths;
    TestPaint fill;
    TestPaint stroke;
    SceneItem item{};

    // Defaults are a fill without a stroke, an identity transform (the other four entries stay
    // zero) and paint bounds from 0, 0 to 64, 64.
    TestItem() {
        item.fill_on = 1;
        item.rule = 'n';
        item.cap = 'b';
        item.join = 'm';
        item.xform[0] = item.xform[3] = 1;
        item.paint_bounds[2] = item.paint_bounds[3] = 64;
    }
    TestItem& path(std::vector<Segment> s, bool closed_flag = false) {
        segments.push_back(std::move(s));
        // Adds an empty point list even for plain paths, to keep the three containers the same
        // length.
        points.emplace_back();
        Subpath sp{};
        sp.closed = closed_flag;
        subpaths.push_back(sp);
        return *this;
    }
    // A displaced contour: one M followed by a point list.
    TestItem& point_path(std::vector<double> pts, bool closed_flag) {
        // Reads the first point before the next line moves pts away, so the order matters. The
        // list needs at least two values, and its first point also stays in the point list.
        path({seg('M', {pts[0], pts[1]})}, closed_flag);
        points.back() = std::move(pts);
        subpaths.back().has_points = 1;
        return *this;
    }
    TestItem& polygon(std::vector<double> xy) {
        std::vector<Segment> s{seg('M', {xy[0], xy[1]})};
        // Takes the remaining values in pairs; an odd value at the end is dropped. {0, 0, 16, 0,
        // 8, 16} becomes M 0 0, L 16 0, L 8 16 and Z.
        for (size_t i = 2; i + 1 < xy.size(); i += 2) s.push_back(seg('L', {xy[i], xy[i + 1]}));
        s.push_back(seg('Z'));
        // The outline is closed by its Z segment, while the subpath's closed flag stays false.
        return path(std::move(s));
    }
    TestItem& rect(double x0, double y0, double x1, double y1) {
        return polygon({x0, y0, x1, y0, x1, y1, x0, y1});
    }
    TestItem& rule(char r) {
        item.rule = static_cast<uint8_t>(r);
        return *this;
    }
    TestItem& no_fill() {
        item.fill_on = 0;
        return *this;
    }
    TestItem& stroked(double width, char cap = 'b', char join = 'm') {
        item.stroke_on = 1;
        item.stroke_width = width;
        item.cap = static_cast<uint8_t>(cap);
        item.join = static_cast<uint8_t>(join);
        return *this;
    }
    TestItem& xform(std::array<double, 6> m) {
        for (int i = 0; i < 6; ++i) item.xform[i] = m[static_cast<size_t>(i)];
        return *this;
    }
    TestItem& bounds(double x0, double y0, double x1, double y1) {
        item.paint_bounds[0] = x0;
        item.paint_bounds[1] = y0;
        item.paint_bounds[2] = x1;
        item.paint_bounds[3] = y1;
        return *this;
    }
    // Has to run after the last builder call and before the item is used. The returned item
    // borrows its arrays from this object, so it is valid while this object lives unchanged.
    const SceneItem& get() {
        for (size_t i = 0; i < subpaths.size(); ++i) {
            Subpath& sp = subpaths[i];
            sp.segments = segments[i].data();
            sp.segment_count = sp.segment_capacity = segments[i].size();
            sp.points = points[i].data();
            sp.point_count = sp.point_capacity = points[i].size();
        }
        item.subpaths = subpaths.data();
        item.subpath_count = item.subpath_capacity = subpaths.size();
        // Copies the paint record, whose pointers still lead into the vectors held by fill.
        item.fill = fill.get();
        item.stroke = stroke.get();
        return item;
    }
};

// A clip list holding one item.
struct OneItemClip {
    // A copy of the source's record but not of its arrays, so the source must outlive this clip.
    SceneItem item;
    SceneNode node{};
    SceneNode* nodes[1];
    NodeList list;
    SceneView view;
    explicit OneItemClip(TestItem& source) : item(source.get()), nodes{&node} {
        node.kind = NODE_ITEM;
        list = NodeList{nodes, 1, 1};
        view = SceneView{&item, 1, nullptr, 1, 1};
    }
    // The list and the view point at this object's own members; a copy would keep pointing into
    // the original.
    OneItemClip(const OneItemClip&) = delete;
    OneItemClip& operator=(const OneItemClip&) = delete;
};

// A raster state drawing into its own zeroed buffer.  Canvas n = 64 by
// default, so canvas units are device pixels and coverage is exact.
struct Canvas {
    RasterState state{};
    // Must not be resized after construction, because the state holds a pointer to this storage.
    std::vector<double> pixels;
    int32_t width, height;

    // Runs the setup in the order drawing needs: initialise, bind the target, create the worker,
    // reserve a row of w. A failed step shows up in the state's error code and in error().
    explicit Canvas(int32_t w = 8, int32_t h = 8, int32_t n = 64, int32_t ox = 0, int32_t oy = 0)
        : pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0.0), width(w), height(h) {
        raster_state_init(&state, n);
        raster_bind_target(&state, pixels.data(), w, h, w, ox, oy);
        raster_worker_create(&state, "out of memory allocating the framebuffer");
        raster_reserve_row(&state, static_cast<size_t>(w), "out of memory");
    }
    // The state is released in the destructor body, while the pixel buffer it was bound to still
    // exists.
    ~Canvas() { raster_state_release(&state); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Refreshes the item's pointers first, so an item can be changed between two draws.
    void draw(TestItem& item) { draw_item(&state, item.get()); }
    // Rows are stored without gaps, four doubles to a pixel. On a canvas 8 wide, (2, 1) starts at
    // (1 * 8 + 2) * 4 = 40. Coordinates are not checked.
    const double* at(int x, int y) const {
        return pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) +
                                static_cast<size_t>(x)) * 4;
    }
    double alpha(int x, int y) const { return at(x, y)[3]; }
    std::string error() const { return state.error_message; }
    // Sum of alpha over the target.
    double total_alpha() const {
        double sum = 0;
        // Alpha is the fourth double of a pixel, so the walk starts at 3 and steps by 4. Sixteen
        // opaque pixels sum to 16.
        for (size_t i = 3; i < pixels.size(); i += 4) sum += pixels[i];
        return sum;
    }
};

} // namespace zek::test
