// Scan conversion: exact coverage, fill rules, targets with an origin.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"

namespace zek::test {
namespace {

std::vector<double> alpha_row(const Canvas& c, int y) {
    std::vector<double> out;
    for (int x = 0; x < c.width; ++x) out.push_back(c.alpha(x, y));
    return out;
}

TEST(Coverage, ExactHorizontalCoverageAcrossCells) {
    Canvas c;
    TestItem item;
    item.rect(1.25, 1, 3.75, 3);
    c.draw(item);
    EXPECT_EQ(alpha_row(c, 0), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0}));
    for (int y : {1, 2})
        EXPECT_EQ(alpha_row(c, y), (std::vector<double>{0, 0.75, 1, 0.75, 0, 0, 0, 0}));
    EXPECT_EQ(c.state.dirty_x0, 1);
    EXPECT_EQ(c.state.dirty_y0, 1);
    EXPECT_EQ(c.state.dirty_x1, 4);
    EXPECT_EQ(c.state.dirty_y1, 3);
}

TEST(Coverage, SpansWithGapsOfEveryWidthBetweenThem) {
    // Rectangles along one row, with uncovered gaps of 1 to 9 cells between
    // them and quarter-cell ends: every pixel's alpha is its overlap.
    std::vector<std::pair<double, double>> spans;
    double x = 0.25;
    for (int gap = 1; gap <= 9; ++gap) {
        spans.push_back({x, x + 1.5 + 0.25 * (gap % 3)});
        x = spans.back().second + gap + 0.25 * (gap % 2);
    }
    Canvas c(static_cast<int32_t>(x) + 2, 2);
    TestItem item;
    for (const auto& [x0, x1] : spans) item.rect(x0, 0, x1, 2);
    c.draw(item);
    for (int p = 0; p < c.width; ++p) {
        double want = 0;
        for (const auto& [x0, x1] : spans)
            want += std::max(0.0, std::min(x1, p + 1.0) - std::max(x0, static_cast<double>(p)));
        EXPECT_EQ(c.alpha(p, 1), want) << "pixel " << p;
    }
}

TEST(Coverage, SampleLinesSitAtOddSixteenths) {
    // A horizontal edge at half a row leaves four of the eight lines inside;
    // a boundary on a pixel edge gives that pixel all and its neighbour none.
    Canvas c;
    TestItem item;
    item.rect(2, 0.5, 4, 2);
    c.draw(item);
    EXPECT_EQ(alpha_row(c, 0), (std::vector<double>{0, 0, 0.5, 0.5, 0, 0, 0, 0}));
    EXPECT_EQ(alpha_row(c, 1), (std::vector<double>{0, 0, 1, 1, 0, 0, 0, 0}));
    // An edge at 1/16 of a row: the first line lies on it and is outside
    // (y < ymax), so an edge ending there adds nothing to that row.
    Canvas d;
    TestItem thin;
    thin.rect(0, 0, 1, 0.0625);
    d.draw(thin);
    EXPECT_EQ(d.alpha(0, 0), 0.0);
    EXPECT_EQ(d.state.dirty_x0, d.state.dirty_x1);
}

TEST(Coverage, FillRulesOnOverlaps) {
    // Two squares traced the same way overlap in [3, 5) x [3, 5).
    struct Case {
        char rule;
        double overlap;
    } cases[] = {{'n', 1.0}, {'e', 0.0}, {'x', 0.0}};
    for (const Case& k : cases) {
        Canvas c;
        TestItem item;
        item.rect(1, 1, 5, 5).rect(3, 3, 7, 7).rule(k.rule);
        c.draw(item);
        EXPECT_EQ(c.alpha(4, 4), k.overlap) << k.rule;
        EXPECT_EQ(c.alpha(2, 2), 1.0) << k.rule;
        EXPECT_EQ(c.alpha(6, 6), 1.0) << k.rule;
    }
    // Opposite directions cancel under both rules.
    Canvas c;
    TestItem item;
    item.rect(1, 1, 5, 5).polygon({3, 3, 3, 7, 7, 7, 7, 3});
    c.draw(item);
    EXPECT_EQ(c.alpha(4, 4), 0.0);
}

TEST(Coverage, DegenerateContoursDrawNothing) {
    Canvas c;
    TestItem item;
    item.polygon({1, 1, 1, 1, 5, 5, 5, 5})   // two distinct points
        .polygon({1, 2, 6, 2, 3, 2})         // all on one row: only horizontal edges
        .polygon({2, 2, 6, 6, 2, 2, 6, 6});  // a back-and-forth line
    c.draw(item);
    EXPECT_EQ(c.total_alpha(), 0.0);
    EXPECT_EQ(c.state.error_code, 0);
}

TEST(Coverage, TriangleAreaIsExactWithVerticesOnSampleBoundaries) {
    // Widths are linear between sample lines, so eight midpoint samples per
    // row integrate each row exactly: the sum of coverage is the area up to
    // rounding of a few hundred additions.
    Canvas c(16, 16);
    TestItem item;
    item.polygon({1, 1, 15, 3, 4, 14});
    c.draw(item);
    double area = std::fabs((15.0 - 1) * (14 - 1) - (4.0 - 1) * (3 - 1)) / 2;
    EXPECT_NEAR(c.total_alpha(), area, 1e-12);
}

TEST(Coverage, CircleAreaWithinFlatteningError) {
    // Chords deviate at most 1/8 pixel inward, so the polygon is short of
    // the disc by at most perimeter x 1/8; the y sampling error of a convex
    // shape stays far below that.
    Canvas c(32, 32);
    TestItem item;
    item.path({seg('M', {26, 16}), seg('A', {16, 16, 10, 10, 0, 1}), seg('Z')});
    c.draw(item);
    double area = 3.141592653589793 * 100;
    double slack = 2 * 3.141592653589793 * 10 * 0.125;
    EXPECT_LT(c.total_alpha(), area + 1e-9);
    EXPECT_GT(c.total_alpha(), area - slack);
}

TEST(Coverage, TargetWithOriginMatchesWholeCanvas) {
    // The same item drawn into the whole 16x16 canvas and into a 7x5 window
    // at device (5, 6): every window pixel equals its canvas pixel, bit for
    // bit.
    TestItem item;
    item.polygon({1.3, 2.1, 14.7, 4.9, 9.2, 15.4, 0.4, 11.8}).rule('e');
    item.path({seg('M', {8, 8}), seg('C', {14, 2, 2, 2, 8, 14}), seg('Z')});
    Canvas whole(16, 16, 64);
    whole.draw(item);
    Canvas window(7, 5, 64, 5, 6);
    window.draw(item);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(window.at(x, y)[ch], whole.at(x + 5, y + 6)[ch]) << x << "," << y;
    EXPECT_EQ(window.state.dirty_x0, 5);
    EXPECT_EQ(window.state.dirty_y0, 6);
    EXPECT_EQ(window.state.dirty_x1, 12);
    EXPECT_EQ(window.state.dirty_y1, 11);
}

TEST(Coverage, StrokePiecesSumAsTheStraightforwardScanSumsThem) {
    // A round-joined zigzag and a flattened curve: most spans of a line
    // start where the one before ended.  Drawn into windows whose edges cut
    // through the pieces (and one whose left edge lies on a crossing), with
    // the fast paths on and off, bit for bit alike.  Shifted left, the
    // pieces also meet on both sides of device x = 0, where a cell's sums
    // can round (surfaces grown by a blur start left of 0).
    TestItem item;
    item.path({seg('M', {1.5, 3}), seg('L', {14.25, 4}), seg('L', {2, 6.5}), seg('L', {15, 9}),
               seg('C', {1, 16, 12, 9, 3.5, 14.5})});
    // Two wavy runs of short pieces side by side: lines through them meet
    // more spans than the full-coverage runs take, with a gap between.
    for (double x0 : {0.75, 8.6}) {
        std::vector<Segment> wave{seg('M', {x0, 11})};
        for (int i = 1; i <= 26; ++i)
            wave.push_back(seg('L', {x0 + 0.25 * i, 11 + 0.4 * std::sin(i * 1.3)}));
        item.path(wave, false);
    }
    item.no_fill().stroked(1.75, 'r', 'r');
    struct Window {
        double shift;
        int32_t w, h, ox, oy;
    } windows[] = {{0, 16, 16, 0, 0},  {0, 7, 16, 5, 0},    {0, 9, 12, 3, 2},
                   {0, 1, 16, 8, 0},   {0, 16, 5, 0, 3},    {-6, 16, 16, -8, 0},
                   {-6.5, 9, 12, -3, 2}, {-9.25, 12, 16, -10, 0}};
    for (const Window& win : windows) {
        item.item.xform[4] = win.shift;
        Canvas fast(win.w, win.h, 64, win.ox, win.oy);
        fast.draw(item);
        set_fast_paths(false);
        Canvas slow(win.w, win.h, 64, win.ox, win.oy);
        slow.draw(item);
        set_fast_paths(true);
        ASSERT_EQ(fast.state.error_code, 0) << fast.error();
        for (size_t i = 0; i < fast.pixels.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint64_t>(fast.pixels[i]), std::bit_cast<uint64_t>(slow.pixels[i]))
                << win.w << "x" << win.h << " at " << win.ox << "," << win.oy << " shifted "
                << win.shift << ": " << i;
        EXPECT_GT(fast.total_alpha(), 0.0);
    }
}

TEST(Coverage, RowsScannedTogetherSumAsLineByLine) {
    // Rows whose eight lines meet the same edges in the same order are
    // scanned at once.  Each case sits at the boundary of that: edges that
    // swap places inside a row, coincident edges of opposite winding, spans
    // of overlapping pieces that merge on some lines of a row only (a
    // crossing that passes device x = 4 or -4 inside the row), and rows with
    // just as many spans as the row list holds and with more.  Fast paths on
    // and off must give the same bits.
    auto bars = [](int count, double width) {
        TestItem item;
        for (int i = 0; i < count; ++i) {
            const double x = 0.5 + 5.0 * i;
            item.polygon({x, 0.3, x + width, 0.3, x + width + 3.3, 15.6, x + 3.3, 15.6});
        }
        return item;
    };
    struct Case {
        const char* name;
        TestItem item;
    };
    std::vector<Case> cases;
    cases.push_back({"one slanted bar", bars(1, 2.25)});
    cases.push_back({"two bars: sixteen spans a row", bars(2, 2.25)});
    cases.push_back({"three bars: more spans than the list holds", bars(3, 2.25)});
    {
        TestItem cross;
        cross.polygon({1, 0.5, 2.5, 0.5, 14, 15.5, 12.5, 15.5});
        cross.polygon({12.5, 0.5, 14, 0.5, 2.5, 15.5, 1, 15.5});
        cases.push_back({"bars crossing inside a row", std::move(cross)});
        TestItem crossed = cases.back().item;
        crossed.rule('e');
        cases.push_back({"crossing bars, even-odd", std::move(crossed)});
    }
    {
        // Two triangles share a slanted edge, traced in opposite directions.
        TestItem shared;
        shared.polygon({2, 1, 9, 15, 2, 15});
        shared.polygon({2, 1, 14, 1, 9, 15});
        cases.push_back({"a shared edge of opposite windings", std::move(shared)});
    }
    {
        // Overlapping pieces whose crossings pass x = +-4 inside rows.
        TestItem pieces;
        pieces.path({seg('M', {1.2, 0.6}), seg('L', {6.9, 15.4})}, false);
        pieces.path({seg('M', {9.5, 1.4}), seg('L', {13.7, 14.2})}, false);
        pieces.no_fill().stroked(2.5, 'r', 'r');
        cases.push_back({"stroke pieces across x = 4", std::move(pieces)});
        // The right edge of one square runs inside another across x = 4:
        // above that row the two spans of a line stay apart, below it they
        // merge.
        TestItem inner;
        inner.polygon({0.5, 0.2, 3.9137, 0.2, 4.0871, 15.7, 0.5, 15.7});
        inner.polygon({3.1173, 0.2, 7.3, 0.2, 7.3, 15.7, 3.3291, 15.7});
        cases.push_back({"an inner edge across x = 4", std::move(inner)});
    }
    struct Window {
        double shift;
        int32_t w, h, ox, oy;
    } windows[] = {{0, 16, 16, 0, 0}, {0, 7, 16, 5, 0}, {0, 16, 7, 0, 4},
                   {-8, 16, 16, -8, 0}, {-4.3, 12, 16, -6, 0}};
    for (Case& c : cases) {
        for (const Window& win : windows) {
            c.item.item.xform[4] = win.shift;
            Canvas fast(win.w, win.h, 64, win.ox, win.oy);
            fast.draw(c.item);
            set_fast_paths(false);
            Canvas slow(win.w, win.h, 64, win.ox, win.oy);
            slow.draw(c.item);
            set_fast_paths(true);
            ASSERT_EQ(fast.state.error_code, 0) << fast.error();
            for (size_t i = 0; i < fast.pixels.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint64_t>(fast.pixels[i]),
                          std::bit_cast<uint64_t>(slow.pixels[i]))
                    << c.name << " in " << win.w << "x" << win.h << " at " << win.ox << ","
                    << win.oy << " shifted " << win.shift << ": " << i;
            EXPECT_GT(fast.total_alpha(), 0.0) << c.name;
        }
    }
}

TEST(Coverage, ScaleMapsCanvasUnitsToPixels) {
    // n = 128: a canvas unit is two pixels.
    Canvas c(8, 8, 128);
    TestItem item;
    item.rect(1, 1, 2.5, 2);
    c.draw(item);
    EXPECT_EQ(alpha_row(c, 2), (std::vector<double>{0, 0, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(alpha_row(c, 4), (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Coverage, ManyCrossingsSortLikeFewCrossings) {
    // A comb of 30 teeth gives 60 crossings per line, past the insertion-sort
    // limit; it must match drawing the teeth one item at a time.
    TestItem comb;
    TestItem single;
    for (int i = 0; i < 30; ++i) {
        double x = 0.5 + i * 1.0;
        comb.polygon({x, 1, x + 0.5, 1.2, x + 0.25, 7});
    }
    Canvas a(32, 8);
    a.draw(comb);
    Canvas b(32, 8);
    for (int i = 0; i < 30; ++i) {
        TestItem one;
        double x = 0.5 + i * 1.0;
        one.polygon({x, 1, x + 0.5, 1.2, x + 0.25, 7});
        b.draw(one);
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x) EXPECT_EQ(a.alpha(x, y), b.alpha(x, y)) << x << "," << y;
}

TEST(Coverage, NonFiniteGeometryNeitherFailsNorPoisonsPixels) {
    double inf = kInf;
    Canvas c;
    TestItem item;
    item.polygon({1, 1, 6, kNaN, 3, 6}).polygon({1, 1, inf, 2, 3, 6});
    c.draw(item);
    EXPECT_EQ(c.state.error_code, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_TRUE(std::isfinite(c.alpha(x, y)));
}

// One span's coverage as the definition states it, with the library's
// portable floor: what the scanner's own cell arithmetic must equal bit for
// bit, wherever the target lies and whatever the sign of a zero end.
void reference_span(double* row, int32_t origin_x, int32_t width, double xa, double xb) {
    const double left = origin_x, right = static_cast<double>(int64_t{origin_x} + width);
    const double a = xa < left ? left : xa, b = xb > right ? right : xb;
    if (!(a < b)) return;
    const double fa = floor_exact(a);
    const int64_t c0 = static_cast<int64_t>(fa) - origin_x;
    const int64_t c1 =
        std::min<int64_t>(static_cast<int64_t>(floor_exact(b)) - origin_x, width - 1);
    if (c0 == c1) {
        row[c0] += (b - a) * 0.125;
        return;
    }
    row[c0] += ((fa + 1.0) - a) * 0.125;
    for (int64_t c = c0 + 1; c < c1; ++c) row[c] += 0.125;
    row[c1] += (b - static_cast<double>(c1 + origin_x)) * 0.125;
}

TEST(Coverage, SpanCellsMatchTheDefinitionOnEitherSideOfZero) {
    const int32_t origins[] = {0, -7, 5, -40, std::numeric_limits<int32_t>::min() + 1};
    std::mt19937_64 rng(17);
    for (int32_t origin : origins) {
        constexpr int32_t kWidth = 24;
        std::vector<double> mine(kWidth, 0.0), theirs(kWidth, 0.0);
        int64_t lo = kWidth, hi = -1;
        std::vector<std::pair<double, double>> spans = {
            {-0.0, 0.5}, {-0.25, -0.0}, {-1.0, 0.0}, {-3.5, -2.0}, {2.0, 2.0}, {-0.0, 3.0},
            {origin - 5.0, origin + 0.25}, {origin + 23.5, origin + 40.0}, {kNaN, 1.0},
            {-kInf, kInf}};
        std::uniform_real_distribution<double> x(origin - 4.0, origin + kWidth + 4.0);
        for (int i = 0; i < 400; ++i) {
            double a = x(rng), b = x(rng);
            // Every fourth span sits on whole columns or halves.
            if (i % 4 == 0) a = std::floor(a * 2) / 2, b = std::floor(b * 2) / 2;
            spans.push_back({std::min(a, b), std::max(a, b)});
        }
        for (const auto& [a, b] : spans) {
            accumulate_span(mine.data(), origin, kWidth, a, b, &lo, &hi);
            reference_span(theirs.data(), origin, kWidth, a, b);
        }
        for (size_t c = 0; c < mine.size(); ++c)
            EXPECT_EQ(std::bit_cast<uint64_t>(mine[c]), std::bit_cast<uint64_t>(theirs[c]))
                << "origin " << origin << ", cell " << c;
    }
}

// The edges build_edges leaves for the scan, with the fast paths on or off.
std::vector<Edge> built_edges(const std::vector<double>& points, bool fast) {
    set_fast_paths(fast);
    Canvas c;
    Polyline line{const_cast<double*>(points.data()), points.size() / 2, points.size() / 2, 1};
    contours_clear(&c.state);
    add_fill_contour(&c.state, line);
    build_edges(&c.state, Affine{1, 0, 0, 1, 0, 0}, nullptr);
    set_fast_paths(true);
    return std::vector<Edge>(c.state.edges, c.state.edges + c.state.edge_count);
}

TEST(Coverage, EdgesSortedByTheLineTheyJoinOn) {
    // Tops mostly drawn from a few values, so that many are equal, among them
    // NaN, both zeros, infinities, subnormals and huge values of either sign,
    // and tops on sample lines (at j/8 + 1/16) and one unit in the last place
    // to either side of them.
    const double tops[] = {kNaN, -0.0, 0.0, kInf, -kInf, 5e-324, -5e-324, 1e300, -1e300,
                           0.5, -0.5, 3.0, 3.0000000000000004, -2.75, 1024.125, 0x1p40,
                           -0x1p41, 0x1p31 + 0.0625};
    std::mt19937_64 rng(2026);
    std::uniform_real_distribution<double> any(-100.0, 100.0);
    auto on_line = [&] {
        const double y = static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8 + 0.0625;
        const int side = static_cast<int>(rng() % 3);
        return side == 0 ? y : std::nextafter(y, side == 1 ? -kInf : kInf);
    };
    // Lines to check against, around every top the points can take.
    std::vector<double> lines{-0x1p31 + 0.0625, 0x1p31 + 0.0625, 0x1p40 + 0.0625};
    for (int j = -8 * 130; j <= 8 * 1030; ++j) lines.push_back(j / 8.0 + 0.0625);
    // Past the radix sort's lower bound and past a thousand edges; the last
    // set without NaN, so that the lowest top has to be found among the
    // tops of the first line.
    for (int count : {60, 3000, 400}) {
        std::vector<double> points;
        for (int i = 0; i < count; ++i) {
            points.push_back(static_cast<double>(rng() % 50) * 0.25);
            // Every fifth top lies near 3 or -7.5, off by a few units of one
            // byte of the mantissa.
            const double near = (i % 2 ? 3.0 : -7.5) +
                                std::ldexp(static_cast<double>(rng() % 255 + 1), -12 - 8 * (i % 6));
            points.push_back(i % 3 == 0   ? any(rng)
                             : i % 4 == 0 ? on_line()
                             : i % 5 == 0 ? near
                                          : tops[rng() % (std::size(tops) - 1) +
                                                 (count == 400)]);
        }
        const std::vector<Edge> fast = built_edges(points, true);
        const std::vector<Edge> slow = built_edges(points, false);
        ASSERT_EQ(fast.size(), slow.size());
        ASSERT_GT(fast.size(), static_cast<size_t>(count / 2));
        // The lowest top first, NaN before every number (the scan refuses a
        // shape whose first top is NaN) ...
        const double a = fast[0].ymin, b = slow[0].ymin;
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << a << " " << b;
        size_t numbers = 0;
        while (numbers < fast.size() && std::isnan(fast[numbers].ymin)) ++numbers;
        EXPECT_TRUE(std::none_of(fast.begin() + static_cast<std::ptrdiff_t>(numbers), fast.end(),
                                 [](const Edge& e) { return std::isnan(e.ymin); }));
        // ... then, on every sample line, the edges that have joined by it
        // come before every edge that has not.
        for (const double y : lines) {
            size_t joined = numbers;
            while (joined < fast.size() && fast[joined].ymin <= y) ++joined;
            for (size_t i = joined; i < fast.size(); ++i)
                ASSERT_FALSE(fast[i].ymin <= y)
                    << count << " edges, line " << y << ": edge " << i << " (top " << fast[i].ymin
                    << ") after edge " << joined << " (top " << fast[joined].ymin << ")";
        }
        // The same edges.
        auto bits = [](const std::vector<Edge>& edges) {
            std::vector<std::vector<uint64_t>> out;
            for (const Edge& e : edges)
                out.push_back({std::bit_cast<uint64_t>(e.ymin), std::bit_cast<uint64_t>(e.ymax),
                               std::bit_cast<uint64_t>(e.x_at_ymin),
                               std::bit_cast<uint64_t>(e.dxdy), static_cast<uint64_t>(e.winding)});
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_TRUE(bits(fast) == bits(slow)) << count << " edges";
    }
    // Two tops that join on the same first line, the higher one first: the
    // scan starts at the row of the lower one.
    std::vector<double> points{0, 0.04, 1, 0.05, 2, 0.01};
    for (int i = 0; i < 120; ++i) points.insert(points.end(), {3.0 + i, 2.0 + (i % 7)});
    points.insert(points.end(), {1, 0.05});
    const std::vector<Edge> fast = built_edges(points, true);
    ASSERT_GT(fast.size(), 100u);
    EXPECT_EQ(fast[0].ymin, 0.01);
}

} // namespace
} // namespace zek::test
