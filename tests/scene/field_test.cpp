// Field evaluation and gradient noise.
#include <cmath>

#include <gtest/gtest.h>

#include "scene/field.h"

namespace {

// Pins field evaluation and its noise functions to exact doubles: results are compared with
// EXPECT_EQ, not a tolerance, so even a reordered multiplication can fail a test. The small
// builder makes a field that holds only a base term, and the tests then hang random terms on a
// field by pointer and count. gradient_noise is checked against fixed numbers on its own, and the
// field tests use it to compute what noise and fbm terms should add.
zek::Field base(uint8_t kind, std::initializer_list<double> params) {
    zek::Field f{};
    f.present = 1;
    f.base.kind = kind;
    int i = 0;
    for (double p : params) f.base.params[i++] = p;
    f.base.param_count = i;
    return f;
}

// Minimum x, minimum y, maximum x, maximum y, with y growing downwards. The centre is (16, 16).
const double kBounds[4] = {8, 8, 24, 24};

TEST(GradientNoise, KnownValues) {
    EXPECT_EQ(zek::gradient_noise(0, 0.5, 0.5), 0.25000113802240986);
    EXPECT_EQ(zek::gradient_noise(12345, 0.25, 0.75), 0.16050874543679672);
    EXPECT_EQ(zek::gradient_noise(0, -0.5, 3.5), 0.46193871801354786);
    // Gradient noise vanishes on the integer lattice: the nearest corner has a zero offset and the
    // other corners have zero weight.
    for (int x = -3; x <= 3; ++x)
        for (int y = -3; y <= 3; ++y) EXPECT_EQ(zek::gradient_noise(7, x, y), 0.0);
    EXPECT_TRUE(std::isnan(zek::gradient_noise(0, HUGE_VAL, 0)));
    EXPECT_TRUE(std::isnan(zek::gradient_noise(0, 0, std::nan(""))));
}

TEST(GradientNoise, CellSplitMatchesTheWholeFunction) {
    for (double x = -5.3; x < 5; x += 0.37)
        for (double y = -2.1; y < 3; y += 0.41) {
            // The offsets rely on floor, not truncation, for negative coordinates: x = -5.3 lies
            // in cell -6 at offset 0.7.
            zek::NoiseCell cell = zek::noise_cell(99, std::floor(x), std::floor(y));
            EXPECT_EQ(zek::noise_in_cell(cell, x - std::floor(x), y - std::floor(y)),
                      zek::gradient_noise(99, x, y));
        }
}

TEST(FieldEval, BaseKinds) {
    zek::Field none{};
    EXPECT_EQ(zek::evaluate_field(none, 3, 4, kBounds), 0.5);
    zek::Field linear = base(zek::TERM_LINEAR, {0, 0, 64, 0});
    for (double y : {-10.0, 0.0, 40.0}) EXPECT_EQ(zek::evaluate_field(linear, 16, y, kBounds), 0.25);
    // The third parameter is the start angle in turns. The point to the right lies at angle 0, and
    // 0 - 0.25 wraps round to 0.75.
    zek::Field conic = base(zek::TERM_CONIC, {32, 32, 0.25});
    EXPECT_EQ(zek::evaluate_field(conic, 32, 40, kBounds), 0.0);  // below
    EXPECT_EQ(zek::evaluate_field(conic, 24, 32, kBounds), 0.25); // left
    EXPECT_EQ(zek::evaluate_field(conic, 40, 32, kBounds), 0.75); // right
    // The centre has no angle; atan2(0, 0) would give 0.75 here, so 0 has to come from a case of
    // its own.
    EXPECT_EQ(zek::evaluate_field(conic, 32, 32, kBounds), 0.0);  // centre
    EXPECT_EQ(zek::evaluate_field(conic, 32, 24, kBounds), 0.5);  // above
    // A quarter turn points down, so only y counts: y = 16 is (16 - 8) / (24 - 8) = 0.5 across the
    // bounds.
    zek::Field dir = base(zek::TERM_DIR, {0.25});
    for (double x : {0.0, 100.0}) {
        EXPECT_EQ(zek::evaluate_field(dir, x, 8, kBounds), 0.0);
        EXPECT_EQ(zek::evaluate_field(dir, x, 16, kBounds), 0.5);
        EXPECT_EQ(zek::evaluate_field(dir, x, 24, kBounds), 1.0);
    }
    const double flat[4] = {8, 5, 24, 5};
    EXPECT_EQ(zek::evaluate_field(dir, 3, 5, flat), 0.5); // no extent along the direction
    zek::Field bbox = base(zek::TERM_BBOX, {});
    EXPECT_EQ(zek::evaluate_field(bbox, 16, 16, kBounds), 0.0);
    EXPECT_EQ(zek::evaluate_field(bbox, 24, 8, kBounds), 1.0);
    // Bounds shrunk to a point leave no half-diagonal to divide by; the result is 0 even for a
    // position outside them.
    const double point[4] = {5, 5, 5, 5};
    EXPECT_EQ(zek::evaluate_field(bbox, 9, 9, point), 0.0);
    zek::Field radial = base(zek::TERM_RADIAL, {32, 32, 8});
    EXPECT_EQ(zek::evaluate_field(radial, 36, 32, kBounds), 0.5);
}

TEST(FieldEval, RandomTermsAndClamping) {
    zek::Field one = base(zek::TERM_CONST, {1});
    // The sum 1 + 0.3 must come back as 1.0. The field keeps only a pointer to the term, so the
    // term has to outlive the evaluation.
    zek::FieldTerm plus{zek::TERM_UNIFORM, {0.3, 0, 0, 0}, 1, 0, 0};
    one.random = &plus;
    one.random_count = 1;
    EXPECT_EQ(zek::evaluate_field(one, 0, 0, kBounds), 1.0);
    zek::Field zero = base(zek::TERM_CONST, {0});
    zek::FieldTerm minus{zek::TERM_UNIFORM, {-0.3, 0, 0, 0}, 1, 0, 0};
    zero.random = &minus;
    zero.random_count = 1;
    EXPECT_EQ(zek::evaluate_field(zero, 0, 0, kBounds), 0.0);
    // Grain adds nothing here; noise and fbm with one octave agree.
    zek::Field half{};
    zek::FieldTerm terms[2] = {{zek::TERM_GRAIN, {63, 0, 0, 0}, 1, 1, 5},
                               {zek::TERM_NOISE, {20, 3, 0, 0}, 2, 1, 77}};
    half.random = terms;
    half.random_count = 2;
    double noisy = zek::evaluate_field(half, 10.3, 4.7, kBounds);
    zek::FieldTerm fbm{zek::TERM_FBM, {20, 3, 1, 0}, 3, 1, 77};
    half.random = &fbm;
    half.random_count = 1;
    EXPECT_EQ(zek::evaluate_field(half, 10.3, 4.7, kBounds), noisy);
    // The expected value repeats the evaluator's rounding: coordinates are divided by the scale 3,
    // and the amplitude 20 counts in 64ths, multiplied out before it meets the noise.
    EXPECT_EQ(noisy, 0.5 + zek::gradient_noise(77, 10.3 / 3, 4.7 / 3) * (20 * (1.0 / 64)));
    // Sixteen octaves are normalised by 2 - 2^-15.
    zek::FieldTerm deep{zek::TERM_FBM, {64, 1, 16, 0}, 3, 1, 3};
    double sum = 0;
    double w = 1;
    for (int j = 0; j < 16; ++j) {
        // Each octave doubles the frequency and halves the weight, so the weights add up to 1 +
        // 1/2 + ... + 2^-15 = 2 - 2^-15, the divisor used below.
        sum = sum + zek::gradient_noise(3, std::ldexp(1.0, j) * 0.3, 0.6 * std::ldexp(1.0, j)) * w;
        w = w * 0.5;
    }
    EXPECT_EQ(zek::fbm_term_value(deep, nullptr, 0.3, 0.6), 1.0 * (sum / (2 - 0x1p-15)));
    // The looked-up divisors are the computed ones, inside the table and past it.
    for (int octaves = -3; octaves <= 40; ++octaves)
        EXPECT_EQ(zek::fbm_divisor(octaves), 2 - std::ldexp(1.0, 1 - octaves)) << octaves;
    // Non-finite arithmetic is reported as NaN.
    zek::FieldTerm noise{zek::TERM_NOISE, {5, 1, 0, 0}, 2, 1, 1};
    half.random = &noise;
    EXPECT_TRUE(std::isnan(zek::evaluate_field(half, HUGE_VAL, 0, kBounds)));
    // Clamping alone would turn an infinite base into 1.0, so the finiteness check has to see the
    // value before the clamp hides it.
    zek::Field inf_base = base(zek::TERM_CONST, {HUGE_VAL});
    EXPECT_TRUE(std::isnan(zek::evaluate_field(inf_base, 0, 0, kBounds)));
}

} // namespace
