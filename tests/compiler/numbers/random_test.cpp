// The random stream: golden draws computed independently from the hash's
// definition, and the properties every caller relies on.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "compiler/numbers/numbers.h"

namespace {

// Pins the random stream to fixed numbers and checks the rules its callers build on. A stream is a
// seed plus a count of draws: starting one hashes the given number into the seed, and a draw
// depends on both and moves the count on by one. Values are compared exactly, the doubles too.
// Each test starts its own streams, so the order of the tests does not matter.
TEST(Random, GoldenValues) {
    EXPECT_EQ(zek::hash32(0), 129708002u);
    EXPECT_EQ(zek::hash32(1), 2831084092u);
    EXPECT_EQ(zek::hash32(12345), 4099845390u);
    EXPECT_EQ(zek::hash32(4294967295u), 3861530882u);

    zek::RandomStream s = zek::stream_start(0);
    EXPECT_EQ(s.seed, 129708002u);
    EXPECT_EQ(zek::stream_next_u32(&s), 217601284u);
    EXPECT_EQ(zek::stream_next_u32(&s), 4228780416u);
    EXPECT_EQ(zek::stream_next_u32(&s), 2208728496u);

    zek::RandomStream seven = zek::stream_start(7);
    EXPECT_EQ(zek::stream_next_unit(&seven), 0.20196682214736938);
    EXPECT_EQ(zek::stream_next_unit(&seven), 0.7806894779205322);
    EXPECT_EQ(zek::stream_next_unit(&seven), 0.08043670654296875);

    zek::RandomStream ints = zek::stream_start(0);
    const int64_t expected[] = {3, 10, 7, 4, 7};
    for (int64_t e : expected) EXPECT_EQ(zek::stream_next_int(&ints, 3, 10), e);

    zek::RandomStream reseeded = zek::stream_start(0);
    zek::stream_next_u32(&reseeded);
    zek::stream_reseed(&reseeded, 5);
    EXPECT_EQ(reseeded.draws, 0u);
    EXPECT_EQ(zek::stream_next_u32(&reseeded), 1175474710u);

    zek::RandomStream parent = zek::stream_start(0);
    zek::RandomStream child = zek::stream_derive(parent, 3, 2);
    EXPECT_EQ(child.seed, 3464144373u);
    EXPECT_EQ(child.draws, 0u);
    EXPECT_EQ(parent.seed, 129708002u);
}

TEST(Random, UnitsAreOnTheGridAndIntsCoverTheirRange) {
    zek::RandomStream s = zek::stream_start(99);
    std::set<int64_t> seen;
    for (int i = 0; i < 20000; ++i) {
        double u = zek::stream_next_unit(&s);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        // Scaling by a power of two is exact, so a unit of the form k / 2^24 comes out as the
        // whole number k, and any finer bits fail the check.
        EXPECT_EQ(u * 0x1p24, std::floor(u * 0x1p24));
        int64_t v = zek::stream_next_int(&s, -2, 5);
        EXPECT_GE(v, -2);
        EXPECT_LE(v, 5);
        seen.insert(v);
    }
    // Both ends are included: -2 to 5 is 8 values.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Random, AdvanceCountsWithoutHashing) {
    zek::RandomStream a = zek::stream_start(4);
    zek::RandomStream b = a;
    EXPECT_EQ(zek::stream_advance(&a), 1u);
    EXPECT_EQ(a.seed, b.seed);
    zek::stream_next_u32(&b); // a draw counts the same way
    // Both streams have now counted one draw, a without producing a number, so their second draws
    // must agree.
    EXPECT_EQ(zek::stream_next_u32(&a), zek::stream_next_u32(&b));
}

TEST(Random, DerivedStreamsDifferPerCopyAndGroup) {
    zek::RandomStream parent = zek::stream_start(0);
    std::set<uint32_t> seeds;
    for (uint64_t q = 1; q <= 8; ++q)
        for (uint64_t i = 0; i < 8; ++i) seeds.insert(zek::stream_derive(parent, q, i).seed);
    // A set drops duplicates, so 64 entries mean that no two of the 8 x 8 pairs share a seed.
    EXPECT_EQ(seeds.size(), 64u);
}

} // namespace
