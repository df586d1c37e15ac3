// Helpers shared by the kernel tests: bit-exact comparison of doubles (the
// sign of zero included), error in units in the last place against a long
// double reference, and a seeded generator.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zek::test {

inline uint64_t bits(double v) {
    return std::bit_cast<uint64_t>(v);
}

inline std::string show(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a (%.17g)", v, v);
    return text;
}

inline ::testing::AssertionResult same_bits(const char* actual_expr, const char* expected_expr,
                                            double actual, double expected) {
    if (bits(actual) == bits(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual_expr << " is " << show(actual) << ", "
                                         << expected_expr << " is " << show(expected);
}

// Equal as bit patterns: -0 differs from +0.
#define EXPECT_SAME_BITS(actual, expected)                                                         \
    EXPECT_PRED_FORMAT2(::zek::test::same_bits, actual, expected)

// |result − reference| in units of the last place of the double nearest the
// reference.  The reference carries 11 more bits than binary64.
inline double ulp_error(double result, long double reference) {
    if (reference == 0) return result == 0 ? 0.0 : HUGE_VAL;
    int exponent;
    std::frexp(reference, &exponent);
    const long double ulp = std::ldexp(1.0L, exponent - 53);
    return static_cast<double>(std::fabs(static_cast<long double>(result) - reference) / ulp);
}

// Seeded 64-bit generator (PCG multiplier), so every run tests the same cases.
struct Lcg {
    uint64_t state;
    uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state ^ (state >> 29);
    }
    // Uniform in [lo, hi).
    double uniform(double lo, double hi) {
        return lo + static_cast<double>(next() >> 11) * 0x1p-53 * (hi - lo);
    }
};

} // namespace zek::test
