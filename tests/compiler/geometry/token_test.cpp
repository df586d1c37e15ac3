// Geometry tokens: prefixes, op letters, comma chains, ';' repeats, the
// displacement field, the geometry end and exact bounds.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/geometry/geometry_reader.h"

namespace {

using zek::test::expect_table;
using zek::test::GeometryRun;
using zek::test::read_text;

TEST(GeometryToken, PrefixAndOpLetterErrors) {
    // Raised before the reader opens: the token's span, no in-token mark.
    expect_table({
        {"", "error: a geometry prefix with no op letter [4,0,2,geometry]"},
        {"+", "error: a geometry prefix with no op letter [4,0,2,geometry]"},
        {"++", "error: a geometry prefix with no op letter [4,0,2,geometry]"},
        {".", "error: a geometry prefix with no op letter [4,0,2,geometry]"},
        {".+P0011", "error: two of ., +, ++, +++ together [3,0,2,geometry]"},
        {"+.P0011", "error: two of ., +, ++, +++ together [3,0,2,geometry]"},
        {"+C888", "error: + on a non-path op [3,0,2,geometry]"},
        {"++C888", "error: ++ on a non-path op [3,0,2,geometry]"},
        {"+++A88801", "error: +++ on a non-path op [3,0,2,geometry]"},
        {"..C888", "error: unknown op letter [4,0,2,geometry]"},
        {"++++P0011", "error: unknown op letter [4,0,2,geometry]"},
        {"V3", "error: V is reserved (the header letter) [4,3,2,geometry]"},
        {"X12", "error: unknown op letter [4,3,2,geometry]"},
        {"+x12", "error: unknown op letter [4,3,2,geometry]"},
        {"#12", "error: unknown op letter [4,0,2,geometry]"},
        // The op's own reads fail through the cursor with its mark.
        {"C", "error: token ends where a measurement is expected [3,0,1,geometry] @1"},
    });
}

TEST(GeometryToken, TriplePlusNeedsTheNewerReader) {
    EXPECT_EQ(read_text("+++P88X_", {4502}),
              "error: +++ requires an R45c reader [45c.4,3,2,geometry]");
    // Sixteenths: X is one step up, _ is 31/16 up.
    EXPECT_EQ(read_text("+++P88X_"), "M 8 8 L 8.0625 9.9375");
    EXPECT_EQ(read_text("++P88X_"), "M 8 8 L 8.25 15.75");
    EXPECT_EQ(read_text("+P88X_"), "M 8 8 L 8.5 23.5");
}

TEST(GeometryToken, FinePrefix) {
    EXPECT_EQ(read_text(".C1W2W0W"), "M 2 2.5 A 1.5 2.5 0.5 0.5 0 1 Z");
    EXPECT_EQ(read_text(".C.10"),
              "error: .dd inside a fine token [3,0,1,geometry] @2");
}

TEST(GeometryToken, CommaChainsOneGeometrySemicolonRepeatsTheFirstOp) {
    GeometryRun chained("C888,R12340");
    ASSERT_EQ(chained.list.count, 1u);
    EXPECT_EQ(chained.list.items[0].op, 'C');
    EXPECT_EQ(chained.text(), "M 16 8 A 8 8 8 8 0 1 Z / M 1 2 L 4 2 L 4 6 L 1 6 Z");

    // After ';' the op is the token's first letter again, not the chained R.
    GeometryRun repeated("C888,R12340;999");
    ASSERT_EQ(repeated.list.count, 2u);
    EXPECT_EQ(repeated.list.items[1].op, 'C');
    EXPECT_EQ(zek::test::geometry_text(repeated.list.items[1]), "M 18 9 A 9 9 9 9 0 1 Z");

    // A path op repeats with a fresh heading and its own first point.
    EXPECT_EQ(read_text("T00>144;001"), "M 0 0 L 0 4 ; M 0 0 L 1 0");
}

TEST(GeometryToken, ChainAndEndErrors) {
    expect_table({
        {"C888,", "error: , must be followed by an op letter [4,0,2,geometry] @5"},
        {"C888,x", "error: unknown op letter after , [4,3,2,geometry] @5"},
        {"C888,V", "error: unknown op letter after , [4,3,2,geometry] @5"},
        {"C888,#", "error: unknown op letter after , [4,0,2,geometry] @5"},
        {"C888;", "error: token ends where a measurement is expected [3,0,1,geometry] @5"},
        {"C8889", "error: trailing characters in a geometry token [4,0,2,geometry] @4"},
        {"C888@", "error: an empty instance suffix: spell one copy as @*1 [7.2,0,2,geometry] @4"},
        {"C888@*2",
         "error: an @ that is not an instance delimiter inside geometry data [7.3,0,2,geometry] @4"},
        {"A8880134!!",
         "error: ! is legal only at a contour end of a path or A [4,0,2,geometry] @9"},
        {"P0011!!", "error: ! is legal only at a contour end of a path or A [4,0,2,geometry] @6"},
        {"C888|W!", "error: ! is legal only at a contour end of a path or A [4,0,2,geometry] @6"},
        {"C888|", "error: empty field (| with no terms) [6.1,0,4,geometry] @5"},
        {"C888|?50", "error: grain is not allowed in a displacement field [6.2,0,4,geometry] @8"},
        // A positional term after a random one ends the field; the end check sees it.
        {"C888|?>", "error: trailing characters in a geometry token [4,0,2,geometry] @6"},
    });
}

TEST(GeometryToken, DisplacementFieldBelongsToItsGeometry) {
    GeometryRun run("C888|W;999");
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.list.count, 2u);
    ASSERT_NE(run.list.items[0].displacement, nullptr);
    EXPECT_EQ(run.list.items[0].displacement->kind, zek::TERM_CONST);
    EXPECT_EQ(run.list.items[1].displacement, nullptr);
}

struct Emitted {
    std::vector<std::string> shapes;
};

void collect(zek::CompileContext*, const zek::Geometry* g, void* data) {
    static_cast<Emitted*>(data)->shapes.push_back(zek::test::geometry_text(*g));
}

TEST(GeometryToken, EmitsEachGeometryBeforeReadingTheNext) {
    zek::test::ScratchContext scratch;
    zek::RandomStream stream = zek::stream_start(0);
    Emitted emitted;
    zek::Text token = zek::widen(scratch.c, "C888;999;", 9);
    EXPECT_THROW(zek::read_geometry_token(scratch.c, token, &stream, 0, 9, collect, &emitted,
                                          nullptr),
                 zek::CompileUnwind);
    // The third circle fails; the first two were already handed over, in order.
    ASSERT_EQ(emitted.shapes.size(), 2u);
    EXPECT_EQ(emitted.shapes[0], "M 16 8 A 8 8 8 8 0 1 Z");
    EXPECT_EQ(emitted.shapes[1], "M 18 9 A 9 9 9 9 0 1 Z");
}

TEST(GeometryToken, ResultListIsClearedAtEntry) {
    zek::test::ScratchContext scratch;
    zek::RandomStream stream = zek::stream_start(0);
    zek::GeometryList list{};
    zek::read_geometry_token(scratch.c, zek::widen(scratch.c, "C888;999", 8), &stream, 0, 8,
                             nullptr, nullptr, &list);
    zek::read_geometry_token(scratch.c, zek::widen(scratch.c, "C111", 4), &stream, 0, 4,
                             nullptr, nullptr, &list);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(zek::test::geometry_text(list.items[0]), "M 2 1 A 1 1 1 1 0 1 Z");
}

TEST(GeometryToken, RandomFormsDrawInReadingOrder) {
    // The same seed gives the same circle twice; the second circle of one
    // token draws afresh.
    GeometryRun a("C?0=?0=?1=;?0=?0=?1=", {4503, zek::FAMILY_ART, 7});
    GeometryRun b("C?0=?0=?1=;?0=?0=?1=", {4503, zek::FAMILY_ART, 7});
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.text(), b.text());
    EXPECT_NE(zek::test::geometry_text(a.list.items[0]),
              zek::test::geometry_text(a.list.items[1]));
    EXPECT_EQ(a.stream.draws, 6u);
}

// ===========================================================================
// Bounds
// ===========================================================================

std::string bounds_of(const std::string& token) {
    GeometryRun run(token);
    if (!run.error.empty()) return run.error;
    return zek::test::bounds_text(run.list.items[0]);
}

TEST(GeometryBounds, ExactExtremes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C888", "0 0 16 16"},
        {"E8843", "4 5 12 11"},
        // Chained ops share one box.
        {"C888,R00W10", "0 0 32 16"},
        // The control points (0, 8) and (8, 8) lie outside; the true top is 6.
        {"B00088880", "0 0 8 6"},
        // A quadratic's one extreme: 4, not the control's 8.
        {"Q0088G0", "0 0 16 4"},
        // A half arc turning counter-clockwise from heading 0 at (8, 8).
        {"P88(412", "8 0 12 8"},
        {"P88)412", "8 8 12 16"},
    };
    for (const auto& c : cases) EXPECT_EQ(bounds_of(c.first), c.second) << c.first;
}

TEST(GeometryBounds, FullCircleBoxIsExactForAnyCentreAndRadius) {
    GeometryRun run("C#3.3,4.7,1.9");
    ASSERT_EQ(run.error, "");
    const double* b = run.list.items[0].bounds;
    EXPECT_EQ(b[0], 3.3 - 1.9);
    EXPECT_EQ(b[1], 4.7 - 1.9);
    EXPECT_EQ(b[2], 3.3 + 1.9);
    EXPECT_EQ(b[3], 4.7 + 1.9);
}

TEST(GeometryBounds, ArcIncludesOnlyTheQuarterPointsItSweeps) {
    // From 1/10 turn through 1/4 to 7/20: the bottom point (angle 1/4) is in,
    // the left point (angle 1/2) is not.
    GeometryRun run("A8881A14");
    ASSERT_EQ(run.error, "");
    const double* b = run.list.items[0].bounds;
    const zek::SinCos start = zek::turn_sincos(0.1);
    const zek::SinCos end = zek::turn_sincos(0.35);
    EXPECT_EQ(b[0], 8 + 8 * end.cos);
    EXPECT_EQ(b[1], 8 + 8 * start.sin);
    EXPECT_EQ(b[2], 8 + 8 * start.cos);
    EXPECT_EQ(b[3], 16);
}

// The point of a cubic at t, by de Casteljau: an independent way to find
// where the curve goes.
double cubic_at(double t, double p0, double c1, double c2, double p3) {
    double a = p0 + (c1 - p0) * t, b = c1 + (c2 - c1) * t, c = c2 + (p3 - c2) * t;
    double d = a + (b - a) * t, e = b + (c - b) * t;
    return d + (e - d) * t;
}

TEST(GeometryBounds, CubicsWithTwoExtremesPerAxis) {
    // S-shaped curves whose derivative has two roots inside (0, 1).
    const std::vector<std::vector<double>> curves = {
        {0, 0, 40, -30, -20, 50, 16, 8},
        {1.5, 2.25, -7, 9.5, 12, -6.75, 3, 3},
        {10, 10, 10, 30, 30, -10, 30, 10},
    };
    for (const auto& v : curves) {
        std::string token = "B#";
        for (size_t i = 0; i < v.size(); ++i) token += (i ? "," : "") + zek::test::number(v[i]);
        GeometryRun run(token);
        ASSERT_EQ(run.error, "") << token;
        const double* b = run.list.items[0].bounds;
        const double inf = std::numeric_limits<double>::infinity();
        double lo[2] = {inf, inf}, hi[2] = {-inf, -inf};
        for (int i = 0; i <= 100000; ++i) {
            double t = i / 100000.0;
            for (size_t axis = 0; axis < 2; ++axis) {
                double p = cubic_at(t, v[axis], v[2 + axis], v[4 + axis], v[6 + axis]);
                lo[axis] = std::fmin(lo[axis], p);
                hi[axis] = std::fmax(hi[axis], p);
            }
        }
        for (int axis = 0; axis < 2; ++axis) {
            EXPECT_LE(b[axis], lo[axis] + 1e-12) << token;
            EXPECT_NEAR(b[axis], lo[axis], 1e-6) << token;
            EXPECT_GE(b[2 + axis], hi[axis] - 1e-12) << token;
            EXPECT_NEAR(b[2 + axis], hi[axis], 1e-6) << token;
        }
    }
}

} // namespace
