// floor_exact against the C library's floor, bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "kernel/kernel.h"

namespace {

// Comparing the patterns as integers tells -0.0 from 0.0, which == on doubles does not.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(FloorExact, EqualsFloorBitForBit) {
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles from 2^52 upwards have no fraction bits, so 2^52 - 0.5 is the largest one that floor
    // still changes.
    const double edges[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 0x1p-1074, -0x1p-1074, 0.9999999999999999,
                            -0.9999999999999999, 0x1p52, -0x1p52, 0x1p52 - 0.5, -0x1p52 + 0.5,
                            0x1p53 + 2, -0x1p63, 0x1p63, 1e300, -1e300, inf, -inf, 3.5, -3.5,
                            -2147483648.5, 2147483647.5};
    for (double v : edges) EXPECT_EQ(bits(zek::floor_exact(v)), bits(std::floor(v))) << v;
    EXPECT_TRUE(std::isnan(zek::floor_exact(std::nan(""))));
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    for (int i = 0; i < 200000; ++i) {
        double v = wide(rng);
        // These raw bits, read as a double below, reach tiny, huge and infinite values that the
        // uniform range hardly touches.
        uint64_t raw = rng();
        double any;
        std::memcpy(&any, &raw, sizeof any);
        EXPECT_EQ(bits(zek::floor_exact(v)), bits(std::floor(v))) << v;
        // A NaN is left out here because its payload bits need not match.
        if (std::isnan(any)) continue;
        ASSERT_EQ(bits(zek::floor_exact(any)), bits(std::floor(any))) << any;
    }
}

} // namespace
