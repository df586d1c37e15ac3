// The fast power of the sRGB encoding against libm's pow, and the batched
// encoding against srgb_encode, bit for bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "raster/raster_state.h"

namespace zek::test {
namespace {

// Values of the power's range drawn three ways: uniform in value, uniform
// in bits (every binade alike) and crowded below 1, where the power is
// flattest.
double power_input(std::mt19937_64& rng, int kind) {
    switch (kind % 3) {
    case 0:
        return std::uniform_real_distribution<double>(0.0031308, 1.0)(rng);
    case 1: {
        const uint64_t lo = std::bit_cast<uint64_t>(0x1p-9), hi = std::bit_cast<uint64_t>(1.0);
        return std::bit_cast<double>(lo + rng() % (hi - lo + 1));
    }
    default:
        return std::uniform_real_distribution<double>(0.95, 1.0)(rng);
    }
}

TEST(EncodePower, ProvenLanesAreLibmsPowers) {
    // Each vector width on its own, and every width against the narrowest:
    // the same doubles and the same proven lanes.
    bool any = false;
    for (int level = 1; level <= 2; ++level) {
        double x[8], out[8], narrow[8];
        unsigned mask = 0, narrow_mask = 0;
        for (double& v : x) v = 0.5;
        const size_t width = encode_power_lanes(level, x, out, &mask);
        if (width == 0) continue;
        any = true;
        std::mt19937_64 rng(20261218);
        uint64_t lanes = 0, proven = 0;
        auto check = [&](unsigned m) {
            for (size_t l = 0; l < width; ++l) {
                ++lanes;
                if ((m >> l & 1u) == 0) continue;
                ++proven;
                const double expected = std::pow(x[l], kEncodePower);
                ASSERT_EQ(std::bit_cast<uint64_t>(out[l]), std::bit_cast<uint64_t>(expected))
                    << "level " << level << ", " << std::hexfloat << x[l];
            }
            if (level == 1) return;
            for (size_t l = 0; l < width; l += 4) {
                ASSERT_EQ(encode_power_lanes(1, x + l, narrow + l, &narrow_mask), 4u);
                ASSERT_EQ((m >> l) & 15u, narrow_mask) << "level " << level;
                for (size_t i = l; i < l + 4; ++i)
                    ASSERT_EQ(std::bit_cast<uint64_t>(out[i]), std::bit_cast<uint64_t>(narrow[i]))
                        << "level " << level << ", " << std::hexfloat << x[i];
            }
        };
        for (int i = 0; i < 1000000 / static_cast<int>(width); ++i) {
            for (size_t l = 0; l < width; ++l) x[l] = power_input(rng, i + static_cast<int>(l));
            encode_power_lanes(level, x, out, &mask);
            check(mask);
            if (HasFatalFailure()) return;
        }
        // The ends of the range and the values next to them, powers of two
        // and their neighbours, and values outside the range (never proven).
        std::vector<double> edges = {0x1p-9, 0.0031308, 1.0, 0.5, 0.25, 0.125};
        for (double v : std::vector<double>(edges)) {
            edges.push_back(std::nextafter(v, 0.0));
            edges.push_back(std::nextafter(v, 2.0));
        }
        for (double v : {0.0, -0.0, -0.5, 1.5, 0x1p-10, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::min()})
            edges.push_back(v);
        for (double v : edges) {
            for (double& lane : x) lane = v;
            encode_power_lanes(level, x, out, &mask);
            if (!(v >= 0x1p-9 && v <= 1)) {
                EXPECT_EQ(mask, 0u) << std::hexfloat << v;
            }
            check(mask);
            if (HasFatalFailure()) return;
        }
        // About one value in sixteen lies too near a midpoint to be proven;
        // a form that proved far fewer would only have moved the work to pow.
        EXPECT_GT(proven, lanes * 9 / 10) << "level " << level;
    }
    if (!any) GTEST_SKIP() << "no vector form here";
}

TEST(EncodePower, BatchesEncodeAsSrgbEncode) {
    // Every length up to two vectors and a long one, so that each lane and
    // the tail see every kind of value: the linear segment and its end, the
    // power's range, values past 1, signed zeros, infinities and NaN.
    std::mt19937_64 rng(7);
    const double specials[] = {0.0,
                               -0.0,
                               -1e-300,
                               0.0031308,
                               std::nextafter(0.0031308, 1.0),
                               1.0,
                               std::nextafter(1.0, 0.0),
                               1.25,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    for (int level = 0; level <= 2; ++level) {
        for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                              size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16},
                              size_t{17}, size_t{193}}) {
            for (int round = 0; round < 40; ++round) {
                std::vector<double> values(length);
                for (size_t i = 0; i < length; ++i)
                    values[i] = rng() % 4 == 0 ? specials[rng() % std::size(specials)]
                                               : power_input(rng, static_cast<int>(rng() % 3));
                std::vector<double> encoded = values;
                if (!srgb_encode_many_at(level, encoded.data(), encoded.size())) {
                    ASSERT_GT(level, 0) << "the scalar form is always there";
                    break;
                }
                for (size_t i = 0; i < length; ++i)
                    ASSERT_EQ(std::bit_cast<uint64_t>(encoded[i]),
                              std::bit_cast<uint64_t>(srgb_encode(values[i])))
                        << "level " << level << ", " << std::hexfloat << values[i];
            }
        }
    }
}

} // namespace
} // namespace zek::test
