/*
 * Checks the fraction arithmetic and the rounding of fractions and 128-bit integers to binary64.
 * Tables fix the reduced form and the extreme operands. For random operands no expected double is
 * stored: is_nearest proves the result by comparing the true quotient with the midpoints around
 * it, in exact integers built by big_from, big_mul and big_shl and ordered by big_cmp. The
 * generators start from fixed states, so a failing case comes back on the next run.
 */
#include "kernel/kernel.h"
#include "kernel_test_support.h"

#include <vector>

namespace zek {
namespace {

using test::Lcg;

constexpr int128 kBig = static_cast<int128>(1) << 100;
constexpr int128 kTwo60 = static_cast<int128>(1) << 60;
// Built as unsigned and then converted, because +2^127 does not fit in a signed 128-bit integer.
constexpr int128 kInt128Min = static_cast<int128>(static_cast<uint128>(1) << 127);
constexpr int128 kInt128Max = static_cast<int128>((static_cast<uint128>(1) << 127) - 1);

// Compares the fields as they stand, so 2/4 is not the same as 1/2 and a result that was not
// reduced fails.
bool same(Rational a, Rational b) {
    return a.num == b.num && a.den == b.den;
}

std::string show(Rational r) {
    auto text = [](int128 v) {
        const bool negative = v < 0;
        // The magnitude is taken in unsigned arithmetic: negating kInt128Min as a signed value
        // would overflow, while here it gives 2^127.
        uint128 m = negative ? 0 - static_cast<uint128>(v) : static_cast<uint128>(v);
        std::string digits;
        // Testing at the end lets zero still produce one digit.
        do {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
            m /= 10;
        } while (m != 0);
        return negative ? "-" + digits : digits;
    };
    return text(r.num) + "/" + text(r.den);
}

TEST(Rational, Make) {
    struct Case {
        int128 num, den;
        Rational expected;
    };
    const Case cases[] = {
        {2, -4, {-1, 2}},
        {-3, -9, {1, 3}},
        {0, 5, {0, 1}},
        {0, -5, {0, 1}},
        {6, 0, {1, 0}}, // the gcd of 6 and 0 is 6
        {-6, 0, {-1, 0}},
        {0, 0, {0, 0}}, // a gcd of 0 counts as 1
        {6 * kBig, 4 * kBig, {3, 2}},
        {kBig, -(kBig + 1), {-kBig, kBig + 1}},
        {kInt128Min, 2, {kInt128Min / 2, 1}},
        {INT64_MAX, static_cast<int128>(INT64_MAX) * 3, {1, 3}},
    };
    for (const Case& c : cases) {
        const Rational r = rational_make(c.num, c.den);
        EXPECT_TRUE(same(r, c.expected)) << show(r) << " expected " << show(c.expected);
    }
}

TEST(Rational, Arithmetic) {
    struct Case {
        char op;
        Rational a, b, expected;
    };
    // 'n' and 'f' take one operand and leave b empty. In the 2^60 case the plain product of the
    // denominators is 2^120, past 64 bits, yet the sum must come back as 1/2^59.
    const Case cases[] = {
        {'+', {1, 2}, {1, 3}, {5, 6}},
        {'+', {1, 4}, {3, 4}, {1, 1}},
        {'+', {-1, 2}, {1, 2}, {0, 1}},
        {'+', {1, kTwo60}, {1, kTwo60}, {1, kTwo60 / 2}},
        {'-', {1, 3}, {1, 2}, {-1, 6}},
        {'-', {5, 7}, {5, 7}, {0, 1}},
        {'-', {-1, 63}, {1, 62}, {-125, 3906}},
        {'n', {1, 3}, {}, {-1, 3}},
        {'n', {0, 1}, {}, {0, 1}},
        {'n', {-kBig, 3}, {}, {kBig, 3}},
        {'f', {-1, 4}, {}, {3, 4}},
        {'f', {7, 2}, {}, {1, 2}},
        {'f', {-7, 2}, {}, {1, 2}},
        {'f', {4, 1}, {}, {0, 1}},
        {'f', {0, 5}, {}, {0, 1}},
        {'f', {6, 4}, {}, {1, 2}},  // reduced on the way out
        {'f', {1, -4}, {}, {3, 4}}, // a negative denominator moves to the numerator
        {'f', {-(kBig + 1), kBig}, {}, {kBig - 1, kBig}},
        {'f', {kInt128Min + 1, 3}, {}, {2, 3}}, // 2^127 − 1 is 1 mod 3
        {'f', {INT64_MIN, 7}, {}, {6, 7}},
    };
    for (const Case& c : cases) {
        Rational r = {};
        switch (c.op) {
        case '+':
            r = rational_add(c.a, c.b);
            break;
        case '-':
            r = rational_sub(c.a, c.b);
            break;
        case 'n':
            r = rational_neg(c.a);
            break;
        default:
            r = rational_frac(c.a);
            break;
        }
        EXPECT_TRUE(same(r, c.expected))
            << c.op << " " << show(c.a) << ": " << show(r) << " expected " << show(c.expected);
    }
}

// ---- rounding to binary64 ----------------------------------------------------

// Unsigned integers of any size, just enough to compare a/b with a scaled
// midpoint exactly.  Limbs are 32-bit, least significant first.
struct BigUint {
    std::vector<uint32_t> limbs;
};

BigUint big_from(uint128 v) {
    // Zero gives no limbs at all, which big_cmp treats like a number whose limbs are all zero.
    BigUint r;
    for (; v != 0; v >>= 32)
        r.limbs.push_back(static_cast<uint32_t>(v));
    return r;
}

BigUint big_mul(const BigUint& a, const BigUint& b) {
    BigUint r;
    // The product needs at most the two lengths added together; the unused high limbs stay zero
    // and big_cmp drops them.
    r.limbs.assign(a.limbs.size() + b.limbs.size() + 1, 0);
    for (size_t i = 0; i < a.limbs.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.limbs.size(); ++j) {
            // This cannot overflow: (2^32 - 1)^2 plus two further terms of 2^32 - 1 is exactly
            // 2^64 - 1.
            const uint64_t t =
                static_cast<uint64_t>(a.limbs[i]) * b.limbs[j] + r.limbs[i + j] + carry;
            r.limbs[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        for (size_t k = i + b.limbs.size(); carry != 0; ++k) {
            const uint64_t t = static_cast<uint64_t>(r.limbs[k]) + carry;
            r.limbs[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    return r;
}

BigUint big_shl(const BigUint& a, int n) {
    BigUint r;
    // Whole limbs of the shift become low zeros, and only the remaining 0 to 31 bits are shifted
    // below. For n = 33 that is one zero limb and a shift by 1. n must not be negative.
    r.limbs.assign(static_cast<size_t>(n / 32), 0);
    const int s = n % 32;
    uint32_t carry = 0;
    for (const uint32_t limb : a.limbs) {
        r.limbs.push_back(static_cast<uint32_t>(limb << s) | carry);
        // A 32-bit value must not be shifted by 32, so s == 0 needs its own case.
        carry = s == 0 ? 0 : limb >> (32 - s);
    }
    r.limbs.push_back(carry);
    return r;
}

int big_cmp(BigUint a, BigUint b) {
    // High zero limbs have to go first, because the lengths are compared before the digits. The
    // arguments are copies, so the caller's numbers keep their limbs.
    while (!a.limbs.empty() && a.limbs.back() == 0)
        a.limbs.pop_back();
    while (!b.limbs.empty() && b.limbs.back() == 0)
        b.limbs.pop_back();
    if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
    for (size_t i = a.limbs.size(); i-- > 0;)
        if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
    return 0;
}

// The sign of a/b − m·2^e.
int compare_quotient(uint128 a, uint128 b, uint64_t m, int e) {
    const BigUint lhs = big_from(a);
    const BigUint rhs = big_mul(big_from(b), big_from(m));
    // With b > 0, a/b against m·2^e has the same sign as a against b·m·2^e. A negative e moves to
    // the left side as a factor 2^-e, so both sides remain integers and nothing is rounded.
    return e >= 0 ? big_cmp(lhs, big_shl(rhs, e)) : big_cmp(big_shl(lhs, -e), rhs);
}

// Whether r > 0 is the double nearest a/b, ties to even: a/b must lie
// between the midpoints to r's neighbours, and on a midpoint only when r is
// the even one.
bool is_nearest(uint128 a, uint128 b, double r) {
    int exponent;
    const double fraction = std::frexp(r, &exponent);
    // The fraction is in [0.5, 1), so m is a whole number in [2^52, 2^53). For r = 1.0 the
    // fraction is 0.5 and the exponent 1, giving m = 2^52 and e = -52.
    const auto m = static_cast<uint64_t>(std::ldexp(fraction, 53)); // r = m·2^(exponent − 53)
    const int e = exponent - 53;
    const bool even = m % 2 == 0;
    // The upper midpoint (m + 1/2)·2^e, written with a whole factor.
    const int above = compare_quotient(a, b, 2 * m + 1, e - 1);
    // When r is a power of two, the doubles below it lie half as far apart, so the lower midpoint
    // is (m - 1/4)·2^e instead of (m - 1/2)·2^e. Using the wider gap there would accept quotients
    // that belong to the neighbour below.
    const int below = m == (uint64_t{1} << 52) ? compare_quotient(a, b, 4 * m - 1, e - 2)
                                               : compare_quotient(a, b, 2 * m - 1, e - 1);
    return (above < 0 || (above == 0 && even)) && (below > 0 || (below == 0 && even));
}

uint128 random_bits(Lcg& rng, int length) {
    // Drawn in its own statement because the order of two calls within one expression is not
    // fixed, and swapped halves would change the test cases.
    const uint128 high = rng.next();
    const uint128 v = (high << 64) | rng.next();
    // Forcing the top bit gives exactly length bits and never zero; length 1 yields 1. The length
    // must be from 1 to 128.
    const uint128 top = static_cast<uint128>(1) << (length - 1);
    return (v & (top - 1)) | top;
}

TEST(RationalToDouble, Cases) {
    struct Case {
        Rational r;
        double expected;
    };
    const int128 two53 = static_cast<int128>(1) << 53;
    const Case cases[] = {
        {{1, 3}, 0.3333333333333333},
        {{-1, 3}, -0.3333333333333333},
        {{1, 10}, 0.1},
        {{0, 1}, 0.0},
        {{two53 - 1, 1}, 0x1.fffffffffffffp52},
        {{two53 + 1, 1}, 0x1p53},               // tie: to even, down
        {{two53 + 3, 1}, 0x1.0000000000002p53}, // tie: to even, up
        {{-(two53 + 1), 1024}, -0x1p43},
        {{1, two53 + 1}, 0x1.fffffffffffffp-54},
        {{kInt128Min, 1}, -0x1p127},
        {{kInt128Max, 1}, 0x1p127},
        {{1, kInt128Max}, 0x1p-127},
        {{kInt128Max, kInt128Max - 1}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.r));
        EXPECT_SAME_BITS(rational_to_double(c.r), c.expected);
    }
}

TEST(RationalToDouble, NearestForRandom128BitOperands) {
    Lcg rng = {2024};
    for (int i = 0; i < 20000; ++i) {
        const int num_length = 1 + static_cast<int>(rng.next() % 127);
        const int den_length = 1 + static_cast<int>(rng.next() % 127);
        const uint128 a = random_bits(rng, num_length);
        const uint128 b = random_bits(rng, den_length);
        const bool negative = rng.next() % 2 == 1;
        // The operands may share factors, so the conversion is also tried on fractions that are
        // not reduced. At most 127 bits each, they fit in int128 with either sign.
        const Rational r = {negative ? -static_cast<int128>(a) : static_cast<int128>(a),
                            static_cast<int128>(b)};
        const double v = rational_to_double(r);
        SCOPED_TRACE(show(r));
        // The sign is checked apart because is_nearest handles positive values only.
        ASSERT_EQ(std::signbit(v), negative);
        ASSERT_TRUE(is_nearest(a, b, std::fabs(v))) << test::show(v);
        // The checker itself must reject the neighbours.
        if (i % 64 == 0) {
            ASSERT_FALSE(is_nearest(a, b, std::nextafter(std::fabs(v), HUGE_VAL)));
            ASSERT_FALSE(is_nearest(a, b, std::nextafter(std::fabs(v), 0.0)));
        }
    }
}

TEST(Int128ToDouble, NearestForRandomValues) {
    const int128 edges[] = {0,
                            1,
                            -1,
                            INT64_MAX,
                            INT64_MIN,
                            static_cast<int128>(1) << 64,
                            (static_cast<int128>(1) << 64) + 1,
                            kInt128Max,
                            kInt128Min};
    // INT64_MAX needs 63 bits and rounds up to 2^63. Doubles are 4096 apart just above 2^64, so
    // 2^64 + 1 falls back to 2^64.
    const double expected[] = {0.0, 1.0, -1.0, 0x1p63, -0x1p63, 0x1p64, 0x1p64, 0x1p127, -0x1p127};
    for (size_t i = 0; i < std::size(edges); ++i)
        EXPECT_SAME_BITS(int128_to_double(edges[i]), expected[i]);

    Lcg rng = {5};
    for (int i = 0; i < 20000; ++i) {
        const uint128 a = random_bits(rng, 1 + static_cast<int>(rng.next() % 127));
        const double v = int128_to_double(-static_cast<int128>(a));
        // With a denominator of 1 the same checker covers plain integers; v is negative, so its
        // magnitude is passed.
        ASSERT_TRUE(is_nearest(a, 1, -v)) << test::show(v);
    }
}

} // namespace
} // namespace zek
