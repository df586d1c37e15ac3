#include "encode/png/png.h"

#include <array>
#include <cstdint>

namespace zek {

// ---------------------------------------------------------------------------
// CRC-32, slicing by eight
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u; // reflected 0x04C11DB7

// table[0] is the classic byte-at-a-time table; table[k][b] is the CRC of
// byte b followed by k zero bytes, so eight table lookups advance the CRC over
// eight input bytes at once (Kounavis and Berry's slicing-by-8).
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
        t[0][b] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

static_assert(kCrc[0][1] == 0x77073096u, "CRC table disagrees with ISO 3309");

uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

uint32_t crc32(uint32_t state, const uint8_t* bytes, size_t n) {
    uint32_t c = ~state;
    for (; n >= 8; n -= 8, bytes += 8) {
        uint32_t lo = c ^ load_le32(bytes);
        uint32_t hi = load_le32(bytes + 4);
        c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
            kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^
            kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
    }
    for (; n > 0; --n, ++bytes) c = (c >> 8) ^ kCrc[0][(c ^ *bytes) & 0xFF];
    return ~c;
}

// ---------------------------------------------------------------------------
// Adler-32
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kAdlerModulus = 65521; // largest prime below 2^16

// Longest run of bytes after which the sums still fit in 32 bits when both
// start just below the modulus: 255 n (n + 1) / 2 + (n + 1)(65521 - 1) < 2^32.
constexpr size_t kAdlerRun = 5552;
static_assert(255ull * kAdlerRun * (kAdlerRun + 1) / 2 + (kAdlerRun + 1) * (kAdlerModulus - 1) <
              (1ull << 32));
static_assert(255ull * (kAdlerRun + 1) * (kAdlerRun + 2) / 2 +
                  (kAdlerRun + 2) * (kAdlerModulus - 1) >=
              (1ull << 32));

} // namespace

uint32_t adler32(uint32_t state, const uint8_t* bytes, size_t n) {
    uint32_t a = state & 0xFFFF;
    uint32_t b = state >> 16;
    while (n > 0) {
        size_t run = n < kAdlerRun ? n : kAdlerRun;
        n -= run;
        for (; run >= 8; run -= 8, bytes += 8) {
            a += bytes[0]; b += a;
            a += bytes[1]; b += a;
            a += bytes[2]; b += a;
            a += bytes[3]; b += a;
            a += bytes[4]; b += a;
            a += bytes[5]; b += a;
            a += bytes[6]; b += a;
            a += bytes[7]; b += a;
        }
        for (; run > 0; --run, ++bytes) {
            a += *bytes;
            b += a;
        }
        a %= kAdlerModulus;
        b %= kAdlerModulus;
    }
    return b << 16 | a;
}

} // namespace zek
