// 128-bit integers on every target.
//
// Exact fractions of a turn need 128-bit products and quotients.  Where the
// compiler has a 128-bit type (x86-64, aarch64) the kernel uses it.  32-bit
// targets have none, and their runtimes lack the helpers for 128-bit
// division, so there the kernel uses Wide128: two 64-bit halves in two's
// complement with the native type's wrap-around, truncating division,
// remainder with the dividend's sign and arithmetic right shift.  Every value
// the kernel computes is therefore the same on every target; the unit tests
// run Wide128 against the native type where both exist, and the kernel table
// is built both ways.  Defining ZEK_PORTABLE_INT128 selects Wide128 anywhere.
//
// Only what the kernel needs is here: no direct conversion to floating point
// (the kernel rounds with to_double_rounded below, on either type) and no
// division by zero.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <type_traits>

namespace zek {

template <bool Signed>
struct Wide128 {
    uint64_t lo;
    uint64_t hi;

    Wide128() = default;

    // From any built-in integer, sign-extended as the native conversion does.
    template <typename T>
        requires std::is_integral_v<T>
    constexpr Wide128(T v) : lo(static_cast<uint64_t>(v)), hi(0) {
        if constexpr (std::is_signed_v<T>) hi = v < 0 ? ~uint64_t{0} : 0;
    }

    // Between signed and unsigned the bits stay as they are.
    template <bool S>
        requires(S != Signed)
    explicit constexpr Wide128(Wide128<S> v) : lo(v.lo), hi(v.hi) {}

    // To a built-in integer: the low bits, as the native conversion keeps.
    template <typename T>
        requires std::is_integral_v<T>
    explicit constexpr operator T() const {
        if constexpr (std::is_same_v<T, bool>)
            return (lo | hi) != 0;
        else
            return static_cast<T>(lo);
    }

    static constexpr Wide128 halves(uint64_t high, uint64_t low) {
        Wide128 r{};
        r.lo = low;
        r.hi = high;
        return r;
    }

    constexpr bool negative() const {
        return Signed && (hi >> 63) != 0;
    }

    // ---- arithmetic, modulo 2^128 ----------------------------------------

    friend constexpr Wide128 operator+(Wide128 a, Wide128 b) {
        const uint64_t low = a.lo + b.lo;
        return halves(a.hi + b.hi + uint64_t{low < a.lo}, low);
    }
    friend constexpr Wide128 operator-(Wide128 a, Wide128 b) {
        return halves(a.hi - b.hi - uint64_t{a.lo < b.lo}, a.lo - b.lo);
    }
    friend constexpr Wide128 operator-(Wide128 a) {
        return Wide128{0} - a;
    }
    friend constexpr Wide128 operator~(Wide128 a) {
        return halves(~a.hi, ~a.lo);
    }
    friend constexpr Wide128 operator*(Wide128 a, Wide128 b) {
        // The low 128 bits of the product are the same for both signs.
        Wide128 r = multiply_64(a.lo, b.lo);
        r.hi += a.lo * b.hi + a.hi * b.lo;
        return r;
    }
    friend constexpr Wide128 operator/(Wide128 a, Wide128 b) {
        Wide128 remainder{};
        return divide(a, b, &remainder);
    }
    friend constexpr Wide128 operator%(Wide128 a, Wide128 b) {
        Wide128 remainder{};
        divide(a, b, &remainder);
        return remainder;
    }

    // ---- bits ------------------------------------------------------------

    friend constexpr Wide128 operator&(Wide128 a, Wide128 b) {
        return halves(a.hi & b.hi, a.lo & b.lo);
    }
    friend constexpr Wide128 operator|(Wide128 a, Wide128 b) {
        return halves(a.hi | b.hi, a.lo | b.lo);
    }
    friend constexpr Wide128 operator^(Wide128 a, Wide128 b) {
        return halves(a.hi ^ b.hi, a.lo ^ b.lo);
    }
    // Counts from 0 to 127, as for the native type.
    friend constexpr Wide128 operator<<(Wide128 a, int n) {
        if (n == 0) return a;
        if (n >= 64) return halves(a.lo << (n - 64), 0);
        return halves((a.hi << n) | (a.lo >> (64 - n)), a.lo << n);
    }
    // Arithmetic for the signed type: the sign bit is copied in.
    friend constexpr Wide128 operator>>(Wide128 a, int n) {
        if (n == 0) return a;
        const uint64_t fill = Signed && (a.hi >> 63) != 0 ? ~uint64_t{0} : 0;
        if (n >= 64) {
            const uint64_t low = n == 64 ? a.hi : (a.hi >> (n - 64)) | (fill << (128 - n));
            return halves(fill, low);
        }
        const uint64_t high = (a.hi >> n) | (fill << (64 - n));
        return halves(high, (a.lo >> n) | (a.hi << (64 - n)));
    }

    // ---- comparison ------------------------------------------------------

    friend constexpr bool operator==(Wide128 a, Wide128 b) {
        return a.lo == b.lo && a.hi == b.hi;
    }
    friend constexpr std::strong_ordering operator<=>(Wide128 a, Wide128 b) {
        if (a.hi != b.hi) {
            if constexpr (Signed)
                return static_cast<int64_t>(a.hi) <=> static_cast<int64_t>(b.hi);
            else
                return a.hi <=> b.hi;
        }
        return a.lo <=> b.lo;
    }

    // ---- compound assignment ---------------------------------------------

    friend constexpr Wide128& operator+=(Wide128& a, Wide128 b) { return a = a + b; }
    friend constexpr Wide128& operator-=(Wide128& a, Wide128 b) { return a = a - b; }
    friend constexpr Wide128& operator*=(Wide128& a, Wide128 b) { return a = a * b; }
    friend constexpr Wide128& operator/=(Wide128& a, Wide128 b) { return a = a / b; }
    friend constexpr Wide128& operator%=(Wide128& a, Wide128 b) { return a = a % b; }
    friend constexpr Wide128& operator&=(Wide128& a, Wide128 b) { return a = a & b; }
    friend constexpr Wide128& operator|=(Wide128& a, Wide128 b) { return a = a | b; }
    friend constexpr Wide128& operator^=(Wide128& a, Wide128 b) { return a = a ^ b; }
    friend constexpr Wide128& operator<<=(Wide128& a, int n) { return a = a << n; }
    friend constexpr Wide128& operator>>=(Wide128& a, int n) { return a = a >> n; }

private:
    // The full product of two 64-bit values from 32-bit halves, whose
    // products fit in 64 bits on every target.
    static constexpr Wide128 multiply_64(uint64_t a, uint64_t b) {
        constexpr uint64_t kLow32 = 0xffffffffu;
        const uint64_t a0 = a & kLow32, a1 = a >> 32;
        const uint64_t b0 = b & kLow32, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t middle = (p00 >> 32) + (p01 & kLow32) + (p10 & kLow32);
        return halves(p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                      (middle << 32) | (p00 & kLow32));
    }

    static constexpr int bit_length(Wide128 v) {
        return v.hi != 0 ? 128 - std::countl_zero(v.hi) : 64 - std::countl_zero(v.lo);
    }

    // Unsigned n / d with the remainder, d != 0.  Operands that fit in 64
    // bits take the 64-bit divide; the rest is long division over the bits
    // in which the quotient can be non-zero.
    static constexpr Wide128 divide_magnitudes(Wide128 n, Wide128 d, Wide128* remainder) {
        if (n.hi == 0 && d.hi == 0) {
            *remainder = Wide128{n.lo % d.lo};
            return Wide128{n.lo / d.lo};
        }
        const int shift = bit_length(n) - bit_length(d);
        if (shift < 0) {
            *remainder = n;
            return Wide128{0};
        }
        Wide128 q{0};
        d = d << shift;
        for (int i = 0; i <= shift; ++i) {
            q = q << 1;
            if (!(n.hi < d.hi || (n.hi == d.hi && n.lo < d.lo))) {
                n = n - d;
                q.lo |= 1;
            }
            d = logical_shift_right_1(d);
        }
        *remainder = n;
        return q;
    }

    static constexpr Wide128 logical_shift_right_1(Wide128 v) {
        return halves(v.hi >> 1, (v.lo >> 1) | (v.hi << 63));
    }

    // Truncating division; the remainder takes the dividend's sign.
    static constexpr Wide128 divide(Wide128 a, Wide128 b, Wide128* remainder) {
        const bool a_negative = a.negative(), b_negative = b.negative();
        const Wide128 q = divide_magnitudes(a_negative ? -a : a, b_negative ? -b : b, remainder);
        if (a_negative) *remainder = -*remainder;
        return a_negative != b_negative ? -q : q;
    }
};

using PortableInt128 = Wide128<true>;
using PortableUint128 = Wide128<false>;

#if defined(__SIZEOF_INT128__) && !defined(ZEK_PORTABLE_INT128)
using int128 = __int128;
using uint128 = unsigned __int128;
#else
using int128 = PortableInt128;
using uint128 = PortableUint128;
#endif

// The number of significant bits of an unsigned 128-bit value, 0 for 0.
template <typename U>
constexpr int bit_length_128(U v) {
    const auto high = static_cast<uint64_t>(v >> 64);
    if (high != 0) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<uint64_t>(v));
}

// The binary64 value nearest to an unsigned 128-bit v, ties to even.  Above
// 2^63 the value is cut to its top 63 bits with every lower bit folded into
// bit 0: the cut keeps 10 bits below the rounding position, so the
// hardware's rounding of the 63-bit value is the rounding of the whole one.
template <typename U>
double to_double_rounded(U v) {
    if (v <= U{INT64_MAX}) return static_cast<double>(static_cast<int64_t>(v));
    const int shift = bit_length_128(v) - 63;
    const U dropped = v & ((U{1} << shift) - 1);
    const auto top = static_cast<int64_t>((v >> shift) | U{dropped != 0 ? 1u : 0u});
    return std::ldexp(static_cast<double>(top), shift);
}

} // namespace zek
