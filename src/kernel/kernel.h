// Deterministic numeric kernel: sine, cosine and arctangent of angles in
// turns, exact fractions of a turn, and path headings.
//
// Every result is a fixed sequence of binary64 operations rounded to
// nearest-even, so a picture gives the same bits on every machine and with
// every compiler.  The library's own polynomials stand in for the platform's
// sin/cos/atan2, and angles that are fractions of a turn with a small
// denominator go through integer arithmetic, which makes quarter turns give
// exactly 0 and ±1 and mirror-image angles give mirror-image values.
//
// The build must keep floating-point contraction and re-association off
// (-ffp-contract=off, no fast-math); each expression in the sources is
// written in the order its operations must round.
//
// Arguments are finite (callers bound angles and coordinates); nothing here
// fails or reports.
#pragma once

#include <cstdint>

#include "kernel/int128.h"

namespace zek {

// ---- constants ---------------------------------------------------------------

// Multiples of pi as the nearest binary64 values.  Each is a power-of-two
// multiple of the next, so scaling one by 2 or 4 gives another exactly.
inline constexpr double kQuarterPi = 0.7853981633974483;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
static_assert(kTwoPi == 2.0 * kPi && kPi == 2.0 * kHalfPi && kHalfPi == 2.0 * kQuarterPi);
// A quadratic raised to a cubic puts the cubic's controls 2/3 of the way
// from each end point toward the quadratic's control point.
inline constexpr double kTwoThirds = 0.6666666666666666;

// ---- exact helpers -------------------------------------------------------------

// floor(x) for every double, without the call into the C library that many
// processors need for it (the hot loops take it per span and per pixel).
// Whole numbers, |x| >= 2^52, infinities, NaN and -0 come back unchanged;
// otherwise the truncation is exact and one step down fixes negatives.
inline double floor_exact(double x) {
    if (x == 0 || !(x < 4503599627370496.0 && x > -4503599627370496.0)) return x;
    double t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1.0 : t;
}

// ---- records -----------------------------------------------------------------

// An exact fraction.  Canonical form: den > 0 and gcd(|num|, den) = 1; zero is
// 0/1.  Every operation below returns canonical values.
struct Rational {
    int128 num;
    int128 den;
};

// The direction of travel of a path, in turns.  While `exact` is 1 the
// direction is `turns_exact` in [0, 1); once a direction has been computed
// from a vector it is approximate for good and lives in `turns`, in [0, 1]
// (1 is the same direction as 0).
struct Heading {
    uint8_t exact;
    Rational turns_exact;
    double turns;
};

// Results are always cosine first, then sine.
struct SinCos {
    double cos;
    double sin;
};

// One step of a sweep: cosine, sine and the angle itself in turns.
struct StepSinCos {
    double cos;
    double sin;
    double turns;
};

// Fractions of a turn whose reduced denominator is at most this take the
// exact small-denominator path, and binary64 turns are recognised as such
// fractions.  252 = 4·63: the vertex angles i/(4n) of regular shapes with up
// to 63 sides all stay exact, while recognition remains a bounded scan.
inline constexpr int kSmallDenominatorLimit = 252;

// ---- polynomial kernels (trig.cpp) -------------------------------------------

double kernel_cos(double x);  // |x| <= pi/4
double kernel_sin(double x);  // |x| <= pi/4
double kernel_atan(double t); // t in [0, 1]; radians in [0, pi/4]

// The arctangent's odd polynomial (coefficients T0..T10 of atan(u) =
// u - u (z T0 + z^2 T1 + ...), z = u^2) and atan(1/2) and atan(1) split into a
// double and the rest: kernel_atan's constants, which the rasteriser's
// vector form of the conic field reads too.
inline constexpr double kAtanPoly[11] = {
    0.3333333333333293,    -0.19999999999876483, 0.14285714272503466,  -0.11111110405462356,
    0.09090887133436507,   -0.0769187620504483,  0.06661073137387531,  -0.058335701337905735,
    0.049768779946159324,  -0.036531572744216916, 0.016285820115365782};
inline constexpr double kAtanHi[2] = {0.4636476090008061, 0.7853981633974483};
inline constexpr double kAtanLo[2] = {2.2698777452961687e-17, 3.061616997868383e-17};

// cos and sin of (q + f) quarter turns, q in 0..3, f in [0, 1].
SinCos quarter_sincos(int q, double f);

// cos and sin of x turns by plain binary64 reduction, without looking for an
// exact fraction.  Zeros may come out as -0.
SinCos approx_sincos(double x);

// ---- angles in turns (trig.cpp) ----------------------------------------------

// Finds the smallest d <= kSmallDenominatorLimit for which
// c = floor(x·d + 0.5) gives c/d == x in binary64, and returns c/d in
// canonical form; false when there is none.  So 0.1 is 1/10 and 1/3.0 is 1/3.
bool recognise_turn(double x, Rational* out);

// cos and sin of r turns.  r must have den > 0; it is replaced by its
// canonical fractional part in [0, 1).
SinCos rational_sincos(Rational* r);

SinCos turn_sincos(double x);

// The k-th of n equal steps of a sweep b that starts at a (all in turns):
// the angle a + b·k/n with its cosine and sine.  n must not be 0.
StepSinCos step_sincos(double a, double b, int32_t k, int32_t n);

// A start and sweep recognised once for the steps of one arc; step_sincos
// over it gives step_sincos(a, b, k, n) for every k and n.
struct TurnSweep {
    double a, b;
    bool exact; // both recognised as fractions of a turn
    Rational start, sweep;
};
TurnSweep turn_sweep(double a, double b);
StepSinCos step_sincos(const TurnSweep& arc, int32_t k, int32_t n);

// Direction of the vector (x, y) in turns, in (-1/2, 1/2]; +0 for (0, 0).
double turn_atan2(double y, double x);

// ---- exact fractions (rational.cpp) ------------------------------------------
//
// All arithmetic is on signed 128-bit integers.  Callers keep operands small
// enough that products stay in range (angle denominators are products of a
// few small digits and step counts).

Rational rational_make(int128 num, int128 den); // den may be negative
Rational rational_add(Rational a, Rational b);
Rational rational_sub(Rational a, Rational b);
Rational rational_neg(Rational a);
Rational rational_frac(Rational a); // in [0, 1)

// The binary64 value nearest to num/den, ties to even.
double rational_to_double(Rational a);

// Correctly rounded (ties to even) conversion of a 128-bit integer.
double int128_to_double(int128 v);

// ---- headings (heading.cpp) --------------------------------------------------

void heading_add(Heading* h, Rational r);
void heading_from_vector(Heading* h, double dx, double dy);
SinCos heading_sincos(const Heading& h);
double heading_turns(const Heading& h);

} // namespace zek
