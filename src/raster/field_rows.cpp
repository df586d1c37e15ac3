// Paint parameters a row at a time.
//
// The scalar form is field_value pixel by pixel.  The AVX2 form computes four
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
// Non-finite lanes become NaN, as field_value returns NaN for them.
__attribute__((target("avx2"))) inline __m256d finite_or_nan(__m256d v) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d finite = _mm256_cmp_pd(_mm256_and_pd(v, magnitude), infinity, _CMP_LT_OQ);
    return _mm256_blendv_pd(_mm256_set1_pd(std::numeric_limits<double>::quiet_NaN()), v, finite);
}

// kernel_atan of four t, its three ranges taken by blends.
__attribute__((target("avx2"))) inline __m256d atan_lanes(__m256d t) {
    const double* T = kAtanPoly;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d small = _mm256_cmp_pd(t, _mm256_set1_pd(0.4375), _CMP_LT_OQ);
    const __m256d middle = _mm256_cmp_pd(t, _mm256_set1_pd(0.6875), _CMP_LT_OQ); // and not small
    // (t + t - 1) / (2 + t) in the middle range, (t - 1) / (1 + t) above it.
    const __m256d numerator =
        _mm256_blendv_pd(_mm256_sub_pd(t, one), _mm256_sub_pd(_mm256_add_pd(t, t), one), middle);
    const __m256d denominator =
        _mm256_blendv_pd(_mm256_add_pd(one, t), _mm256_add_pd(_mm256_set1_pd(2.0), t), middle);
    const __m256d u = _mm256_blendv_pd(_mm256_div_pd(numerator, denominator), t, small);
    const __m256d z = _mm256_mul_pd(u, u);
    const __m256d w = _mm256_mul_pd(z, z);
    // T0 + w (T2 + w (... + w T10)) and T1 + w (T3 + w (... + w T9)).
    __m256d s1_terms = _mm256_set1_pd(T[10]);
    for (int k = 8; k >= 0; k -= 2)
        s1_terms = _mm256_add_pd(_mm256_set1_pd(T[k]), _mm256_mul_pd(w, s1_terms));
    __m256d s2_terms = _mm256_set1_pd(T[9]);
    for (int k = 7; k >= 1; k -= 2)
        s2_terms = _mm256_add_pd(_mm256_set1_pd(T[k]), _mm256_mul_pd(w, s2_terms));
    const __m256d sum = _mm256_add_pd(_mm256_mul_pd(z, s1_terms), _mm256_mul_pd(w, s2_terms));
    const __m256d us = _mm256_mul_pd(u, sum);
    const __m256d hi =
        _mm256_blendv_pd(_mm256_set1_pd(kAtanHi[1]), _mm256_set1_pd(kAtanHi[0]), middle);
    const __m256d lo =
        _mm256_blendv_pd(_mm256_set1_pd(kAtanLo[1]), _mm256_set1_pd(kAtanLo[0]), middle);
    const __m256d table = _mm256_sub_pd(hi, _mm256_sub_pd(_mm256_sub_pd(us, lo), u));
    return _mm256_blendv_pd(table, _mm256_sub_pd(u, us), small);
}

// The conic base of four points: turn_atan2 of their offsets from the
// centre, less the start, reduced to [0, 1); 0 at the centre.
__attribute__((target("avx2"))) inline __m256d conic_lanes(const double* p, __m256d x, __m256d y) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d dx = _mm256_sub_pd(x, _mm256_set1_pd(p[0]));
    const __m256d dy = _mm256_sub_pd(y, _mm256_set1_pd(p[1]));
    const __m256d centre =
        _mm256_and_pd(_mm256_cmp_pd(dx, zero, _CMP_EQ_OQ), _mm256_cmp_pd(dy, zero, _CMP_EQ_OQ));
    const __m256d ax = _mm256_andnot_pd(sign, dx), ay = _mm256_andnot_pd(sign, dy);
    // ay / ax where ax >= ay, else ax / ay taken from a quarter turn.
    const __m256d flat = _mm256_cmp_pd(ax, ay, _CMP_GE_OQ);
    const __m256d k =
        atan_lanes(_mm256_div_pd(_mm256_blendv_pd(ax, ay, flat), _mm256_blendv_pd(ay, ax, flat)));
    __m256d e = _mm256_blendv_pd(_mm256_sub_pd(_mm256_set1_pd(kHalfPi), k), k, flat);
    e = _mm256_blendv_pd(e, _mm256_sub_pd(_mm256_set1_pd(kPi), e),
                         _mm256_cmp_pd(dx, zero, _CMP_LT_OQ));
    e = _mm256_blendv_pd(e, _mm256_xor_pd(e, sign), _mm256_cmp_pd(dy, zero, _CMP_LT_OQ));
    const __m256d a = _mm256_sub_pd(_mm256_div_pd(e, _mm256_set1_pd(kTwoPi)), _mm256_set1_pd(p[2]));
    const __m256d turn =
        _mm256_sub_pd(a, _mm256_round_pd(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    return _mm256_blendv_pd(turn, zero, centre);
}

// hash32 of every 32-bit lane.
__attribute__((target("avx2"))) inline __m256i hash32_lanes(__m256i x) {
    const __m256i s = _mm256_add_epi32(_mm256_mullo_epi32(x, _mm256_set1_epi32(747796405)),
                                       _mm256_set1_epi32(static_cast<int>(2891336453u)));
    const __m256i shift = _mm256_add_epi32(_mm256_srli_epi32(s, 28), _mm256_set1_epi32(4));
    const __m256i w = _mm256_mullo_epi32(_mm256_xor_si256(_mm256_srlv_epi32(s, shift), s),
                                         _mm256_set1_epi32(277803737));
    return _mm256_xor_si256(_mm256_srli_epi32(w, 22), w);
}

// table[index] of four lanes.  The masked form names its fallback value;
// g++ 12 warns that the plain form's is uninitialised.
__attribute__((target("avx2"))) inline __m256d gather(const double* table, __m128i index) {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), table, index, all, 8);
}

// Below 2^31 in magnitude a lattice coordinate's floor is an exact 32-bit
// integer, and its two's complement bits (and those of the floor plus one,
// added in 32 bits) are the scalar lattice's value modulo 2^32.
constexpr double kLaneLattice = 2147483648.0; // 2^31

// gradient_noise of channel hash `hs` at four points; false when a lane's
// point is not finite or not below kLaneLattice in magnitude.
__attribute__((target("avx2"))) inline bool noise_lanes(uint32_t hs, __m256d x, __m256d y,
                                                        __m256d* out) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256d bound = _mm256_set1_pd(kLaneLattice);
    const __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(x, magnitude), bound, _CMP_LT_OQ),
                      _mm256_cmp_pd(_mm256_and_pd(y, magnitude), bound, _CMP_LT_OQ));
    if (_mm256_movemask_pd(inside) != 15) return false;
    // floor_exact's values, -0 included (the only input with a -0 floor).
    const __m256d fx = _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d fy = _mm256_round_pd(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i ix = _mm256_cvttpd_epi32(fx), iy = _mm256_cvttpd_epi32(fy);
    const __m128i iy1 = _mm_add_epi32(iy, one);
    // Columns ix and ix + 1, then the four corners (ix, iy), (ix + 1, iy),
    // (ix, iy + 1), (ix + 1, iy + 1).
    const __m256i column = hash32_lanes(_mm256_add_epi32(
        _mm256_set_m128i(_mm_add_epi32(ix, one), ix), _mm256_set1_epi32(static_cast<int>(hs))));
    const __m256i fifteen = _mm256_set1_epi32(15);
    const __m256i low =
        _mm256_and_si256(hash32_lanes(_mm256_add_epi32(_mm256_set_m128i(iy, iy), column)), fifteen);
    const __m256i high = _mm256_and_si256(
        hash32_lanes(_mm256_add_epi32(_mm256_set_m128i(iy1, iy1), column)), fifteen);
    const __m128i i00 = _mm256_castsi256_si128(low), i10 = _mm256_extracti128_si256(low, 1);
    const __m128i i01 = _mm256_castsi256_si128(high), i11 = _mm256_extracti128_si256(high, 1);
    const __m256d g00x = gather(kNoiseGradientX, i00), g00y = gather(kNoiseGradientY, i00);
    const __m256d g10x = gather(kNoiseGradientX, i10), g10y = gather(kNoiseGradientY, i10);
    const __m256d g01x = gather(kNoiseGradientX, i01), g01y = gather(kNoiseGradientY, i01);
    const __m256d g11x = gather(kNoiseGradientX, i11), g11y = gather(kNoiseGradientY, i11);
    // noise_in_cell, operation for operation.
    const __m256d u = _mm256_sub_pd(x, fx), v = _mm256_sub_pd(y, fy);
    const __m256d six = _mm256_set1_pd(6), fifteen_d = _mm256_set1_pd(15), ten = _mm256_set1_pd(10),
                  minus_one = _mm256_set1_pd(-1.0);
    const __m256d fu = _mm256_mul_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(u, six), fifteen_d), u), ten),
        _mm256_mul_pd(_mm256_mul_pd(u, u), u));
    const __m256d fv = _mm256_mul_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(six, v), fifteen_d), v), ten),
        _mm256_mul_pd(_mm256_mul_pd(v, v), v));
    const __m256d u1 = _mm256_add_pd(u, minus_one), v1 = _mm256_add_pd(v, minus_one);
    const __m256d k00 = _mm256_add_pd(_mm256_mul_pd(g00y, v), _mm256_mul_pd(g00x, u));
    const __m256d k10 = _mm256_add_pd(_mm256_mul_pd(g10y, v), _mm256_mul_pd(g10x, u1));
    const __m256d k01 = _mm256_add_pd(_mm256_mul_pd(g01y, v1), _mm256_mul_pd(u, g01x));
    const __m256d k11 = _mm256_add_pd(_mm256_mul_pd(v1, g11y), _mm256_mul_pd(u1, g11x));
    const __m256d a = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(k10, k00), fu), k00);
    const __m256d b = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(k11, k01), fu), k01);
    *out = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(b, a), fv), a),
                         _mm256_set1_pd(1.4142135623730951));
    return true;
}

// noise_term_value and fbm_term_value at four points; false as noise_lanes.
__attribute__((target("avx2"))) inline bool noise_term_lanes(const FieldTerm& term, __m256d x,
                                                             __m256d y, __m256d* out) {
    const double* q = term.params;
    const __m256d scale = _mm256_set1_pd(q[1]);
    __m256d n;
    if (!noise_lanes(hash32(term.channel), _mm256_div_pd(x, scale), _mm256_div_pd(y, scale), &n))
        return false;
    *out = _mm256_mul_pd(n, _mm256_set1_pd(q[0] * (1.0 / 64)));
    return true;
}
__attribute__((target("avx2"))) inline bool fbm_term_lanes(const FieldTerm& term, __m256d x,
                                                           __m256d y, __m256d* out) {
    const double* q = term.params;
    const int octaves = static_cast<int>(q[2]);
    const uint32_t hs = hash32(term.channel);
    const __m256d nx = _mm256_div_pd(x, _mm256_set1_pd(q[1]));
    const __m256d ny = _mm256_div_pd(y, _mm256_set1_pd(q[1]));
    __m256d sum = _mm256_setzero_pd();
    double weight = 1;
    double octave_scale = 1; // 2^j, exactly
    for (int j = 0; j < octaves; ++j) {
        const __m256d scale = _mm256_set1_pd(octave_scale);
        __m256d n;
        if (!noise_lanes(hs, _mm256_mul_pd(scale, nx), _mm256_mul_pd(ny, scale), &n)) return false;
        sum = _mm256_add_pd(sum, _mm256_mul_pd(n, _mm256_set1_pd(weight)));
        weight = weight * 0.5;
        octave_scale = octave_scale * 2;
    }
    const double divisor = 2 - std::ldexp(1.0, 1 - octaves);
    *out = _mm256_mul_pd(_mm256_set1_pd(q[0] * (1.0 / 64)),
                         _mm256_div_pd(sum, _mm256_set1_pd(divisor)));
    return true;
}

// grain_term_value at device pixels (column + i, row), i = 0..3.
__attribute__((target("avx2"))) inline __m256d grain_lanes(const FieldTerm& term, int64_t column,
                                                           int64_t row) {
    // Eight columns hashed at once; the grain of the first four is used.
    const uint32_t first = hash32(term.channel) + static_cast<uint32_t>(column);
    const __m256i columns = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i h = hash32_lanes(_mm256_add_epi32(
        hash32_lanes(columns), _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(row)))));
    // Below 2^24: exact.
    const __m256d top = _mm256_cvtepi32_pd(_mm_srli_epi32(_mm256_castsi256_si128(h), 8));
    return _mm256_mul_pd(
        _mm256_sub_pd(_mm256_mul_pd(top, _mm256_set1_pd(1.0 / 8388608.0)), _mm256_set1_pd(1)),
        _mm256_set1_pd(term.params[0] * 0.015625));
}

// Four pixels per register; what does not depend on the pixel (cy times the
// transform, the linear base's squared length) is the same value computed
// once.  Only comparisons and blends touch NaN and infinities, so they come
// out as in field_value.
__attribute__((target("avx2"))) void row_parameters_avx2(const PreparedField& f, const Affine& inv,
                                                         const double* cx, double cy,
                                                         const int64_t device[2], int64_t count,
                                                         double* t) {
    const double* p = f.params;
    const __m256d a = _mm256_set1_pd(inv.a), b = _mm256_set1_pd(inv.b);
    const __m256d cyc = _mm256_set1_pd(cy * inv.c), cyd = _mm256_set1_pd(cy * inv.d);
    const __m256d e = _mm256_set1_pd(inv.e), fy = _mm256_set1_pd(inv.f);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const double ax = p[2] - p[0], ay = p[3] - p[1];
    const __m256d p0 = _mm256_set1_pd(f.base == TERM_BBOX ? f.box_cx : p[0]);
    const __m256d p1 = _mm256_set1_pd(f.base == TERM_BBOX ? f.box_cy : p[1]);
    const __m256d vax = _mm256_set1_pd(ax), vay = _mm256_set1_pd(ay);
    const __m256d length = _mm256_set1_pd(ay * ay + ax * ax);
    const __m256d radius = _mm256_set1_pd(f.base == TERM_BBOX ? f.box_r : p[2]);
    const __m256d dcos = _mm256_set1_pd(f.dir_cos), dsin = _mm256_set1_pd(f.dir_sin);
    const __m256d dlo = _mm256_set1_pd(f.dir_lo), span = _mm256_set1_pd(f.dir_hi - f.dir_lo);
    const __m256d constant = _mm256_set1_pd(f.base == TERM_CONST ? p[0] : 0.5);
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d c = _mm256_loadu_pd(cx + i);
        const __m256d x = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c, a), cyc), e);
        const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(c, b), cyd), fy);
        __m256d v;
        if (f.base == TERM_LINEAR) {
            v = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(x, p0), vax),
                              _mm256_mul_pd(_mm256_sub_pd(y, p1), vay));
            v = _mm256_div_pd(v, length);
        } else if (f.base == TERM_DIR) {
            v = _mm256_add_pd(_mm256_mul_pd(dsin, y), _mm256_mul_pd(dcos, x));
            v = _mm256_div_pd(_mm256_sub_pd(v, dlo), span);
        } else if (f.base == TERM_CONIC) {
            v = conic_lanes(p, x, y);
        } else if (f.base == TERM_RADIAL || f.base == TERM_BBOX) {
            const __m256d dy = _mm256_sub_pd(y, p1), dx = _mm256_sub_pd(x, p0);
            v = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(dy, dy), _mm256_mul_pd(dx, dx)));
            v = _mm256_div_pd(v, radius);
        } else { // no base, or a constant one
            v = constant;
        }
        v = finite_or_nan(v);
        bool lanes = true;
        for (size_t k = 0; k < f.term_count && lanes; ++k) {
            const FieldTerm& term = f.terms[k];
            __m256d value = zero;
            switch (term.kind) {
            case TERM_UNIFORM:
                value = _mm256_set1_pd(term.params[0]);
                break;
            case TERM_NOISE:
                lanes = noise_term_lanes(term, x, y, &value);
                break;
            case TERM_FBM:
                lanes = fbm_term_lanes(term, x, y, &value);
                break;
            case TERM_GRAIN:
                value = grain_lanes(term, device[0] + i, device[1]);
                break;
            default:
                continue;
            }
            v = finite_or_nan(_mm256_add_pd(v, value));
        }
        if (!lanes) {
            const int64_t pixel[2] = {device[0] + i, device[1]};
            row_parameters_scalar(f, inv, cx + i, cy, pixel, 4, t + i);
            continue;
        }
        // t < 0 gives 0 and t > 1 gives 1; NaN and -0 stay as they are.
        v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
        v = _mm256_blendv_pd(v, one, _mm256_cmp_pd(v, one, _CMP_GT_OQ));
        _mm256_storeu_pd(t + i, v);
    }
    // No dirty upper halves for the SSE code that follows (libm's pow).
    _mm256_zeroupper();
    const int64_t pixel[2] = {device[0] + i, device[1]};
    row_parameters_scalar(f, inv, cx + i, cy, pixel, count - i, t + i);
}
#endif

RowParameters row_parameters_level(int level) {
#ifdef ZEK_PARAMETER_VECTOR
    __builtin_cpu_init();
    if (level == 1) return __builtin_cpu_supports("avx2") ? row_parameters_avx2 : nullptr;
#endif
    return level == 0 ? row_parameters_scalar : nullptr;
}

} // namespace

RowParameters choose_row_parameters() {
    return widest_form(row_parameters_level, 1);
}

bool row_parameters_at(int level, const PreparedField& field, const Affine& inverse,
                       const double* cx, double cy, const int64_t device[2], int64_t count,
                       double* t) {
    return row_batchable(field) &&
           call_at_level(row_parameters_level, level, field, inverse, cx, cy, device, count, t);
}

} // namespace zek
