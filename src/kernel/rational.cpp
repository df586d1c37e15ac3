// Exact fractions of a turn on signed 128-bit integers.
//
// Almost every fraction the library meets fits in 64 bits (denominators are
// products of small digits and step counts), and 128-bit division is a
// library call several times slower than the 64-bit instruction, so each
// operation takes a 64-bit route when its operands fit.  Both routes give the
// same values.
#include "kernel/kernel.h"

#include <cmath>

namespace zek {

namespace {

constexpr uint128 kLow64 = ~static_cast<uint64_t>(0);

inline bool fits_u64(uint128 v) {
    return v <= kLow64;
}
inline bool fits_i64(int128 v) {
    return v >= INT64_MIN && v <= INT64_MAX;
}

// |v| without overflow, also for the most negative value.
inline uint128 magnitude(int128 v) {
    return v < 0 ? 0 - static_cast<uint128>(v) : static_cast<uint128>(v);
}

// -m or m as a signed value (modular, so 2^127 negated is still defined).
inline int128 with_sign(bool negative, uint128 m) {
    return static_cast<int128>(negative ? 0 - m : m);
}

// Stein's binary gcd, gcd(a, 0) = a: shifts and subtractions only, since a
// hardware divide costs more than the few dozen steps that small values take.
uint64_t gcd_u64(uint64_t a, uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    const int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    do {
        b >>= __builtin_ctzll(b);
        if (a > b) {
            const uint64_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

// a / b, on 32 bits when both fit: the 64-bit divide is several times slower
// on common processors, and most fractions here have small terms.
inline uint64_t divide_u64(uint64_t a, uint64_t b) {
    if (((a | b) >> 32) == 0) return static_cast<uint32_t>(a) / static_cast<uint32_t>(b);
    return a / b;
}

// Euclid on 128 bits until both values fit in 64, which is usually after the
// first remainder.
uint128 gcd_u128(uint128 a, uint128 b) {
    while (b != 0) {
        if (fits_u64(a) && fits_u64(b))
            return gcd_u64(static_cast<uint64_t>(a), static_cast<uint64_t>(b));
        const uint128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Reduces the magnitudes n/d by their gcd, which becomes 1 when both are 0.
void reduce(uint128* n, uint128* d) {
    if (fits_u64(*n) && fits_u64(*d)) {
        const auto n64 = static_cast<uint64_t>(*n);
        const auto d64 = static_cast<uint64_t>(*d);
        const uint64_t g = gcd_u64(n64, d64);
        if (g > 1) {
            *n = divide_u64(n64, g);
            *d = divide_u64(d64, g);
        }
        return;
    }
    const uint128 g = gcd_u128(*n, *d);
    if (g > 1) {
        *n /= g;
        *d /= g;
    }
}

// n/d rounded to nearest, ties to even, for n, d >= 1 and d <= 2^127.
//
// Long division: the integer quotient, then further quotient bits one at a
// time until there are at least 55 of them (53 kept, a rounding bit and one
// more), with a non-zero remainder folded into the lowest bit as a sticky bit.
// The remainder stays below d, so doubling it never overflows.
double divide_rounded(uint128 n, uint128 d) {
    uint128 q = n / d;
    uint128 r = n % d;
    int scale = 0; // the quotient so far is q·2^-scale
    if (q == 0) {
        // Skip the leading zero bits of a small quotient in one shift; r << s
        // stays below d.
        const int s = bit_length_128(d) - bit_length_128(r) - 1;
        if (s > 0) {
            r <<= s;
            scale = s;
        }
    }
    constexpr uint128 kEnoughBits = static_cast<uint128>(1) << 54;
    while (q < kEnoughBits) {
        r <<= 1;
        q <<= 1;
        if (r >= d) {
            r -= d;
            q |= 1;
        }
        ++scale;
    }
    if (r != 0) q |= 1;
    // Exact scaling: the quotient is at least 2^-127, far from subnormal.
    return std::ldexp(to_double_rounded(q), -scale);
}

} // namespace

Rational rational_make(int128 num, int128 den) {
    uint128 n = magnitude(num);
    uint128 d = magnitude(den);
    reduce(&n, &d);
    return {with_sign((num < 0) != (den < 0), n), static_cast<int128>(d)};
}

Rational rational_add(Rational a, Rational b) {
    return rational_make(a.num * b.den + a.den * b.num, a.den * b.den);
}

Rational rational_sub(Rational a, Rational b) {
    return rational_make(a.num * b.den - a.den * b.num, a.den * b.den);
}

Rational rational_neg(Rational a) {
    return {with_sign(true, static_cast<uint128>(a.num)), a.den};
}

Rational rational_frac(Rational a) {
    // The floor reduction p − q·floor(p/q) keeps the sign of q; a negative
    // denominator is moved to the numerator first so the result is canonical.
    if (a.den < 0)
        a = {with_sign(true, static_cast<uint128>(a.num)), static_cast<int128>(magnitude(a.den))};
    uint128 m;
    if (fits_i64(a.num) && fits_i64(a.den)) {
        const auto p = static_cast<int64_t>(a.num);
        const auto q = static_cast<int64_t>(a.den);
        const bool narrow = p >= INT32_MIN && p <= INT32_MAX && q <= INT32_MAX;
        int64_t m64 = narrow ? static_cast<int32_t>(p) % static_cast<int32_t>(q) : p % q;
        if (m64 < 0) m64 += q;
        m = static_cast<uint64_t>(m64);
    } else {
        int128 m128 = a.num % a.den;
        if (m128 < 0) m128 += a.den;
        m = static_cast<uint128>(m128);
    }
    uint128 d = static_cast<uint128>(a.den);
    reduce(&m, &d);
    return {static_cast<int128>(m), static_cast<int128>(d)};
}

double int128_to_double(int128 v) {
    const double m = to_double_rounded(magnitude(v));
    return v < 0 ? -m : m;
}

double rational_to_double(Rational a) {
    if (a.num == 0) return 0.0;
    constexpr int128 kExact = static_cast<int128>(1) << 53;
    // Both convert exactly, so one division rounds once.
    if (a.num > -kExact && a.num < kExact && a.den > -kExact && a.den < kExact)
        return static_cast<double>(static_cast<int64_t>(a.num)) /
               static_cast<double>(static_cast<int64_t>(a.den));
    const double m = divide_rounded(magnitude(a.num), magnitude(a.den));
    return (a.num < 0) != (a.den < 0) ? -m : m;
}

} // namespace zek
