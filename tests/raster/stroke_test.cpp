// Stroke outlines: segments, joins, caps, polygons and hypot.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"

namespace zek::test {
namespace {

// The polygons a stroke adds, as point counts in order.
struct Outline {
    Canvas canvas;
    std::vector<size_t> counts;
    Outline(std::vector<double> xy, bool closed, double h, char cap, char join,
            double tolerance = 0.01) {
        Polyline line{};
        for (size_t i = 0; i + 1 < xy.size(); i += 2)
            polyline_push(&canvas.state, &line, xy[i], xy[i + 1]);
        contours_clear(&canvas.state);
        stroke_polyline(&canvas.state, line, closed, h, static_cast<uint8_t>(cap),
                        static_cast<uint8_t>(join), tolerance);
        polyline_release(&line);
        const ContourStore& s = canvas.state.contours;
        for (size_t i = 0; i < s.contour_count; ++i) counts.push_back(s.contours[i].count);
    }
    const double* point(size_t contour, size_t i) const {
        const ContourStore& s = canvas.state.contours;
        return s.points + 2 * (s.contours[contour].start + i);
    }
    // Signed area (shoelace, doubled) of a stored contour.
    double area2(size_t contour) const {
        double a = 0;
        size_t n = counts[contour];
        for (size_t i = 0; i < n; ++i) {
            const double* p = point(contour, i);
            const double* q = point(contour, (i + 1) % n);
            a += p[0] * q[1] - p[1] * q[0];
        }
        return a;
    }
};

TEST(Stroke, PolygonCountsForSimpleShapes) {
    const size_t round8 = 8; // tolerance >= h keeps round polygons at 8 vertices
    struct Case {
        const char* name;
        std::vector<double> xy;
        bool closed;
        char cap, join;
        std::vector<size_t> counts;
    } cases[] = {
        // Closed square repeating its first point: four quads, four joins.
        {"closed square bevel", {0, 0, 4, 0, 4, 4, 0, 4, 0, 0}, true, 'b', 'v',
         {4, 4, 4, 4, 3, 3, 3, 3}},
        {"closed square miter", {0, 0, 4, 0, 4, 4, 0, 4, 0, 0}, true, 's', 'm',
         {4, 4, 4, 4, 4, 4, 4, 4}},
        // Open L: two quads, one join, two caps.
        {"open round", {0, 0, 4, 0, 4, 4}, false, 'r', 'r', {4, 4, round8, round8, round8}},
        {"open square", {0, 0, 4, 0, 4, 4}, false, 's', 'v', {4, 4, 3, 4, 4}},
        // Collinear points: no join; duplicates vanish.
        {"collinear", {0, 0, 2, 0, 2, 0, 5, 0}, false, 'b', 'r', {4, 4}},
        // A 180-degree turn still joins (bevel, the miter has no tip).
        {"reversal", {0, 0, 4, 0, 1, 0}, false, 'b', 'm', {4, 4, 3}},
        // A dot: round, square or nothing.
        {"dot round", {2, 2, 2, 2}, false, 'r', 'm', {round8}},
        {"dot square", {2, 2, 2, 2}, false, 's', 'm', {4}},
        {"dot butt", {2, 2, 2, 2}, false, 'b', 'm', {}},
        {"closed dot", {2, 2, 2, 2}, true, 's', 'm', {4}},
        {"empty", {}, false, 'r', 'r', {}},
    };
    for (const Case& k : cases) {
        Outline o(k.xy, k.closed, 1, k.cap, k.join, 5);
        EXPECT_EQ(o.counts, k.counts) << k.name;
        for (size_t i = 0; i < o.counts.size(); ++i) EXPECT_GE(o.area2(i), 0) << k.name << i;
    }
}

TEST(Stroke, MiterTipAndLimit) {
    // Right angle: tip at (4 + h, -h) is h sqrt 2 from the joint.
    Outline right({0, 0, 4, 0, 4, 4}, false, 1, 'b', 'm');
    ASSERT_EQ(right.counts, (std::vector<size_t>{4, 4, 4}));
    bool has_tip = false;
    for (size_t i = 0; i < 4; ++i) {
        const double* p = right.point(2, i);
        has_tip = has_tip || (p[0] == 5 && p[1] == -1);
    }
    EXPECT_TRUE(has_tip);
    // About 20 degrees between the segments: h / sin(10 deg) > 4h, bevel.
    double c = std::cos(20 * 3.141592653589793 / 180), s = std::sin(20 * 3.141592653589793 / 180);
    Outline sharp({0, 0, 10, 0, 10 - 10 * c, 10 * s}, false, 1, 'b', 'm');
    EXPECT_EQ(sharp.counts, (std::vector<size_t>{4, 4, 3}));
    // About 40 degrees: h / sin(20 deg) = 2.9h, within the limit.
    c = std::cos(40 * 3.141592653589793 / 180);
    s = std::sin(40 * 3.141592653589793 / 180);
    Outline wide({0, 0, 10, 0, 10 - 10 * c, 10 * s}, false, 1, 'b', 'm');
    EXPECT_EQ(wide.counts, (std::vector<size_t>{4, 4, 4}));
}

TEST(Stroke, RoundPolygonVertexRule) {
    struct Case {
        double radius, tolerance;
        size_t count;
    } cases[] = {
        {1, 1, 8},         // tolerance >= radius
        {1, 0.0125, 20},   // ceil(2 pi / (2 acos(0.9875)))
        {1, 0.5, 8},       // three would do; never below eight
        {10, 0.0001, 703}, // pi / acos(1 - 1e-5) = 702.48
    };
    for (const Case& k : cases) {
        Canvas c;
        add_round_polygon(&c.state, 3, 4, k.radius, k.tolerance);
        ASSERT_EQ(c.state.contours.contour_count, 1u);
        EXPECT_EQ(c.state.contours.contours[0].count, k.count) << k.radius << " " << k.tolerance;
        const double* p = c.state.contours.points;
        EXPECT_EQ(p[0], 3 + k.radius); // theta = 0
        EXPECT_EQ(p[1], 4.0);
    }
    // A tolerance so small that acos(q) is 0: the count is infinite.
    Canvas c;
    add_round_polygon(&c.state, 0, 0, 1, 1e-300);
    EXPECT_EQ(c.state.error_code, RASTER_GEOMETRY);
    EXPECT_EQ(c.error(), "round cap point count is not representable");
}

TEST(Stroke, RoundPolygonCacheServesEqualRadii) {
    Canvas c;
    add_round_polygon(&c.state, 0, 0, 2, 0.01);
    double* offsets = c.state.stroke.round_offsets;
    add_round_polygon(&c.state, 5, 5, 2, 0.01);
    EXPECT_EQ(c.state.stroke.round_offsets, offsets);
    const ContourStore& s = c.state.contours;
    ASSERT_EQ(s.contour_count, 2u);
    for (size_t i = 0; i < s.contours[0].count; ++i) {
        EXPECT_EQ(s.points[2 * (s.contours[1].start + i)], s.points[2 * i] + 5);
    }
    add_round_polygon(&c.state, 0, 0, 3, 0.01);
    EXPECT_EQ(c.state.stroke.round_radius, 3.0);
}

TEST(Stroke, ConvexPolygonsAreStoredWithNonNegativeArea) {
    Canvas c;
    const double ccw[] = {0, 0, 2, 0, 2, 2};
    const double cw[] = {0, 0, 0, 2, 2, 2};
    const double line[] = {0, 0, 5, 5};
    add_convex_polygon(&c.state, ccw, 3);
    add_convex_polygon(&c.state, cw, 3);
    add_convex_polygon(&c.state, line, 2);
    const ContourStore& s = c.state.contours;
    ASSERT_EQ(s.contour_count, 3u); // even a two-point polygon is recorded
    const double* second = s.points + 2 * s.contours[1].start;
    EXPECT_EQ(std::vector<double>(second, second + 6), (std::vector<double>{2, 2, 0, 2, 0, 0}));
}

TEST(Stroke, DrawnStrokesCoverExactRectangles) {
    // Horizontal segment (1, 4) -> (6, 4), width 2: butt covers [1, 6) x [3, 5);
    // square caps add h = 1 at both ends.
    struct Case {
        char cap;
        double area;
        int first, last; // covered columns of row 3
    } cases[] = {{'b', 10, 1, 5}, {'s', 14, 0, 6}};
    for (const Case& k : cases) {
        Canvas c;
        TestItem item;
        item.path({seg('M', {1, 4}), seg('L', {6, 4})}).no_fill().stroked(2, k.cap);
        c.draw(item);
        EXPECT_EQ(c.total_alpha(), k.area) << k.cap;
        EXPECT_EQ(c.alpha(k.first, 3), 1.0) << k.cap;
        EXPECT_EQ(c.alpha(k.last, 4), 1.0) << k.cap;
        EXPECT_EQ(c.alpha(k.last + 1, 4), 0.0) << k.cap;
    }
    // A closed square outline of width 2 around [2, 6): a 6x6 block minus
    // the 2x2 hole, joins filling the corners (miter tips at the corners).
    Canvas c;
    TestItem square;
    square.rect(2, 2, 6, 6).no_fill().stroked(2, 'b', 'm');
    c.draw(square);
    EXPECT_EQ(c.total_alpha(), 36.0 - 4.0);
    EXPECT_EQ(c.alpha(1, 1), 1.0);
    EXPECT_EQ(c.alpha(3, 3), 0.0);
}

TEST(Stroke, RoundDotAreaMatchesItsPolygon) {
    // A round dot of radius 3 at scale 1: the inscribed polygon's area, up
    // to the row sampling of its slanted sides (at most a perimeter-sized
    // sliver of 1/8 pixel).
    Canvas c(16, 16);
    TestItem dot;
    dot.path({seg('M', {8, 8}), seg('L', {8, 8})}).no_fill().stroked(6, 'r');
    c.draw(dot);
    double n = c.state.stroke.round_count;
    ASSERT_GE(n, 9);
    double polygon = 0.5 * n * 9 * std::sin(6.283185307179586 / n);
    EXPECT_NEAR(c.total_alpha(), polygon, 2 * 3.141592653589793 * 3 * 0.125);
    EXPECT_LE(polygon, 3.141592653589793 * 9);
}

TEST(Hypot, ExactCasesAndAgreement) {
    double inf = kInf;
    EXPECT_EQ(stroke_hypot(3, 4), 5.0);
    EXPECT_EQ(stroke_hypot(-3, 4), 5.0);
    EXPECT_EQ(stroke_hypot(0, 0), 0.0);
    EXPECT_EQ(stroke_hypot(0, -2.5), 2.5);
    EXPECT_EQ(stroke_hypot(inf, kNaN), inf);
    EXPECT_EQ(stroke_hypot(kNaN, -inf), inf);
    EXPECT_TRUE(std::isnan(stroke_hypot(kNaN, 1)));
    EXPECT_EQ(stroke_hypot(3e-320, 4e-320), std::hypot(3e-320, 4e-320));
    EXPECT_EQ(stroke_hypot(3e300, 4e300), std::hypot(3e300, 4e300));
    // Nearly always the correctly rounded value: compare with the C library
    // over seeded inputs of mixed magnitude and allow one ulp.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-1, 1);
    std::uniform_int_distribution<int> expo(-60, 60);
    int exact = 0;
    for (int i = 0; i < 5000; ++i) {
        double a = std::ldexp(mant(rng), expo(rng)), b = std::ldexp(mant(rng), expo(rng));
        double ours = stroke_hypot(a, b), libm = std::hypot(a, b);
        EXPECT_LE(std::fabs(ours - libm), std::fabs(std::nextafter(libm, inf) - libm)) << a << " " << b;
        exact += ours == libm;
    }
    EXPECT_GT(exact, 4950);
}

} // namespace
} // namespace zek::test
