// The portable 128-bit integers (what 32-bit targets compute with) against
// the compiler's own 128-bit type, operation by operation, on values chosen
// to sit at every carry, borrow, sign and half boundary, then on a seeded
// sweep of random values of every bit length.
#include "kernel/int128.h"
#include "kernel_test_support.h"

#include <cinttypes>
#include <string>
#include <vector>

#if defined(__SIZEOF_INT128__)

namespace zek {
namespace {

using test::Lcg;
using NativeU = unsigned __int128;
using NativeS = __int128;

PortableUint128 portable(NativeU v) {
    return PortableUint128::halves(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}
NativeU native(PortableUint128 v) {
    return (static_cast<NativeU>(v.hi) << 64) | v.lo;
}
NativeU native(PortableInt128 v) {
    return native(static_cast<PortableUint128>(v));
}

std::string hex(NativeU v) {
    char text[40];
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(v >> 64),
                  static_cast<uint64_t>(v));
    return text;
}

constexpr NativeU kOne = 1;
constexpr NativeU kMinS = kOne << 127;

// Values at the edges of the 32-, 64- and 128-bit halves and of the sign.
std::vector<NativeU> hard_values() {
    std::vector<NativeU> v = {0, 1, 2, 3, 7, 10, 0xffffffffu, kOne << 32, (kOne << 32) + 1,
                              INT64_MAX, kOne << 63, (kOne << 63) + 1, UINT64_MAX, kOne << 64,
                              (kOne << 64) + 1, (kOne << 64) - 2, (kOne << 96) - 1, kOne << 96,
                              kMinS - 1, kMinS, kMinS + 1,
                              (static_cast<NativeU>(0xffffffff00000000u) << 64) | 0xffffffffu,
                              (static_cast<NativeU>(0x8000000000000000u) << 64) | 0x8000000000000000u,
                              (static_cast<NativeU>(123456789u) << 64) | 987654321u};
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) v.push_back(0 - v[i]); // and their negatives
    return v;
}

// Every binary operation on the bit patterns a and b, as unsigned and as
// signed values.
void check_pair(NativeU a, NativeU b) {
    SCOPED_TRACE("a = " + hex(a) + ", b = " + hex(b));
    const PortableUint128 pa = portable(a), pb = portable(b);
    ASSERT_EQ(native(pa + pb), a + b);
    ASSERT_EQ(native(pa - pb), a - b);
    ASSERT_EQ(native(pa * pb), a * b);
    ASSERT_EQ(native(pa & pb), a & b);
    ASSERT_EQ(native(pa | pb), a | b);
    ASSERT_EQ(native(pa ^ pb), a ^ b);
    ASSERT_EQ(pa == pb, a == b);
    ASSERT_EQ(pa < pb, a < b);
    ASSERT_EQ(pa >= pb, a >= b);
    if (b != 0) {
        ASSERT_EQ(native(pa / pb), a / b);
        ASSERT_EQ(native(pa % pb), a % b);
    }

    const auto sa = static_cast<PortableInt128>(pa), sb = static_cast<PortableInt128>(pb);
    const auto na = static_cast<NativeS>(a), nb = static_cast<NativeS>(b);
    ASSERT_EQ(native(sa * sb), a * b);
    ASSERT_EQ(sa < sb, na < nb);
    ASSERT_EQ(sa > sb, na > nb);
    ASSERT_EQ(sa <= sb, na <= nb);
    ASSERT_EQ(sa < 0, na < 0);
    // Division overflows only for the most negative value over -1, which
    // the native type leaves undefined.
    if (b != 0 && !(a == kMinS && nb == -1)) {
        ASSERT_EQ(native(sa / sb), static_cast<NativeU>(na / nb));
        ASSERT_EQ(native(sa % sb), static_cast<NativeU>(na % nb));
    }
}

// Shifts, negation, narrowing conversions and the rounded conversion to
// double of one value.
void check_value(NativeU a) {
    SCOPED_TRACE("a = " + hex(a));
    const PortableUint128 pa = portable(a);
    const auto sa = static_cast<PortableInt128>(pa);
    const auto na = static_cast<NativeS>(a);
    for (int n = 0; n < 128; ++n) {
        ASSERT_EQ(native(pa << n), a << n) << n;
        ASSERT_EQ(native(pa >> n), a >> n) << n;
        ASSERT_EQ(native(sa << n), static_cast<NativeU>(na << n)) << n;
        ASSERT_EQ(native(sa >> n), static_cast<NativeU>(na >> n)) << n;
    }
    ASSERT_EQ(native(-pa), 0 - a);
    ASSERT_EQ(native(-sa), 0 - a);
    ASSERT_EQ(native(~pa), ~a);
    ASSERT_EQ(static_cast<uint64_t>(pa), static_cast<uint64_t>(a));
    ASSERT_EQ(static_cast<int64_t>(sa), static_cast<int64_t>(na));
    ASSERT_EQ(static_cast<int32_t>(sa), static_cast<int32_t>(na));
    ASSERT_EQ(static_cast<bool>(pa), a != 0);
    ASSERT_EQ(bit_length_128(pa), bit_length_128(a));
    // The compiler's conversion rounds to nearest, ties to even.
    ASSERT_EQ(test::bits(to_double_rounded(pa)), test::bits(static_cast<double>(a)));
    ASSERT_EQ(test::bits(to_double_rounded(a)), test::bits(static_cast<double>(a)));
}

TEST(Int128, PortableMatchesNativeOnHardCases) {
    const std::vector<NativeU> values = hard_values();
    for (NativeU a : values) {
        check_value(a);
        if (HasFatalFailure()) return;
        for (NativeU b : values) {
            check_pair(a, b);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(Int128, PortableMatchesNativeOnRandomValues) {
    Lcg rng = {128};
    auto random_value = [&rng]() {
        const int length = static_cast<int>(rng.next() % 129); // 0..128 bits
        const NativeU v = (static_cast<NativeU>(rng.next()) << 64) | rng.next();
        const NativeU kept = length == 128 ? v : v & ((kOne << length) - 1);
        return rng.next() % 4 == 0 ? 0 - kept : kept;
    };
    for (int i = 0; i < 50000; ++i) {
        const NativeU a = random_value();
        const NativeU b = random_value();
        check_pair(a, b);
        if (i % 16 == 0) check_value(a);
        if (HasFatalFailure()) return;
    }
}

TEST(Int128, PortableFromBuiltInIntegersSignExtends) {
    EXPECT_EQ(native(PortableUint128{-1}), ~NativeU{0});
    EXPECT_EQ(native(PortableInt128{INT64_MIN}), static_cast<NativeU>(NativeS{INT64_MIN}));
    EXPECT_EQ(native(PortableInt128{UINT64_MAX}), NativeU{UINT64_MAX});
    EXPECT_EQ(native(PortableInt128{uint32_t{0xffffffffu}}), NativeU{0xffffffffu});
    EXPECT_EQ(native(PortableInt128{int32_t{-5}}), static_cast<NativeU>(NativeS{-5}));
}

} // namespace
} // namespace zek

#endif
