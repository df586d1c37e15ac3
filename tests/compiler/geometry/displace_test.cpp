// Displacement and the canonical sampler: sampling, closing, edge splitting,
// normals, the field's push, the budgets and the failures.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/fields/field_syntax.h"
#include "compiler/geometry/geometry_reader.h"

namespace {

using zek::test::GeometryRun;
using zek::test::ReadOptions;

// Reads a token, resolves its displacement field and displaces every subpath
// of its first geometry; the subpaths' text, or the diagnostic.
struct DisplaceRun {
    GeometryRun run;
    std::vector<zek::Subpath> out;
    std::string error;

    explicit DisplaceRun(const std::string& token, zek::ProfileFamily family = zek::FAMILY_ART)
        : run(token, ReadOptions{4503, family, 0}) {
        error = run.error;
        if (!error.empty()) return;
        zek::CompileContext* c = run.scratch.c;
        const zek::Geometry& g = run.list.items[0];
        try {
            zek::Field field = zek::resolve_field(c, g.displacement, &run.stream, false);
            for (size_t i = 0; i < g.subpath_count; ++i)
                out.push_back(zek::displace_subpath(c, g.subpaths[i], field, g.bounds));
        } catch (const zek::CompileUnwind&) {
            error = zek::test::diagnostic_text(c->diag);
            EXPECT_EQ(c->diag.span_start, 0);
            EXPECT_EQ(c->diag.span_end, 0);
        }
    }

    std::string text() const {
        if (!error.empty()) return error;
        std::string s;
        for (const zek::Subpath& p : out) s += (s.empty() ? "" : " / ") + zek::test::subpath_text(p);
        return s;
    }
};

// The points of a displaced subpath, the M first.
std::vector<zek::Point> points_of(const zek::Subpath& s) {
    std::vector<zek::Point> p{{s.segments[0].values[0], s.segments[0].values[1]}};
    for (size_t i = 0; i + 1 < s.point_count; i += 2) p.push_back({s.points[i], s.points[i + 1]});
    return p;
}

TEST(Displace, CircleWithTheNeutralFieldKeepsItsArcPoints) {
    // Step sqrt(0.25/8) radians: 36 arc points, the last repeating the M and
    // dropped as the contour closes; chords of about 1.39 need no split.
    DisplaceRun d("C888|W");
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.out.size(), 1u);
    const zek::Subpath& s = d.out[0];
    EXPECT_EQ(s.segment_count, 1u);
    EXPECT_EQ(s.segments[0].kind, 'M');
    EXPECT_EQ(s.has_points, 1);
    EXPECT_EQ(s.closed, 1);
    const std::vector<zek::Point> p = points_of(s);
    ASSERT_EQ(p.size(), 36u);
    for (int32_t j = 0; j < 36; ++j) {
        const zek::StepSinCos v = zek::step_sincos(0, 1, j == 0 ? 36 : j, 36);
        EXPECT_EQ(p[static_cast<size_t>(j)].x, v.cos * 8 + 8) << j;
        EXPECT_EQ(p[static_cast<size_t>(j)].y, v.sin * 8 + 8) << j;
    }
    EXPECT_EQ(d.run.scratch.c->sampler_points_used, 36u);
}

TEST(Displace, FieldAboveOneHalfPushesOutward) {
    // t = 0.75 moves 16 units out: radius 24.  t = 0.25 moves 16 units in:
    // each point passes through the centre to radius 8 on the other side.
    DisplaceRun grow("C888|m");
    DisplaceRun shrink("C888|G");
    DisplaceRun still("C888|W");
    ASSERT_EQ(grow.error + shrink.error + still.error, "");
    const auto g = points_of(grow.out[0]), s = points_of(shrink.out[0]), o = points_of(still.out[0]);
    ASSERT_EQ(g.size(), 36u);
    for (size_t j = 0; j < o.size(); ++j) {
        EXPECT_NEAR(std::hypot(g[j].x - 8, g[j].y - 8), 24, 1e-12) << j;
        EXPECT_NEAR(s[j].x - 8, -(o[j].x - 8), 1e-12) << j;
        EXPECT_NEAR(s[j].y - 8, -(o[j].y - 8), 1e-12) << j;
    }
}

TEST(Displace, LongEdgesSplitIntoPiecesOfAtMostTwoUnits) {
    // 10 × 6: the long edges get 5 pieces, the short ones 3; 16 points.
    DisplaceRun d("R00A60|W");
    EXPECT_EQ(d.text(), "M 0 0 D 2 0 4 0 6 0 8 0 10 0 10 2 10 4 10 6 8 6 6 6 4 6 2 6 0 6 0 4 0 2");
    // Corners move along the diagonal, edge points straight out.
    DisplaceRun out("R00A60|m");
    const auto p = points_of(out.out[0]);
    EXPECT_NEAR(p[0].x, -16 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(p[0].y, -16 / std::sqrt(2.0), 1e-12);
    EXPECT_EQ(p[1].x, 2);
    EXPECT_EQ(p[1].y, -16);
}

TEST(Displace, OpenEndsAndReversals) {
    // (0,0) → (4,0) → (1,0): the ends use their one normal; at the reversal
    // the normals cancel and the outgoing one wins.  t = 34/64 moves 2 units.
    DisplaceRun d("P004010|Y");
    EXPECT_EQ(d.text(), "M 0 -2 D 2 -2 4 2 2.5 2 1 2");
    EXPECT_EQ(d.out[0].closed, 0);
}

TEST(Displace, TinyArcsTakeEighthTurns) {
    DisplaceRun d(".C0W0W01|W");
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(points_of(d.out[0]).size(), 8u);
}

// The point of a cubic at t by de Casteljau, for checking flattened points.
zek::Point cubic_at(double t, const double* v) {
    auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    double x[4] = {v[0], v[2], v[4], v[6]}, y[4] = {v[1], v[3], v[5], v[7]};
    for (int n = 3; n > 0; --n)
        for (int i = 0; i < n; ++i) x[i] = lerp(x[i], x[i + 1]), y[i] = lerp(y[i], y[i + 1]);
    return {x[0], y[0]};
}

double distance_to_curve(zek::Point p, const std::vector<zek::Point>& dense) {
    double best = std::numeric_limits<double>::infinity();
    for (const zek::Point& q : dense) best = std::fmin(best, std::hypot(p.x - q.x, p.y - q.y));
    return best;
}

TEST(Displace, CurvesFlattenWithinTheTolerance) {
    const double v[8] = {0, 0, 0, 40, 40, 40, 40, 0};
    DisplaceRun d("B#0,0,0,40,40,40,40,0|W");
    ASSERT_EQ(d.error, "");
    const auto p = points_of(d.out[0]);
    std::vector<zek::Point> dense;
    for (int i = 0; i <= 20000; ++i) dense.push_back(cubic_at(i / 20000.0, v));
    EXPECT_EQ(p.front().x, 0);
    EXPECT_EQ(p.back().x, 40);
    EXPECT_EQ(p.back().y, 0);
    for (size_t j = 0; j + 1 < p.size(); ++j) {
        const double edge = std::hypot(p[j + 1].x - p[j].x, p[j + 1].y - p[j].y);
        EXPECT_LE(edge, 2.0) << j;
        EXPECT_GT(edge, 0.0) << j;
        const zek::Point mid{(p[j].x + p[j + 1].x) / 2, (p[j].y + p[j + 1].y) / 2};
        EXPECT_LE(distance_to_curve(mid, dense), 0.03125) << j;
    }
}

TEST(Displace, Failures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A line back to the start leaves one distinct point.
        {"P0000|W", "error: a displaced subpath with no nonzero edge [6.4,1,4,displacement]"},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplaceRun(c.first).text(), c.second) << c.first;
}

// Displaces a hand-made subpath (shapes no token can spell).
std::string displace_segments(const std::vector<zek::Segment>& segments, const zek::Field& field) {
    zek::test::ScratchContext scratch;
    zek::Subpath s{};
    for (const zek::Segment& seg : segments) zek::push_segment(scratch.c, &s, seg);
    const double bounds[4] = {0, 0, 1, 1};
    try {
        return zek::test::subpath_text(zek::displace_subpath(scratch.c, s, field, bounds));
    } catch (const zek::CompileUnwind&) {
        return zek::test::diagnostic_text(scratch.c->diag);
    }
}

TEST(Displace, FailuresOnHandMadeSubpaths) {
    const zek::Field neutral{};
    const zek::Segment m = zek::make_segment('M', 2, 0, 0);
    EXPECT_EQ(displace_segments({m}, neutral),
              "error: a displaced subpath with no nonzero edge [6.4,1,4,displacement]");
    // Distinct points whose edge squares to zero.
    EXPECT_EQ(displace_segments({m, zek::make_segment('L', 2, 1e-200, 0)}, neutral),
              "error: a displaced subpath with a zero-length edge [6.4,1,4,displacement]");
    // Far-flung controls: still not flat after 16 halvings.
    EXPECT_EQ(displace_segments({m, zek::make_segment('C', 6, 1e9, 1e9, -1e9, 1e9, 0, 0)}, neutral),
              "error: curve subdivision deeper than 16 [6.4,1,2,sampler]");
    zek::Field broken{};
    broken.present = 1;
    broken.base.kind = zek::TERM_CONST;
    broken.base.params[0] = std::numeric_limits<double>::quiet_NaN();
    broken.base.param_count = 1;
    EXPECT_EQ(displace_segments({m, zek::make_segment('L', 2, 1, 0)}, broken),
              "error: non-finite field arithmetic [6.1,1,4,field]");
}

// ===========================================================================
// Budgets
// ===========================================================================

const char kPerSubpath[] =
    "error: canonical sampler points per subpath exceed the profile budget [9,1,5,budget]";
const char kPerDocument[] =
    "error: canonical sampler points per document exceed the profile budget [9,1,5,budget]";

size_t arena_bytes(const zek::CompileContext* c) {
    size_t total = 0;
    for (const zek::ArenaBlock* b = c->arena_head; b != nullptr; b = b->next) total += b->capacity;
    return total;
}

TEST(SamplerBudget, PerSubpathLimitIsInclusive) {
    // One straight edge of 2046 units: 1023 pieces, 1024 points.
    DisplaceRun fits("P#0,0,2046,0|W", zek::FAMILY_ICON);
    ASSERT_EQ(fits.error, "");
    EXPECT_EQ(points_of(fits.out[0]).size(), 1024u);
    EXPECT_EQ(fits.run.scratch.c->sampler_points_used, 1024u);
    EXPECT_EQ(DisplaceRun("P#0,0,2048,0|W", zek::FAMILY_ICON).text(), kPerSubpath);
    EXPECT_EQ(DisplaceRun("P#0,0,2048,0|W", zek::FAMILY_ART).error, "");
}

TEST(SamplerBudget, RunawayContourStopsBeforeMemoryGrows) {
    // About 22700 canonical points: fine for the art profile, and stopped by
    // the running check near 1025 points under the icon profile.
    const std::string token =
        "P#0,0,4096,4096,-4096,4096,4096,-4096,-4096,-4096,4096,4096|W";
    DisplaceRun art(token, zek::FAMILY_ART);
    ASSERT_EQ(art.error, "");
    EXPECT_GT(points_of(art.out[0]).size(), 22000u);
    EXPECT_GT(arena_bytes(art.run.scratch.c), 350000u); // the displaced points

    DisplaceRun icon(token, zek::FAMILY_ICON);
    EXPECT_EQ(icon.text(), kPerSubpath);
    EXPECT_LT(arena_bytes(icon.run.scratch.c), 200000u);
}

TEST(SamplerBudget, PerDocumentLimitCountsEverySubpath) {
    GeometryRun run("P#0,0,2046,0,P0011|W", ReadOptions{4503, zek::FAMILY_ICON, 0});
    ASSERT_EQ(run.error, "");
    zek::CompileContext* c = run.scratch.c;
    const zek::Geometry& g = run.list.items[0];
    const zek::Field field = zek::resolve_field(c, g.displacement, &run.stream, false);
    // 64 subpaths of 1024 points fill the document budget exactly ...
    for (int i = 0; i < 64; ++i) zek::displace_subpath(c, g.subpaths[0], field, g.bounds);
    EXPECT_EQ(c->sampler_points_used, 65536u);
    // ... and a two-point subpath after them is one too many.
    try {
        zek::displace_subpath(c, g.subpaths[1], field, g.bounds);
        ADD_FAILURE() << "the document budget did not stop the sampler";
    } catch (const zek::CompileUnwind&) {
        EXPECT_EQ(zek::test::diagnostic_text(c->diag), kPerDocument);
    }
}

TEST(DisplacementWork, EachPointIsChargedWithItsFieldsTermsBeforeItMoves) {
    // One straight edge sampled into 1024 points, displaced by a field of
    // each kind: moving a point is 10 units, an octave of noise 4, a conic
    // angle or any other random term 1.
    struct Case {
        const char* token;
        uint64_t per_point;
    };
    const Case cases[] = {
        {"P#0,0,2046,0|W", 10},
        {"P#0,0,2046,0|?F1", 14},
        {"P#0,0,2046,0|?F1G", 10 + 4 * 16},
        {"P#0,0,2046,0|?F1G?F13?F", 10 + 4 * 16 + 4 * 3 + 1},
    };
    for (const Case& k : cases) {
        GeometryRun run(k.token, ReadOptions{4503, zek::FAMILY_ART, 0});
        ASSERT_EQ(run.error, "") << k.token;
        zek::CompileContext* c = run.scratch.c;
        const zek::Geometry& g = run.list.items[0];
        const zek::Field field = zek::resolve_field(c, g.displacement, &run.stream, false);
        // The bound is inclusive: a document may use all of it ...
        c->displacement_work_used = zek::kMaxDisplacementWork - 1024 * k.per_point;
        zek::displace_subpath(c, g.subpaths[0], field, g.bounds);
        EXPECT_EQ(c->displacement_work_used, zek::kMaxDisplacementWork) << k.token;
        // ... and not a point more, which fails before the subpath's output
        // is made.
        const size_t before = arena_bytes(c);
        try {
            zek::displace_subpath(c, g.subpaths[0], field, g.bounds);
            ADD_FAILURE() << k.token << ": the work bound did not stop the displacement";
        } catch (const zek::CompileUnwind&) {
            EXPECT_EQ(zek::test::diagnostic_text(c->diag),
                      "error: displacement work budget exceeded [9,1,5,budget]");
        }
        EXPECT_EQ(arena_bytes(c), before) << k.token;
    }
}

} // namespace

