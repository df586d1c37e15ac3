// Displacement: the canonical sampler turns a contour into a dense polyline
// with a fixed tolerance and short edges, then moves every point along the
// outline's normal by an amount read from the field.
//
// The sampler is the one place where a short token can ask for unbounded
// work (a huge arc, a long edge), so every list it builds checks the profile
// budgets on each append and stops before it grows past them.  Its working
// lists live on the heap only while one subpath is displaced: the compile
// keeps nothing of them but the displaced points.
#include <cmath>

#include "compiler/geometry/geometry.h"
#include "scene/field.h"
#include "support/memory.h"

namespace zek {

namespace {

// Largest distance, in canvas units, between a curve and the chords that
// stand for it: 1/32 unit is half a pixel at 1024 pixels per side.
constexpr double kTolerance = 0.03125;
// Largest edge of the canonical polyline, so that a field that varies along
// a straight edge still moves points spaced closely enough to show it.
constexpr double kLongestEdge = 2;
// Work of displacing one point (see kMaxDisplacementWork): sampling, the
// normal and storing it cost about as much as ten units, one octave of
// noise about four, a conic angle or any other random term about one.
constexpr uint64_t kPointWork = 10;
constexpr uint64_t kOctaveWork = 4;
constexpr uint64_t kTermWork = 1;
// Canvas units of displacement per unit of field value away from 0.5.
constexpr double kDisplacementScale = 64;
// A cubic that is not flat after this many halvings is not a curve any
// finite input makes; 16 levels already allow 65536 chords.
constexpr int kMaxSubdivisionDepth = 16;

// A working list, freed when it goes out of scope (also when a failure
// unwinds through it).
struct Polyline {
    Point* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    Polyline() = default;
    Polyline(const Polyline&) = delete;
    Polyline& operator=(const Polyline&) = delete;
    ~Polyline() { mem_free(items); }
};

[[noreturn]] void fail_displacement(CompileContext* context, const char* message) {
    compile_fail(context, "6.4", CLASS_OUT_OF_RANGE, LAYER_FIELDS, "displacement", 0, 0, "%s",
                 message);
}

const char kNoEdge[] = "a displaced subpath with no nonzero edge";

// Appends (x, y) unless it repeats the last point.  The running checks stop a
// runaway list at one point past the per-subpath budget; the binding charge
// comes when the final list is known.  The check runs before the append, so
// no list ever holds more than budget + 1 points.
void append_point(CompileContext* context, Polyline* list, double x, double y) {
    if (list->count > 0 && list->items[list->count - 1].x == x &&
        list->items[list->count - 1].y == y)
        return;
    check_sampler_points(context, list->count + 1, 1);
    if (!grow_scratch(list->items, list->capacity, list->count + 1, 64))
        fail_out_of_memory(context);
    list->items[list->count++] = Point{x, y};
}

double length(double dx, double dy) { return std::sqrt(dy * dy + dx * dx); }

// ===========================================================================
// Sampling the segments
// ===========================================================================

// The angular step keeps the chord's distance from the arc near the
// tolerance; tiny arcs take eighth turns.
Point sample_arc(CompileContext* context, Polyline* list, const Segment& arc) {
    const double cx = arc.values[0], cy = arc.values[1], rx = arc.values[2], ry = arc.values[3];
    const double start = arc.values[4], sweep = arc.values[5];
    const double g = rx > ry ? rx : ry;
    const double step = g <= kTolerance ? kQuarterPi : std::sqrt(0.25 / g);
    const double w = std::fabs(sweep);
    const double steps = std::ceil(((w + w) * kPi) / step);
    // Sweeps are at most one turn and radii at most 4096 units, so a single
    // arc never asks for more than about 800 steps.
    const int32_t n = steps < 1 ? 1 : static_cast<int32_t>(steps);
    const TurnSweep turns = turn_sweep(start, sweep);
    for (int32_t i = 1; i <= n; ++i) {
        const StepSinCos v = step_sincos(turns, i, n);
        append_point(context, list, v.cos * rx + cx, v.sin * ry + cy);
    }
    const StepSinCos end = step_sincos(turns, 1, 1);
    return Point{end.cos * rx + cx, end.sin * ry + cy};
}

// Distance of a control point from the chord p0 + τ·d, τ clamped to [0, 1].
double chord_distance(Point ci, Point p0, Point d, double e) {
    const double vx = ci.x - p0.x;
    const double vy = ci.y - p0.y;
    if (e == 0) return length(vx, vy);
    double tau = (vx * d.x + vy * d.y) / e;
    if (tau < 0) tau = 0;
    if (tau > 1) tau = 1;
    return length(vx - tau * d.x, vy - tau * d.y);
}

bool cubic_is_flat(Point p0, Point c1, Point c2, Point p3) {
    const Point d{p3.x - p0.x, p3.y - p0.y};
    const double e = d.y * d.y + d.x * d.x;
    const double d1 = chord_distance(c1, p0, d, e);
    const double d2 = chord_distance(c2, p0, d, e);
    if ((d1 > d2 ? d1 : d2) > kTolerance) return false;
    const double hull = (length(c1.x - p0.x, c1.y - p0.y) + length(c2.x - c1.x, c2.y - c1.y)) +
                        length(p3.x - c2.x, p3.y - c2.y);
    return hull - std::sqrt(e) <= kTolerance;
}

Point midpoint(Point a, Point b) { return Point{(a.x + b.x) * 0.5, (a.y + b.y) * 0.5}; }

// Adaptive de Casteljau flattening: halve until both control points lie
// within the tolerance of the chord and the control polygon is barely longer
// than the chord.
void flatten_cubic(CompileContext* context, Point p0, Point c1, Point c2, Point p3,
                   Polyline* list, int depth) {
    if (cubic_is_flat(p0, c1, c2, p3)) {
        append_point(context, list, p3.x, p3.y);
        return;
    }
    if (depth >= kMaxSubdivisionDepth)
        compile_fail(context, "6.4", CLASS_OUT_OF_RANGE, LAYER_GEOMETRY, "sampler", 0, 0, "%s",
                     "curve subdivision deeper than 16");
    const Point m01 = midpoint(p0, c1);
    const Point m12 = midpoint(c1, c2);
    const Point m23 = midpoint(c2, p3);
    const Point q0 = midpoint(m01, m12);
    const Point q1 = midpoint(m12, m23);
    const Point mid = midpoint(q0, q1);
    flatten_cubic(context, p0, m01, q0, mid, list, depth + 1);
    flatten_cubic(context, mid, q1, m23, p3, list, depth + 1);
}

// A quadratic as the cubic with the same curve.
Point raise_control(Point k, Point end) {
    return Point{(k.x - end.x) * kTwoThirds + end.x, (k.y - end.y) * kTwoThirds + end.y};
}

// Samples every segment; returns true when the subpath holds a Z.
bool sample_segments(CompileContext* context, const Subpath& subpath, Polyline* list) {
    bool closed = false;
    Point c{0, 0};
    for (size_t i = 0; i < subpath.segment_count; ++i) {
        const Segment& s = subpath.segments[i];
        const double* v = s.values;
        switch (s.kind) {
        case 'M':
        case 'L':
            append_point(context, list, v[0], v[1]);
            c = Point{v[0], v[1]};
            break;
        case 'A': c = sample_arc(context, list, s); break;
        case 'Q': {
            const Point k{v[0], v[1]};
            const Point end{v[2], v[3]};
            flatten_cubic(context, c, raise_control(k, c), raise_control(k, end), end, list, 0);
            c = end;
            break;
        }
        case 'C': {
            const Point end{v[4], v[5]};
            flatten_cubic(context, c, Point{v[0], v[1]}, Point{v[2], v[3]}, end, list, 0);
            c = end;
            break;
        }
        case 'Z': closed = true; break;
        default: break;
        }
    }
    return closed;
}

// ===========================================================================
// Canonical polyline
// ===========================================================================

// A closed polyline does not repeat its first point at the end.
void drop_closing_repeat(Polyline* list, bool closed) {
    if (closed && list->count >= 2 && same_point(list->items[0], list->items[list->count - 1]))
        --list->count;
}

// Splits every edge longer than kLongestEdge into equal pieces.
void split_edges(CompileContext* context, const Polyline& in, bool closed, Polyline& out) {
    const size_t m = in.count;
    const size_t edges = closed ? m : m - 1;
    for (size_t j = 0; j < edges; ++j) {
        const Point a = in.items[j];
        const Point b = in.items[(j + 1) % m];
        append_point(context, &out, a.x, a.y);
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double l = length(dx, dy);
        if (!(l > kLongestEdge)) continue;
        const auto k = static_cast<int64_t>(std::ceil(l * 0.5));
        for (int64_t i = 1; i < k; ++i) {
            const double f = static_cast<double>(i) / static_cast<double>(k);
            append_point(context, &out, f * dx + a.x, dy * f + a.y);
        }
    }
    if (!closed) append_point(context, &out, in.items[m - 1].x, in.items[m - 1].y);
}

// The canonical polyline of a subpath, charged against the budgets.
//
// Each stage is built with append_point, so no point repeats its neighbour;
// copying a stage with append_point again would change nothing, which is why
// the closing repeat is dropped in place.
void canonical_polyline(CompileContext* context, const Subpath& subpath, bool* closed,
                        Polyline& split) {
    Polyline sampled;
    *closed = sample_segments(context, subpath, &sampled);
    if (sampled.count == 0) {
        charge_sampler_points(context, 0);
        fail_displacement(context, kNoEdge);
    }
    drop_closing_repeat(&sampled, *closed);
    if (sampled.count < 2) {
        charge_sampler_points(context, sampled.count);
        fail_displacement(context, kNoEdge);
    }
    split_edges(context, sampled, *closed, split);
    drop_closing_repeat(&split, *closed);
    charge_sampler_points(context, split.count);
    if (split.count < 2) fail_displacement(context, kNoEdge);
}

// ===========================================================================
// Normals and displacement
// ===========================================================================

// The unit normal (v.y, −v.x)/|v| of an edge vector.
Point edge_normal(CompileContext* context, double vx, double vy) {
    if (vy * vy + vx * vx == 0)
        fail_displacement(context, "a displaced subpath with a zero-length edge");
    const double l = length(vx, vy);
    return Point{vy / l, -vx / l};
}

// The averaged normal at point j; at a reversal (normals cancel) the outgoing
// one, and at the ends of an open polyline the one edge there is.
Point point_normal(CompileContext* context, const Polyline& line, size_t j, bool closed) {
    const size_t b = line.count;
    const Point p = line.items[j];
    const bool has_out = j + 1 < b || closed;
    const bool has_in = j > 0 || closed;
    Point out{0, 0};
    Point in{0, 0};
    if (has_out) {
        const Point q = line.items[(j + 1) % b];
        out = edge_normal(context, q.x - p.x, q.y - p.y);
        out = Point{out.x + 0.0, out.y + 0.0}; // no -0 components
    }
    if (has_in) {
        const Point q = line.items[(j + b - 1) % b];
        in = edge_normal(context, p.x - q.x, p.y - q.y);
    }
    const Point n{out.x + in.x, out.y + in.y};
    if (n.y * n.y + n.x * n.x != 0) {
        const double l = length(n.x, n.y);
        return Point{n.x / l, n.y / l};
    }
    return has_out ? out : in;
}

uint64_t point_work(const Field& field) {
    uint64_t work = kPointWork;
    if (field.present && field.base.kind == TERM_CONIC) work += kTermWork;
    for (size_t i = 0; i < field.random_count; ++i) {
        const FieldTerm& term = field.random[i];
        const uint64_t octaves = term_octaves(term);
        work += octaves != 0 ? kOctaveWork * octaves : kTermWork;
    }
    return work;
}

} // namespace

Subpath displace_subpath(CompileContext* context, const Subpath& subpath, const Field& field,
                         const double bounds[4]) {
    bool closed = false;
    Polyline line;
    canonical_polyline(context, subpath, &closed, line);
    const size_t b = line.count;
    // Charged before a point moves or its output is allocated.
    charge_displacement_work(context, b, point_work(field));
    Subpath out{};
    out.has_points = 1;
    out.closed = closed ? 1 : 0;
    out.point_count = 2 * (b - 1);
    out.point_capacity = out.point_count;
    out.points = arena_new_array<double>(context, out.point_count);
    const PreparedField prepared = prepare_field(field, bounds, nullptr);
    for (size_t j = 0; j < b; ++j) {
        const Point p = line.items[j];
        const Point n = point_normal(context, line, j, closed);
        const double t = field_value(prepared, p.x, p.y, nullptr);
        if (std::isnan(t))
            compile_fail(context, "6.1", CLASS_OUT_OF_RANGE, LAYER_FIELDS, "field", 0, 0, "%s",
                         "non-finite field arithmetic");
        // t = 0.5 leaves the point in place; the primitives run clockwise on
        // screen, so t above 0.5 pushes their outline outward.
        const double d = (t + (-0.5)) * kDisplacementScale;
        const double x = p.x + n.x * d;
        const double y = p.y + n.y * d;
        if (j == 0) {
            push_segment(context, &out, make_segment('M', 2, x, y));
        } else {
            out.points[2 * (j - 1)] = x;
            out.points[2 * (j - 1) + 1] = y;
        }
    }
    return out;
}

} // namespace zek
