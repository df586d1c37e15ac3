// Runs of pixels at full coverage under one colour: every channel of every
// pixel becomes px * keep + add (erasing: px * keep).
//
// The scalar form goes pixel by pixel.  The AVX2 form holds one pixel per
// register and the AVX-512 form two, each lane doing the scalar form's
// multiply and then its add (no fused multiply-add).
#include "raster/raster_state.h"
#include "support/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_RUN_VECTOR 1
#endif

namespace zek {

namespace {

void scale_add_scalar(double* px, int64_t count, double keep, const double* add) {
    if (add == nullptr) {
        for (int64_t i = 0; i < 4 * count; ++i) px[i] = px[i] * keep;
        return;
    }
    for (int64_t i = 0; i < count; ++i, px += 4)
        for (int c = 0; c < 4; ++c) px[c] = px[c] * keep + add[c];
}

#ifdef ZEK_RUN_VECTOR
__attribute__((target("avx2"))) void scale_add_avx2(double* px, int64_t count, double keep,
                                                    const double* add) {
    const __m256d k = _mm256_set1_pd(keep);
    if (add == nullptr) {
        for (int64_t i = 0; i < count; ++i, px += 4)
            _mm256_storeu_pd(px, _mm256_mul_pd(_mm256_loadu_pd(px), k));
    } else {
        const __m256d a = _mm256_loadu_pd(add);
        for (int64_t i = 0; i < count; ++i, px += 4)
            _mm256_storeu_pd(px, _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(px), k), a));
    }
    _mm256_zeroupper();
}

__attribute__((target("avx512f"))) void scale_add_avx512(double* px, int64_t count, double keep,
                                                         const double* add) {
    const __m512d k = _mm512_set1_pd(keep);
    const __m512d a = add == nullptr ? _mm512_setzero_pd()
                                     : _mm512_setr_pd(add[0], add[1], add[2], add[3], add[0],
                                                      add[1], add[2], add[3]);
    int64_t i = 0;
    for (; i + 2 <= count; i += 2, px += 8) {
        const __m512d scaled = _mm512_mul_pd(_mm512_loadu_pd(px), k);
        _mm512_storeu_pd(px, add == nullptr ? scaled : _mm512_add_pd(scaled, a));
    }
    if (i < count) {
        // The last pixel alone, in a register of four lanes.
        const __m256d scaled = _mm256_mul_pd(_mm256_loadu_pd(px), _mm256_set1_pd(keep));
        _mm256_storeu_pd(px, add == nullptr ? scaled : _mm256_add_pd(scaled, _mm256_loadu_pd(add)));
    }
    _mm256_zeroupper();
}
#endif

ScaleAdd scale_add_level(int level) {
#ifdef ZEK_RUN_VECTOR
    __builtin_cpu_init();
    if (level == 1) return __builtin_cpu_supports("avx2") ? scale_add_avx2 : nullptr;
    if (level == 2) return __builtin_cpu_supports("avx512f") ? scale_add_avx512 : nullptr;
#endif
    return level == 0 ? scale_add_scalar : nullptr;
}

} // namespace

ScaleAdd choose_scale_add() { return widest_form(scale_add_level, 2); }

bool scale_add_at(int level, double* px, int64_t count, double keep, const double* add) {
    return call_at_level(scale_add_level, level, px, count, keep, add);
}

} // namespace zek
