// The K spline: a smooth curve through points, made of centripetal
// Catmull-Rom spans written as cubic Béziers.  The centripetal weighting
// (square roots of chord lengths) keeps spans free of cusps and
// self-intersections where points bunch up.
#include <cmath>

#include "compiler/geometry/geometry.h"

namespace zek {

namespace {

struct PointList {
    Point* items;
    size_t count;
    size_t capacity;
};

// The points [first, end) of one contour, separated by '+'.
struct Range {
    size_t first;
    size_t end;
    bool closed;
};

struct RangeList {
    Range* items;
    size_t count;
    size_t capacity;
};

[[noreturn]] void fail_spline(TokenCursor* c, int32_t diag_class, const char* message) {
    fail_geometry(c, "4.1", diag_class, message);
}

double squared_distance(Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return dx * dx + dy * dy;
}

// ===========================================================================
// Spans
// ===========================================================================

// (a·P1 + (t1²·P2 − t2²·P0)) / b on one coordinate.
double first_control(double a, double b, double t1, double t2, double p0, double p1, double p2) {
    return (a * p1 + ((t1 * t1) * p2 - (t2 * t2) * p0)) / b;
}

// (e·P2 + (t3²·P1 − t2²·P3)) / f on one coordinate.
double second_control(double e, double f, double t2, double t3, double p1, double p2, double p3) {
    return (e * p2 + ((t3 * t3) * p1 - (t2 * t2) * p3)) / f;
}

// The span from p1 to p2 with neighbours p0 and p3; nothing when p1 = p2.
void append_span(CompileContext* context, Subpath* s, Point p0, Point p1, Point p2, Point p3) {
    const double d12 = squared_distance(p1, p2);
    if (d12 == 0) return;
    const double d23 = squared_distance(p2, p3);
    const double d01 = squared_distance(p0, p1);
    const double t2 = std::sqrt(std::sqrt(d12));
    const double t3 = std::sqrt(std::sqrt(d23));
    Point c1 = p1;
    if (d01 != 0) {
        const double t1 = std::sqrt(std::sqrt(d01));
        const double a = (t2 * (t1 * 3) + (t1 + t1) * t1) + t2 * t2;
        const double b = (t1 + t2) * (t1 * 3);
        c1 = Point{first_control(a, b, t1, t2, p0.x, p1.x, p2.x),
                   first_control(a, b, t1, t2, p0.y, p1.y, p2.y)};
    }
    Point c2 = p2;
    if (d23 != 0) {
        const double e = ((t3 * 2) * t3 + t2 * (t3 * 3)) + t2 * t2;
        const double f = (t2 + t3) * (t3 * 3);
        c2 = Point{second_control(e, f, t2, t3, p1.x, p2.x, p3.x),
                   second_control(e, f, t2, t3, p1.y, p2.y, p3.y)};
    }
    push_segment(context, s, make_segment('C', 6, c1.x, c1.y, c2.x, c2.y, p2.x, p2.y));
}

// Point j of a range of m points: wrapped when closed; past the ends of an
// open range, the neighbour reflected through the end point.
Point range_point(const Point* kept, size_t m, bool closed, int64_t j) {
    const auto n = static_cast<int64_t>(m);
    if (closed) return kept[((j % n) + n) % n];
    if (j < 0) return Point{2 * kept[0].x - kept[1].x, 2 * kept[0].y - kept[1].y};
    if (j >= n) return Point{2 * kept[m - 1].x - kept[m - 2].x, 2 * kept[m - 1].y - kept[m - 2].y};
    return kept[j];
}

// One contour from one range; false when the range is skipped.
bool append_range_contour(TokenCursor* c, const PointList& points, const Range& range,
                          size_t range_count, Geometry* geometry) {
    CompileContext* context = c->context;
    Point* kept = arena_new_array<Point>(context, range.end - range.first);
    size_t m = 0;
    for (size_t i = range.first; i < range.end; ++i)
        if (m == 0 || !same_point(kept[m - 1], points.items[i])) kept[m++] = points.items[i];
    if (m <= 1) {
        if (range_count == 1)
            fail_spline(c, CLASS_OUT_OF_RANGE,
                        "a K spline needs at least two points (a path with no segment)");
        return false;
    }
    bool closed = range.closed;
    if (m >= 3 && same_point(kept[m - 1], kept[0])) {
        --m;
        closed = true;
    }
    if (m == 2 && closed)
        fail_spline(c, CLASS_OUT_OF_RANGE, "a closed K spline needs at least three distinct points");
    Subpath s{};
    push_segment(context, &s, make_segment('M', 2, kept[0].x, kept[0].y));
    const auto spans = static_cast<int64_t>(closed ? m : m - 1);
    for (int64_t i = 0; i < spans; ++i)
        append_span(context, &s, range_point(kept, m, closed, i - 1),
                    range_point(kept, m, closed, i), range_point(kept, m, closed, i + 1),
                    range_point(kept, m, closed, i + 2));
    if (closed) close_contour(context, &s);
    push_subpath(context, geometry, s);
    return true;
}

} // namespace

// spline = first point { point | "+" } [ "!" ]
void read_spline(TokenCursor* c, RandomStream* stream, Geometry* geometry) {
    CompileContext* context = c->context;
    PointList points{};
    RangeList ranges{};
    Point base{};
    *arena_push(context, points.items, points.count, points.capacity) =
        read_first_point(c, stream, &base);
    Range open{0, 0, false};
    for (;;) {
        const Unit u = peek(c);
        if (element_starts(c)) {
            const Point p = read_pair(c, stream, &base);
            *arena_push(context, points.items, points.count, points.capacity) = p;
        } else if (u == '+') {
            ++c->pos;
            open.end = points.count;
            *arena_push(context, ranges.items, ranges.count, ranges.capacity) = open;
            open = Range{points.count, 0, false};
        } else if (u == '!') {
            ++c->pos;
            open.closed = true;
            break;
        } else if (u == '(' || u == ')' || u == '<' || u == '>' || u == '^' || u == '~') {
            fail_spline(c, CLASS_MALFORMED, "K takes only + and ! among the markers");
        } else {
            break;
        }
    }
    open.end = points.count;
    *arena_push(context, ranges.items, ranges.count, ranges.capacity) = open;
    expect_list_exhausted(c, kShapeSlots);
    size_t contours = 0;
    for (size_t i = 0; i < ranges.count; ++i)
        if (append_range_contour(c, points, ranges.items[i], ranges.count, geometry)) ++contours;
    if (contours == 0) fail_spline(c, CLASS_OUT_OF_RANGE, "a path with no segment");
}

} // namespace zek
