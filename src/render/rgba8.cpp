// Premultiplied double pixels to straight RGBA8, in a scalar form and an
// AVX2 form chosen once per process; both give the same bytes.
#include <cstddef>
#include <cstdint>

#include "render/render.h"
#include "support/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_RGBA8_VECTOR 1
#endif

namespace zek {

namespace {

// Straight RGBA8 of one premultiplied pixel.
inline uint8_t quantise(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return static_cast<uint8_t>(v);
}
inline double at_most_one(double v) { return v < 1 ? v : 1; } // NaN gives 1

void rgba8_scalar(const double* pixels, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i, pixels += 4, out += 4) {
        double a = pixels[3];
        if (a <= 0) {
            out[0] = out[1] = out[2] = out[3] = 0;
            continue;
        }
        double alpha = at_most_one(a);
        out[0] = quantise(at_most_one(pixels[0] / alpha) * 255 + 0.5);
        out[1] = quantise(at_most_one(pixels[1] / alpha) * 255 + 0.5);
        out[2] = quantise(at_most_one(pixels[2] / alpha) * 255 + 0.5);
        out[3] = quantise(alpha * 255 + 0.5);
    }
}

#ifdef ZEK_RGBA8_VECTOR
// Most pixels of a picture are opaque or untouched, and four of them are
// checked together.  An opaque pixel (alpha at least 1) needs no division
// (p / 1 is p) and its alpha channel takes the colour channels' steps
// (min(a, 1) is 1 either way), so all sixteen channels go through the same
// three clamps; an untouched one is cleared whatever its colour.  A NaN
// alpha is neither.
// The checks come as one bit per channel, four per pixel; only the alpha
// bits (0x8888) count.
enum QuadKind { kQuadMixed, kQuadMixedSimple, kQuadOpaque, kQuadClear };
constexpr unsigned kAlphaBits = 0x8888;
inline QuadKind quad_kind(unsigned at_least_one, unsigned at_most_zero) {
    if ((at_least_one & kAlphaBits) == kAlphaBits) return kQuadOpaque;
    if ((at_most_zero & kAlphaBits) == kAlphaBits) return kQuadClear;
    return ((at_least_one | at_most_zero) & kAlphaBits) == kAlphaBits ? kQuadMixedSimple
                                                                        : kQuadMixed;
}

// One pixel per 256-bit register.  MINPD and MAXPD return their second
// operand when either is NaN, which is exactly the scalar rule's "NaN gives
// 1" for min(x, 1) and "NaN gives 0" for the lower clamp; the division,
// product and sum are the same single IEEE operations as in the scalar code.
__attribute__((target("avx2"))) inline __m256d rgba8_clamped(__m256d colour) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d scale = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5);
    const __m256d v = _mm256_add_pd(_mm256_mul_pd(colour, scale), half);
    return _mm256_min_pd(_mm256_max_pd(v, zero), scale);
}

__attribute__((target("avx2"))) inline __m128i rgba8_pixel(__m256d p, bool divide) {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    __m256d a = _mm256_permute4x64_pd(p, 0xFF);
    __m256d alpha = _mm256_min_pd(a, one);
    __m256d colour = _mm256_min_pd(divide ? _mm256_div_pd(p, alpha) : p, one);
    __m256d v = rgba8_clamped(_mm256_blend_pd(colour, alpha, 0x8));
    // a <= 0 (ordered: a NaN alpha is not transparent) clears the pixel.
    v = _mm256_andnot_pd(_mm256_cmp_pd(a, zero, _CMP_LE_OQ), v);
    return _mm256_cvttpd_epi32(v);
}

__attribute__((target("avx2"))) void rgba8_avx2(const double* pixels, size_t count,
                                                uint8_t* out) {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const double* p = pixels + 4 * i;
        __m256d q[4];
        unsigned at_least_one = 0, at_most_zero = 0;
        for (int k = 0; k < 4; ++k) {
            q[k] = _mm256_loadu_pd(p + 4 * k);
            const int shift = 4 * k;
            at_least_one |= static_cast<unsigned>(
                                _mm256_movemask_pd(_mm256_cmp_pd(q[k], one, _CMP_GE_OQ)))
                            << shift;
            at_most_zero |= static_cast<unsigned>(
                                _mm256_movemask_pd(_mm256_cmp_pd(q[k], zero, _CMP_LE_OQ)))
                            << shift;
        }
        const QuadKind kind = quad_kind(at_least_one, at_most_zero);
        __m128i bytes[4];
        if (kind == kQuadClear) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_setzero_si128());
            continue;
        }
        for (int k = 0; k < 4; ++k)
            bytes[k] = kind == kQuadOpaque
                           ? _mm256_cvttpd_epi32(rgba8_clamped(_mm256_min_pd(q[k], one)))
                           : rgba8_pixel(q[k], kind == kQuadMixed);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i),
                         _mm_packus_epi16(_mm_packus_epi32(bytes[0], bytes[1]),
                                          _mm_packus_epi32(bytes[2], bytes[3])));
    }
    // Leave no dirty upper register halves behind: SSE code run later (libm's
    // pow among it) would otherwise pay a transition penalty on every
    // instruction, slowing whole renders threefold.
    _mm256_zeroupper();
    rgba8_scalar(pixels + 4 * i, count - i, out + 4 * i);
}

// Two pixels per 512-bit register, the same steps lane for lane: VMINPD and
// VMAXPD keep the NaN rules above, and a masked move clears what the AVX2
// form clears with ANDNPD.  The merging forms of the intrinsics, with every
// lane selected, spare GCC's unfounded warnings about the unmerged ones.
constexpr __mmask8 kAll = 0xFF;
__attribute__((target("avx512f"))) inline __m512d rgba8_clamped(__m512d colour) {
    const __m512d zero = _mm512_setzero_pd();
    const __m512d scale = _mm512_set1_pd(255.0), half = _mm512_set1_pd(0.5);
    const __m512d v = _mm512_add_pd(_mm512_mul_pd(colour, scale), half);
    return _mm512_mask_min_pd(zero, kAll, _mm512_mask_max_pd(zero, kAll, v, zero), scale);
}

__attribute__((target("avx512f"))) inline __m256i rgba8_pair(__m512d p, bool divide) {
    const __m512d one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd();
    __m512d a = _mm512_mask_permutex_pd(zero, kAll, p, 0xFF);
    __m512d alpha = _mm512_mask_min_pd(zero, kAll, a, one);
    __m512d colour = _mm512_mask_min_pd(zero, kAll, divide ? _mm512_div_pd(p, alpha) : p, one);
    __m512d v = rgba8_clamped(_mm512_mask_blend_pd(0x88, colour, alpha));
    const __mmask8 clear = _mm512_cmp_pd_mask(a, zero, _CMP_LE_OQ);
    return _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), kAll,
                                    _mm512_maskz_mov_pd(static_cast<__mmask8>(~clear), v));
}

__attribute__((target("avx512f"))) inline __m256i rgba8_opaque_pair(__m512d p) {
    const __m512d one = _mm512_set1_pd(1.0);
    return _mm512_mask_cvttpd_epi32(_mm256_setzero_si256(), kAll,
                                    rgba8_clamped(_mm512_mask_min_pd(one, kAll, p, one)));
}

__attribute__((target("avx512f"))) void rgba8_avx512(const double* pixels, size_t count,
                                                    uint8_t* out) {
    const __m512d one = _mm512_set1_pd(1.0), zero = _mm512_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const double* p = pixels + 4 * i;
        const __m512d first = _mm512_loadu_pd(p), second = _mm512_loadu_pd(p + 8);
        const QuadKind kind =
            quad_kind(_mm512_kunpackb(_mm512_cmp_pd_mask(second, one, _CMP_GE_OQ),
                                      _mm512_cmp_pd_mask(first, one, _CMP_GE_OQ)),
                      _mm512_kunpackb(_mm512_cmp_pd_mask(second, zero, _CMP_LE_OQ),
                                      _mm512_cmp_pd_mask(first, zero, _CMP_LE_OQ)));
        if (kind == kQuadClear) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_setzero_si128());
            continue;
        }
        const bool opaque = kind == kQuadOpaque, divide = kind == kQuadMixed;
        const __m512i low = _mm512_castsi256_si512(opaque ? rgba8_opaque_pair(first)
                                                          : rgba8_pair(first, divide));
        const __m512i words = _mm512_mask_inserti64x4(
            low, 0xFF, low, opaque ? rgba8_opaque_pair(second) : rgba8_pair(second, divide), 1);
        // Every word is 0..255 already, so truncating to bytes is exact.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i),
                         _mm512_maskz_cvtepi32_epi8(0xFFFF, words));
    }
    _mm256_zeroupper();
    rgba8_scalar(pixels + 4 * i, count - i, out + 4 * i);
}
#endif

using Rgba8Converter = void (*)(const double*, size_t, uint8_t*);

// The form of one level (0 scalar, 1 AVX2, 2 AVX-512); null when the
// processor lacks it.
Rgba8Converter converter_level(int level) {
#ifdef ZEK_RGBA8_VECTOR
    __builtin_cpu_init();
    if (level == 2) return __builtin_cpu_supports("avx512f") ? rgba8_avx512 : nullptr;
    if (level == 1) return __builtin_cpu_supports("avx2") ? rgba8_avx2 : nullptr;
#endif
    return level == 0 ? rgba8_scalar : nullptr;
}

Rgba8Converter choose_converter() { return widest_form(converter_level, 2); }

} // namespace

// ===========================================================================
// RGBA8 conversion
// ===========================================================================

void framebuffer_to_rgba8(const double* pixels, size_t count, uint8_t* out) {
    // Chosen once per process; every path gives the bytes of the scalar rule.
    static const Rgba8Converter convert = choose_converter();
    convert(pixels, count, out);
}

void framebuffer_to_rgba8_scalar(const double* pixels, size_t count, uint8_t* out) {
    rgba8_scalar(pixels, count, out);
}

bool framebuffer_to_rgba8_vector(const double* pixels, size_t count, uint8_t* out) {
    Rgba8Converter convert = choose_converter();
    if (convert == rgba8_scalar) return false;
    convert(pixels, count, out);
    return true;
}

bool framebuffer_to_rgba8_at(int level, const double* pixels, size_t count, uint8_t* out) {
    return call_at_level(converter_level, level, pixels, count, out);
}

} // namespace zek
