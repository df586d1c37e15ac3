// Paint evaluation and compositing.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "raster/raster_fixture.h"
#include "scene/field.h"
#include "scene/hash.h"

namespace zek::test {
namespace {

// A full-coverage 1x1 pixel at (0, 0) under an item covering the canvas.
TestItem full_square() {
    TestItem item;
    item.rect(0, 0, 64, 64);
    return item;
}

void set_pixel(Canvas& c, int x, int y, double r, double g, double b, double a) {
    double* px = c.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(c.width) +
                                    static_cast<size_t>(x)) * 4;
    px[0] = r;
    px[1] = g;
    px[2] = b;
    px[3] = a;
}

TEST(Composite, OverEraseAndDirectAlpha) {
    struct Case {
        const char* name;
        uint8_t op;
        bool direct;
        double k;
        double coverage_x1; // right edge of a rect from x = 0 in pixel 0
        double expect[4];
    } cases[] = {
        // (0.2, 0.4, 0.6, 0.8) under a half-transparent (1, 0.5, 0, 0.5):
        // w = 0.5: P (1 - w) + c w.
        {"over", PAINT_OVER, false, 0, 1, {0.6, 0.45, 0.3, 0.9}},
        // half coverage: w = 0.25.
        {"over half", PAINT_OVER, false, 0, 0.5, {0.4, 0.425, 0.45, 0.85}},
        // erase multiplies everything by 1 - w.
        {"out", PAINT_OUT, false, 0, 1, {0.1, 0.2, 0.3, 0.4}},
        // direct alpha K = 0.5 ignores the op: w K = 0.25.
        {"direct", PAINT_OUT, true, 0.5, 1, {0.4, 0.425, 0.45, 0.85}},
    };
    for (const Case& k : cases) {
        Canvas c(1, 1);
        set_pixel(c, 0, 0, 0.2, 0.4, 0.6, 0.8);
        c.state.direct_alpha = k.direct;
        c.state.direct_alpha_value = k.k;
        TestItem item;
        item.rect(0, 0, k.coverage_x1, 1);
        item.fill.solid(1, 0.5, 0, 0.5);
        item.fill.paint.op = k.op;
        c.draw(item);
        for (int ch = 0; ch < 4; ++ch) EXPECT_DOUBLE_EQ(c.at(0, 0)[ch], k.expect[ch]) << k.name;
    }
}

TEST(Composite, OpaqueEraseClearsAndOpaqueOverReplaces) {
    Canvas c(2, 1);
    set_pixel(c, 0, 0, 0.3, 0.3, 0.3, 0.5);
    set_pixel(c, 1, 0, 0.3, 0.3, 0.3, 0.5);
    TestItem erase;
    erase.rect(0, 0, 1, 1);
    erase.fill.paint.op = PAINT_OUT;
    c.draw(erase);
    TestItem over;
    over.rect(1, 0, 2, 1);
    over.fill.solid(0.25, 0.5, 0.75, 1);
    c.draw(over);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(c.at(0, 0)[ch], 0.0);
    EXPECT_EQ(c.at(1, 0)[0], 0.25);
    EXPECT_EQ(c.at(1, 0)[2], 0.75);
    EXPECT_EQ(c.at(1, 0)[3], 1.0);
}

// Colour of a prepared paint at parameter t.
// The paint's colour at t.  Prepared the straightforward way: a paint whose
// field is the same everywhere would otherwise be reduced to its one colour.
std::array<double, 4> ramp_at(TestPaint& paint, double t) {
    Canvas c(1, 1);
    const double bounds[4] = {0, 0, 64, 64};
    PreparedPaint p;
    set_fast_paths(false);
    EXPECT_TRUE(prepare_paint(&c.state, paint.get(), bounds, &p));
    set_fast_paths(true);
    std::array<double, 4> out{};
    paint_colour(p, t, out.data());
    return out;
}

TEST(Composite, FullCoverageRunsInLanesAreTheScalarRuns) {
    // Runs of every length up to a few pixels past two registers, over
    // pixels that hold zeros of both signs, subnormals, ones, infinities and
    // NaN, scaled by keeps that round, with adds that hold -0 and NaN, and
    // erasing (no add): every level gives the scalar form's bits.  Which of
    // two NaN operands a sum passes on is the instruction's operand order,
    // which a compiler may swap (the sum commutes), so a NaN need only be
    // a NaN.
    const double specials[] = {0.0, -0.0, 5e-324, -2.5e-310, 1.0, 0.1, 0.7,
                               kInf, -kInf, kNaN, 1e300, 0.3333333333333333};
    const double keeps[] = {0.0, 0.3, 1.0 / 3.0, 0.999999999999, 1.0, -0.0};
    const double adds[][4] = {{0.1, 0.2, 0.3, 0.7}, {-0.0, 0.0, kNaN, 1e-320}, {1, 1, 1, 1}};
    std::mt19937_64 rng(11);
    for (int64_t count = 0; count <= 11; ++count) {
        std::vector<double> start(4 * static_cast<size_t>(count) + 4);
        for (double& v : start) v = specials[rng() % std::size(specials)];
        for (const double keep : keeps) {
            for (int which = -1; which < static_cast<int>(std::size(adds)); ++which) {
                const double* add = which < 0 ? nullptr : adds[which];
                std::vector<double> want = start;
                ASSERT_TRUE(scale_add_at(0, want.data(), count, keep, add));
                for (int level = 1; level <= 2; ++level) {
                    std::vector<double> got = start;
                    if (!scale_add_at(level, got.data(), count, keep, add)) continue;
                    for (size_t i = 0; i < got.size(); ++i) {
                        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
                        ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i]))
                            << "level " << level << ", " << count << " pixels, keep " << keep
                            << ", add " << which << ", value " << i;
                    }
                }
            }
        }
    }
}

TEST(Ramps, StopsAndPicking) {
    TestPaint ramp;
    ramp.ramp({{1, 0, 0, 1, 0}, {0, 1, 0, 1, 0.5}, {0, 0, 1, 1, 0.5}, {1, 1, 1, 1, 1}})
        .base(term(TERM_CONST, {0}));
    struct Case {
        double t;
        std::array<double, 4> rgba;
    } cases[] = {
        {0, {1, 0, 0, 1}},
        {0.25, {0.5, 0.5, 0, 1}},   // halfway to the first 0.5 stop
        {0.5, {0, 0, 1, 1}},        // hard edge: at the position, the second stop
        {0.75, {0.5, 0.5, 1, 1}},
        {1, {1, 1, 1, 1}},
    };
    for (const Case& k : cases) EXPECT_EQ(ramp_at(ramp, k.t), k.rgba) << k.t;

    TestPaint set;
    set.ramp({{0, 0, 0, 1, 0}, {1, 0, 0, 1, 0}, {0, 1, 0, 1, 0}, {0, 0, 1, 1, 0}}, PAINT_SET)
        .base(term(TERM_CONST, {0}));
    EXPECT_EQ(ramp_at(set, 0.999), (std::array<double, 4>{0, 0, 1, 1}));
    EXPECT_EQ(ramp_at(set, 1), (std::array<double, 4>{0, 0, 1, 1}));
    EXPECT_EQ(ramp_at(set, 0.25), (std::array<double, 4>{1, 0, 0, 1}));
    EXPECT_EQ(ramp_at(set, 0.2499), (std::array<double, 4>{0, 0, 0, 1}));
}

TEST(Ramps, PremultipliedFadeKeepsItsHue) {
    // Opaque red to transparent blue: no blue ever shows, alpha is 1 - f.
    TestPaint fade;
    fade.ramp({{1, 0, 0, 1, 0}, {0, 0, 1, 0, 1}}).base(term(TERM_CONST, {0}));
    for (double t : {0.0, 0.25, 0.5, 0.875}) {
        auto c = ramp_at(fade, t);
        EXPECT_EQ(c[0], 1.0) << t;
        EXPECT_EQ(c[2], 0.0) << t;
        EXPECT_EQ(c[3], 1 - t) << t;
    }
    EXPECT_EQ(ramp_at(fade, 1), (std::array<double, 4>{0, 0, 1, 0}));
}

TEST(Ramps, LinearAndOklabSpaces) {
    // Black to white at t = 0.5: linear light gives the encoding of 0.5;
    // OKLab's lightness is a cube root, so its middle grey is darker still
    // in light and lighter than sRGB's 0.5 in code value.
    TestPaint linear;
    linear.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}, PAINT_RAMP, SPACE_LINEAR)
        .base(term(TERM_CONST, {0}));
    auto l = ramp_at(linear, 0.5);
    EXPECT_NEAR(l[0], 0.7353569830524495, 1e-12);
    EXPECT_EQ(l[0], l[1]);
    TestPaint oklab;
    oklab.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}, PAINT_RAMP, SPACE_OKLAB)
        .base(term(TERM_CONST, {0}));
    auto o = ramp_at(oklab, 0.5);
    EXPECT_NEAR(o[0], 0.3889, 2e-3); // L = 0.5 -> linear 0.125 -> sRGB 0.389
    EXPECT_NEAR(o[1], o[0], 1e-6);
    // Stop colours survive the round trip through each space, up to the
    // standards' own constants: the sRGB breakpoints 0.04045 and 0.0031308
    // disagree in the eighth digit, and the published OKLab matrices are
    // inverses to about seven digits.
    for (double v : {0.0, 0.02, 0.04045, 0.3, 0.9, 1.0}) {
        EXPECT_NEAR(srgb_encode(srgb_decode(v)), v, 1e-7) << v;
        double rgb[3] = {srgb_decode(v), srgb_decode(1 - v), srgb_decode(v / 2)}, lab[3], back[3];
        linear_to_oklab(rgb, lab);
        oklab_to_linear(lab, back);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], rgb[i], 1e-6) << v;
    }
    double white[3] = {1, 1, 1}, lab[3];
    linear_to_oklab(white, lab);
    EXPECT_NEAR(lab[0], 1, 1e-7);
    EXPECT_NEAR(lab[1], 0, 1e-7);
}

// The parameter of every pixel of a 16x16 target against the plain field
// evaluation at the same item-space point.
void expect_matches_field(TestPaint& paint, const double xform[6], int n, const char* what) {
    Canvas c(16, 16, n, 3, -2);
    const double bounds[4] = {2, 3, 40, 30};
    PreparedPaint p;
    ASSERT_TRUE(prepare_paint(&c.state, paint.get(), bounds, &p));
    Affine inv = inverse_transform(xform);
    double s = c.state.scale;
    for (int64_t row = 0; row < 16; ++row) {
        for (int64_t col = 0; col < 16; ++col) {
            double t = -1;
            ASSERT_TRUE(paint_parameter(c.state.worker, &p, inv, col, row, &t)) << what;
            double X = (static_cast<double>(3 + col) + 0.5) / s;
            double Y = (static_cast<double>(-2 + row) + 0.5) / s;
            double x = (X * inv.a + Y * inv.c) + inv.e, y = (X * inv.b + Y * inv.d) + inv.f;
            double expect = evaluate_field(paint.paint.field, x, y, bounds);
            ASSERT_EQ(std::bit_cast<uint64_t>(t), std::bit_cast<uint64_t>(expect))
                << what << " at " << col << "," << row;
        }
    }
}

TEST(FieldPaint, ParameterEqualsFieldEvaluationBitForBit) {
    // Every base kind, with noise and fbm terms whose cached cells are hit
    // by neighbouring pixels and missed across cell borders.
    const double xform[6] = {0.8, 0.3, -0.25, 1.1, 5, -3};
    FieldTerm bases[] = {
        term(TERM_CONST, {0.4}),           term(TERM_LINEAR, {1, 2, 30, 20}),
        term(TERM_RADIAL, {20, 15, 18}),   term(TERM_CONIC, {12, 9, 0.3}),
        term(TERM_DIR, {0.125}),           term(TERM_BBOX, {}),
        term(TERM_DIR, {0.1}),
    };
    for (const FieldTerm& base : bases) {
        for (int octaves : {1, 3, 16}) {
            TestPaint paint;
            paint.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}).base(base);
            paint.random(term(TERM_UNIFORM, {0.05}));
            paint.random(term(TERM_NOISE, {20, 1.5}, 77));
            paint.random(term(TERM_FBM, {30, 3.25, static_cast<double>(octaves)}, 12345));
            paint.random(term(TERM_NOISE, {-10, 0.4}, 3));
            expect_matches_field(paint, xform, 64, term_kind_names[base.kind]);
            expect_matches_field(paint, xform, 1000, term_kind_names[base.kind]);
        }
    }
    TestPaint none;
    none.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}).random(term(TERM_FBM, {64, 0.75, 5}, 9));
    none.paint.has_field = 1;
    expect_matches_field(none, xform, 777, "no base");
}

TEST(FieldPaint, NoiseCacheNeverChangesAValue) {
    // Seeded points in a random walk: most land in the cell of their
    // predecessor, some jump, some sit on whole numbers or at -0.  The item
    // transform is a translation chosen so pixel (0, 0) maps to the point.
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> step(-0.3, 0.3);
    std::uniform_real_distribution<double> jump(-40, 40);
    Canvas c(1, 1);
    TestPaint paint;
    paint.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}});
    paint.random(term(TERM_NOISE, {64, 1}, 4242));
    paint.random(term(TERM_FBM, {64, 0.5, 16}, 17));
    const double bounds[4] = {0, 0, 1, 1};
    PreparedPaint p;
    ASSERT_TRUE(prepare_paint(&c.state, paint.get(), bounds, &p));
    double centre = 0.5 / c.state.scale;
    double x = 0.25, y = 0.75;
    for (int i = 0; i < 20000; ++i) {
        x = i % 97 == 0 ? jump(rng) : x + step(rng);
        y = i % 89 == 0 ? jump(rng) : y + step(rng);
        if (i % 13 == 0) x = std::floor(x);
        if (i % 101 == 0) y = -0.0;
        Affine at{1, 0, 0, 1, x - centre, y - centre};
        double t = -1;
        ASSERT_TRUE(paint_parameter(c.state.worker, &p, at, 0, 0, &t));
        double px = (centre * at.a + centre * at.c) + at.e;
        double py = (centre * at.b + centre * at.d) + at.f;
        double expect = evaluate_field(paint.paint.field, px, py, bounds);
        ASSERT_EQ(std::bit_cast<uint64_t>(t), std::bit_cast<uint64_t>(expect)) << px << "," << py;
    }
}

TEST(FieldPaint, AFieldTheSameEverywhereMakesOneColour) {
    const double bounds[4] = {0, 0, 64, 64};
    Canvas c(1, 1);
    TestPaint paint;
    paint.ramp({{1, 0, 0, 1, 0}, {0, 0, 1, 0.5, 1}}, PAINT_RAMP, SPACE_OKLAB)
        .random(term(TERM_UNIFORM, {0.125}));
    paint.paint.has_field = 1;
    PreparedPaint p;
    ASSERT_TRUE(prepare_paint(&c.state, paint.get(), bounds, &p));
    EXPECT_TRUE(p.constant);
    std::array<double, 4> colour{p.colour[0], p.colour[1], p.colour[2], p.colour[3]};
    EXPECT_EQ(colour, ramp_at(paint, 0.625));
    // A t that is not finite stays per pixel, where the first covered pixel
    // reports it.
    TestPaint broken;
    broken.ramp({{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}}).random(term(TERM_UNIFORM, {HUGE_VAL}));
    broken.paint.has_field = 1;
    ASSERT_TRUE(prepare_paint(&c.state, broken.get(), bounds, &p));
    EXPECT_FALSE(p.constant);
    const double id[6] = {1, 0, 0, 1, 0, 0};
    double t = 0;
    EXPECT_FALSE(paint_parameter(c.state.worker, &p, inverse_transform(id), 0, 0, &t));
    EXPECT_EQ(c.state.worker->worker_code, RASTER_NON_FINITE);
}

TEST(FieldPaint, GrainHashesDevicePixels) {
    const double bounds[4] = {0, 0, 64, 64};
    const double id[6] = {1, 0, 0, 1, 0, 0};
    Affine inv = inverse_transform(id);
    TestPaint paint;
    paint.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}).random(term(TERM_GRAIN, {32}, 99));
    paint.paint.has_field = 1;
    auto grain_t = [&](int n, int32_t ox, int32_t oy, int64_t col, int64_t row) {
        Canvas c(4, 4, n, ox, oy);
        PreparedPaint p;
        EXPECT_TRUE(prepare_paint(&c.state, paint.get(), bounds, &p));
        double t = -1;
        EXPECT_TRUE(paint_parameter(c.state.worker, &p, inv, col, row, &t));
        return t;
    };
    // The formula at device pixel (5, 7).
    uint32_t h = hash32(hash32(hash32(99) + 5u) + 7u);
    double expect = 0.5 + (static_cast<double>(h >> 8) * 0x1p-23 - 1) * (32 * 0.015625);
    expect = expect < 0 ? 0 : expect > 1 ? 1 : expect;
    EXPECT_EQ(grain_t(64, 0, 0, 5, 7), expect);
    // Same device pixel through a window at (4, 4): same value.
    EXPECT_EQ(grain_t(64, 4, 4, 1, 3), expect);
    // Same canvas point at another output size: another pixel, another value.
    EXPECT_NE(grain_t(128, 0, 0, 10, 14), grain_t(64, 0, 0, 5, 7));
}

TEST(FieldPaint, BaseKindEdgeCases) {
    const double id[6] = {1, 0, 0, 1, 0, 0};
    Affine inv = inverse_transform(id);
    auto t_at = [&](const FieldTerm& base, const double bounds[4], int64_t col, int64_t row) {
        Canvas c(64, 64);
        TestPaint paint;
        paint.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}).base(base);
        PreparedPaint p;
        EXPECT_TRUE(prepare_paint(&c.state, paint.get(), bounds, &p));
        double t = -1;
        EXPECT_TRUE(paint_parameter(c.state.worker, &p, inv, col, row, &t));
        return t;
    };
    const double flat[4] = {5, 5, 5, 5};
    EXPECT_EQ(t_at(term(TERM_BBOX, {}), flat, 9, 9), 0.0);
    const double box[4] = {0, 0, 64, 64};
    // Conic about a pixel centre: t = 0 there; start 0.25 straight above
    // (smaller y) gives 0.5.
    EXPECT_EQ(t_at(term(TERM_CONIC, {10.5, 10.5, 0.25}), box, 10, 10), 0.0);
    EXPECT_EQ(t_at(term(TERM_CONIC, {10.5, 10.5, 0.25}), box, 10, 4), 0.5);
    // Direction 1/4 turn across y in [8, 24): t = (y - 8) / 16.
    const double band[4] = {0, 8, 64, 24};
    EXPECT_EQ(t_at(term(TERM_DIR, {0.25}), band, 40, 15), 7.5 / 16);
}

TEST(FieldPaint, NonFiniteParameterStopsTheScan) {
    // A noise term with scale 0 divides by zero at every pixel.
    Canvas c(4, 4);
    TestItem item = full_square();
    item.fill.ramp({{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}}).random(term(TERM_NOISE, {1, 0}, 1));
    c.draw(item);
    EXPECT_EQ(c.state.error_code, RASTER_NON_FINITE);
    EXPECT_EQ(c.error(), "non-finite field arithmetic");
    EXPECT_EQ(c.state.worker->worker_code, RASTER_NON_FINITE);
    EXPECT_EQ(c.total_alpha(), 0.0);
    // The row was left clean for whoever scans next.
    for (size_t i = 0; i < c.state.worker->row_capacity; ++i)
        EXPECT_EQ(c.state.worker->row[i], 0.0);
}

TEST(FieldPaint, RowParametersAreThePixelByPixelValues) {
    // Each base and random term computed a row at a time, in every form,
    // against the scalar form (field_value per pixel with its device pixel),
    // bit for bit: plain transforms, huge ones that overflow, a zero radius,
    // uniform terms that overflow or come back into range, noise and fBm on
    // both sides of the lattice's origin and out where the lanes hand their
    // pixels back to the scalar form, and grain across device columns that
    // wrap.
    FieldTerm none{};
    none.kind = TERM_KIND_COUNT;
    struct Case {
        FieldTerm base;
        double xform[6];
        std::vector<FieldTerm> randoms;
        int64_t device_x = 3;
    };
    const auto uniform = [](double u) { return term(TERM_UNIFORM, {u}); };
    const std::vector<Case> cases = {
        {term(TERM_LINEAR, {1, 2, 30, 20}), {0.8, 0.3, -0.25, 1.1, 5, -3}, {}},
        {term(TERM_LINEAR, {1, 2, 30, 20}), {1, 0, 0, 1, 0, 0}, {uniform(0.05), uniform(-0.3)}},
        {term(TERM_LINEAR, {3, 3, 3, 3}), {1, 0, 0, 1, 0, 0}, {}}, // 0 / 0
        {term(TERM_RADIAL, {20, 15, 18}), {0.5, 0, 0, 2, 1, 1}, {uniform(0.25)}},
        {term(TERM_RADIAL, {20, 15, 0}), {1, 0, 0, 1, 0, 0}, {}}, // d / 0
        {term(TERM_RADIAL, {20, 15, 18}), {1e300, 0, 0, 1e300, 0, 0}, {}},
        {term(TERM_DIR, {0.125}), {0.8, 0.3, -0.25, 1.1, 5, -3}, {uniform(1e308), uniform(1e308)}},
        {term(TERM_DIR, {0.375}), {1, 0, 0, 1, 0, 0}, {uniform(1e308), uniform(-1e308)}},
        {term(TERM_BBOX, {}), {1, 0.5, 0.5, 1, -7, 2}, {uniform(-2)}},
        // Conic bases through their centre, along both axes and the
        // diagonals, at every range of the arctangent, and overflowing.
        {term(TERM_CONIC, {20.5, 17.25, 0.125}), {1, 0, 0, 1, 0, 0}, {}},
        {term(TERM_CONIC, {20.5, 0.5, -0.3}), {1, 0, 0, 1, 0, 0}, {uniform(0.2)}},
        {term(TERM_CONIC, {12, -3, 0.7}), {0.8, 0.3, -0.25, 1.1, 5, -3}, {}},
        {term(TERM_CONIC, {3, 4, 0}), {1e300, 0, 0, 1e300, 0, 0}, {}},
        {term(TERM_CONIC, {30, 10, 0.5}), {1, 0, 0, 1, 0, 0}, {term(TERM_NOISE, {10, 2}, 8)}},
        {term(TERM_RADIAL, {20, 15, 18}), {0.8, 0.3, -0.25, 1.1, 5, -3},
         {term(TERM_FBM, {20, 4, 4}, 2208728496u)}},
        {term(TERM_LINEAR, {0, 32, 64, 32}), {1, 0, 0, 1, -30, -9},
         {term(TERM_FBM, {32, 1.5, 16}, 676388508u), uniform(0.1)}},
        {term(TERM_BBOX, {}), {1, 0, 0, 1, 0, 0}, {term(TERM_GRAIN, {4}, 217601284u)}, -2},
        {term(TERM_BBOX, {}), {1, 0, 0, 1, 0, 0}, {term(TERM_GRAIN, {4}, 9)}, 4294967294},
        {none, {0.3, -1.2, 0.9, 0.2, -3, 11},
         {term(TERM_NOISE, {20, 0.7}, 77), term(TERM_GRAIN, {30}, 5), term(TERM_NOISE, {-8, 3})}},
        {term(TERM_CONST, {0.25}), {1, 0, 0, 1, 0, 0}, {term(TERM_NOISE, {64, 1}, 1)}},
        // Noise coordinates near 2^30 (lanes on both sides of the bound),
        // across 2^31, past 2^32 (the lattice wraps), and infinite.
        {none, {1, 0, 0, 1, -1073741800, 1073741790}, {term(TERM_NOISE, {20, 1}, 3)}},
        {none, {1, 0, 0, 1, 0, 0}, {term(TERM_FBM, {20, 0.25, 5}, 3), term(TERM_NOISE, {20, 1e-300})}},
        {none, {1, 0, 0, 1, -2147483600, 3}, {term(TERM_NOISE, {20, 1}, 3)}},
        {none, {1, 0, 0, 1, 8589934592.0, 3}, {term(TERM_FBM, {20, 1, 3})}},
        {term(TERM_RADIAL, {20, 15, 18}), {1, 0, 0, 1, 0, 0}, {term(TERM_NOISE, {1e308, 1}), uniform(1e308)}},
    };
    const double bounds[4] = {2, 4, 50, 40};
    std::mt19937_64 rng(20261215);
    std::uniform_real_distribution<double> column(-10, 80);
    std::vector<double> cx(67);
    for (double& x : cx) x = column(rng);
    // Pixels on the conic centres' columns and diagonals.
    for (double x : {20.5, 20.5, 36.5, 31.5, 4.5, 9.5, 20.5, 30.0, 30.0, 37.0, 23.0, 27.5})
        cx.push_back(x);
    for (const Case& c : cases) {
        Canvas canvas(64, 64);
        TestPaint paint;
        paint.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}});
        if (c.base.kind != TERM_KIND_COUNT) paint.base(c.base);
        for (const FieldTerm& random : c.randoms) paint.random(random);
        PreparedPaint p;
        ASSERT_TRUE(prepare_paint(&canvas.state, paint.get(), bounds, &p));
        const Affine inv = inverse_transform(c.xform);
        std::string what = c.base.kind != TERM_KIND_COUNT ? term_kind_names[c.base.kind] : "none";
        for (const FieldTerm& random : c.randoms) what += std::string(" ") + term_kind_names[random.kind];
        // Rows 7 and 11 below the first conic's centre meet columns 16
        // across at the ends of the arctangent's middle range (7/16, 11/16).
        for (double cy : {0.5, 17.25, -3.0, 24.25, 28.25}) {
            const int64_t device[2] = {c.device_x, static_cast<int64_t>(cy * 7)};
            std::vector<double> expected(cx.size(), -1);
            for (size_t i = 0; i < cx.size(); ++i) {
                const int64_t pixel[2] = {device[0] + static_cast<int64_t>(i), device[1]};
                expected[i] = field_value(p.field, (cx[i] * inv.a + cy * inv.c) + inv.e,
                                          (cx[i] * inv.b + cy * inv.d) + inv.f, pixel);
            }
            for (int level : {0, 1, 2}) {
                std::vector<double> got(cx.size(), -1);
                if (!row_parameters_at(level, p.field, inv, cx.data(), cy, device,
                                       static_cast<int64_t>(cx.size()), got.data())) {
                    ASSERT_NE(level, 0) << what;
                    continue;
                }
                for (size_t i = 0; i < cx.size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(expected[i]))
                        << what << " level " << level << " at " << cx[i] << ", " << cy;
            }
        }
    }
    // A direction field over bounds of no extent is left to the
    // pixel-by-pixel path.
    Canvas canvas(64, 64);
    TestPaint paint;
    paint.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}).base(term(TERM_DIR, {0.1}));
    PreparedPaint p;
    const double point[4] = {5, 5, 5, 5};
    ASSERT_TRUE(prepare_paint(&canvas.state, paint.get(), point, &p));
    double t[4];
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    const int64_t device[2] = {0, 0};
    EXPECT_FALSE(
        row_parameters_at(0, p.field, inverse_transform(identity), cx.data(), 1, device, 4, t));
}

TEST(FieldPaint, ANonFiniteRowParameterStopsWhereThePixelPathStops) {
    // Bounds 1e-308 wide make a direction field x / 1e-308: finite for the
    // first two pixel centres of a row, infinite from the third.  With the
    // row computed ahead, the scan still stops at that pixel, keeps what it
    // drew before it, and leaves the coverage row clean; so do ramps in
    // linear light and Oklab, whose colours a chunk encodes together, with
    // their parameters a row at a time and (with a noise term) pixel by
    // pixel.  A square from the top composites its first row at full
    // coverage; one from half a pixel down reads every cell of that row.
    // The first and last stops share a colour, so that a set's pick before
    // the pixel that stops the scan is the one a NaN would take.
    for (PaintKind kind : {PAINT_RAMP, PAINT_SET})
        for (PaintSpace space : {SPACE_SRGB, SPACE_LINEAR, SPACE_OKLAB})
            for (bool noise : {false, true})
                for (double top : {0.0, 0.5}) {
                    std::vector<double> pixels[2];
                    for (bool fast : {true, false}) {
                        set_fast_paths(fast);
                        Canvas c(8, 8);
                        TestItem item;
                        item.rect(0, top, 64, 64);
                        item.item.paint_bounds[2] = 1e-308;
                        item.fill.ramp({{1, 0, 0, 1, 0}, {0, 0, 1, 1, 0.5}, {1, 0, 0, 1, 1}}, kind,
                                       space)
                            .base(term(TERM_DIR, {0}));
                        if (noise) item.fill.random(term(TERM_NOISE, {-10, 0.4}, 3));
                        c.draw(item);
                        set_fast_paths(true);
                        const std::string what =
                            std::to_string(kind) + " " + std::to_string(space) +
                            (noise ? " noise " : " ") + std::to_string(top) +
                            (fast ? " fast" : " slow");
                        EXPECT_EQ(c.error(), "non-finite field arithmetic") << what;
                        EXPECT_EQ(c.total_alpha(), top == 0 ? 2.0 : 1.0) << what;
                        for (size_t i = 0; i < c.state.worker->row_capacity; ++i)
                            EXPECT_EQ(c.state.worker->row[i], 0.0) << what;
                        pixels[fast ? 0 : 1] = c.pixels;
                    }
                    EXPECT_TRUE(pixels[0] == pixels[1]) << space << " " << noise << " " << top;
                }
}

TEST(FieldPaint, FieldDrivenFillComposites) {
    // x-linear ramp black -> white over the 8-pixel row: each pixel's grey is
    // its centre's t.
    Canvas c(8, 1);
    TestItem item;
    item.rect(0, 0, 8, 1);
    item.fill.ramp({{0, 0, 0, 1, 0}, {1, 1, 1, 1, 1}}).base(term(TERM_LINEAR, {0, 0, 8, 0}));
    c.draw(item);
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(c.at(x, 0)[0], (x + 0.5) / 8) << x;
        EXPECT_EQ(c.alpha(x, 0), 1.0);
    }
}

TEST(Ramps, RememberedColoursEqualComputedOnes) {
    // One paint serves every pixel of the square and repeats of t hit its
    // colour memo; the reference prepares a fresh paint for every pixel.
    for (PaintSpace space : {SPACE_LINEAR, SPACE_OKLAB}) {
        Canvas canvas(24, 24);
        TestItem item;
        item.rect(0, 0, 24, 24);
        item.fill
            .ramp({{1, 0, 0, 1, 0}, {0, 0.5, 1, 0.5, 0.6}, {0.2, 1, 0.3, 1, 1}}, PAINT_RAMP, space)
            .base(term(TERM_RADIAL, {12, 12, 14}));
        canvas.draw(item);
        const SceneItem& drawn = item.get();
        Affine inverse = inverse_transform(drawn.xform);
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) {
                PreparedPaint fresh;
                ASSERT_TRUE(prepare_paint(&canvas.state, drawn.fill, drawn.paint_bounds, &fresh));
                double t = 0;
                ASSERT_TRUE(paint_parameter(canvas.state.worker, &fresh, inverse, x, y, &t));
                double rgba[4];
                paint_colour(fresh, t, rgba);
                const double* px = canvas.at(x, y);
                EXPECT_EQ(px[3], rgba[3]) << x << "," << y;
                for (int k = 0; k < 3; ++k) EXPECT_EQ(px[k], rgba[k] * rgba[3]) << x << "," << y;
            }
    }
}

TEST(Ramps, ColoursFourAtATimeAreThePixelByPixelOnes) {
    // Every form of the four-pixel colours against paint_colour_linear, bit
    // for bit with its flag: ramps in each space and sets, with stops out of
    // order, at one position, fading to alpha 0, and past either end; four
    // t taken in order (sharing a pair of stops but where they cross one)
    // and at random, with the stops' positions, -0, NaN and values outside
    // [0, 1] among them.
    const std::vector<std::vector<PaintStop>> stop_lists = {
        {{1, 0, 0, 1, 0}, {0, 0, 1, 1, 1}},
        {{1, 0, 0, 1, 0}, {0, 0.5, 1, 0.5, 0.6}, {0.2, 1, 0.3, 1, 1}},
        {{1, 0.2, 0, 0, 0.2}, {0, 0.5, 1, 0, 0.7}},            // alpha 0 throughout
        {{0.3, 0.1, 0.9, 1, 0.5}, {0.9, 0.8, 0.1, 0.25, 0.5}}, // one position
        {{0, 1, 0, 1, 0.8}, {1, 0, 1, 0.6, 0.1}, {0.5, 0.5, 0.5, 1, 0.4}}, // out of order
        {{0, 0, 0, 1, 0}, {1, 0, 0, 1, 0.2}, {0, 1, 0, 0.3, 0.4}, {0, 0, 1, 1, 0.6},
         {1, 1, 0, 0.8, 0.8}, {1, 1, 1, 1, 1}},
    };
    std::vector<double> ts;
    for (int i = 0; i <= 400; ++i) ts.push_back(-0.1 + 1.2 * i / 400);
    std::mt19937_64 rng(20261218);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 400; ++i) ts.push_back(unit(rng));
    for (double v : {0.0, -0.0, 0.2, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0, 0.1, 0.0, 1.0, 0.5, 0.5,
                     std::numeric_limits<double>::quiet_NaN(), 0.3, 0.3, 0.3})
        ts.push_back(v);
    for (int i = 0; i < 4; ++i) ts.push_back(std::numeric_limits<double>::quiet_NaN());
    for (PaintKind kind : {PAINT_RAMP, PAINT_SET})
        for (PaintSpace space : {SPACE_SRGB, SPACE_LINEAR, SPACE_OKLAB})
            for (const auto& stops : stop_lists) {
                Canvas canvas(8, 8);
                TestPaint paint;
                paint.ramp(stops, kind, space).base(term(TERM_LINEAR, {0, 0, 8, 0}));
                PreparedPaint p;
                const double bounds[4] = {0, 0, 8, 8};
                ASSERT_TRUE(prepare_paint(&canvas.state, paint.get(), bounds, &p));
                ASSERT_TRUE(ramp_lanes_apply(p));
                for (size_t first = 0; first + 4 <= ts.size(); first += 4) {
                    // Sets take t in [0, 1] only, as fields give them.
                    const double* t = ts.data() + first;
                    if (kind == PAINT_SET &&
                        !std::all_of(t, t + 4, [](double v) { return v >= 0 && v <= 1; }))
                        continue;
                    double want[4][4];
                    unsigned want_linear = 0;
                    for (unsigned i = 0; i < 4; ++i)
                        if (paint_colour_linear(p, t[i], want[i])) want_linear |= 1u << i;
                    for (int level : {0, 1}) {
                        double got[4][4];
                        unsigned linear = 0;
                        if (!ramp_colours_at(level, p, t, got, &linear)) continue;
                        const std::string what = "kind " + std::to_string(kind) + " space " +
                                                 std::to_string(space) + " stops " +
                                                 std::to_string(stops.size()) + " level " +
                                                 std::to_string(level) + " t " + std::to_string(t[0]);
                        ASSERT_EQ(linear, want_linear) << what;
                        for (int i = 0; i < 4; ++i)
                            for (int k = 0; k < 4; ++k)
                                ASSERT_EQ(std::bit_cast<uint64_t>(got[i][k]),
                                          std::bit_cast<uint64_t>(want[i][k]))
                                    << what << " pixel " << i << " channel " << k;
                    }
                }
            }
}

TEST(FieldPaint, EmptyStopListDrawsNothing) {
    Canvas c(4, 4);
    TestItem item = full_square();
    item.fill.ramp({}).base(term(TERM_CONST, {0.5}));
    c.draw(item);
    EXPECT_EQ(c.state.error_code, 0);
    EXPECT_EQ(c.total_alpha(), 0.0);
}

} // namespace
} // namespace zek::test
