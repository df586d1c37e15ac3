// Sine, cosine and arctangent in turns.
//
// The polynomial coefficients and the arctangent table are the fdlibm ones
// (accurate to about an ulp on their ranges); the evaluation order is ours and
// fixed.  Angles that are exact fractions of a turn with a denominator of at
// most kSmallDenominatorLimit are reduced, reflected and split into quadrants
// in integer arithmetic, so the polynomials only ever see [0, pi/4] and
// symmetric angles give symmetric bits.
#include "kernel/kernel.h"

#include <cmath>

namespace zek {

namespace {

// ---- constants ---------------------------------------------------------------
// Written as the decimal literals whose nearest doubles are the intended
// values; each converts exactly.

constexpr double S1 = -0.16666666666666632;
constexpr double S2 = 0.00833333333332249;
constexpr double S3 = -0.0001984126982985795;
constexpr double S4 = 2.7557313707070068e-06;
constexpr double S5 = -2.5050760253406863e-08;
constexpr double S6 = 1.58969099521155e-10;

constexpr double C1 = 0.0416666666666666;
constexpr double C2 = -0.001388888888887411;
constexpr double C3 = 2.480158728947673e-05;
constexpr double C4 = -2.7557314351390663e-07;
constexpr double C5 = 2.087572321298175e-09;
constexpr double C6 = -1.1359647557788195e-11;

constexpr double T0 = kAtanPoly[0];
constexpr double T1 = kAtanPoly[1];
constexpr double T2 = kAtanPoly[2];
constexpr double T3 = kAtanPoly[3];
constexpr double T4 = kAtanPoly[4];
constexpr double T5 = kAtanPoly[5];
constexpr double T6 = kAtanPoly[6];
constexpr double T7 = kAtanPoly[7];
constexpr double T8 = kAtanPoly[8];
constexpr double T9 = kAtanPoly[9];
constexpr double T10 = kAtanPoly[10];

constexpr const double* ATAN_HI = kAtanHi;
constexpr const double* ATAN_LO = kAtanLo;

// The compass directions of turn_atan2 come out exact only because of this.
static_assert(ATAN_HI[1] == kQuarterPi);

// ---- helpers -----------------------------------------------------------------

// Rotates (c, s) by q quarter turns.  Negation only flips the sign bit, so a
// zero may come out as -0.
inline SinCos rotate_quarters(int q, double c, double s) {
    switch (q) {
    case 0:
        return {c, s};
    case 1:
        return {-s, c};
    case 2:
        return {-c, -s};
    default:
        return {s, -c};
    }
}

// ---- recognition of exact turns ----------------------------------------------
//
// recognise_turn asks, for d = 1, 2, ... up to the limit, whether
// c = floor(x·d + 0.5) gives c/d == x in binary64, and takes the first d that
// does.  Scanning every d costs hundreds of divisions for the angles that are
// not fractions, which are common (computed turns, arc steps).  Below
// kNarrowedRange the answer is found with one table look-up and one test:
//
// 1. If d passes, |c/d − x| <= |x|·2^-53 < 2^-33.  With φ = x − floor(x)
//    (exact, except for −1 < x < 0 where it is off by at most 2^-53) and
//    a = c − d·floor(x), the fraction a/d lies in [0, 1] within 2^-32 of φ.
// 2. Distinct reduced fractions with denominators up to the limit are at least
//    1/(252·251) > 2^-16 apart, so each bucket [B, B+1)·2^-16 holds at most
//    one, and one that is not on a bucket edge is more than 2^-24 from the
//    edges.  Filing each fraction in its bucket, and an edge fraction in the
//    buckets on both sides, makes the bucket of φ name the reduced form a'/d'
//    of every a/d that can pass.
// 3. Every passing d is then a multiple of d' with c/d = C/d', where C is the
//    integer nearest x·d'.  Test d' computes that same C (x·d' is within 2^-24
//    of it), and c/d and C/d' are the same rational, so their correctly
//    rounded quotients agree: if any d passes, d' passes, and d' is the
//    smallest multiple.  So the scan's answer is d' if d' passes, else none.

// The look-up is valid below this magnitude (see above).  Every angle the
// language forms stays far below it; larger ones take the full scan.
constexpr double kNarrowedRange = 0x1p20;

constexpr int kBucketBits = 16;
constexpr int kBuckets = 1 << kBucketBits;
static_assert(static_cast<long>(kSmallDenominatorLimit) * (kSmallDenominatorLimit - 1) < kBuckets,
              "two fractions could share a bucket");

// Denominator of the reduced fraction filed in each bucket, 0 for none.  The
// filing is symmetric (a/d and 1 − a/d land in mirrored buckets), so only the
// lower half of the buckets is stored.
struct BucketTable {
    uint8_t den[kBuckets / 2];
};

constexpr void file_fraction(uint8_t* den, uint32_t b, uint32_t a, uint32_t d) {
    const uint32_t filed = den[b];
    if (filed == 0) {
        den[b] = static_cast<uint8_t>(d);
    } else if ((a * filed) % d != 0) {
        // Not a/d in other terms: two fractions in one bucket.
        throw "fraction buckets collide";
    }
}

constexpr BucketTable build_bucket_table() {
    uint8_t den[kBuckets] = {};
    // Increasing d files each fraction under its reduced denominator first.
    for (uint32_t d = 1; d <= kSmallDenominatorLimit; ++d) {
        for (uint32_t a = 0; a <= d; ++a) {
            const uint32_t scaled = a << kBucketBits;
            const uint32_t b = scaled / d;
            if (b < kBuckets) file_fraction(den, b, a, d);
            if (scaled % d == 0 && b > 0) file_fraction(den, b - 1, a, d);
        }
    }
    BucketTable t = {};
    for (int b = 0; b < kBuckets / 2; ++b) {
        if (den[b] != den[kBuckets - 1 - b]) throw "bucket filing is not symmetric";
        t.den[b] = den[b];
    }
    return t;
}

constexpr BucketTable kBucketTable = build_bucket_table();

// A recognised turn c/d as the scan found it, 1 <= d <= kSmallDenominatorLimit;
// reduced when it comes from the look-up, not necessarily otherwise.
struct SmallTurn {
    int64_t num;
    uint32_t den;
};

inline bool denominator_passes(double x, int d, SmallTurn* out) {
    const double dd = static_cast<double>(d);
    const double c = std::floor(x * dd + 0.5);
    if (c / dd != x) return false;
    // c is integral; beyond the 64-bit range it becomes the most negative
    // value, which is still a whole number of turns.
    out->num = (c >= -0x1p63 && c < 0x1p63) ? static_cast<int64_t>(c) : INT64_MIN;
    out->den = static_cast<uint32_t>(d);
    return true;
}

bool recognise_small(double x, SmallTurn* out) {
    if (std::fabs(x) < kNarrowedRange) {
        const double phi = x - std::floor(x);
        int b = static_cast<int>(phi * static_cast<double>(kBuckets));
        if (b == kBuckets) b = kBuckets - 1; // phi rounded up to 1
        const int d = kBucketTable.den[b < kBuckets / 2 ? b : kBuckets - 1 - b];
        return d != 0 && denominator_passes(x, d, out);
    }
    for (int d = 1; d <= kSmallDenominatorLimit; ++d)
        if (denominator_passes(x, d, out)) return true;
    return false; // also for NaN
}

// cos and sin of m/n turns, 0 <= m < n <= kSmallDenominatorLimit, in 32-bit
// integer arithmetic.  The remainder is reflected into the first eighth turn
// so the polynomials see [0, pi/4] and mirror images share their bits.
SinCos small_sincos(uint32_t m, uint32_t n) {
    const uint32_t m4 = 4 * m;
    const int q = static_cast<int>(m4 / n);
    const uint32_t r = m4 % n;
    const bool reflected = 2 * r > n;
    const uint32_t rr = reflected ? n - r : r;
    const double angle = (static_cast<double>(rr) / static_cast<double>(n)) * kHalfPi;
    const double c0 = kernel_cos(angle);
    const double s0 = 2 * rr == n ? c0 : kernel_sin(angle); // odd eighths: equal bits
    SinCos v = reflected ? rotate_quarters(q, s0, c0) : rotate_quarters(q, c0, s0);
    // Exact angles never give -0.
    if (v.cos == 0.0) v.cos = 0.0;
    if (v.sin == 0.0) v.sin = 0.0;
    return v;
}

// cos and sin of m/n turns, 0 <= m < n, n > kSmallDenominatorLimit.
SinCos large_sincos(int128 m, int128 n) {
    // 4m = u·n + e by two doubling steps, which cannot overflow (m < n < 2^127).
    const uint128 un = static_cast<uint128>(n);
    uint128 e = static_cast<uint128>(m);
    int u = 0;
    for (int i = 0; i < 2; ++i) {
        e <<= 1;
        u <<= 1;
        if (e >= un) {
            e -= un;
            u |= 1;
        }
    }
    const double f = int128_to_double(static_cast<int128>(e)) / int128_to_double(n);
    return quarter_sincos(u, f);
}

} // namespace

// ---- polynomial kernels ------------------------------------------------------

double kernel_cos(double x) {
    const double z = x * x;
    const double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
    const double hz = 0.5 * z;
    const double w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + z * r);
}

double kernel_sin(double x) {
    const double z = x * x;
    const double v = x * z;
    return x + v * (S1 + z * (S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)))));
}

double kernel_atan(double t) {
    double u;
    int entry;
    if (t < 0.4375) {
        u = t;
        entry = -1;
    } else if (t < 0.6875) {
        u = (t + t - 1.0) / (2.0 + t);
        entry = 0;
    } else {
        u = (t - 1.0) / (1.0 + t);
        entry = 1;
    }
    const double z = u * u;
    const double w = z * z;
    const double s1 = z * (T0 + w * (T2 + w * (T4 + w * (T6 + w * (T8 + w * T10)))));
    const double s2 = w * (T1 + w * (T3 + w * (T5 + w * (T7 + w * T9))));
    if (entry < 0) return u - u * (s1 + s2);
    return ATAN_HI[entry] - ((u * (s1 + s2) - ATAN_LO[entry]) - u);
}

SinCos quarter_sincos(int q, double f) {
    if (f <= 0.5) {
        const double theta = f * kHalfPi;
        return rotate_quarters(q, kernel_cos(theta), kernel_sin(theta));
    }
    const double theta = (1.0 - f) * kHalfPi;
    return rotate_quarters(q, kernel_sin(theta), kernel_cos(theta));
}

SinCos approx_sincos(double x) {
    const double d = x - std::floor(x);
    // A tiny negative x leaves d = 1 after rounding: that is turn 0.
    const double t = d == 1.0 ? 0.0 : 4.0 * d;
    const double q = std::floor(t);
    return quarter_sincos(static_cast<int>(q), t - q);
}

// ---- angles in turns ---------------------------------------------------------

bool recognise_turn(double x, Rational* out) {
    SmallTurn s;
    if (!recognise_small(x, &s)) return false;
    *out = rational_make(s.num, s.den);
    return true;
}

SinCos rational_sincos(Rational* r) {
    *r = rational_frac(*r);
    if (r->den > kSmallDenominatorLimit) return large_sincos(r->num, r->den);
    return small_sincos(static_cast<uint32_t>(r->num), static_cast<uint32_t>(r->den));
}

SinCos turn_sincos(double x) {
    SmallTurn s;
    if (!recognise_small(x, &s)) return approx_sincos(x);
    // The small path depends only on the value of m/n, not on its reduction
    // (every step scales with a common factor: the quadrant, the reflection
    // test and the correctly rounded quotient), so the gcd can be skipped.
    const int64_t den = s.den;
    // |num| < 2^28 below the look-up range: usually a 32-bit remainder.
    const bool narrow = s.num >= INT32_MIN && s.num <= INT32_MAX;
    int64_t m = narrow ? static_cast<int32_t>(s.num) % static_cast<int32_t>(den) : s.num % den;
    if (m < 0) m += den;
    return small_sincos(static_cast<uint32_t>(m), s.den);
}

TurnSweep turn_sweep(double a, double b) {
    TurnSweep arc{a, b, false, {}, {}};
    arc.exact = recognise_turn(a, &arc.start) && recognise_turn(b, &arc.sweep);
    return arc;
}

StepSinCos step_sincos(const TurnSweep& arc, int32_t k, int32_t n) {
    if (arc.exact) {
        const Rational& start = arc.start;
        const Rational step = rational_make(arc.sweep.num * k, arc.sweep.den * n);
        const Rational angle =
            rational_make(start.num * step.den + step.num * start.den, start.den * step.den);
        Rational frac = angle;
        const SinCos v = rational_sincos(&frac);
        // The whole sum, not its fractional part.
        return {v.cos, v.sin, rational_to_double(angle)};
    }
    const double angle = arc.a + (arc.b * static_cast<double>(k)) / static_cast<double>(n);
    const SinCos v = approx_sincos(angle);
    return {v.cos, v.sin, angle};
}

StepSinCos step_sincos(double a, double b, int32_t k, int32_t n) {
    return step_sincos(turn_sweep(a, b), k, n);
}

double turn_atan2(double y, double x) {
    if (y == 0.0 && x == 0.0) return 0.0;
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    double e;
    if (ax >= ay) {
        e = kernel_atan(ay / ax);
    } else {
        e = kHalfPi - kernel_atan(ax / ay);
    }
    if (x < 0.0) e = kPi - e;
    if (y < 0.0) e = -e; // -0 is not negative: (-0, -1) points at +1/2
    // A division, not a product with 1/kTwoPi: that keeps the compass points exact.
    return e / kTwoPi;
}

} // namespace zek
