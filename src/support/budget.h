// Budgets: counters that may grow up to an inclusive limit.  Every bound of
// the library that counts (the compiler's profile budgets, the rasteriser's
// pixel work and live memory) is checked through these two functions, so a
// sum that would wrap is refused rather than wrapped, the same way everywhere.
#pragma once

#include <cstdint>

namespace zek {

// Whether `used + amount` stays within `limit`.  `*total` receives the sum,
// or UINT64_MAX when it does not fit in 64 bits.
inline bool budget_fits(uint64_t used, uint64_t amount, uint64_t limit, uint64_t* total) {
    if (__builtin_add_overflow(used, amount, total)) {
        *total = UINT64_MAX;
        return false;
    }
    return *total <= limit;
}

// Adds `amount` to `*used` when the sum stays within `limit`; otherwise
// leaves `*used` as it was and returns false.
inline bool budget_charge(uint64_t* used, uint64_t amount, uint64_t limit) {
    uint64_t total;
    if (!budget_fits(*used, amount, limit, &total)) return false;
    *used = total;
    return true;
}

// Sums and products for estimates that stop at UINT64_MAX instead of wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

} // namespace zek
