// Flattening, transforms and tolerance.
#include <cmath>

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "raster/raster_fixture.h"

namespace zek::test {
namespace {

struct Flattened {
    Canvas canvas;
    Polyline line{};
    bool closed = false;
    Flattened(TestItem& item, double tolerance) {
        const SceneItem& it = item.get();
        closed = flatten_subpath(&canvas.state, it.subpaths[0], tolerance, &line);
    }
    ~Flattened() { polyline_release(&line); }
    double x(size_t i) const { return line.points[2 * i]; }
    double y(size_t i) const { return line.points[2 * i + 1]; }
};

TEST(Flatten, ArcStepsFollowTheToleranceRule) {
    struct Case {
        double r, tolerance, sweep;
        size_t points; // the M point plus one per step
    } cases[] = {
        {10, 0.125, 1, 1 + 20},    // u = sqrt(0.1): 2 pi / u = 19.87
        {10, 20, 0.5, 1 + 4},      // tolerance >= r: quarter-pi steps
        {10, 0.125, 0, 1 + 1},     // sweep 0 still emits its start
        {5, 0.125, -0.25, 1 + 4},  // u = sqrt(0.2): (pi / 2) / u = 3.51
    };
    for (const Case& k : cases) {
        TestItem item;
        item.path({seg('M', {16 + k.r, 16}), seg('A', {16, 16, k.r, k.r, 0, k.sweep})});
        Flattened f(item, k.tolerance);
        ASSERT_EQ(f.line.count, k.points) << k.r << " " << k.sweep;
        // The last step lands on the sweep's end, computed exactly.
        StepSinCos end = step_sincos(0, k.sweep, 1, 1);
        EXPECT_EQ(f.x(f.line.count - 1), 16 + k.r * end.cos);
        EXPECT_EQ(f.y(f.line.count - 1), 16 + k.r * end.sin);
    }
    // The quarter-pi case is the one number that can be written down.
    TestItem half;
    half.path({seg('M', {26, 16}), seg('A', {16, 16, 10, 10, 0, 0.5})});
    Flattened f(half, 20);
    EXPECT_EQ(f.line.count, 5u);
    EXPECT_EQ(f.x(2), 16.0); // quarter turn: exactly below the centre
    EXPECT_EQ(f.y(2), 26.0);
}

TEST(Flatten, RepeatedArcsTakeTheStepsOfTheirOwnSweep) {
    // One worker flattens every arc in turn, so each arc meets the steps the
    // arc before it left behind: the same start and count with another
    // radius or sweep, another start, a start of -0, a turn that is no
    // fraction, and more steps than are kept.  Every point is the one
    // step_sincos gives for its arc, and the curve after the arc starts
    // where the straightforward path starts it.
    struct Arc {
        double r, start, sweep, tolerance;
    } arcs[] = {
        {10, 0, 1, 0.125},     {10, 0, 1, 0.125},    {10, 0, -1, 0.125},
        {5, 0, -1, 0.125},     {10, 0.25, -1, 0.125}, {10, -0.0, -1, 0.125},
        {10, 0.1234567891, 0.3, 0.125}, {10, 0.1234567891, 0.3, 0.125},
        {10, 0.1234567891, 0.7, 0.125}, {30, 0, 1, 1e-4}, {30, 0, 1, 1e-4},
        {10, 0, 1, 0.125},
    };
    Canvas fast_canvas, slow_canvas;
    for (const Arc& a : arcs) {
        TestItem item;
        const double x0 = 16 + a.r * std::cos(a.start * 2 * kPi);
        const double y0 = 16 + a.r * std::sin(a.start * 2 * kPi);
        item.path({seg('M', {x0, y0}), seg('A', {16, 16, a.r, a.r, a.start, a.sweep}),
                   seg('Q', {40, 3, 50, 60})});
        Polyline fast{}, slow{};
        flatten_subpath(&fast_canvas.state, item.get().subpaths[0], a.tolerance, &fast);
        set_fast_paths(false);
        flatten_subpath(&slow_canvas.state, item.get().subpaths[0], a.tolerance, &slow);
        set_fast_paths(true);
        ASSERT_EQ(fast.count, slow.count);
        for (size_t i = 0; i < 2 * fast.count; ++i)
            ASSERT_EQ(fast.points[i], slow.points[i]) << a.r << " " << a.sweep << " " << i;
        const StepSinCos end = step_sincos(a.start, a.sweep, 1, 1);
        size_t last = 1; // the step that lands on the arc's end
        while (last < fast.count && !(fast.points[2 * last] == 16 + a.r * end.cos &&
                                      fast.points[2 * last + 1] == 16 + a.r * end.sin))
            ++last;
        ASSERT_LT(last, fast.count) << a.r << " " << a.sweep;
        const int32_t n = static_cast<int32_t>(last);
        for (int32_t j = 1; j <= n; ++j) {
            const StepSinCos sc = step_sincos(a.start, a.sweep, j, n);
            ASSERT_EQ(fast.points[2 * j], 16 + a.r * sc.cos) << a.r << " " << a.sweep << " " << j;
            ASSERT_EQ(fast.points[2 * j + 1], 16 + a.r * sc.sin) << a.r << " " << j;
        }
        polyline_release(&fast);
        polyline_release(&slow);
    }
}

TEST(Flatten, ArcStepCountMustBeFinite) {
    TestItem item;
    item.path({seg('M', {26, 16}), seg('A', {16, 16, 10, 10, 0, 1})});
    Flattened f(item, 0); // zero tolerance: zero angular step
    EXPECT_EQ(f.canvas.state.error_code, RASTER_GEOMETRY);
    EXPECT_EQ(f.canvas.error(), "arc flattening count is not finite");
}

TEST(Flatten, CubicsSplitUntilFlat) {
    // Controls on the chord: one segment.
    TestItem straight;
    straight.path({seg('M', {0, 0}), seg('C', {1, 1, 2, 2, 3, 3})});
    Flattened s(straight, 0.01);
    ASSERT_EQ(s.line.count, 2u);
    EXPECT_EQ(s.x(1), 3.0);
    // A real curve: every emitted point is on the curve (a de Casteljau split
    // point) and every chord midpoint is within tolerance of the curve.
    TestItem curve;
    curve.path({seg('M', {0, 0}), seg('C', {0, 10, 10, 10, 10, 0})});
    Flattened c(curve, 0.05);
    ASSERT_GT(c.line.count, 8u);
    for (size_t i = 1; i < c.line.count; ++i) {
        double mx = (c.x(i - 1) + c.x(i)) / 2, my = (c.y(i - 1) + c.y(i)) / 2;
        double best = 1e9;
        for (int k = 0; k <= 4000; ++k) {
            double t = k / 4000.0, u = 1 - t;
            double x = 3 * u * t * t * 10 + t * t * t * 10;
            double y = 3 * u * u * t * 10 + 3 * u * t * t * 10;
            best = std::fmin(best, std::hypot(x - mx, y - my));
        }
        EXPECT_LT(best, 0.05) << i;
    }
    EXPECT_EQ(c.x(c.line.count - 1), 10.0);
}

TEST(Flatten, QuadraticIsItsCubic) {
    TestItem quad;
    quad.path({seg('M', {0, 0}), seg('Q', {6, 12, 12, 0})});
    Flattened q(quad, 0.05);
    TestItem cubic;
    double k = 0.6666666666666666;
    cubic.path({seg('M', {0, 0}),
                seg('C', {0 + (6 - 0) * k, 0 + (12 - 0) * k, 12 + (6 - 12) * k, 0 + (12 - 0) * k,
                          12, 0})});
    Flattened c(cubic, 0.05);
    ASSERT_EQ(q.line.count, c.line.count);
    for (size_t i = 0; i < q.line.count; ++i) {
        EXPECT_EQ(q.x(i), c.x(i));
        EXPECT_EQ(q.y(i), c.y(i));
    }
}

TEST(Flatten, NonFiniteCubicHitsTheDepthLimit) {
    TestItem item;
    item.path({seg('M', {0, 0}), seg('C', {kNaN, 1, 2, 2, 3, 3})});
    Flattened f(item, 0.1);
    EXPECT_EQ(f.canvas.state.error_code, RASTER_GEOMETRY);
    EXPECT_EQ(f.canvas.error(), "curve subdivision deeper than 24");
}

TEST(Flatten, PointListsAndClosedFlags) {
    TestItem item;
    item.point_path({1, 2, 3, 4, 5, 6, 7}, true); // trailing odd value ignored
    Flattened f(item, 0.1);
    ASSERT_EQ(f.line.count, 4u); // the M point and three listed points
    EXPECT_EQ(f.x(3), 5.0);
    EXPECT_TRUE(f.closed);
    TestItem open;
    open.path({seg('M', {0, 0}), seg('L', {1, 0}), seg('X', {9, 9})});
    Flattened o(open, 0.1);
    EXPECT_FALSE(o.closed);
    EXPECT_EQ(o.line.count, 2u); // unknown letters are skipped
    TestItem z;
    z.path({seg('M', {0, 0}), seg('L', {1, 0}), seg('Z')});
    Flattened zf(z, 0.1);
    EXPECT_TRUE(zf.closed);
}

TEST(Transforms, DeviceInverseAndTolerance) {
    const double xform[6] = {2, 0.5, -1, 3, 10, -4};
    Affine dev = device_transform(xform, 0.5);
    EXPECT_EQ(dev.a, 1.0);
    EXPECT_EQ(dev.e, 5.0);
    Affine inv = inverse_transform(xform);
    // Canvas -> item -> canvas round trip.
    double x = 7.25, y = -3.5;
    double ix = (x * inv.a + y * inv.c) + inv.e, iy = (x * inv.b + y * inv.d) + inv.f;
    EXPECT_NEAR(xform[0] * ix + xform[2] * iy + xform[4], x, 1e-12);
    EXPECT_NEAR(xform[1] * ix + xform[3] * iy + xform[5], y, 1e-12);
    EXPECT_EQ(flatten_tolerance(xform, 0.5), 0.125 / (0.5 * std::sqrt(4 + 0.25 + 1 + 9)));
    const double zero[6] = {0, 0, 0, 0, 1, 1};
    EXPECT_EQ(flatten_tolerance(zero, 1), 0.125);
    // A huge matrix whose determinant overflows binary64 still inverts.
    const double huge[6] = {1e200, 0, 0, 1e200, 0, 0};
    Affine hinv = inverse_transform(huge);
    EXPECT_EQ(hinv.a, 1e-200);
    EXPECT_EQ(hinv.d, 1e-200);
}

TEST(Transforms, ItemTransformPlacesTheFill) {
    // A unit square scaled by 2 and moved to (2, 3) covers [2, 4) x [3, 5).
    Canvas c;
    TestItem item;
    item.rect(0, 0, 1, 1).xform({2, 0, 0, 2, 2, 3});
    c.draw(item);
    EXPECT_EQ(c.total_alpha(), 4.0);
    EXPECT_EQ(c.alpha(2, 3), 1.0);
    EXPECT_EQ(c.alpha(3, 4), 1.0);
}

} // namespace
} // namespace zek::test
