// Premultiplied double pixels to straight RGBA8, in a scalar form and an
// AVX2 form chosen once per process; both give the same bytes.
#include <cstddef>
#include <cstdint>

#include "render/render.h"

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
// One pixel per 256-bit register.  MINPD and MAXPD return their second
// operand when either is NaN, which is exactly the scalar rule's "NaN gives
// 1" for min(x, 1) and "NaN gives 0" for the lower clamp; the division,
// product and sum are the same single IEEE operations as in the scalar code.
__attribute__((target("avx2"))) inline __m128i rgba8_pixel(const double* pixel, bool divide) {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d scale = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5);
    __m256d p = _mm256_loadu_pd(pixel);
    __m256d a = _mm256_permute4x64_pd(p, 0xFF);
    __m256d alpha = _mm256_min_pd(a, one);
    __m256d colour = _mm256_min_pd(divide ? _mm256_div_pd(p, alpha) : p, one);
    __m256d v = _mm256_blend_pd(colour, alpha, 0x8);
    v = _mm256_add_pd(_mm256_mul_pd(v, scale), half);
    v = _mm256_min_pd(_mm256_max_pd(v, zero), scale);
    // a <= 0 (ordered: a NaN alpha is not transparent) clears the pixel.
    v = _mm256_andnot_pd(_mm256_cmp_pd(a, zero, _CMP_LE_OQ), v);
    return _mm256_cvttpd_epi32(v);
}

__attribute__((target("avx2"))) void rgba8_avx2(const double* pixels, size_t count,
                                                uint8_t* out) {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        // Opaque and untouched pixels skip the division, the dearest step:
        // for them p / alpha is p itself (alpha is exactly 1), or the pixel
        // is cleared whatever its colour.  Most pixels of a picture are one
        // or the other, so four at a time are checked.
        const double* p = pixels + 4 * i;
        const __m256d a = _mm256_set_pd(p[15], p[11], p[7], p[3]);
        const __m256d alike = _mm256_or_pd(_mm256_cmp_pd(a, one, _CMP_GE_OQ),
                                           _mm256_cmp_pd(a, zero, _CMP_LE_OQ));
        const bool divide = _mm256_movemask_pd(alike) != 0xF;
        __m128i bytes[4];
        for (int k = 0; k < 4; ++k) bytes[k] = rgba8_pixel(p + 4 * k, divide);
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
#endif

using Rgba8Converter = void (*)(const double*, size_t, uint8_t*);

Rgba8Converter choose_converter() {
#ifdef ZEK_RGBA8_VECTOR
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return rgba8_avx2;
#endif
    return rgba8_scalar;
}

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

} // namespace zek
