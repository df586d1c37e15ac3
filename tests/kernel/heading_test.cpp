/*
 * Checks that a heading stays an exact, reduced fraction of a turn while only fractions are added,
 * and becomes a binary64 value for good once it is set from a vector. The tests begin from
 * start_heading and read the state back through heading_turns and heading_sincos. Results are
 * compared bit for bit, so rounding and the sign of zero count.
 */
#include "kernel/kernel.h"
#include "kernel_test_support.h"

namespace zek {
namespace {

Heading start_heading() {
    return {1, {0, 1}, 0.0};
}

TEST(Heading, ExactTurnsStayExactAndWrap) {
    Heading h = start_heading();
    const Rational turns[] = {{3, 4}, {1, 2}, {-1, 3}, {1, 12}};
    // 3/4 + 1/2 = 5/4 wraps to 1/4, and 1/4 - 1/3 = -1/12 wraps to 11/12. The last turn completes
    // the circle and must give 0/1, not 1/1.
    const Rational expected[] = {{3, 4}, {1, 4}, {11, 12}, {0, 1}};
    for (size_t i = 0; i < std::size(turns); ++i) {
        heading_add(&h, turns[i]);
        EXPECT_EQ(h.exact, 1);
        EXPECT_TRUE(h.turns_exact.num == expected[i].num && h.turns_exact.den == expected[i].den)
            << i;
    }
    heading_add(&h, {1, 6});
    EXPECT_SAME_BITS(heading_turns(h), 1.0 / 6.0);
    const SinCos v = heading_sincos(h);
    // This is the double just below 0.5, not 0.5 itself.
    EXPECT_SAME_BITS(v.cos, 0.49999999999999994);
    EXPECT_SAME_BITS(v.sin, 0.8660254037844387);
    // The heading itself is not changed by reading it.
    EXPECT_TRUE(h.turns_exact.num == 1 && h.turns_exact.den == 6);
}

TEST(Heading, VectorsMakeItApproximateForGood) {
    struct Case {
        double dx, dy, turns;
    };
    const Case cases[] = {
        {1.0, 0.0, 0.0},   {0.0, 1.0, 0.25},   {-1.0, 0.0, 0.5}, {-1.0, -0.0, 0.5},
        {0.0, -1.0, 0.75}, {1.0, -1.0, 0.875}, {0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ")");
        Heading h = start_heading();
        heading_from_vector(&h, c.dx, c.dy);
        EXPECT_EQ(h.exact, 0);
        EXPECT_SAME_BITS(heading_turns(h), c.turns);
    }
    // Exact turns added afterwards are added in binary64.
    Heading h = start_heading();
    heading_from_vector(&h, -1.0, 0.0);
    heading_add(&h, {1, 3});
    EXPECT_EQ(h.exact, 0);
    EXPECT_SAME_BITS(heading_turns(h), 0.5 + 1.0 / 3.0);
    // A whole turn back must leave the bits as they were.
    heading_add(&h, {-1, 1});
    EXPECT_SAME_BITS(heading_turns(h), 0.5 + 1.0 / 3.0);
    heading_add(&h, {1, 3});
    EXPECT_SAME_BITS(heading_turns(h), std::fmod(0.5 + 1.0 / 3.0 + 1.0 / 3.0, 1.0));
}

TEST(Heading, ApproximateSincosHasNoExactRecognition) {
    Heading h = start_heading();
    heading_from_vector(&h, -2.0, 0.0);
    const SinCos v = heading_sincos(h);
    EXPECT_SAME_BITS(v.cos, -1.0);
    EXPECT_SAME_BITS(v.sin, -0.0); // the exact path would give +0

    // A tiny negative turn wraps up to exactly 1, which points along +x.
    heading_from_vector(&h, 1.0, 0.0);
    // 1 - 2^-70 lies far closer to 1 than to the next double below, 1 - 2^-53, so it rounds to 1.
    heading_add(&h, {-1, static_cast<int128>(1) << 70});
    EXPECT_SAME_BITS(heading_turns(h), 1.0);
    const SinCos w = heading_sincos(h);
    EXPECT_SAME_BITS(w.cos, 1.0);
    EXPECT_SAME_BITS(w.sin, 0.0);
}

} // namespace
} // namespace zek
