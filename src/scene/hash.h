// The library's one 32-bit hash, shared by the compiler's random stream, the
// noise lattice of fields and the per-pixel grain of paints.
#pragma once

#include <cstdint>

namespace zek {

// The 32-bit PCG RXS-M-XS permutation.
constexpr uint32_t hash32(uint32_t x) {
    uint32_t s = x * 747796405u + 2891336453u;
    uint32_t w = ((s >> ((s >> 28) + 4u)) ^ s) * 277803737u;
    return (w >> 22) ^ w;
}

} // namespace zek
