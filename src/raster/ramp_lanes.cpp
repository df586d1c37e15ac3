// Ramp colours four pixels at a time.
//
// The scalar form is paint_colour_linear pixel by pixel.  The AVX2 form
// finds each pixel's pair of stops (a set's one stop), and when the four
// share it (as they do everywhere but where t crosses a stop) it mixes them
// in lanes, every lane the scalar steps in the scalar order; four pixels
// that straddle a stop take the scalar form.
#include <limits>

#include "raster/raster_state.h"
#include "support/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_RAMP_VECTOR 1
#endif

namespace zek {

bool ramp_lanes_apply(const PreparedPaint& p) {
    return (p.kind == PAINT_RAMP || p.kind == PAINT_SET) && !p.constant && p.stop_count >= 2;
}

namespace {

unsigned ramp_colours_scalar(const PreparedPaint& p, const double* t, double rgba[][4]) {
    unsigned linear = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (paint_colour_linear(p, t[i], rgba[i])) linear |= 1u << i;
    return linear;
}

#ifdef ZEK_RAMP_VECTOR
// ((c1 f) a1 + (c0 (1 - f)) a0) / alpha, the premultiplied mix of two stops.
__attribute__((target("avx2"))) inline __m256d mix_lanes(double c1, double a1, double c0, double a0,
                                                         __m256d f, __m256d rest, __m256d alpha) {
    const __m256d high = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(c1), f), _mm256_set1_pd(a1));
    const __m256d low = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(c0), rest), _mm256_set1_pd(a0));
    return _mm256_div_pd(_mm256_add_pd(high, low), alpha);
}

// c0 x + c1 y + c2 z, summed left to right as oklab_to_linear writes it
// (a negative coefficient is the subtraction of its magnitude's product).
__attribute__((target("avx2"))) inline __m256d sum3(double c0, __m256d x, double c1, __m256d y,
                                                    double c2, __m256d z) {
    const __m256d a = _mm256_mul_pd(_mm256_set1_pd(c0), x);
    const __m256d b = _mm256_mul_pd(_mm256_set1_pd(c1 < 0 ? -c1 : c1), y);
    const __m256d c = _mm256_mul_pd(_mm256_set1_pd(c2 < 0 ? -c2 : c2), z);
    const __m256d ab = c1 < 0 ? _mm256_sub_pd(a, b) : _mm256_add_pd(a, b);
    return c2 < 0 ? _mm256_sub_pd(ab, c) : _mm256_add_pd(ab, c);
}

// Every pixel takes the colour of stop `pick` as it is.
inline unsigned picked(const PaintStop& pick, double rgba[][4]) {
    for (int i = 0; i < 4; ++i) {
        rgba[i][0] = pick.r;
        rgba[i][1] = pick.g;
        rgba[i][2] = pick.b;
        rgba[i][3] = pick.a;
    }
    return 0;
}

__attribute__((target("avx2"))) unsigned ramp_colours_avx2(const PreparedPaint& p, const double* t4,
                                                           double rgba[][4]) {
    const size_t n = p.stop_count;
    const PaintStop* s = p.stops;
    const __m256d t = _mm256_loadu_pd(t4);
    if (p.kind == PAINT_SET) {
        // Stop floor(t n), the last one from n - 1 up; the four must agree.
        const __m256d f = _mm256_round_pd(_mm256_mul_pd(t, _mm256_set1_pd(static_cast<double>(n))),
                                          _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m256d last = _mm256_set1_pd(static_cast<double>(n - 1));
        const __m256d index = _mm256_blendv_pd(f, last, _mm256_cmp_pd(f, last, _CMP_GE_OQ));
        const double first = _mm256_cvtsd_f64(index);
        const int same =
            _mm256_movemask_pd(_mm256_cmp_pd(index, _mm256_set1_pd(first), _CMP_EQ_OQ));
        if (same != 15 || !(first >= 0)) return ramp_colours_scalar(p, t4, rgba);
        return picked(s[static_cast<size_t>(first)], rgba);
    }
    // j, the first stop whose position is above t (n when none), as the
    // scalar search finds it; the four must agree.
    size_t j = 0;
    for (; j < n; ++j) {
        const int above =
            _mm256_movemask_pd(_mm256_cmp_pd(_mm256_set1_pd(s[j].position), t, _CMP_GT_OQ));
        if (above == 0) continue;
        if (above != 15) return ramp_colours_scalar(p, t4, rgba);
        break;
    }
    if (j == 0 || j == n) return picked(s[j == 0 ? 0 : n - 1], rgba);
    const PaintStop& a = s[j - 1];
    const PaintStop& b = s[j];
    const __m256d one = _mm256_set1_pd(1);
    const __m256d f = b.position > a.position
                          ? _mm256_div_pd(_mm256_sub_pd(t, _mm256_set1_pd(a.position)),
                                          _mm256_set1_pd(b.position - a.position))
                          : _mm256_setzero_pd();
    const __m256d rest = _mm256_sub_pd(one, f);
    const __m256d alpha = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(b.a), f),
                                        _mm256_mul_pd(_mm256_set1_pd(a.a), rest));
    // alpha <= 0 gives a colour of zeros, not to be encoded.
    const __m256d clear = _mm256_cmp_pd(alpha, _mm256_setzero_pd(), _CMP_LE_OQ);
    __m256d c[4];
    c[3] = alpha;
    unsigned linear = 0;
    if (p.converted == nullptr) {
        c[0] = mix_lanes(b.r, b.a, a.r, a.a, f, rest, alpha);
        c[1] = mix_lanes(b.g, b.a, a.g, a.a, f, rest, alpha);
        c[2] = mix_lanes(b.b, b.a, a.b, a.a, f, rest, alpha);
    } else {
        const double* cb = p.converted + 3 * j;
        const double* ca = cb - 3;
        for (int i = 0; i < 3; ++i)
            c[i] = mix_lanes(cb[i], b.a, ca[i], a.a, f, rest, alpha);
        if (p.space == SPACE_OKLAB) {
            const __m256d l1 = sum3(1, c[0], 0.3963377774, c[1], 0.2158037573, c[2]);
            const __m256d m1 = sum3(1, c[0], -0.1055613458, c[1], -0.0638541728, c[2]);
            const __m256d s1 = sum3(1, c[0], -0.0894841775, c[1], -1.291485548, c[2]);
            const __m256d l = _mm256_mul_pd(_mm256_mul_pd(l1, l1), l1);
            const __m256d m = _mm256_mul_pd(_mm256_mul_pd(m1, m1), m1);
            const __m256d q = _mm256_mul_pd(_mm256_mul_pd(s1, s1), s1);
            c[0] = sum3(4.0767416621, l, -3.3077115913, m, 0.2309699292, q);
            c[1] = sum3(-1.2684380046, l, 2.6097574011, m, -0.3413193965, q);
            c[2] = sum3(-0.0041960863, l, -0.7034186147, m, 1.707614701, q);
        }
        linear = static_cast<unsigned>(_mm256_movemask_pd(clear)) ^ 15u;
    }
    for (int k = 0; k < 4; ++k)
        c[k] = _mm256_andnot_pd(clear, c[k]);
    // Channels to pixels.
    const __m256d rg_low = _mm256_unpacklo_pd(c[0], c[1]), rg_high = _mm256_unpackhi_pd(c[0], c[1]);
    const __m256d ba_low = _mm256_unpacklo_pd(c[2], c[3]), ba_high = _mm256_unpackhi_pd(c[2], c[3]);
    _mm256_storeu_pd(rgba[0], _mm256_permute2f128_pd(rg_low, ba_low, 0x20));
    _mm256_storeu_pd(rgba[1], _mm256_permute2f128_pd(rg_high, ba_high, 0x20));
    _mm256_storeu_pd(rgba[2], _mm256_permute2f128_pd(rg_low, ba_low, 0x31));
    _mm256_storeu_pd(rgba[3], _mm256_permute2f128_pd(rg_high, ba_high, 0x31));
    return linear;
}
#endif

RampColours ramp_colours_level(int level) {
#ifdef ZEK_RAMP_VECTOR
    __builtin_cpu_init();
    if (level == 1) return __builtin_cpu_supports("avx2") ? ramp_colours_avx2 : nullptr;
#endif
    return level == 0 ? ramp_colours_scalar : nullptr;
}

} // namespace

RampColours choose_ramp_colours() {
    return widest_form(ramp_colours_level, 1);
}

bool ramp_colours_at(int level, const PreparedPaint& paint, const double* t, double rgba[][4],
                     unsigned* linear) {
    const RampColours form = ramp_colours_level(level);
    if (form == nullptr) return false;
    *linear = form(paint, t, rgba);
    return true;
}

} // namespace zek
