// The 64-symbol digit alphabet of the language:
// "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_" gives 0..63.
// Classified with the library's own table, never the locale.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zek {

inline constexpr char kDigitAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
static_assert(sizeof(kDigitAlphabet) == 65, "64 digit characters");

namespace detail {
struct DigitTable {
    int8_t value[128];
};
constexpr DigitTable make_digit_table() {
    DigitTable t{};
    for (int i = 0; i < 128; ++i) t.value[i] = -1;
    for (int d = 0; d < 64; ++d) t.value[static_cast<unsigned char>(kDigitAlphabet[d])] =
        static_cast<int8_t>(d);
    return t;
}
inline constexpr DigitTable kDigitTable = make_digit_table();
} // namespace detail

// The digit value 0..63 of a unit, or -1 when it is not a digit character.
constexpr int digit_value(uint32_t unit) {
    return unit < 128 ? detail::kDigitTable.value[unit] : -1;
}
constexpr bool is_digit_char(uint32_t unit) { return digit_value(unit) >= 0; }
constexpr bool is_decimal_digit(uint32_t unit) { return unit >= '0' && unit <= '9'; }
constexpr bool is_lower(uint32_t unit) { return unit >= 'a' && unit <= 'z'; }
constexpr bool is_upper(uint32_t unit) { return unit >= 'A' && unit <= 'Z'; }
constexpr bool is_letter(uint32_t unit) { return is_lower(unit) || is_upper(unit); }
constexpr bool is_hex_digit(uint32_t unit) {
    return is_decimal_digit(unit) || (unit >= 'a' && unit <= 'f') || (unit >= 'A' && unit <= 'F');
}
// Expression sentinels that expansion puts in place of a compiled $( ) form.
constexpr bool is_sentinel(uint32_t unit) { return unit >= 0xE000 && unit < 0xF000; }

// An unsigned decimal: digits, digits "." digits, or "." digits (no sign, no
// exponent, no trailing ".").
inline bool is_unsigned_decimal(const uint16_t* units, size_t count) {
    size_t i = 0;
    size_t before = 0;
    while (i < count && is_decimal_digit(units[i])) ++i, ++before;
    if (i == count) return before > 0;
    if (units[i] != '.') return false;
    size_t after = 0;
    for (++i; i < count && is_decimal_digit(units[i]); ++i) ++after;
    return i == count && after > 0;
}

static_assert(digit_value('-') == 62 && digit_value('_') == 63 && digit_value('z') == 61 &&
              digit_value('Z') == 35 && digit_value('=') == -1);

} // namespace zek
