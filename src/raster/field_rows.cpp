// Paint parameters a row at a time.
//
// The scalar form is field_value pixel by pixel.  The vector forms
// (field_rows_lanes.inc, built for AVX2 and for AVX-512) compute four
// pixels per register, every lane the scalar steps in the scalar order: the
// positional base, then each random term in turn, with the same finiteness
// test after each.  Gradient noise is found per lane without the scalar
// form's cell cache (which only ever skips recomputing a cell's gradients):
// lattice corners, their hashes and gradients, and the cell's quintic blend.
// A group of four pixels whose noise coordinates the lanes cannot take (not
// finite, or so large that the scalar lattice wraps them through fmod) is
// computed by the scalar form instead.
#include <cmath>
#include <limits>

#include "raster/raster_state.h"
#include "scene/hash.h"
#include "support/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_PARAMETER_VECTOR 1
#endif

namespace zek {

bool row_batchable(const PreparedField& f) {
    switch (f.base) {
    case TERM_KIND_COUNT:
    case TERM_CONST:
    case TERM_LINEAR:
    case TERM_RADIAL:
    case TERM_CONIC:
        return true;
    case TERM_DIR:
        return f.dir_hi != f.dir_lo;
    case TERM_BBOX:
        return f.box_r != 0;
    default:
        return false;
    }
}

namespace {

void row_parameters_scalar(const PreparedField& f, const Affine& inv, const double* cx, double cy,
                           const int64_t device[2], int64_t count, double* t) {
    for (int64_t i = 0; i < count; ++i) {
        double x = (cx[i] * inv.a + cy * inv.c) + inv.e;
        double y = (cx[i] * inv.b + cy * inv.d) + inv.f;
        const int64_t pixel[2] = {device[0] + i, device[1]};
        t[i] = field_value(f, x, y, pixel);
    }
}

#ifdef ZEK_PARAMETER_VECTOR
// AVX2: the gradient table gathered.
namespace avx2 {
#define LANES_TARGET __attribute__((target("avx2")))
// The gradient of four corners, direction `index` of the table.  The masked
// gathers name their fallback value; g++ 12 warns that the plain ones' is
// uninitialised.
LANES_TARGET inline void corner_gradient(__m128i index, __m256d* gx, __m256d* gy) {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    *gx = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kNoiseGradientX, index, all, 8);
    *gy = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kNoiseGradientY, index, all, 8);
}
#include "raster/field_rows_lanes.inc"
#undef LANES_TARGET
} // namespace avx2

// AVX-512 on four lanes: the sixteen directions are four registers, and two
// permutes and a blend find them, far cheaper than gathers.
namespace avx512 {
#define LANES_TARGET __attribute__((target("avx2,avx512f,avx512vl")))
LANES_TARGET inline void corner_gradient(__m128i index, __m256d* gx, __m256d* gy) {
    const __m256i k = _mm256_cvtepu32_epi64(index);
    const __mmask8 upper = _mm256_test_epi64_mask(k, _mm256_set1_epi64x(8));
    const double* x = kNoiseGradientX;
    const double* y = kNoiseGradientY;
    *gx = _mm256_mask_blend_pd(
        upper, _mm256_permutex2var_pd(_mm256_loadu_pd(x), k, _mm256_loadu_pd(x + 4)),
        _mm256_permutex2var_pd(_mm256_loadu_pd(x + 8), k, _mm256_loadu_pd(x + 12)));
    *gy = _mm256_mask_blend_pd(
        upper, _mm256_permutex2var_pd(_mm256_loadu_pd(y), k, _mm256_loadu_pd(y + 4)),
        _mm256_permutex2var_pd(_mm256_loadu_pd(y + 8), k, _mm256_loadu_pd(y + 12)));
}
#include "raster/field_rows_lanes.inc"
#undef LANES_TARGET
} // namespace avx512
#endif

RowParameters row_parameters_level(int level) {
#ifdef ZEK_PARAMETER_VECTOR
    __builtin_cpu_init();
    if (level == 2)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
                   ? avx512::row_parameters_lanes
                   : nullptr;
    if (level == 1) return __builtin_cpu_supports("avx2") ? avx2::row_parameters_lanes : nullptr;
#endif
    return level == 0 ? row_parameters_scalar : nullptr;
}

} // namespace

RowParameters choose_row_parameters() {
    return widest_form(row_parameters_level, 2);
}

bool row_parameters_at(int level, const PreparedField& field, const Affine& inverse,
                       const double* cx, double cy, const int64_t device[2], int64_t count,
                       double* t) {
    return row_batchable(field) &&
           call_at_level(row_parameters_level, level, field, inverse, cx, cy, device, count, t);
}

} // namespace zek
