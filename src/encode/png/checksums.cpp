#include "encode/png/png.h"

#include <array>
#include <cstdint>

#if ZEK_PNG_SSE2
#include <emmintrin.h>
#endif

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

#if ZEK_PNG_SSE2

namespace {

// Adds `blocks` sixteen-byte blocks to the sums.  Over n bytes x_1..x_n,
// a grows by the byte sum and b by n·a + Σ (n - i + 1)·x_i; per block that
// splits into 16 × (byte sum of all earlier blocks of the call) and the
// in-block weights 16..1.  Within one run of kAdlerRun bytes no lane can
// overflow: byte sums stay below 2^21 and their running total below 2^28.
void adler_blocks(const uint8_t* p, size_t blocks, uint32_t& a, uint32_t& b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = zero;      // byte sum so far
    __m128i earlier = zero;  // Σ over blocks of the byte sum before the block
    __m128i weighted = zero; // Σ in-block weight × byte
    for (size_t k = 0; k < blocks; ++k, p += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        earlier = _mm_add_epi32(earlier, sum);
        sum = _mm_add_epi32(sum, _mm_sad_epu8(x, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_lo));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_hi));
    }
    auto lanes = [](__m128i v) {
        alignas(16) uint32_t l[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(l), v);
        return uint64_t(l[0]) + l[1] + l[2] + l[3];
    };
    uint64_t new_b = b + uint64_t(blocks) * 16 * a + 16 * lanes(earlier) + lanes(weighted);
    a += uint32_t(lanes(sum));
    b = uint32_t(new_b % kAdlerModulus);
}

} // namespace

#endif

uint32_t adler32(uint32_t state, const uint8_t* bytes, size_t n) {
    uint32_t a = state & 0xFFFF;
    uint32_t b = state >> 16;
    while (n > 0) {
        size_t run = n < kAdlerRun ? n : kAdlerRun;
        n -= run;
#if ZEK_PNG_SSE2
        adler_blocks(bytes, run / 16, a, b);
        bytes += run & ~size_t(15);
        run &= 15;
#endif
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
