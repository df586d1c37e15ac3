#include "kernel/kernel.h"
#include "kernel_test_support.h"

#include <cfloat>
#include <climits>
#include <numeric>
#include <vector>

namespace zek {
namespace {

using test::bits;
using test::Lcg;
using test::ulp_error;

constexpr double kRoot2 = 0.7071067811865476;    // cos and sin of an eighth turn
constexpr double kRoot3 = 0.8660254037844387;    // cos of a twelfth turn
constexpr double kHalfLow = 0.49999999999999994; // sin of a twelfth turn

// ---- recognition -------------------------------------------------------------

// The recognition rule written as plainly as possible: every denominator in
// turn, the first that reproduces x wins.
bool scan_reference(double x, Rational* out) {
    for (int d = 1; d <= kSmallDenominatorLimit; ++d) {
        const double dd = d;
        const double c = std::floor(x * dd + 0.5);
        if (c / dd != x) continue;
        const int64_t ci = (c >= -0x1p63 && c < 0x1p63) ? static_cast<int64_t>(c) : INT64_MIN;
        const uint64_t mag = ci < 0 ? 0 - static_cast<uint64_t>(ci) : static_cast<uint64_t>(ci);
        const auto g = static_cast<int64_t>(std::gcd(mag, static_cast<uint64_t>(d)));
        *out = {ci / g, d / g};
        return true;
    }
    return false;
}

struct RecogniseCase {
    double x;
    bool found;
    int64_t num;
    int64_t den;
};

TEST(RecogniseTurn, Cases) {
    const RecogniseCase cases[] = {
        {0.0, true, 0, 1},
        {-0.0, true, 0, 1},
        {0.1, true, 1, 10},
        {0.2, true, 1, 5},
        {1.0 / 3.0, true, 1, 3},
        {1.0 - 2.0 / 3.0, false, 0, 0}, // one ulp off 1/3
        {-0.25, true, -1, 4},
        {2.0 / 252.0, true, 1, 126},
        {1.0 / 252.0, true, 1, 252},
        {1.0 / 253.0, false, 0, 0},
        {4095.75, true, 16383, 4},
        {-4096.0 + 1.0 / 7.0, true, -28671, 7},
        {0.123456789, false, 0, 0},
        {1e-300, false, 0, 0},
        {-1e-300, false, 0, 0},
        {DBL_TRUE_MIN, false, 0, 0},
        {0x1p20 + 0.5, true, 2097153, 2}, // past the look-up range
        {0x1p20 - 1.0 / 3.0, true, 3145727, 3},
        {0x1p52 + 1.0, true, 4503599627370497, 1}, // x + 0.5 rounds to even: found at d = 2
        {-0x1p52 - 1.0, true, -4503599627370497, 1},
        {0x1p53, true, 9007199254740992, 1},
        {0x1p62, true, 4611686018427387904, 1},
        {0x1p63, true, INT64_MIN, 1}, // beyond 64 bits
        {1e300, true, INT64_MIN, 1},
        {-0x1p63, true, INT64_MIN, 1},
    };
    for (const RecogniseCase& c : cases) {
        SCOPED_TRACE(test::show(c.x));
        Rational r = {7, 7};
        ASSERT_EQ(recognise_turn(c.x, &r), c.found);
        if (!c.found) continue;
        EXPECT_EQ(static_cast<int64_t>(r.num), c.num);
        EXPECT_EQ(static_cast<int64_t>(r.den), c.den);
    }
    Rational r;
    EXPECT_FALSE(recognise_turn(std::nan(""), &r));
}

// Angles that probe the recognition: fractions with denominators around the
// limit and their neighbouring doubles, at small and large magnitudes, near
// zero, and random values.
std::vector<double> recognition_probes() {
    std::vector<double> xs;
    const double offsets[] = {0.0, -1.0, 3.0, -4096.0, 1000.0, 0x1p20 - 2.0, -0x1p20 + 1.0};
    for (const double offset : offsets) {
        const int top = offset == 0.0 ? 260 : 60;
        for (int q = 1; q <= top; ++q) {
            for (int p = -q; p <= 2 * q; ++p) {
                const double x = offset + static_cast<double>(p) / q;
                xs.push_back(x);
                xs.push_back(std::nextafter(x, HUGE_VAL));
                xs.push_back(std::nextafter(x, -HUGE_VAL));
            }
        }
    }
    const double specials[] = {0x1p20,       -0x1p20,      0x1p20 + 0.25, 0x1p40 + 1.0 / 3.0,
                               0x1p51 + 0.5, 0x1p52 + 1.0, 0x1p52 + 3.0,  -0x1p52 - 3.0,
                               0x1p53 + 2.0, 1e20,         -1e300,        0x1p-60,
                               -0x1p-60,     -0x1p-54,     -0x1p-53,      0x1p-1074};
    xs.insert(xs.end(), std::begin(specials), std::end(specials));
    Lcg rng = {42};
    for (int i = 0; i < 50000; ++i)
        xs.push_back(rng.uniform(-5000.0, 5000.0));
    for (int i = 0; i < 20000; ++i) {
        const int exponent = static_cast<int>(rng.next() % 140) - 70;
        xs.push_back(std::ldexp(rng.uniform(-1.0, 1.0), exponent));
    }
    return xs;
}

TEST(RecogniseTurn, AgreesWithPlainScan) {
    for (const double x : recognition_probes()) {
        Rational expected = {0, 0};
        Rational actual = {0, 0};
        const bool found = scan_reference(x, &expected);
        ASSERT_EQ(recognise_turn(x, &actual), found) << test::show(x);
        if (!found) continue;
        ASSERT_TRUE(actual.num == expected.num && actual.den == expected.den) << test::show(x);
    }
}

// turn_sincos skips reductions that cannot change the result; it must still
// be rational_sincos of the recognised fraction, or the approximate path.
TEST(TurnSincos, IsRationalPathOfRecognisedTurn) {
    for (const double x : recognition_probes()) {
        Rational r;
        SinCos expected;
        if (recognise_turn(x, &r)) {
            expected = rational_sincos(&r);
        } else {
            expected = approx_sincos(x);
        }
        const SinCos actual = turn_sincos(x);
        ASSERT_EQ(bits(actual.cos), bits(expected.cos)) << test::show(x);
        ASSERT_EQ(bits(actual.sin), bits(expected.sin)) << test::show(x);
    }
}

// ---- values ------------------------------------------------------------------

void expect_pair(const SinCos& actual, double cos, double sin) {
    EXPECT_SAME_BITS(actual.cos, cos);
    EXPECT_SAME_BITS(actual.sin, sin);
}

struct SinCosCase {
    double x;
    double cos;
    double sin;
};

TEST(TurnSincos, Cases) {
    const SinCosCase cases[] = {
        {0.0, 1.0, 0.0},
        {0.25, 0.0, 1.0},
        {0.5, -1.0, 0.0},
        {0.75, 0.0, -1.0},
        {-0.25, 0.0, -1.0},
        {-0.0, 1.0, 0.0},
        {0x1p53, 1.0, 0.0},
        {0x1p52 + 1.0, 1.0, 0.0},
        {0.125, kRoot2, kRoot2},
        {0.375, -kRoot2, kRoot2},
        {-0.125, kRoot2, -kRoot2},
        {1.0 / 12.0, kRoot3, kHalfLow},
        {1.0 / 6.0, kHalfLow, kRoot3},
        {1.0 / 3.0, -kHalfLow, kRoot3},
        {4095.0 + 2.0 / 3.0, -kHalfLow, -kRoot3},
        {-1e-300, 1.0, 0.0}, // approximate: the reduction rounds up to a whole turn
    };
    for (const SinCosCase& c : cases) {
        SCOPED_TRACE(test::show(c.x));
        expect_pair(turn_sincos(c.x), c.cos, c.sin);
    }
}

TEST(TurnSincos, ChoosesThePath) {
    // Not a fraction: the binary64 reduction.
    const SinCos approx = approx_sincos(0.123456789);
    expect_pair(turn_sincos(0.123456789), approx.cos, approx.sin);
    // 0.7 is recognised as 7/10 and mirrors 1/5 exactly; reducing the double
    // 0.7 instead would be 5 ulps off in the cosine.
    const SinCos fifth = turn_sincos(0.2);
    expect_pair(turn_sincos(0.7), -fifth.cos, -fifth.sin);
    EXPECT_NE(bits(approx_sincos(0.7).cos), bits(-fifth.cos));
}

// The approximate path keeps the sign a negation gives; only exact angles
// normalise zeros to +0.
TEST(ApproxSincos, KeepsNegativeZero) {
    const SinCosCase cases[] = {
        {0.5, -1.0, -0.0},    {0.25, -0.0, 1.0}, {0.75, 0.0, -1.0},
        {-0x1p-60, 1.0, 0.0}, {3.0, 1.0, 0.0},
    };
    for (const SinCosCase& c : cases) {
        SCOPED_TRACE(test::show(c.x));
        expect_pair(approx_sincos(c.x), c.cos, c.sin);
    }
}

TEST(QuarterSincos, RotatesAndMirrors) {
    struct Case {
        int q;
        double f;
        double cos;
        double sin;
    };
    const Case cases[] = {
        {0, 0.0, 1.0, 0.0},
        {1, 0.0, -0.0, 1.0},
        {2, 0.0, -1.0, -0.0},
        {3, 0.0, 0.0, -1.0},
        {0, 1.0, 0.0, 1.0},
        {3, 1.0, 1.0, -0.0},
        // At an eighth turn the two polynomials differ by an ulp; only the
        // exact path gives equal bits (it reuses the cosine).
        {0, 0.5, kRoot2, 0x1.6a09e667f3bccp-1},
        {2, 0.5, -kRoot2, -0x1.6a09e667f3bccp-1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "q " << c.q << " f " << c.f);
        expect_pair(quarter_sincos(c.q, c.f), c.cos, c.sin);
    }
    // f and 1 − f swap their cosine and sine exactly (away from 1/2, where
    // both take the same branch).
    for (int i = 1; i < 1024; ++i) {
        if (i == 512) continue;
        const double f = i / 1024.0;
        const SinCos a = quarter_sincos(0, f);
        const SinCos b = quarter_sincos(0, 1.0 - f);
        ASSERT_EQ(bits(a.cos), bits(b.sin)) << f;
        ASSERT_EQ(bits(a.sin), bits(b.cos)) << f;
    }
}

// ---- exact fractions ---------------------------------------------------------

// +0 for either zero, as the exact path returns them.
double plus_zero(double v) {
    return v == 0.0 ? 0.0 : v;
}

SinCos sincos_of(int64_t num, int64_t den) {
    Rational r = rational_make(num, den);
    return rational_sincos(&r);
}

TEST(RationalSincos, SymmetriesOfSmallDenominators) {
    for (int64_t q = 1; q <= kSmallDenominatorLimit; ++q) {
        for (int64_t p = 0; p < q; ++p) {
            if (std::gcd(p, q) != 1) continue;
            SCOPED_TRACE(testing::Message() << p << "/" << q);
            const SinCos v = sincos_of(p, q);
            ASSERT_LE(std::fabs(v.cos), 1.0);
            ASSERT_LE(std::fabs(v.sin), 1.0);

            // The binary64 quotient is recognised as this very fraction.
            const SinCos from_double = turn_sincos(static_cast<double>(p) / static_cast<double>(q));
            expect_pair(from_double, v.cos, v.sin);

            if ((4 * p) % q == 0) { // quarter turns: exactly 0 and ±1
                const double unit[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
                const int64_t k = 4 * p / q;
                expect_pair(v, unit[k][0], unit[k][1]);
            } else if ((8 * p) % q == 0) { // odd eighths: equal magnitudes
                EXPECT_EQ(bits(std::fabs(v.cos)), bits(kRoot2));
                EXPECT_EQ(bits(std::fabs(v.sin)), bits(kRoot2));
            }

            // Mirror about the x axis, the y axis and both diagonals.
            // (A mirror image whose denominator passes the limit takes the
            // other path and is not expected to match.)
            expect_pair(sincos_of(-p, q), v.cos, plus_zero(-v.sin));
            if (rational_make(q - 2 * p, 2 * q).den <= kSmallDenominatorLimit)
                expect_pair(sincos_of(q - 2 * p, 2 * q), plus_zero(-v.cos), v.sin);
            if (rational_make(q - 4 * p, 4 * q).den <= kSmallDenominatorLimit) {
                expect_pair(sincos_of(q - 4 * p, 4 * q), v.sin, v.cos);
                expect_pair(sincos_of(3 * q - 4 * p, 4 * q), plus_zero(-v.sin), plus_zero(-v.cos));
            }
        }
    }
}

TEST(RationalSincos, ReducesArgumentToFraction) {
    struct Case {
        int128 num, den;
        int128 frac_num, frac_den;
    };
    const int128 big = static_cast<int128>(1) << 100;
    const Case cases[] = {
        {-1, 4, 3, 4},       {9, 4, 1, 4},  {-12, 8, 1, 2}, // not canonical on the way in
        {0, 5, 0, 1},        {-7, 1, 0, 1}, {3 * big + 1, big, 1, big},
        {-1, 253, 252, 253},
    };
    for (const Case& c : cases) {
        Rational r = {c.num, c.den};
        rational_sincos(&r);
        EXPECT_TRUE(r.num == c.frac_num && r.den == c.frac_den);
    }
}

// Reduced denominators above the limit go through the quadrant split with a
// binary64 fraction of the quarter turn.
TEST(RationalSincos, LargeDenominatorPath) {
    struct Case {
        int128 num, den;
        int quadrant;
        double f;
    };
    const int128 big = (static_cast<int128>(1) << 100) + 1;
    const Case cases[] = {
        {1, 256, 0, 4.0 / 256.0},
        {1, 253, 0, 4.0 / 253.0},
        {-1, 253, 3, 249.0 / 253.0},
        {200, 253, 3, 41.0 / 253.0},
        {1, big, 0, 0x1p-98},
        {big - 1, big, 3, 1.0}, // 1 − 2^-101 of the quarter rounds to 1: -0 stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quadrant << " " << c.f);
        Rational r = {c.num, c.den};
        const SinCos v = rational_sincos(&r);
        const SinCos expected = quarter_sincos(c.quadrant, c.f);
        expect_pair(v, expected.cos, expected.sin);
    }
}

// ---- sweeps ------------------------------------------------------------------

TEST(StepSincos, ExactSteps) {
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const StepSinCos s = step_sincos(0.0, 1.0, k, 5);
        const SinCos t = turn_sincos(k / 5.0);
        expect_pair({s.cos, s.sin}, t.cos, t.sin);
        EXPECT_SAME_BITS(s.turns, k / 5.0);
    }
    // The angle is the whole sum, not reduced into [0, 1).
    StepSinCos s = step_sincos(0.75, 0.5, 1, 1);
    expect_pair({s.cos, s.sin}, 0.0, 1.0);
    EXPECT_SAME_BITS(s.turns, 1.25);
    s = step_sincos(0.0, -0.5, 1, 4);
    expect_pair({s.cos, s.sin}, kRoot2, -kRoot2);
    EXPECT_SAME_BITS(s.turns, -0.125);
    // A negative count flips the step.
    s = step_sincos(0.0, 0.5, 1, -4);
    EXPECT_SAME_BITS(s.turns, -0.125);
    // Sums whose denominator passes the limit take the large path: 1/259.
    s = step_sincos(0.0, 1.0 / 7.0, 1, 37);
    const SinCos large = sincos_of(1, 259);
    expect_pair({s.cos, s.sin}, large.cos, large.sin);
    // Extreme counts are multiplied in 128 bits:
    // 1/2 + (1/4)·(−2^31)/(2^31 − 1) = (2^30 − 1)/(2^32 − 2).
    s = step_sincos(0.5, 0.25, INT32_MIN, INT32_MAX);
    Rational expected = {(static_cast<int128>(1) << 30) - 1, (static_cast<int128>(1) << 32) - 2};
    const double expected_turns = rational_to_double(expected);
    const SinCos expected_value = rational_sincos(&expected);
    expect_pair({s.cos, s.sin}, expected_value.cos, expected_value.sin);
    EXPECT_SAME_BITS(s.turns, expected_turns);
}

TEST(StepSincos, ApproximateWhenStartOrSweepIsNotAFraction) {
    struct Case {
        double a, b;
        int32_t k, n;
    };
    const Case cases[] = {
        {0.1, 0.123456789, 1, 3},
        {0.123456789, 0.25, 2, 3},
        {0.25, 0.123456789, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        const StepSinCos s = step_sincos(c.a, c.b, c.k, c.n);
        const double angle = c.a + (c.b * c.k) / c.n;
        const SinCos expected = approx_sincos(angle);
        EXPECT_SAME_BITS(s.turns, angle);
        expect_pair({s.cos, s.sin}, expected.cos, expected.sin);
    }
    // Even when the sum lands on a fraction it is not recognised again, and
    // keeps the approximate path's -0.
    const StepSinCos s = step_sincos(0.5 + 0x1p-40, -0x1p-40, 1, 1);
    ASSERT_EQ(s.turns, 0.5);
    expect_pair({s.cos, s.sin}, -1.0, -0.0);
}

// ---- direction ---------------------------------------------------------------

TEST(TurnAtan2, Cases) {
    struct Case {
        double y, x, turns;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0},     {-0.0, -0.0, 0.0},       {0.0, -0.0, 0.0},    {1.0, 1.0, 0.125},
        {1.0, 0.0, 0.25},    {0.0, -1.0, 0.5},        {-0.0, -1.0, 0.5},   {-1.0, 0.0, -0.25},
        {0.0, 1.0, 0.0},     {-0.0, 1.0, 0.0},        {3.0, -3.0, 0.375},  {-5.0, -5.0, -0.375},
        {-2.0, 2.0, -0.125}, {1e-300, 1e-300, 0.125}, {4096.0, 0.0, 0.25}, {-1e300, -1e300, -0.375},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.y << ", " << c.x << ")");
        EXPECT_SAME_BITS(turn_atan2(c.y, c.x), c.turns);
    }
    // Mirror images about the x axis have negated directions, to the bit.
    Lcg rng = {7};
    for (int i = 0; i < 10000; ++i) {
        const double y = rng.uniform(0.0, 10.0);
        const double x = rng.uniform(-10.0, 10.0);
        ASSERT_EQ(bits(turn_atan2(-y, x)), bits(-turn_atan2(y, x))) << y << " " << x;
    }
}

// ---- pinned bits -------------------------------------------------------------

// Results away from the special angles.  Each is within the accuracy bounds
// below; the exact bits pin the evaluation order, which any rearrangement of
// a formula (a reciprocal, a regrouped sum, a different scaling) changes.
TEST(PinnedBits, Kernels) {
    struct Case {
        char op;
        double x, expected;
    };
    const Case cases[] = {
        {'c', 0.1, 0x1.fd712f9a817c1p-1},
        {'s', 0.1, 0x1.98eaecb8bcb2cp-4},
        {'c', 0.5, 0x1.c1528065b7d5p-1},
        {'s', 0.5, 0x1.eaee8744b05fp-2},
        {'c', -0.3, 0x1.e921dd42f09bap-1},
        {'s', -0.3, -0x1.2e9cd95baba33p-2},
        {'c', 0.7853981633974483, 0x1.6a09e667f3bcdp-1},
        {'s', 0.7853981633974483, 0x1.6a09e667f3bccp-1},
        {'a', 0.1, 0x1.983e282e2cc4dp-4},
        {'a', 0.3, 0x1.2a73a661eaf06p-2},
        {'a', 0.5, 0x1.dac670561bb4fp-2},
        {'a', 0.6, 0x1.14b1dd5f90ce1p-1},
        {'a', 0.8, 0x1.5977a5103ea93p-1},
        {'a', 1.0, 0x1.921fb54442d18p-1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.x);
        const double v = c.op == 'c'   ? kernel_cos(c.x)
                         : c.op == 's' ? kernel_sin(c.x)
                                       : kernel_atan(c.x);
        EXPECT_SAME_BITS(v, c.expected);
    }
}

TEST(PinnedBits, Turns) {
    const SinCosCase cases[] = {
        {1.0 / 7.0, 0x1.3f3a0e28bedd1p-1, 0x1.904c37505de4bp-1},
        {2.0 / 9.0, 0x1.63a1a7e0b7389p-3, 0x1.f838b8c811c17p-1},
        {5.0 / 252.0, 0x1.fc06c6fc503e7p-1, 0x1.fd4fd30eca793p-4},
        {0.1, 0x1.9e3779b97f4a8p-1, 0x1.2cf2304755a5ep-1},
        {-0.3, -0x1.3c6ef372fe94fp-2, -0x1.e6f0e134454ffp-1},
        {0.123456789, 0x1.6d8832e5981ecp-1, 0x1.6682e33636dbfp-1},
        {1e-9, 1.0, 0x1.afc6f70213be5p-28},
        {0.999999, 0x1.ffffffffd497dp-1, -0x1.a5a84d382f70fp-18},
    };
    for (const SinCosCase& c : cases) {
        SCOPED_TRACE(test::show(c.x));
        expect_pair(turn_sincos(c.x), c.cos, c.sin);
    }
    expect_pair(sincos_of(1, 253), 0x1.ffd794f4e6c53p-1, 0x1.96d9ad64aea34p-6);
    expect_pair(sincos_of(100, 1001), 0x1.9e67d032773a2p-1, 0x1.2caf9d085316bp-1);
    expect_pair(sincos_of(-7, 1024), 0x1.ff871dadb81dfp-1, -0x1.5fc00d290cd43p-5);
    expect_pair(quarter_sincos(1, 0.3), -0x1.d0e2e2b44dep-2, 0x1.c83201d3d2c6dp-1);

    struct Direction {
        double y, x, turns;
    };
    const Direction directions[] = {
        {1.0, 2.0, 0x1.2e4051d9df308p-4},    {2.0, 1.0, 0x1.68dfd7131067cp-3},
        {-3.0, -7.0, -0x1.be034d4a1e1bep-2}, {5.0, -0.5, 0x1.103e53b7a0353p-2},
        {1e-5, 1.0, 0x1.ab3a71afca163p-20},
    };
    for (const Direction& d : directions)
        EXPECT_SAME_BITS(turn_atan2(d.y, d.x), d.turns);
}

// FNV-1a over the bit patterns of results on fixed sweeps: a change of a
// single bit anywhere shows up.  The digests were taken from results that
// pass the accuracy checks below and agree across compilers.
struct Digest {
    uint64_t h = 14695981039346656037ULL;
    void add(double v) {
        uint64_t b = bits(v);
        for (int i = 0; i < 8; ++i, b >>= 8)
            h = (h ^ (b & 0xff)) * 1099511628211ULL;
    }
};

TEST(PinnedBits, SweepDigests) {
    Digest cos_digest, sin_digest, atan_digest, turn_digest, atan2_digest, step_digest;
    const int steps = 20000;
    for (int i = -steps; i <= steps; ++i) {
        const double x = 0.7853981633974483 * i / steps;
        cos_digest.add(kernel_cos(x));
        sin_digest.add(kernel_sin(x));
        if (i >= 0) atan_digest.add(kernel_atan(static_cast<double>(i) / steps));
        const SinCos v = turn_sincos(i / 7919.0);
        turn_digest.add(v.cos);
        turn_digest.add(v.sin);
        atan2_digest.add(turn_atan2(i % 211 - 105.5, i / 97.0));
    }
    for (int k = -40; k <= 40; ++k) {
        const double starts[] = {0.0, 0.3, 0.123456789};
        for (const double a : starts) {
            const StepSinCos v = step_sincos(a, 0.987654321, k, 37);
            const StepSinCos w = step_sincos(a, 2.0 / 9.0, k, 37);
            step_digest.add(v.cos);
            step_digest.add(v.sin);
            step_digest.add(v.turns);
            step_digest.add(w.cos);
            step_digest.add(w.sin);
            step_digest.add(w.turns);
        }
    }
    EXPECT_EQ(cos_digest.h, 0x7469f3a5d6928bb4ULL) << "kernel_cos";
    EXPECT_EQ(sin_digest.h, 0xfe6d68ebbdf449c5ULL) << "kernel_sin";
    EXPECT_EQ(atan_digest.h, 0xf43451eb84f12b71ULL) << "kernel_atan";
    EXPECT_EQ(turn_digest.h, 0xbf122e5aaa067808ULL) << "turn_sincos";
    EXPECT_EQ(atan2_digest.h, 0x83373c41b3fa8e63ULL) << "turn_atan2";
    EXPECT_EQ(step_digest.h, 0x4b33a3968adc616fULL) << "step_sincos";
}

// ---- accuracy ----------------------------------------------------------------

static_assert(LDBL_MANT_DIG >= 64, "the references need a wider long double");

constexpr long double kHalfPiL = 1.570796326794896619231321691639751442L;
constexpr long double kTwoPiL = 6.283185307179586476925286766559005768L;

// The polynomials themselves, on exact arguments, are within an ulp.
TEST(KernelAccuracy, PolynomialsWithinOneUlp) {
    const double quarter_pi = 0.7853981633974483;
    double worst_cos = 0, worst_sin = 0, worst_atan = 0;
    const int steps = 200000;
    for (int i = -steps; i <= steps; ++i) {
        const double x = quarter_pi * i / steps;
        worst_cos =
            std::max(worst_cos, ulp_error(kernel_cos(x), std::cos(static_cast<long double>(x))));
        worst_sin =
            std::max(worst_sin, ulp_error(kernel_sin(x), std::sin(static_cast<long double>(x))));
        if (i < 0) continue;
        const double t = static_cast<double>(i) / steps;
        worst_atan =
            std::max(worst_atan, ulp_error(kernel_atan(t), std::atan(static_cast<long double>(t))));
    }
    EXPECT_LE(worst_cos, 1.0);
    EXPECT_LE(worst_sin, 1.0);
    EXPECT_LE(worst_atan, 1.0);
}

// cos and sin of r turns in long double, with the quadrant split done exactly
// so the reference keeps its full relative precision near the axes.
void reference_sincos(long double r, long double* c, long double* s) {
    const long double t = 4 * (r - std::floor(r));
    const long double q = std::floor(t);
    const long double f = t - q;
    const long double theta = (f <= 0.5L ? f : 1 - f) * kHalfPiL;
    long double c0 = std::cos(theta), s0 = std::sin(theta);
    if (f > 0.5L) std::swap(c0, s0);
    switch (static_cast<int>(q)) {
    case 0:
        *c = c0, *s = s0;
        break;
    case 1:
        *c = -s0, *s = c0;
        break;
    case 2:
        *c = -c0, *s = -s0;
        break;
    default:
        *c = s0, *s = -c0;
        break;
    }
}

// End to end the angle is scaled by the binary64 HALF_PI (or divided by
// TWO_PI) before or after the polynomial, which adds up to about one more
// ulp to the polynomial's error.  This is the bound the fixed evaluation
// order delivers; the sweeps measure just above 2.
constexpr double kTurnUlps = 2.5;

TEST(KernelAccuracy, TurnSincosSweep) {
    std::vector<double> xs;
    for (int i = -(1 << 18); i <= (1 << 18); ++i)
        xs.push_back(i * 0x1p-16);
    for (int i = 0; i < 100000; ++i)
        xs.push_back(i * 0.001);
    Lcg rng = {3};
    for (int i = 0; i < 200000; ++i)
        xs.push_back(rng.uniform(-8.0, 8.0));
    for (int q = 1; q <= kSmallDenominatorLimit; ++q)
        for (int p = -q; p <= q; ++p)
            xs.push_back(static_cast<double>(p) / q);
    double worst = 0;
    double worst_at = 0;
    for (const double x : xs) {
        // A recognised turn stands for its fraction, not for the double.
        Rational r;
        auto exact = static_cast<long double>(x);
        if (recognise_turn(x, &r)) {
            // Only the fractional part, so it keeps its full precision.
            const Rational f = rational_frac(r);
            exact = static_cast<long double>(static_cast<int64_t>(f.num)) /
                    static_cast<long double>(static_cast<int64_t>(f.den));
        }
        long double c, s;
        reference_sincos(exact, &c, &s);
        const SinCos v = turn_sincos(x);
        const double e = std::max(ulp_error(v.cos, c), ulp_error(v.sin, s));
        if (e > worst) worst = e, worst_at = x;
    }
    EXPECT_LE(worst, kTurnUlps) << "at " << test::show(worst_at);
}

TEST(KernelAccuracy, TurnAtan2Sweep) {
    double worst = 0;
    auto check = [&](double y, double x) {
        const long double reference =
            std::atan2(static_cast<long double>(y), static_cast<long double>(x)) / kTwoPiL;
        worst = std::max(worst, ulp_error(turn_atan2(y, x), reference));
    };
    Lcg rng = {11};
    for (int i = 0; i < 200000; ++i) {
        const double y = rng.uniform(-1.0, 1.0);
        check(y, rng.uniform(-1.0, 1.0));
    }
    for (int i = 0; i < 20000; ++i) {
        const double y = rng.uniform(-1e-3, 1e-3);
        check(y, rng.uniform(-100.0, 100.0));
    }
    for (int y = -200; y <= 200; ++y)
        for (int x = -200; x <= 200; ++x)
            if (y != 0 || x != 0) check(y, x);
    EXPECT_LE(worst, kTurnUlps);
}

} // namespace
} // namespace zek
