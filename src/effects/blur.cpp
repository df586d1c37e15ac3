// Blur and shadows: effect planning (regions, radii and work), the Gaussian
// kernel, the separable blur of a surface, and shadow compositing.
//
// Regions: a group composited over R may need pixels beyond R.  Each
// shadow reads its source shifted by the offset (Q = R shifted back) and
// grown by its blur radius; U joins R with those; the children must then be
// drawn over C = U grown by the group's blur radius so that the blur near
// the edge of U sees the same neighbours as an unbounded one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "effects/effects.h"
#include "kernel/kernel.h"
#include "support/budget.h"
#include "support/dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_BLUR_VECTOR 1
#endif

namespace zek {

namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr double kCoordinateLimit = static_cast<double>(kMaxCoordinate);
// Columns of a strip of the one-channel column pass: its taps are the
// intermediate rows with content in the strip, so a narrower strip skips
// more rows whose content lies elsewhere.  The straightforward pass sums a
// strip's 2r + 1 rows together, which then stay cached.
constexpr int64_t kBlurStrip = 128;
constexpr char kPlanningFailed[] =
    "filter region/radius planning failed (radius cap 4096, byte cap %llu)";

// ceil(3 sigma) for a device sigma; returns a raster code.
RasterCode blur_radius(double sigma, int64_t* radius) {
    if (!std::isfinite(sigma)) return RASTER_NON_FINITE;
    if (sigma < 0) return RASTER_BAD_ARGUMENT;
    double reach = 3 * sigma;
    if (reach > static_cast<double>(kMaxRadius)) return RASTER_BUDGET;
    *radius = static_cast<int64_t>(std::ceil(reach));
    return RASTER_OK;
}

bool planning_failed(RasterState* state, RasterCode code) {
    raster_failf(state, code, kPlanningFailed, static_cast<unsigned long long>(kMaxLiveBytes));
    return false;
}

// Adds one step's work to the effect total; a saturated amount counts as an
// overflow.
bool add_work(RasterState* state, uint64_t* work, uint64_t amount, const char* name) {
    uint64_t total = 0;
    bool overflow = amount == kSaturated || __builtin_add_overflow(*work, amount, &total);
    if (overflow) total = kSaturated;
    if (total > kMaxPixelWork) {
        raster_failf(state, RASTER_BUDGET, "%s requested %s%llu, allowed %llu", name,
                     overflow ? ">=" : "", static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(kMaxPixelWork));
        return false;
    }
    *work = total;
    return true;
}

// Both passes of a blur of region q with radius r: the horizontal pass over
// q's columns and the rows q grown by r, the vertical pass over q.
uint64_t blur_work(Rect q, int64_t r) {
    if (r == 0) return 0;
    uint64_t w = static_cast<uint64_t>(q.x1 - q.x0);
    uint64_t rows2 = static_cast<uint64_t>(q.y1 - q.y0);
    uint64_t rows1 = rect_empty(q) ? rows2 : rows2 + 2 * static_cast<uint64_t>(r);
    const uint64_t sum = saturating_add(saturating_mul(rows1, w), saturating_mul(rows2, w));
    return saturating_mul(sum, 2 * static_cast<uint64_t>(r) + 1);
}

RasterCode read_plane(const FilterSurface& p, int64_t x, int64_t y, double* value) {
    if (x < p.rect.x0 || x >= p.rect.x1 || y < p.rect.y0 || y >= p.rect.y1)
        return RASTER_BAD_ARGUMENT;
    double v = *surface_at(p, x, y);
    if (!std::isfinite(v)) return RASTER_NON_FINITE;
    *value = v;
    return RASTER_OK;
}

// Row j of a bilinear sample: P(i, j), or its blend with P(i + 1, j).
RasterCode sample_row(const FilterSurface& p, int64_t i, int64_t j, double fu, double* value) {
    double a;
    if (RasterCode code = read_plane(p, i, j, &a)) return code;
    if (fu != 0) {
        double b;
        if (RasterCode code = read_plane(p, i + 1, j, &b)) return code;
        a = b * fu + (1 - fu) * a;
    }
    *value = a;
    return RASTER_OK;
}

inline double clamp_unit(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Equal as bit patterns: -0 and +0 differ, a NaN matches only its own bits.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Clamps `count` values at stride `step` to [0, 1] from `from` into `to`;
// false when one of them is not finite (v x 0 is NaN exactly then, and NaN
// survives the sum).  The probe sums run as four chains: a single chain of
// additions cost four cycles a value, most of a blur's time outside its
// multiply-adds.
bool clamp_run_scalar(const double* from, double* to, int64_t count, int64_t step) {
    double probe[4] = {0, 0, 0, 0};
    int64_t x = 0;
    for (; x + 4 <= count; x += 4) {
        for (int64_t i = 0; i < 4; ++i) {
            const double v = from[x + i];
            probe[i] = probe[i] + v * 0;
            to[(x + i) * step] = clamp_unit(v);
        }
    }
    for (; x < count; ++x) {
        const double v = from[x];
        probe[0] = probe[0] + v * 0;
        to[x * step] = clamp_unit(v);
    }
    return probe[0] == probe[0] && probe[1] == probe[1] && probe[2] == probe[2] &&
           probe[3] == probe[3];
}

#ifdef ZEK_BLUR_VECTOR
// clamp_unit of four values: the compares take its branches (a NaN passes
// both and stays itself).  The probe adds v x 0 in its lanes, so it turns
// NaN once a value is not finite.
__attribute__((target("avx2"))) inline __m256d clamp_lanes(__m256d v, __m256d* probe) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    *probe = _mm256_add_pd(*probe, _mm256_mul_pd(v, zero));
    const __m256d c = _mm256_blendv_pd(v, one, _mm256_cmp_pd(v, one, _CMP_GT_OQ));
    return _mm256_blendv_pd(c, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
}

// Whether every value clamp_lanes saw with this probe was finite.
__attribute__((target("avx2"))) inline bool probe_finite(__m256d probe) {
    return _mm256_movemask_pd(_mm256_cmp_pd(probe, probe, _CMP_UNORD_Q)) == 0;
}

// Four values per register, the probe's four chains in its lanes.  Values
// at a stride are stored lane by lane.
__attribute__((target("avx2"))) bool clamp_run_avx2(const double* from, double* to,
                                                    int64_t count, int64_t step) {
    __m256d probe = _mm256_setzero_pd();
    int64_t x = 0;
    for (; x + 4 <= count; x += 4) {
        const __m256d c = clamp_lanes(_mm256_loadu_pd(from + x), &probe);
        if (step == 1) {
            _mm256_storeu_pd(to + x, c);
        } else {
            const __m128d low = _mm256_castpd256_pd128(c), high = _mm256_extractf128_pd(c, 1);
            _mm_storel_pd(to + x * step, low);
            _mm_storeh_pd(to + (x + 1) * step, low);
            _mm_storel_pd(to + (x + 2) * step, high);
            _mm_storeh_pd(to + (x + 3) * step, high);
        }
    }
    const bool finite = probe_finite(probe);
    _mm256_zeroupper();
    return clamp_run_scalar(from + x, to + x * step, count - x, step) && finite;
}
#endif

using ClampRun = bool (*)(const double*, double*, int64_t, int64_t);

ClampRun clamp_run_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 1) return __builtin_cpu_supports("avx2") ? clamp_run_avx2 : nullptr;
#endif
    return level == 0 ? clamp_run_scalar : nullptr;
}

// `clamp` over `rows` rows of `count` values, from rows `from_stride` apart
// into rows `to_stride` apart; false when any value was not finite.
bool clamp_rows_with(ClampRun clamp, const double* from, int64_t from_stride, double* to,
                     int64_t to_stride, int64_t count, int64_t rows, int64_t step) {
    bool finite = true;
    for (int64_t j = 0; j < rows; ++j)
        finite = clamp(from + j * from_stride, to + j * to_stride, count, step) && finite;
    return finite;
}

// The column pass clamps a group of rows with one call, the form chosen
// once per process.
bool clamp_rows(const double* from, int64_t from_stride, double* to, int64_t to_stride,
                int64_t count, int64_t rows, int64_t step) {
    static const ClampRun clamp = widest_form(clamp_run_level, 1); // once per process
    return clamp_rows_with(clamp, from, from_stride, to, to_stride, count, rows, step);
}

bool clamp_run(const double* from, double* to, int64_t count, int64_t step) {
    return clamp_rows(from, 0, to, 0, count, 1, step);
}

// Every form adds the same products in the same order, so they agree bit
// for bit.
void convolve_scalar(double* out, const double* src, int64_t step, const double* k, int64_t r,
                     int64_t count) {
    for (int64_t x = 0; x < count; ++x) {
        double sum = 0;
        const double* p = src + x;
        for (int64_t l = 0; l <= 2 * r; ++l, p += step) sum = sum + k[l < r ? r - l : l - r] * *p;
        out[x] = sum;
    }
}

#ifdef ZEK_BLUR_VECTOR
// Thirty-two sums at a time in eight registers (written out: an array of
// registers would live in memory): each sum is its own chain of additions,
// so the chains overlap while none is reordered.
__attribute__((target("avx2"))) void convolve_avx2(double* out, const double* src, int64_t step,
                                                   const double* k, int64_t r, int64_t count) {
    int64_t x = 0;
    for (; x + 32 <= count; x += 32) {
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        __m256d a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        const double* p = src + x;
        for (int64_t l = 0; l <= 2 * r; ++l, p += step) {
            const __m256d kl = _mm256_set1_pd(k[l < r ? r - l : l - r]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(kl, _mm256_loadu_pd(p)));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 4)));
            a2 = _mm256_add_pd(a2, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 8)));
            a3 = _mm256_add_pd(a3, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 12)));
            a4 = _mm256_add_pd(a4, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 16)));
            a5 = _mm256_add_pd(a5, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 20)));
            a6 = _mm256_add_pd(a6, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 24)));
            a7 = _mm256_add_pd(a7, _mm256_mul_pd(kl, _mm256_loadu_pd(p + 28)));
        }
        _mm256_storeu_pd(out + x, a0);
        _mm256_storeu_pd(out + x + 4, a1);
        _mm256_storeu_pd(out + x + 8, a2);
        _mm256_storeu_pd(out + x + 12, a3);
        _mm256_storeu_pd(out + x + 16, a4);
        _mm256_storeu_pd(out + x + 20, a5);
        _mm256_storeu_pd(out + x + 24, a6);
        _mm256_storeu_pd(out + x + 28, a7);
    }
    for (; x + 4 <= count; x += 4) {
        __m256d a = _mm256_setzero_pd();
        const double* p = src + x;
        for (int64_t l = 0; l <= 2 * r; ++l, p += step)
            a = _mm256_add_pd(a, _mm256_mul_pd(_mm256_set1_pd(k[l < r ? r - l : l - r]),
                                               _mm256_loadu_pd(p)));
        _mm256_storeu_pd(out + x, a);
    }
    // Clean upper halves keep later SSE code (libm among it) free of AVX
    // transition penalties.
    _mm256_zeroupper();
    convolve_scalar(out + x, src + x, step, k, r, count - x);
}
#endif

using Convolve = void (*)(double*, const double*, int64_t, const double*, int64_t, int64_t);

Convolve choose_convolve() {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return convolve_avx2;
#endif
    return convolve_scalar;
}

} // namespace

void convolve_row_scalar(double* out, const double* src, int64_t step, const double* k,
                         int64_t r, int64_t count) {
    convolve_scalar(out, src, step, k, r, count);
}

bool convolve_row_vector(double* out, const double* src, int64_t step, const double* k,
                         int64_t r, int64_t count) {
    Convolve convolve = choose_convolve();
    if (convolve == convolve_scalar) return false;
    convolve(out, src, step, k, r, count);
    return true;
}

// ===========================================================================
// Convolution restricted to content
// ===========================================================================
//
// A blurred group is mostly empty: strokes, shapes with margins.  Every term
// K x 0 is +0 and adds nothing to a sum of non-negative terms that starts at
// +0, so a sum that leaves those terms out is the full sum to the bit.  The
// forms below add, in ascending order of l, only the taps that can meet the
// non-zero values of the source; a tap taken for one lane may meet a zero in
// another, which adds +0 there.

namespace {

// Merged, ascending tap ranges [first, last] for the outputs
// [x, x + lanes) of a horizontal pass over a source whose non-zero values
// lie in the ascending index runs [begin, end); returns how many.
size_t block_taps(int64_t x, int64_t lanes, int64_t r, const int64_t* runs, size_t run_count,
                  size_t* next_run, int64_t* taps) {
    size_t n = 0;
    // Runs ending before the block's first window are done for good.
    while (*next_run < run_count && runs[2 * *next_run + 1] <= x) ++*next_run;
    for (size_t i = *next_run; i < run_count; ++i) {
        const int64_t a = runs[2 * i], b = runs[2 * i + 1];
        if (a - (x + lanes - 1) > 2 * r) break; // past the last lane's window
        int64_t first = a - (x + lanes - 1);
        if (first < 0) first = 0;
        int64_t last = b - 1 - x;
        if (last > 2 * r) last = 2 * r;
        if (first > last) continue;
        if (n > 0 && first <= taps[2 * n - 1] + 1) {
            if (last > taps[2 * n - 1]) taps[2 * n - 1] = last;
        } else {
            taps[2 * n] = first;
            taps[2 * n + 1] = last;
            ++n;
        }
    }
    return n;
}

// Taps for one block live here: every run adds at most one range.
constexpr size_t kMaxBlurRuns = 256;

// The forms below take the kernel spread over all 2r + 1 taps: kf[l] is
// K[|l - r|], so the inner loops index nothing but l.

// Phase copies (the vector row passes): a chunk of this many outputs has
// its source window copied once per phase, so that the copies stay in the
// first-level cache while the chunk's blocks read them.
constexpr int64_t kPhaseChunk = 256;
// Below this radius an output sums too few taps to repay the copies.
constexpr int64_t kPhaseMinRadius = 8;

// Doubles in one phase copy of a chunk's window of `per`-value indices,
// rounded up to whole vectors of eight.
inline int64_t phase_span(int64_t r, int64_t per) {
    return ((kPhaseChunk + 2 * r) * per + 7) & -int64_t{8};
}
// The scratch the phase copies of radius r take: lanes / per copies of
// phase_span(r, per) doubles make at most 8 phase_span(r, 1) + 16 doubles
// for lanes <= 8 and per 1 or 4, and 8 more align them.
inline size_t phase_bytes(int64_t r) {
    return (8 * static_cast<size_t>(phase_span(r, 1)) + 24) * sizeof(double);
}
// The copies' start in a block of phase_bytes: the first 64-byte boundary.
inline double* phase_start(void* block) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(block);
    return reinterpret_cast<double*>((at + 63) & ~uintptr_t{63});
}
// Outputs [x_first, count) of a row pass over indices of `per` values (1
// in a plane; 4 for the pixels of a colour surface, each channel summed
// apart): out[per x + c] sums kf[l] src[per (x + l) + c] in ascending l,
// src holding count + 2r indices, zero outside the index `runs` (a pixel
// with any channel non-zero is content).
void row_pass_scalar(double* out, const double* src, const double* kf, int64_t r,
                     int64_t x_first, int64_t count, const int64_t* runs, size_t run_count,
                     int64_t per) {
    int64_t taps[2 * kMaxBlurRuns];
    size_t next_run = 0;
    for (int64_t x = x_first; x < count; ++x) {
        const size_t n = block_taps(x, 1, r, runs, run_count, &next_run, taps);
        for (int64_t c = 0; c < per; ++c) {
            double sum = 0;
            for (size_t i = 0; i < n; ++i)
                for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l)
                    sum = sum + kf[l] * src[per * (x + l) + c];
            out[per * x + c] = sum;
        }
    }
}

// The scalar forms of the row passes over planes and over pixels.
// `phases` (ignored here) is scratch for the vector forms' phase copies:
// phase_bytes(r) aligned to 64 bytes, or null to go without.
void convolve_runs_scalar_impl(double* out, const double* src, const double* kf, int64_t r,
                               int64_t x_first, int64_t count, const int64_t* runs,
                               size_t run_count, double* /*phases*/) {
    row_pass_scalar(out, src, kf, r, x_first, count, runs, run_count, 1);
}

void convolve_pixels_scalar_impl(double* out, const double* src, const double* kf, int64_t r,
                                 int64_t x_first, int64_t count, const int64_t* runs,
                                 size_t run_count, double* /*phases*/) {
    row_pass_scalar(out, src, kf, r, x_first, count, runs, run_count, 4);
}

// One output row of a vertical pass: out[c] for the `count` columns c sums,
// for l in the ascending ranges `taps`, kf[l] times row l of `base` (rows
// `step` apart).
void convolve_rows_scalar_impl(double* out, const double* base, int64_t step, const double* kf,
                               int64_t count, const int64_t* taps, size_t tap_count) {
    for (int64_t c = 0; c < count; ++c) {
        double sum = 0;
        for (size_t i = 0; i < tap_count; ++i)
            for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l)
                sum = sum + kf[l] * base[l * step + c];
        out[c] = sum;
    }
}

// Four output rows of a vertical pass at once: row j (0-3) lies `step`
// after row j - 1 and sums, for l in its one tap range [taps[j][0], taps[j][1]],
// kf[l] times row j + l of `base`; its sums go to out + j * out_step.  Rows
// next to each other share all but one of their taps' source rows, so the
// vector forms load each source row once for the four sums that take it,
// while every sum adds its taps in ascending l as convolve_rows does.
void convolve_rows4_scalar_impl(double* out, int64_t out_step, const double* base, int64_t step,
                                const double* kf, int64_t count, const int64_t taps[4][2]) {
    for (int64_t j = 0; j < 4; ++j)
        convolve_rows_scalar_impl(out + j * out_step, base + j * step, step, kf, count, taps[j], 1);
}

// The source rows i (from `base`) that one of `rows` consecutive output
// rows takes, and those that all of them take.
struct SharedTaps {
    int64_t lo, hi, all_lo, all_hi;
};

inline SharedTaps shared_taps(const int64_t (*taps)[2], int64_t rows = 4) {
    SharedTaps t{taps[0][0], taps[0][1], taps[0][0], taps[0][1]};
    for (int64_t j = 1; j < rows; ++j) {
        t.lo = std::min(t.lo, j + taps[j][0]);
        t.hi = std::max(t.hi, j + taps[j][1]);
        t.all_lo = std::max(t.all_lo, j + taps[j][0]);
        t.all_hi = std::min(t.all_hi, j + taps[j][1]);
    }
    return t;
}

// Eight output rows at once, as four and four.
void convolve_rows8_scalar_impl(double* out, int64_t out_step, const double* base, int64_t step,
                                const double* kf, int64_t count, const int64_t taps[8][2]) {
    convolve_rows4_scalar_impl(out, out_step, base, step, kf, count, taps);
    convolve_rows4_scalar_impl(out + 4 * out_step, out_step, base + 4 * step, step, kf, count,
                               taps + 4);
}

#ifdef ZEK_BLUR_VECTOR
// Eight registers of sums per block, each its own chain of additions in
// ascending l: the chains overlap in the pipeline while none is reordered.
// The sums are named one by one: GCC keeps an array of vector sums in
// memory, with a store and a reload for every tap, and the loops then wait
// on that round trip rather than on the additions.
#define ZEK_ZERO8(V, ZERO)                                                                     \
    V a0 = ZERO(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
#define ZEK_TAKE8(ADD, MUL, LOAD, K, P, LANES)                                                 \
    a0 = ADD(a0, MUL(K, LOAD(P)));                                                            \
    a1 = ADD(a1, MUL(K, LOAD((P) + (LANES))));                                                \
    a2 = ADD(a2, MUL(K, LOAD((P) + 2 * (LANES))));                                            \
    a3 = ADD(a3, MUL(K, LOAD((P) + 3 * (LANES))));                                            \
    a4 = ADD(a4, MUL(K, LOAD((P) + 4 * (LANES))));                                            \
    a5 = ADD(a5, MUL(K, LOAD((P) + 5 * (LANES))));                                            \
    a6 = ADD(a6, MUL(K, LOAD((P) + 6 * (LANES))));                                            \
    a7 = ADD(a7, MUL(K, LOAD((P) + 7 * (LANES))));
#define ZEK_STORE8(STORE, TO, LANES)                                                           \
    STORE(TO, a0);                                                                            \
    STORE((TO) + (LANES), a1);                                                                \
    STORE((TO) + 2 * (LANES), a2);                                                            \
    STORE((TO) + 3 * (LANES), a3);                                                            \
    STORE((TO) + 4 * (LANES), a4);                                                            \
    STORE((TO) + 5 * (LANES), a5);                                                            \
    STORE((TO) + 6 * (LANES), a6);                                                            \
    STORE((TO) + 7 * (LANES), a7);

// The phase copies of the chunk of outputs [x, end) of a row pass over
// indices of `per` values: copy q (of `count_phases`, `span` doubles apart)
// holds src from index x + q on.  The chunk's sums read up to 2r indices
// past its last output, and never past the source's count + 2r indices.
inline void copy_phases(double* phases, int64_t span, int64_t count_phases, const double* src,
                        int64_t per, int64_t x, int64_t end, int64_t count, int64_t r) {
    const int64_t want = end - x + 2 * r, have = count + 2 * r - x;
    for (int64_t q = 0; q < count_phases; ++q)
        std::memcpy(phases + q * span, src + (x + q) * per,
                    static_cast<size_t>(std::min(want, have - q) * per) * sizeof(double));
}

// Outputs [x_first, count) of a row pass over indices of PER values each
// (1 for a plane, 4 for the pixels of a colour surface), eight vectors a
// block, leaving the last partial block to the caller (x is where it
// starts).  With `phases`, each chunk of blocks first copies its source
// window once per phase, copy q shifted by q indices, so that every load of
// a tap is aligned: index x + l is in copy (x + l) mod (LANES / PER), at
// (x + l) rounded down to a multiple of that.  Without them most loads
// straddle two cache lines, and those cost about as much as the
// multiply-adds.
#define ZEK_RUNS_FORM(V, LANES, PER, LOADU, LOADA, STOREU, ZERO, SET1, ADD, MUL)               \
    int64_t taps[2 * kMaxBlurRuns];                                                           \
    size_t next_run = 0;                                                                      \
    constexpr int64_t kPhases = (LANES) / (PER);                                              \
    const int64_t block = 8 * kPhases, span = phase_span(r, PER);                             \
    int64_t x = x_first;                                                                      \
    while (x + block <= count) {                                                              \
        const int64_t chunk_x = x;                                                            \
        const int64_t chunk_end =                                                             \
            x + std::min<int64_t>((count - x) / block, kPhaseChunk / block) * block;           \
        if (phases != nullptr)                                                                \
            copy_phases(phases, span, kPhases, src, PER, x, chunk_end, count, r);             \
        for (; x < chunk_end; x += block) {                                                   \
            const size_t n = block_taps(x, block, r, runs, run_count, &next_run, taps);       \
            ZEK_ZERO8(V, ZERO)                                                                \
            for (size_t i = 0; i < n; ++i) {                                                  \
                if (phases != nullptr) {                                                      \
                    for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l) {                \
                        const V kl = SET1(kf[l]);                                             \
                        const int64_t o = x - chunk_x + l, q = o % kPhases;                   \
                        const double* p = phases + q * span + (o - q) * (PER);                \
                        ZEK_TAKE8(ADD, MUL, LOADA, kl, p, LANES)                              \
                    }                                                                         \
                } else {                                                                      \
                    for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l) {                \
                        const V kl = SET1(kf[l]);                                             \
                        const double* p = src + (x + l) * (PER);                              \
                        ZEK_TAKE8(ADD, MUL, LOADU, kl, p, LANES)                              \
                    }                                                                         \
                }                                                                             \
            }                                                                                 \
            ZEK_STORE8(STOREU, out + x * (PER), LANES)                                        \
        }                                                                                     \
    }                                                                                         \
    /* Rows of pixels end in single vectors more often than not. */                           \
    for (; x + kPhases <= count; x += kPhases) {                                              \
        const size_t n = block_taps(x, kPhases, r, runs, run_count, &next_run, taps);         \
        V a0 = ZERO();                                                                        \
        for (size_t i = 0; i < n; ++i)                                                        \
            for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l)                          \
                a0 = ADD(a0, MUL(SET1(kf[l]), LOADU(src + (x + l) * (PER))));                  \
        STOREU(out + x * (PER), a0);                                                          \
    }

// One output row of a column pass over the tap ranges, eight vectors of
// columns a block; c is where the last partial block starts.
#define ZEK_ROWS_FORM(V, LANES, LOADU, STOREU, ZERO, SET1, ADD, MUL)                           \
    int64_t c = 0;                                                                            \
    for (; c + 8 * (LANES) <= count; c += 8 * (LANES)) {                                      \
        ZEK_ZERO8(V, ZERO)                                                                    \
        for (size_t i = 0; i < tap_count; ++i) {                                              \
            for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l) {                        \
                const V kl = SET1(kf[l]);                                                     \
                const double* p = base + l * step + c;                                        \
                ZEK_TAKE8(ADD, MUL, LOADU, kl, p, LANES)                                      \
            }                                                                                 \
        }                                                                                     \
        ZEK_STORE8(STOREU, out + c, LANES)                                                    \
    }                                                                                         \
    /* The column chunks of the pixel passes are two or four vectors wide. */                 \
    for (; c + (LANES) <= count; c += (LANES)) {                                              \
        V a0 = ZERO();                                                                        \
        for (size_t i = 0; i < tap_count; ++i)                                                \
            for (int64_t l = taps[2 * i]; l <= taps[2 * i + 1]; ++l)                          \
                a0 = ADD(a0, MUL(SET1(kf[l]), LOADU(base + l * step + c)));                    \
        STOREU(out + c, a0);                                                                  \
    }

// The AVX2 and AVX-512 forms of a row pass over indices of PER values; the
// AVX-512 form leaves its last partial block to the AVX2 one, that to the
// scalar twin.  A pixel's four values are one AVX2 register, so for pixels
// the AVX2 form's single phase is the copy that aligns them.
#define ZEK_RUNS_FORMS(NAME, PER, SCALAR)                                                      \
    __attribute__((target("avx2"))) void NAME##_avx2(                                         \
        double* out, const double* src, const double* kf, int64_t r, int64_t x_first,         \
        int64_t count, const int64_t* runs, size_t run_count, double* phases) {               \
        ZEK_RUNS_FORM(__m256d, 4, PER, _mm256_loadu_pd, _mm256_load_pd, _mm256_storeu_pd,     \
                      _mm256_setzero_pd, _mm256_set1_pd, _mm256_add_pd, _mm256_mul_pd)        \
        _mm256_zeroupper();                                                                   \
        SCALAR(out, src, kf, r, x, count, runs, run_count, nullptr);                          \
    }                                                                                         \
    __attribute__((target("avx512f"))) void NAME##_avx512(                                    \
        double* out, const double* src, const double* kf, int64_t r, int64_t x_first,         \
        int64_t count, const int64_t* runs, size_t run_count, double* phases) {               \
        ZEK_RUNS_FORM(__m512d, 8, PER, _mm512_loadu_pd, _mm512_load_pd, _mm512_storeu_pd,     \
                      _mm512_setzero_pd, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)        \
        _mm256_zeroupper();                                                                   \
        NAME##_avx2(out, src, kf, r, x, count, runs, run_count, phases);                      \
    }

ZEK_RUNS_FORMS(convolve_runs, 1, convolve_runs_scalar_impl)
ZEK_RUNS_FORMS(convolve_pixels, 4, convolve_pixels_scalar_impl)

// The AVX-512 row pass over pixels through its two phase copies, with the
// eight source vectors of each copy held in registers: tap l + 2 reads the
// vectors of tap l moved by one, so each tap loads one vector where the
// plain form loads eight, and the loads no longer set the pace.  Taps are
// still taken one by one in ascending l (even offsets from the first
// copy, odd ones from the second), so every sum is the plain form's.
#define ZEK_SLIDE_LOAD(W, FROM)                                                               \
    W##0 = _mm512_load_pd(FROM);                                                              \
    W##1 = _mm512_load_pd((FROM) + 8);                                                        \
    W##2 = _mm512_load_pd((FROM) + 16);                                                       \
    W##3 = _mm512_load_pd((FROM) + 24);                                                       \
    W##4 = _mm512_load_pd((FROM) + 32);                                                       \
    W##5 = _mm512_load_pd((FROM) + 40);                                                       \
    W##6 = _mm512_load_pd((FROM) + 48);                                                       \
    W##7 = _mm512_load_pd((FROM) + 56);
#define ZEK_SLIDE_SHIFT(W, NEXT)                                                              \
    W##0 = W##1;                                                                              \
    W##1 = W##2;                                                                              \
    W##2 = W##3;                                                                              \
    W##3 = W##4;                                                                              \
    W##4 = W##5;                                                                              \
    W##5 = W##6;                                                                              \
    W##6 = W##7;                                                                              \
    W##7 = _mm512_load_pd(NEXT);
#define ZEK_SLIDE_TAKE(W, L)                                                                  \
    {                                                                                         \
        const __m512d kl = _mm512_set1_pd(kf[L]);                                             \
        a0 = _mm512_add_pd(a0, _mm512_mul_pd(kl, W##0));                                      \
        a1 = _mm512_add_pd(a1, _mm512_mul_pd(kl, W##1));                                      \
        a2 = _mm512_add_pd(a2, _mm512_mul_pd(kl, W##2));                                      \
        a3 = _mm512_add_pd(a3, _mm512_mul_pd(kl, W##3));                                      \
        a4 = _mm512_add_pd(a4, _mm512_mul_pd(kl, W##4));                                      \
        a5 = _mm512_add_pd(a5, _mm512_mul_pd(kl, W##5));                                      \
        a6 = _mm512_add_pd(a6, _mm512_mul_pd(kl, W##6));                                      \
        a7 = _mm512_add_pd(a7, _mm512_mul_pd(kl, W##7));                                      \
    }

__attribute__((target("avx512f"))) void convolve_pixels_slide_avx512(
    double* out, const double* src, const double* kf, int64_t r, int64_t x_first, int64_t count,
    const int64_t* runs, size_t run_count, double* phases) {
    if (phases == nullptr) {
        convolve_pixels_avx512(out, src, kf, r, x_first, count, runs, run_count, phases);
        return;
    }
    int64_t taps[2 * kMaxBlurRuns];
    size_t next_run = 0;
    constexpr int64_t kBlock = 16; // pixels: eight vectors of two
    const int64_t span = phase_span(r, 4);
    const double* even = phases;       // vector j: the pixels 2j and 2j + 1 of the chunk
    const double* odd = phases + span; // vector j: the pixels 2j + 1 and 2j + 2
    int64_t x = x_first;
    while (x + kBlock <= count) {
        const int64_t chunk_x = x;
        const int64_t chunk_end =
            x + std::min<int64_t>((count - x) / kBlock, kPhaseChunk / kBlock) * kBlock;
        copy_phases(phases, span, 2, src, 4, x, chunk_end, count, r);
        for (; x < chunk_end; x += kBlock) {
            const size_t n = block_taps(x, kBlock, r, runs, run_count, &next_run, taps);
            __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0,
                    a6 = a0, a7 = a0;
            // Set before every use; zero only so that the compiler sees it.
            __m512d e0 = a0, e1 = a0, e2 = a0, e3 = a0, e4 = a0, e5 = a0, e6 = a0, e7 = a0;
            __m512d o0 = a0, o1 = a0, o2 = a0, o3 = a0, o4 = a0, o5 = a0, o6 = a0, o7 = a0;
            for (size_t i = 0; i < n; ++i) {
                int64_t l = taps[2 * i];
                const int64_t last = taps[2 * i + 1];
                int64_t k = (x - chunk_x + l) >> 1; // the vector the range's first tap starts at
                if (((x - chunk_x + l) & 1) != 0) {
                    ZEK_SLIDE_LOAD(o, odd + 8 * k)
                    ZEK_SLIDE_TAKE(o, l)
                    if (++l > last) continue;
                    ++k;
                    ZEK_SLIDE_LOAD(e, even + 8 * k)
                    if (l + 1 <= last) {
                        ZEK_SLIDE_LOAD(o, odd + 8 * k)
                    }
                } else {
                    ZEK_SLIDE_LOAD(e, even + 8 * k)
                    if (l + 1 <= last) {
                        ZEK_SLIDE_LOAD(o, odd + 8 * k)
                    }
                }
                // Each vector is loaded only for a tap that reads it: the
                // copies hold nothing past what the chunk's taps read.
                for (;;) {
                    ZEK_SLIDE_TAKE(e, l)
                    if (++l > last) break;
                    ZEK_SLIDE_TAKE(o, l)
                    if (++l > last) break;
                    ZEK_SLIDE_SHIFT(e, even + 8 * (k + 8))
                    if (l + 1 <= last) {
                        ZEK_SLIDE_SHIFT(o, odd + 8 * (k + 8))
                    }
                    ++k;
                }
            }
            ZEK_STORE8(_mm512_storeu_pd, out + 4 * x, 8)
        }
    }
    _mm256_zeroupper();
    convolve_pixels_avx2(out, src, kf, r, x, count, runs, run_count, phases);
}
#undef ZEK_SLIDE_TAKE
#undef ZEK_SLIDE_SHIFT
#undef ZEK_SLIDE_LOAD

__attribute__((target("avx2"))) void convolve_rows_avx2(double* out, const double* base,
                                                        int64_t step, const double* kf,
                                                        int64_t count, const int64_t* taps,
                                                        size_t tap_count) {
    ZEK_ROWS_FORM(__m256d, 4, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_setzero_pd,
                  _mm256_set1_pd, _mm256_add_pd, _mm256_mul_pd)
    _mm256_zeroupper();
    convolve_rows_scalar_impl(out + c, base + c, step, kf, count - c, taps, tap_count);
}

__attribute__((target("avx512f"))) void convolve_rows_avx512(double* out, const double* base,
                                                             int64_t step, const double* kf,
                                                             int64_t count, const int64_t* taps,
                                                             size_t tap_count) {
    ZEK_ROWS_FORM(__m512d, 8, _mm512_loadu_pd, _mm512_storeu_pd, _mm512_setzero_pd,
                  _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)
    _mm256_zeroupper();
    convolve_rows_avx2(out + c, base + c, step, kf, count - c, taps, tap_count);
}
#undef ZEK_ROWS_FORM
#undef ZEK_RUNS_FORMS
#undef ZEK_RUNS_FORM
#undef ZEK_STORE8
#undef ZEK_TAKE8
#undef ZEK_ZERO8

// convolve_rows4 with two registers a row: sixteen (AVX-512) or eight
// (AVX2) columns of the four rows per block.  Source row i adds to row J
// with the weight kf[i - J].  Where all four take it (the body of the
// range) no test is needed, and the four weights pass from row to row in
// registers: row J + 1 takes at i + 1 the weight row J took at i, so only
// one weight is broadcast a source row (four broadcasts cost about as much
// as the eight multiply-adds).  The rows before and after the body are
// taken with a test each.
#define ZEK_ROWS4_TAKE(J, S0, S1, V, SET1, ADD, MUL)                                          \
    if (i >= (J) + taps[J][0] && i <= (J) + taps[J][1]) {                                     \
        const V k = SET1(kf[i - (J)]);                                                        \
        S0 = ADD(S0, MUL(k, x0));                                                             \
        S1 = ADD(S1, MUL(k, x1));                                                             \
    }
#define ZEK_ROWS4_EDGE(V, LOAD, SET1, ADD, MUL, LANES)                                         \
    {                                                                                         \
        const double* p = base + i * step + c;                                                \
        const V x0 = LOAD(p), x1 = LOAD(p + (LANES));                                         \
        ZEK_ROWS4_TAKE(0, a0, a1, V, SET1, ADD, MUL)                                          \
        ZEK_ROWS4_TAKE(1, b0, b1, V, SET1, ADD, MUL)                                          \
        ZEK_ROWS4_TAKE(2, c0, c1, V, SET1, ADD, MUL)                                          \
        ZEK_ROWS4_TAKE(3, d0, d1, V, SET1, ADD, MUL)                                          \
    }
#define ZEK_ROWS4_BLOCK(V, LOAD, STORE, ZERO, SET1, ADD, MUL, LANES, TAIL)                    \
    const SharedTaps shared = shared_taps(taps);                                               \
    const bool body = shared.all_lo <= shared.all_hi;                                         \
    const int64_t head_end = body ? shared.all_lo : shared.hi + 1;                            \
    int64_t c = 0;                                                                            \
    for (; c + 2 * (LANES) <= count; c += 2 * (LANES)) {                                      \
        V a0 = ZERO(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;           \
        int64_t i = shared.lo;                                                                \
        for (; i < head_end; ++i) ZEK_ROWS4_EDGE(V, LOAD, SET1, ADD, MUL, LANES)              \
        if (body) {                                                                           \
            V k1 = SET1(kf[i - 1]), k2 = SET1(kf[i - 2]), k3 = SET1(kf[i - 3]);               \
            for (; i <= shared.all_hi; ++i) {                                                 \
                const double* p = base + i * step + c;                                        \
                const V x0 = LOAD(p), x1 = LOAD(p + (LANES));                                 \
                const V k0 = SET1(kf[i]);                                                     \
                a0 = ADD(a0, MUL(k0, x0));                                                    \
                a1 = ADD(a1, MUL(k0, x1));                                                    \
                b0 = ADD(b0, MUL(k1, x0));                                                    \
                b1 = ADD(b1, MUL(k1, x1));                                                    \
                c0 = ADD(c0, MUL(k2, x0));                                                    \
                c1 = ADD(c1, MUL(k2, x1));                                                    \
                d0 = ADD(d0, MUL(k3, x0));                                                    \
                d1 = ADD(d1, MUL(k3, x1));                                                    \
                k3 = k2;                                                                      \
                k2 = k1;                                                                      \
                k1 = k0;                                                                      \
            }                                                                                 \
        }                                                                                     \
        for (; i <= shared.hi; ++i) ZEK_ROWS4_EDGE(V, LOAD, SET1, ADD, MUL, LANES)            \
        STORE(out + c, a0);                                                                   \
        STORE(out + c + (LANES), a1);                                                         \
        STORE(out + out_step + c, b0);                                                        \
        STORE(out + out_step + c + (LANES), b1);                                              \
        STORE(out + 2 * out_step + c, c0);                                                    \
        STORE(out + 2 * out_step + c + (LANES), c1);                                          \
        STORE(out + 3 * out_step + c, d0);                                                    \
        STORE(out + 3 * out_step + c + (LANES), d1);                                          \
    }                                                                                         \
    _mm256_zeroupper();                                                                       \
    TAIL(out + c, out_step, base + c, step, kf, count - c, taps);

__attribute__((target("avx2"))) void convolve_rows4_avx2(double* out, int64_t out_step,
                                                         const double* base, int64_t step,
                                                         const double* kf, int64_t count,
                                                         const int64_t taps[4][2]) {
    ZEK_ROWS4_BLOCK(__m256d, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_setzero_pd,
                    _mm256_set1_pd, _mm256_add_pd, _mm256_mul_pd, 4, convolve_rows4_scalar_impl)
}

__attribute__((target("avx512f"))) void convolve_rows4_avx512(double* out, int64_t out_step,
                                                              const double* base, int64_t step,
                                                              const double* kf, int64_t count,
                                                              const int64_t taps[4][2]) {
    ZEK_ROWS4_BLOCK(__m512d, _mm512_loadu_pd, _mm512_storeu_pd, _mm512_setzero_pd,
                    _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd, 8, convolve_rows4_avx2)
}

// Eight rows of sixteen columns: each source row feeds sixteen sums, twice
// as many as in convolve_rows4, so the rows, the weights passed on and the
// loop cost half as much per sum.  Its sixteen sums, eight weights and two
// source vectors fit the thirty-two AVX-512 registers.
#define ZEK_ROWS8_EDGE                                                                        \
    {                                                                                         \
        const double* p = base + i * step + c;                                                \
        const __m512d x0 = _mm512_loadu_pd(p), x1 = _mm512_loadu_pd(p + 8);                   \
        ZEK_ROWS4_TAKE(0, a0, a1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(1, b0, b1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(2, c0, c1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(3, d0, d1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(4, e0, e1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(5, f0, f1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(6, g0, g1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
        ZEK_ROWS4_TAKE(7, h0, h1, __m512d, _mm512_set1_pd, _mm512_add_pd, _mm512_mul_pd)      \
    }
#define ZEK_ROWS8_ADD(S0, S1, K)                                                              \
    S0 = _mm512_add_pd(S0, _mm512_mul_pd(K, x0));                                             \
    S1 = _mm512_add_pd(S1, _mm512_mul_pd(K, x1));
#define ZEK_ROWS8_STORE(J, S0, S1)                                                            \
    _mm512_storeu_pd(out + (J) * out_step + c, S0);                                           \
    _mm512_storeu_pd(out + (J) * out_step + c + 8, S1);

__attribute__((target("avx512f"))) void convolve_rows8_avx512(double* out, int64_t out_step,
                                                              const double* base, int64_t step,
                                                              const double* kf, int64_t count,
                                                              const int64_t taps[8][2]) {
    const SharedTaps shared = shared_taps(taps, 8);
    const bool body = shared.all_lo <= shared.all_hi;
    const int64_t head_end = body ? shared.all_lo : shared.hi + 1;
    int64_t c = 0;
    for (; c + 16 <= count; c += 16) {
        __m512d a0 = _mm512_setzero_pd(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0,
                d1 = a0, e0 = a0, e1 = a0, f0 = a0, f1 = a0, g0 = a0, g1 = a0, h0 = a0, h1 = a0;
        int64_t i = shared.lo;
        for (; i < head_end; ++i) ZEK_ROWS8_EDGE
        if (body) {
            __m512d k1 = _mm512_set1_pd(kf[i - 1]), k2 = _mm512_set1_pd(kf[i - 2]),
                    k3 = _mm512_set1_pd(kf[i - 3]), k4 = _mm512_set1_pd(kf[i - 4]),
                    k5 = _mm512_set1_pd(kf[i - 5]), k6 = _mm512_set1_pd(kf[i - 6]),
                    k7 = _mm512_set1_pd(kf[i - 7]);
            for (; i <= shared.all_hi; ++i) {
                const double* p = base + i * step + c;
                const __m512d x0 = _mm512_loadu_pd(p), x1 = _mm512_loadu_pd(p + 8);
                const __m512d k0 = _mm512_set1_pd(kf[i]);
                ZEK_ROWS8_ADD(a0, a1, k0)
                ZEK_ROWS8_ADD(b0, b1, k1)
                ZEK_ROWS8_ADD(c0, c1, k2)
                ZEK_ROWS8_ADD(d0, d1, k3)
                ZEK_ROWS8_ADD(e0, e1, k4)
                ZEK_ROWS8_ADD(f0, f1, k5)
                ZEK_ROWS8_ADD(g0, g1, k6)
                ZEK_ROWS8_ADD(h0, h1, k7)
                k7 = k6;
                k6 = k5;
                k5 = k4;
                k4 = k3;
                k3 = k2;
                k2 = k1;
                k1 = k0;
            }
        }
        for (; i <= shared.hi; ++i) ZEK_ROWS8_EDGE
        ZEK_ROWS8_STORE(0, a0, a1)
        ZEK_ROWS8_STORE(1, b0, b1)
        ZEK_ROWS8_STORE(2, c0, c1)
        ZEK_ROWS8_STORE(3, d0, d1)
        ZEK_ROWS8_STORE(4, e0, e1)
        ZEK_ROWS8_STORE(5, f0, f1)
        ZEK_ROWS8_STORE(6, g0, g1)
        ZEK_ROWS8_STORE(7, h0, h1)
    }
    _mm256_zeroupper();
    convolve_rows8_scalar_impl(out + c, out_step, base + c, step, kf, count - c, taps);
}
#undef ZEK_ROWS8_STORE
#undef ZEK_ROWS8_ADD
#undef ZEK_ROWS8_EDGE
#undef ZEK_ROWS4_BLOCK
#undef ZEK_ROWS4_EDGE
#undef ZEK_ROWS4_TAKE
#endif

using ConvolveRuns = void (*)(double*, const double*, const double*, int64_t, int64_t, int64_t,
                              const int64_t*, size_t, double*);
using ConvolveRows = void (*)(double*, const double*, int64_t, const double*, int64_t,
                              const int64_t*, size_t);

// The form of one level; every form gives the scalar sums.
ConvolveRuns convolve_runs_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 2) return __builtin_cpu_supports("avx512f") ? convolve_runs_avx512 : nullptr;
    if (level == 1) return __builtin_cpu_supports("avx2") ? convolve_runs_avx2 : nullptr;
#endif
    return level == 0 ? convolve_runs_scalar_impl : nullptr;
}

ConvolveRuns convolve_pixels_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 2)
        return __builtin_cpu_supports("avx512f") ? convolve_pixels_slide_avx512 : nullptr;
    if (level == 1) return __builtin_cpu_supports("avx2") ? convolve_pixels_avx2 : nullptr;
#endif
    return level == 0 ? convolve_pixels_scalar_impl : nullptr;
}

ConvolveRows convolve_rows_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 2) return __builtin_cpu_supports("avx512f") ? convolve_rows_avx512 : nullptr;
    if (level == 1) return __builtin_cpu_supports("avx2") ? convolve_rows_avx2 : nullptr;
#endif
    return level == 0 ? convolve_rows_scalar_impl : nullptr;
}

// Several consecutive output rows of a column pass at once (four or eight),
// each over its one range of taps.
using ConvolveRowGroup = void (*)(double*, int64_t, const double*, int64_t, const double*,
                                  int64_t, const int64_t (*)[2]);

ConvolveRowGroup convolve_rows4_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 2) return __builtin_cpu_supports("avx512f") ? convolve_rows4_avx512 : nullptr;
    if (level == 1) return __builtin_cpu_supports("avx2") ? convolve_rows4_avx2 : nullptr;
#endif
    return level == 0 ? convolve_rows4_scalar_impl : nullptr;
}

// Only AVX-512 has the registers for eight rows; below it the scalar form
// stands (the column pass then takes four rows at a time instead).
ConvolveRowGroup convolve_rows8_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 2) return __builtin_cpu_supports("avx512f") ? convolve_rows8_avx512 : nullptr;
#endif
    return level == 0 ? convolve_rows8_scalar_impl : nullptr;
}

ConvolveRuns choose_convolve_runs() { return widest_form(convolve_runs_level, 2); }

ConvolveRows choose_convolve_rows() { return widest_form(convolve_rows_level, 2); }

// A row pass of one level, with phase copies in scratch of its own when
// asked for them.
bool row_pass_at(ConvolveRuns (*at_level)(int), int level, double* out, const double* src,
                 const double* kf, int64_t r, int64_t x_first, int64_t count, const int64_t* runs,
                 size_t run_count, bool phase_copies) {
    void* block = phase_copies ? mem_alloc(phase_bytes(r)) : nullptr;
    if (phase_copies && block == nullptr) return false;
    const bool done = call_at_level(at_level, level, out, src, kf, r, x_first, count, runs,
                                    run_count, block != nullptr ? phase_start(block) : nullptr);
    mem_free(block);
    return done;
}

} // namespace

bool convolve_runs_at(int level, double* out, const double* src, const double* kf, int64_t r,
                      int64_t x_first, int64_t count, const int64_t* runs, size_t run_count,
                      bool phase_copies) {
    return row_pass_at(convolve_runs_level, level, out, src, kf, r, x_first, count, runs,
                       run_count, phase_copies);
}

bool convolve_pixels_at(int level, double* out, const double* src, const double* kf, int64_t r,
                        int64_t x_first, int64_t count, const int64_t* runs, size_t run_count,
                        bool phase_copies) {
    return row_pass_at(convolve_pixels_level, level, out, src, kf, r, x_first, count, runs,
                       run_count, phase_copies);
}

bool convolve_rows_at(int level, double* out, const double* base, int64_t step, const double* kf,
                      int64_t count, const int64_t* taps, size_t tap_count) {
    return call_at_level(convolve_rows_level, level, out, base, step, kf, count, taps, tap_count);
}

bool convolve_rows4_at(int level, double* out, int64_t out_step, const double* base, int64_t step,
                       const double* kf, int64_t count, const int64_t taps[4][2]) {
    return call_at_level(convolve_rows4_level, level, out, out_step, base, step, kf, count, taps);
}

bool convolve_rows8_at(int level, double* out, int64_t out_step, const double* base, int64_t step,
                       const double* kf, int64_t count, const int64_t taps[8][2]) {
    return call_at_level(convolve_rows8_level, level, out, out_step, base, step, kf, count, taps);
}

bool clamp_run_at(int level, bool* finite, const double* from, int64_t from_stride, double* to,
                  int64_t to_stride, int64_t count, int64_t rows, int64_t step) {
    const ClampRun f = clamp_run_level(level);
    if (f == nullptr) return false;
    *finite = clamp_rows_with(f, from, from_stride, to, to_stride, count, rows, step);
    return true;
}

namespace {

// The two passes for one channel.  `scratch` holds a row of w + 2r values:
// the channel's source row for the horizontal pass (gathered when the
// surface interleaves channels), the sums for the vertical one.
bool blur_channel(FilterSurface* s, int32_t channel, Rect g, const double* k, int64_t r,
                  double* t, double* scratch) {
    static const Convolve convolve = choose_convolve(); // once per process
    const int64_t w = g.x1 - g.x0, step = s->channels;
    if (rect_empty(g)) return true;
    for (int64_t y = g.y0 - r; y < g.y1 + r; ++y) {
        double* row = t + (y - (g.y0 - r)) * w;
        const double* src = surface_at(*s, g.x0 - r, y) + channel;
        if (step != 1) {
            for (int64_t x = 0; x < w + 2 * r; ++x) scratch[x] = src[x * step];
            src = scratch;
        }
        convolve(row, src, 1, k, r, w);
        if (!clamp_run(row, row, w, 1)) return false;
    }
    // Down the columns strip by strip: a strip of the intermediate stays in
    // cache while every output row of it sums its 2r + 1 neighbours.
    for (int64_t x0 = 0; x0 < w; x0 += kBlurStrip) {
        const int64_t n = w - x0 < kBlurStrip ? w - x0 : kBlurStrip;
        for (int64_t y = g.y0; y < g.y1; ++y) {
            convolve(scratch, t + (y - g.y0) * w + x0, w, k, r, n);
            if (!clamp_run(scratch, surface_at(*s, g.x0 + x0, y) + channel, n, step)) return false;
        }
    }
    return true;
}

// Columns of the intermediate the column pass takes through every output
// row before it moves on: the rows of sixteen values that a group of
// output rows reads stay in the first-level cache for the next group,
// where whole strip rows came from the second level and the loads, not the
// multiply-adds, set the pace.  The chunks are also the unit in which
// column windows are found uniform.
constexpr int64_t kColumnChunk = 16;

// One strip of a column pass: the intermediate's rows `stride` apart from
// `t` (the strip's first column), `values` columns; output row y of the
// region goes to out + y * out_stride, one value every out_step.  Output
// rows [zero_first, zero_end) may hold drawn values, so those without taps
// are written as zeros; the others already are.
struct ColumnStrip {
    const double* t;
    int64_t stride, values;
    double* out;
    int64_t out_stride, out_step, out_rows;
    int64_t zero_first, zero_end;
};

// The output rows of the strip at column x0 of g (n columns wide) in which
// the surface's dirty rectangle may hold drawn values.
void drawn_rows(const FilterSurface& s, Rect g, int64_t x0, int64_t n, ColumnStrip* cs) {
    if (!(s.dirty.x0 < g.x0 + x0 + n && g.x0 + x0 < s.dirty.x1)) return;
    cs->zero_first = std::max<int64_t>(0, s.dirty.y0 - g.y0);
    cs->zero_end = std::min<int64_t>(g.y1, s.dirty.y1) - g.y0;
}

// The column pass's scratch: per output row its tap count and first range,
// the sums of a group of rows of a chunk, and for uniform windows (optional) the
// chunks' down counts and per column the last uniform value and its sum.
struct ColumnScratch {
    int64_t* row_plan; // 3 x output rows
    int64_t* taps;     // 2 x kMaxBlurRuns
    double* sums;      // 8 x kColumnChunk
    uint32_t* down;    // intermediate rows x chunks of the widest strip
    double* last_value;
    double* last_sum;  // values of the widest strip each
};

// Scratch of the content-restricted passes.
struct BlurRuns {
    int64_t* runs;    // non-zero index runs of one row, 2 x kMaxBlurRuns
    int64_t* taps;    // tap ranges of one vertical output, 2 x kMaxBlurRuns
    int64_t* extents; // per intermediate row: [first, end) of its non-zero outputs
    double* kf;       // the kernel over all 2r + 1 taps
    void* phase_block; // the row pass's phase copies (optional), from
    double* phases;    // radius kPhaseMinRadius up; phases is its aligned start
    ColumnScratch column;
};

// A window of 2r + 1 equal values v sums, in ascending l, to the same
// value wherever it lies: computed once, it stands for every such output.
double uniform_sum(const double* kf, int64_t r, double v) {
    double sum = 0;
    for (int64_t l = 0; l <= 2 * r; ++l) sum = sum + kf[l] * v;
    return sum;
}

// Blurs below this reach gain too little from uniform windows to look.
constexpr int64_t kUniformMinRadius = 8;
// Uniform windows are taken in stretches of at least this many outputs, so
// that what lies between them is summed in whole vector blocks.
constexpr int64_t kUniformStretch = 64;

// Whether `count` values from p hold anything but zeros (NaN counts): +0
// and -0 have no bit set but the sign.
inline bool has_content(const double* p, int64_t count) {
    uint64_t bits = 0;
    for (int64_t c = 0; c < count; ++c) {
        uint64_t v;
        std::memcpy(&v, p + c, sizeof v);
        bits |= v;
    }
    return (bits << 1) != 0;
}

// The ascending runs of indices among src indices [begin, end) that may hold
// content, an index being `per` values (1 in a plane, the 4 channels of a
// pixel).  Indices are looked at four at a time: a group with any value
// other than zero is content as a whole, so a run may start or end up to
// three zero indices early or late.  That changes no sum: a zero adds +0
// to a sum of non-negative terms that starts at +0.  Past kMaxBlurRuns the
// last run takes in the rest, which only adds zero taps too.
template <int64_t PER>
size_t nonzero_runs_of(const double* src, int64_t begin, int64_t end, int64_t* runs) {
    size_t n = 0;
    for (int64_t x = begin; x < end;) {
        const int64_t m = std::min<int64_t>(4, end - x);
        // Whole groups OR a fixed count of values, which the compiler lays
        // out in vector registers.
        if (m == 4 ? has_content(src + x * PER, 4 * PER) : has_content(src + x * PER, m * PER)) {
            if (n > 0 && runs[2 * n - 1] == x) {
                runs[2 * n - 1] = x + m;
            } else if (n == kMaxBlurRuns) {
                runs[2 * n - 1] = x + m;
            } else {
                runs[2 * n] = x;
                runs[2 * n + 1] = x + m;
                ++n;
            }
        }
        x += m;
    }
    return n;
}

size_t nonzero_runs(const double* src, int64_t begin, int64_t end, int64_t per, int64_t* runs) {
    return per == 4 ? nonzero_runs_of<4>(src, begin, end, runs)
                    : nonzero_runs_of<1>(src, begin, end, runs);
}

// The ascending [first, end) runs of intermediate rows, among `rows`, whose
// extents ([first, end) of their non-zero outputs, two per row) meet the
// columns [lo, hi): the taps a column pass over those columns can meet.
// Past kMaxBlurRuns the last run takes in the rest.
size_t content_rows(const int64_t* extents, int64_t rows, int64_t lo, int64_t hi, int64_t* runs) {
    size_t n = 0;
    for (int64_t i = 0; i < rows; ++i) {
        if (!(extents[2 * i] < hi && lo < extents[2 * i + 1])) continue;
        if (n > 0 && runs[2 * n - 1] == i) runs[2 * n - 1] = i + 1;
        else if (n == kMaxBlurRuns) runs[2 * n - 1] = i + 1;
        else {
            runs[2 * n] = i;
            runs[2 * n + 1] = i + 1;
            ++n;
        }
    }
    return n;
}

// The taps of column-pass output row `base` over the row runs, as ranges of
// l in [0, 2r]: how many there are, of which the first `room` are kept in
// `taps`.
size_t row_taps(const int64_t* runs, size_t run_count, int64_t r, int64_t base, int64_t* taps,
                size_t room) {
    size_t count = 0;
    for (size_t j = 0; j < run_count; ++j) {
        const int64_t first = std::max<int64_t>(0, runs[2 * j] - base);
        const int64_t last = std::min<int64_t>(2 * r, runs[2 * j + 1] - 1 - base);
        if (first > last) continue;
        if (count < room) {
            taps[2 * count] = first;
            taps[2 * count + 1] = last;
        }
        ++count;
    }
    return count;
}

// The end of the stretch of indices equal in bits to index q, from q1 on
// and before e, an index being PER values; four indices a test where they
// allow, their differences ORed as integers.
template <size_t PER>
int64_t equal_stretch_end(const double* src, int64_t q, int64_t q1, int64_t e) {
    constexpr int64_t kPer = static_cast<int64_t>(PER);
    uint64_t v[PER];
    std::memcpy(v, src + kPer * q, sizeof v);
    auto differs = [&](int64_t i, int64_t count) {
        uint64_t d = 0;
        for (int64_t j = 0; j < count; ++j) {
            uint64_t x[PER];
            std::memcpy(x, src + kPer * (i + j), sizeof x);
            for (size_t c = 0; c < PER; ++c) d |= x[c] ^ v[c];
        }
        return d != 0;
    };
    while (q1 + 4 <= e && !differs(q1, 4)) q1 += 4;
    while (q1 < e && !differs(q1, 1)) ++q1;
    return q1;
}

// The row pass's sums for outputs [xa, xb) of one row whose indices hold
// `per` values (see row_pass_scalar).  Where a stretch of equal indices
// (equal in bits) holds the whole windows of kUniformStretch outputs or
// more, those outputs take its values' sums; the others are convolved.
// Only runs of content can hold such stretches: windows of zeros have no
// taps to add.
void row_sums(double* out, const double* src, const double* kf, int64_t r, int64_t xa, int64_t xb,
              const int64_t* runs, size_t count, int64_t per, ConvolveRuns convolve,
              double* phases) {
    int64_t x = xa;
    if (r >= kUniformMinRadius) {
        const int64_t stretch = 2 * r + kUniformStretch; // a window and kUniformStretch - 1
        // A stretch that long holds two of any indices `step` apart, equal:
        // only where two such indices are equal is a stretch looked for, so
        // a row whose values change throughout (a ramp) costs a few tests.
        const int64_t step = stretch / 2;
        auto same = [&](int64_t i, int64_t j) {
            for (int64_t c = 0; c < per; ++c)
                if (!same_bits(src[per * i + c], src[per * j + c])) return false;
            return true;
        };
        for (size_t j = 0; j < count && x < xb; ++j) {
            const int64_t a = runs[2 * j], e = runs[2 * j + 1];
            if (e - a < stretch) continue;
            int64_t done = a; // indices before this lie in stretches already looked at
            for (int64_t q = a; q + step < e && x < xb;) {
                if (!same(q, q + step)) {
                    q += step;
                    continue;
                }
                int64_t q0 = q;
                while (q0 > done && same(q0 - 1, q)) --q0;
                const int64_t q1 = per == 4 ? equal_stretch_end<4>(src, q, q + 1, e)
                                            : equal_stretch_end<1>(src, q, q + 1, e);
                const int64_t u0 = std::max(q0, x), u1 = std::min(q1 - 2 * r, xb);
                if (q1 - q0 >= stretch && u1 - u0 >= kUniformStretch) {
                    if (u0 > x) convolve(out, src, kf, r, x, u0, runs, count, phases);
                    double sum[4];
                    for (int64_t c = 0; c < per; ++c) sum[c] = uniform_sum(kf, r, src[per * q + c]);
                    if (per == 1) {
                        std::fill(out + u0, out + u1, sum[0]);
                    } else {
                        for (int64_t o = u0; o < u1; ++o) std::memcpy(out + 4 * o, sum, sizeof sum);
                    }
                    x = u1;
                }
                done = q = q1;
            }
        }
    }
    if (x < xb) convolve(out, src, kf, r, x, xb, runs, count, phases);
}

// Down counts for uniform column windows: for each intermediate row i in
// [first, last) and each chunk k of kColumnChunk of the `values` columns from t
// (rows `stride` apart), how many rows from i down equal row i in bits over
// the chunk.  A chunk whose count at an output row reaches the window has
// every column's window in one value.
void chunk_down_counts(const double* t, int64_t stride, int64_t values, int64_t first,
                       int64_t last, uint32_t* down) {
    const int64_t chunks = (values + kColumnChunk - 1) / kColumnChunk;
    for (int64_t k = 0; k < chunks; ++k) down[(last - 1) * chunks + k] = 1;
    for (int64_t i = last - 2; i >= first; --i) {
        const double* row = t + i * stride;
        for (int64_t k = 0; k < chunks; ++k) {
            // Rows mostly differ in their first value already; a call to
            // memcmp for each would cost more than the test.
            const int64_t c = k * kColumnChunk, m = std::min(kColumnChunk, values - c);
            const bool equal = same_bits(row[c], row[stride + c]) &&
                               std::memcmp(row + c, row + stride + c,
                                           static_cast<size_t>(m) * sizeof(double)) == 0;
            down[i * chunks + k] = equal ? down[(i + 1) * chunks + k] + 1 : 1;
        }
    }
}


// The column pass over one strip, the intermediate's content rows `runs`
// its taps: column chunk by column chunk down all output rows, four rows
// at once where each takes one range of taps, uniform windows from their
// value's sum.  False when a sum is not finite.
bool column_pass(const ColumnStrip& cs, const double* kf, int64_t r, const int64_t* runs,
                 size_t run_count, const ColumnScratch& sc) {
    static const ConvolveRows convolve_rows = choose_convolve_rows();
    static const ConvolveRowGroup convolve_rows4 = widest_form(convolve_rows4_level, 2);
    static const ConvolveRowGroup convolve_rows8 = convolve_rows8_level(2); // null below AVX-512
    const int64_t most = convolve_rows8 != nullptr ? 8 : 4; // rows a group may take
    for (int64_t base = 0; base < cs.out_rows; ++base)
        sc.row_plan[3 * base] =
            static_cast<int64_t>(row_taps(runs, run_count, r, base, sc.row_plan + 3 * base + 1, 1));
    // Windows that start above the first content row are never uniform
    // here: they take in zero rows and content rows.
    const int64_t first = run_count > 0 ? runs[0] : 0;
    const int64_t last = run_count > 0 ? runs[2 * run_count - 1] : 0;
    const bool uniform = sc.down != nullptr && last > 0;
    if (uniform) chunk_down_counts(cs.t, cs.stride, cs.values, first, last, sc.down);
    const int64_t chunks = (cs.values + kColumnChunk - 1) / kColumnChunk;
    const uint32_t window = static_cast<uint32_t>(2 * r + 1);
    auto uniform_at = [&](int64_t base, int64_t k) {
        return uniform && base >= first && base + 2 * r < last &&
               sc.down[base * chunks + k] >= window;
    };
    bool ok = true;
    int64_t taps8[8][2];
    for (int64_t k = 0; k < chunks && ok; ++k) {
        const int64_t c = k * kColumnChunk, m = std::min(kColumnChunk, cs.values - c);
        if (uniform)
            for (int64_t j = c; j < c + m; ++j)
                sc.last_value[j] = std::numeric_limits<double>::quiet_NaN();
        for (int64_t base = 0; base < cs.out_rows && ok;) {
            const int64_t* plan = sc.row_plan + 3 * base;
            double* to = cs.out + base * cs.out_stride + c * cs.out_step;
            if (plan[0] == 0) {
                // The sum is zero; the surface holds zero here unless it drew.
                if (base >= cs.zero_first && base < cs.zero_end)
                    for (int64_t j = 0; j < m; ++j) to[j * cs.out_step] = 0;
                ++base;
                continue;
            }
            if (uniform_at(base, k)) {
                const double* column = cs.t + base * cs.stride;
                for (int64_t j = c; j < c + m; ++j) {
                    if (!same_bits(sc.last_value[j], column[j])) {
                        sc.last_value[j] = column[j];
                        sc.last_sum[j] = uniform_sum(kf, r, column[j]);
                    }
                    sc.sums[j - c] = sc.last_sum[j];
                }
                ok = clamp_run(sc.sums, to, m, cs.out_step);
                ++base;
                continue;
            }
            // Up to eight rows that each take one range of taps go together.
            int64_t together = plan[0] == 1 ? 1 : 0;
            while (together > 0 && together < most && base + together < cs.out_rows &&
                   plan[3 * together] == 1 && !uniform_at(base + together, k))
                ++together;
            if (together >= 4) {
                const int64_t rows = together == 8 ? 8 : 4;
                for (int64_t j = 0; j < rows; ++j) {
                    taps8[j][0] = plan[3 * j + 1];
                    taps8[j][1] = plan[3 * j + 2];
                }
                const double* from = cs.t + base * cs.stride + c;
                if (rows == 8) convolve_rows8(sc.sums, kColumnChunk, from, cs.stride, kf, m, taps8);
                else convolve_rows4(sc.sums, kColumnChunk, from, cs.stride, kf, m, taps8);
                ok = clamp_rows(sc.sums, kColumnChunk, to, cs.out_stride, m, rows, cs.out_step);
                base += rows;
                continue;
            }
            const size_t taps = row_taps(runs, run_count, r, base, sc.taps, kMaxBlurRuns);
            convolve_rows(sc.sums, cs.t + base * cs.stride + c, cs.stride, kf, m, sc.taps, taps);
            ok = clamp_run(sc.sums, to, m, cs.out_step);
            ++base;
        }
    }
    return ok;
}

// Zeroes what a row pass wrote into the intermediate `t` (rows `stride`
// values apart): each row's outputs [first, end) of `extents`, `per` values
// an output.
void clear_extents(double* t, int64_t stride, const int64_t* extents, int64_t rows, int64_t per) {
    for (int64_t i = 0; i < rows; ++i)
        if (extents[2 * i] < extents[2 * i + 1])
            std::memset(static_cast<void*>(t + i * stride + per * extents[2 * i]), 0,
                        static_cast<size_t>(per * (extents[2 * i + 1] - extents[2 * i])) *
                            sizeof(double));
}

// blur_channel over the content only: the surface's dirty rectangle holds
// every non-zero pixel, rows and columns the sums cannot reach are skipped,
// and each sum takes only the taps that can meet content.  Every value
// written is the value blur_channel writes; every value skipped is a zero
// the surface or the intermediate already holds.  `t` is zero on entry and
// left zero.
bool blur_channel_content(FilterSurface* s, int32_t channel, Rect g, const double* kf, int64_t r,
                          double* t, double* scratch, BlurRuns& b) {
    static const ConvolveRuns convolve_runs = choose_convolve_runs();
    if (rect_empty(g)) return true;
    const int64_t w = g.x1 - g.x0, step = s->channels;
    const int64_t rows = (g.y1 - g.y0) + 2 * r;
    const Rect reach{g.x0 - r, g.y0 - r, g.x1 + r, g.y1 + r};
    const Rect zone = rect_intersect(s->dirty, reach);
    if (rect_empty(zone)) return true; // nothing to blur, and g is already zero
    for (int64_t i = 0; i < rows; ++i) b.extents[2 * i] = b.extents[2 * i + 1] = 0;

    // Along the rows: only rows with content, only outputs whose window
    // meets it.
    const int64_t za = zone.x0 - reach.x0, zb = zone.x1 - reach.x0;
    bool ok = true;
    for (int64_t y = zone.y0; y < zone.y1 && ok; ++y) {
        const int64_t i = y - reach.y0;
        const double* src = surface_at(*s, reach.x0, y) + channel;
        if (step != 1) {
            for (int64_t x = za; x < zb; ++x) scratch[x] = src[x * step];
            src = scratch;
        }
        const size_t n = nonzero_runs(src, za, zb, 1, b.runs);
        if (n > 0) {
            const int64_t xa = std::max<int64_t>(0, b.runs[0] - 2 * r);
            const int64_t xb = std::min<int64_t>(w, b.runs[2 * n - 1]);
            double* out = t + i * w;
            row_sums(out, src, kf, r, xa, xb, b.runs, n, 1, convolve_runs, b.phases);
            ok = clamp_run(out + xa, out + xa, xb - xa, 1);
            b.extents[2 * i] = xa;
            b.extents[2 * i + 1] = xb;
        }
        if (step != 1)
            std::memset(static_cast<void*>(scratch + za), 0,
                        static_cast<size_t>(zb - za) * sizeof(double));
    }

    // Down the columns, strip by strip: only the intermediate rows with
    // content in the strip are taps.
    for (int64_t x0 = 0; x0 < w && ok; x0 += kBlurStrip) {
        const int64_t n = w - x0 < kBlurStrip ? w - x0 : kBlurStrip;
        const size_t runs = content_rows(b.extents, rows, x0, x0 + n, b.runs);
        ColumnStrip cs{t + x0, w, n, surface_at(*s, g.x0 + x0, g.y0) + channel, s->stride * step,
                       step, g.y1 - g.y0, 0, 0};
        drawn_rows(*s, g, x0, n, &cs);
        ok = column_pass(cs, kf, r, b.runs, runs, b.column);
    }
    // Leave the intermediate zero for the next channel: its horizontal pass
    // writes only the content's outputs.
    clear_extents(t, w, b.extents, rows, 1);
    return ok;
}

// ===========================================================================
// Colour surfaces: the four channels of a pixel together
// ===========================================================================
//
// A colour surface interleaves its channels.  Blurring one channel at a time
// gathers it from every fourth value and scatters its sums back the same
// way, so the surface is read four times with three in four values of each
// cache line unused.  These passes sum the four channels of each pixel side
// by side instead (one pixel an AVX2 register, two an AVX-512 one), each
// channel adding its products in the order the one-channel passes add them,
// so every value is the same.
//
// The intermediate then holds four channels of a strip of columns, and two
// strips fit where one channel of the whole region did.  The row pass of
// the next strip runs before the column pass of this one writes its
// columns: the next strip's row pass reads r columns to either side of it,
// which with strips at least r wide lie in this strip and the one after,
// both still as the children drew them.

// Strips narrower than this spend more on their windows' edges than the
// pixel passes save.  Tests narrow them (set_pixel_strip_floor), so that
// small canvases cross many strip edges too.
constexpr int64_t kMinPixelStrip = 32;
thread_local int64_t pixel_strip_floor = kMinPixelStrip;

// Values in a row of a strip of `width` pixels.  One cache line more than
// the four channels: strips of a power of two wide would otherwise put
// every row of a column chunk in the same set of the first-level cache,
// which holds only a dozen of them.
inline int64_t strip_stride(int64_t width) { return 4 * width + 8; }

// The strip width in pixels for a region w wide blurred with radius r, or 0
// when two strips, each at least r and kMinPixelStrip wide, do not fit in
// the w values a row of the intermediate has.  Widths of whole column
// chunks (four pixels) keep the intermediate's rows on 64-byte boundaries
// of its start.
int64_t pixel_strip(int64_t w, int64_t r) {
    const int64_t most = (w - 16) / 8;
    // Whole blocks of sixteen pixels: a strip's last partial block would go
    // to the slower forms on every row.  Strips that must be narrower (tests,
    // radii close to the width) keep whole column chunks.
    int64_t sw = most & -int64_t{16};
    if (sw < pixel_strip_floor || sw < r) sw = most & -int64_t{4};
    return sw >= r && sw >= pixel_strip_floor ? sw : 0;
}

// Scratch of the pixel passes beside BlurRuns: the strip width, and per
// intermediate row of each of the two strips the [first, end) of its
// non-zero outputs.
struct PixelStrips {
    int64_t width;        // pixels per strip
    int64_t* extents[2];  // 2 x rows each
};

// The row pass of the strip at column x0 (of g, n pixels wide) into the
// intermediate `t` (rows of 4 x width values): only rows with content, only
// outputs whose window meets it; a run of one pixel value long enough for
// kUniformStretch outputs takes that value's sums.
bool pixel_row_pass(const FilterSurface& s, Rect g, const double* kf, int64_t r, int64_t x0,
                    int64_t n, double* t, int64_t* extents, const PixelStrips& p, BlurRuns& b) {
    static const ConvolveRuns convolve_pixels = widest_form(convolve_pixels_level, 2);
    const int64_t rows = (g.y1 - g.y0) + 2 * r, stride = strip_stride(p.width);
    for (int64_t i = 0; i < rows; ++i) extents[2 * i] = extents[2 * i + 1] = 0;
    const Rect reach{g.x0 - r, g.y0 - r, g.x1 + r, g.y1 + r};
    const Rect zone = rect_intersect(s.dirty, reach);
    const int64_t left = g.x0 + x0 - r; // the device column of source pixel 0
    const int64_t za = std::max<int64_t>(0, zone.x0 - left);
    const int64_t zb = std::min<int64_t>(n + 2 * r, zone.x1 - left);
    if (rect_empty(zone) || za >= zb) return true;
    for (int64_t y = zone.y0; y < zone.y1; ++y) {
        const int64_t i = y - reach.y0;
        const double* src = surface_at(s, left, y);
        // The next row's window, asked for while this row is summed: each
        // strip reads its window of every row afresh from memory, and the
        // first look at a row's window (its content) stalled on every line.
        if (y + 1 < zone.y1) {
            const double* next = surface_at(s, left, y + 1);
            for (int64_t x = za; x < zb; x += 2) __builtin_prefetch(next + 4 * x, 0, 2);
        }
        const size_t count = nonzero_runs(src, za, zb, 4, b.runs);
        if (count == 0) continue;
        const int64_t xa = std::max<int64_t>(0, b.runs[0] - 2 * r);
        const int64_t xb = std::min<int64_t>(n, b.runs[2 * count - 1]);
        double* out = t + i * stride;
        row_sums(out, src, kf, r, xa, xb, b.runs, count, 4, convolve_pixels, b.phases);
        if (!clamp_run(out + 4 * xa, out + 4 * xa, 4 * (xb - xa), 1)) return false;
        extents[2 * i] = xa;
        extents[2 * i + 1] = xb;
    }
    return true;
}

// The column pass of the strip at column x0 (n pixels) from `t`, written
// into the surface; the intermediate's rows with content are its taps.
// Leaves `t` zero.
bool pixel_column_pass(FilterSurface* s, Rect g, const double* kf, int64_t r, int64_t x0,
                       int64_t n, double* t, const int64_t* extents, const PixelStrips& p,
                       BlurRuns& b) {
    const int64_t rows = (g.y1 - g.y0) + 2 * r, stride = strip_stride(p.width);
    const size_t runs = content_rows(extents, rows, 0, n, b.runs);
    ColumnStrip cs{t, stride, 4 * n, surface_at(*s, g.x0 + x0, g.y0), s->stride * 4, 1,
                   g.y1 - g.y0, 0, 0};
    drawn_rows(*s, g, x0, n, &cs);
    const bool ok = column_pass(cs, kf, r, b.runs, runs, b.column);
    clear_extents(t, stride, extents, rows, 4);
    return ok;
}

// Both passes for all four channels of a colour surface, strip by strip;
// the values blur_channel_content writes, channel by channel.  `t` holds
// two strips of rows x 4 x width values and is zero on entry and exit.
bool blur_pixels_content(FilterSurface* s, Rect g, const double* kf, int64_t r, double* t,
                         const PixelStrips& p, BlurRuns& b) {
    if (rect_empty(g)) return true;
    const int64_t w = g.x1 - g.x0, rows = (g.y1 - g.y0) + 2 * r;
    double* strip[2] = {t, t + rows * strip_stride(p.width)};
    if (!pixel_row_pass(*s, g, kf, r, 0, std::min(p.width, w), strip[0], p.extents[0], p, b))
        return false;
    for (int64_t k = 0; k * p.width < w; ++k) {
        const int64_t x0 = k * p.width, next = x0 + p.width;
        if (next < w &&
            !pixel_row_pass(*s, g, kf, r, next, std::min(p.width, w - next), strip[(k + 1) & 1],
                            p.extents[(k + 1) & 1], p, b))
            return false;
        if (!pixel_column_pass(s, g, kf, r, x0, std::min(p.width, w - x0), strip[k & 1],
                               p.extents[k & 1], p, b))
            return false;
    }
    return true;
}

bool blur_passes(RasterState* state, FilterSurface* s, Rect g, const double* k, int64_t r) {
    // The passes read g grown by r; drawing never leaves those pixels out,
    // but a surface that lacks them is refused rather than read past.
    Rect reach;
    if (!rect_valid(g) || !expand_rect(g, r, false, &reach) ||
        (!rect_empty(g) && !rect_contains(s->rect, reach))) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "invalid filter surface view");
        return false;
    }
    uint64_t rows = static_cast<uint64_t>(g.y1 - g.y0) +
                    (rect_empty(g) ? 0 : 2 * static_cast<uint64_t>(r));
    uint64_t values = saturating_mul(rows, static_cast<uint64_t>(g.x1 - g.x0));
    if (values > kMaxPlaneValues) {
        raster_fail(state, RASTER_BUDGET, "filter surface size limit exceeded");
        return false;
    }
    // The coverage row serves as scratch: it already spans every planned
    // surface, which holds g grown by r, so it rarely has to grow.
    const uint64_t scratch_cells = static_cast<uint64_t>(reach.x1 - reach.x0);
    if (!reserve_filter_row(state, scratch_cells)) return false;
    uint64_t bytes = values * sizeof(double);
    double* t = alloc_surface_bytes(state, bytes);
    if (t == nullptr) return false;
    double* scratch = state->worker->row;
    bool ok = true;
    // The content-restricted passes need a little scratch of their own;
    // without it the straightforward passes run.
    BlurRuns b{};
    PixelStrips p{};
    if (fast_paths() && !rect_empty(g)) {
        const size_t intermediate_rows =
            static_cast<size_t>(g.y1 - g.y0) + 2 * static_cast<size_t>(r);
        b.runs = static_cast<int64_t*>(mem_alloc(4 * kMaxBlurRuns * sizeof(int64_t)));
        b.extents = static_cast<int64_t*>(mem_alloc(4 * intermediate_rows * sizeof(int64_t)));
        b.kf = static_cast<double*>(mem_alloc((2 * static_cast<size_t>(r) + 1) * sizeof(double)));
        b.taps = b.runs + 2 * kMaxBlurRuns;
        if (r >= kPhaseMinRadius) {
            b.phase_block = mem_alloc(phase_bytes(r));
            b.phases = b.phase_block != nullptr ? phase_start(b.phase_block) : nullptr;
        }
        p.width = s->channels == 4 ? pixel_strip(g.x1 - g.x0, r) : 0;
        if (b.extents != nullptr) {
            p.extents[0] = b.extents;
            p.extents[1] = b.extents + 2 * intermediate_rows;
        }
        ColumnScratch& cs = b.column;
        cs.taps = b.taps;
        cs.row_plan = static_cast<int64_t*>(
            mem_alloc(3 * static_cast<size_t>(g.y1 - g.y0) * sizeof(int64_t)));
        cs.sums = static_cast<double*>(mem_alloc(8 * kColumnChunk * sizeof(double)));
        if (r >= kUniformMinRadius) {
            // The widest strip the column pass takes.
            const size_t widest = static_cast<size_t>(p.width > 0 ? 4 * p.width : kBlurStrip);
            const size_t chunk = static_cast<size_t>(kColumnChunk);
            const size_t chunks = (widest + chunk - 1) / chunk;
            cs.down =
                static_cast<uint32_t*>(mem_alloc(intermediate_rows * chunks * sizeof(uint32_t)));
            cs.last_value = static_cast<double*>(mem_alloc(2 * widest * sizeof(double)));
            cs.last_sum = cs.last_value != nullptr ? cs.last_value + widest : nullptr;
            if (cs.down == nullptr || cs.last_value == nullptr) {
                mem_free(cs.down);
                mem_free(cs.last_value);
                cs.down = nullptr;
                cs.last_value = cs.last_sum = nullptr;
            }
        }
    }
    if (b.runs != nullptr && b.extents != nullptr && b.kf != nullptr &&
        b.column.row_plan != nullptr && b.column.sums != nullptr) {
        for (int64_t l = 0; l <= 2 * r; ++l) b.kf[l] = k[l < r ? r - l : l - r];
        if (p.width > 0) {
            ok = blur_pixels_content(s, g, b.kf, r, t, p, b);
        } else {
            for (int32_t c = 0; c < s->channels && ok; ++c)
                ok = blur_channel_content(s, c, g, b.kf, r, t, scratch, b);
        }
    } else {
        for (int32_t c = 0; c < s->channels && ok; ++c)
            ok = blur_channel(s, c, g, k, r, t, scratch);
    }
    mem_free(b.runs);
    mem_free(b.extents);
    mem_free(b.kf);
    mem_free(b.phase_block);
    mem_free(b.column.row_plan);
    mem_free(b.column.sums);
    mem_free(b.column.down);
    mem_free(b.column.last_value);
    // The row is zero between uses.
    std::memset(static_cast<void*>(scratch), 0, static_cast<size_t>(scratch_cells) * sizeof(double));
    release_buffer(state, t, bytes);
    if (!ok) raster_fail(state, RASTER_NON_FINITE, "non-finite filter convolution");
    return ok;
}

} // namespace

void set_pixel_strip_floor(int64_t pixels) {
    pixel_strip_floor = pixels > 0 ? pixels : kMinPixelStrip;
}

// ===========================================================================
// Planning
// ===========================================================================

bool plan_effects(RasterState* state, const SceneNode& group, Rect r, EffectPlan* plan) {
    *plan = EffectPlan{};
    if (state->error_code != 0) return false;
    if (!std::isfinite(group.alpha)) {
        raster_fail(state, RASTER_NON_FINITE, "non-finite group alpha");
        return false;
    }
    if (group.alpha < 0 || group.alpha > 1) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "invalid group alpha");
        return false;
    }
    if (group.shadow_count > kMaxShadows) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "too many shadows");
        return false;
    }
    for (uint64_t i = 0; i < group.shadow_count; ++i) {
        for (double c : group.shadows[i].color) {
            if (!std::isfinite(c)) {
                raster_fail(state, RASTER_NON_FINITE, "non-finite shadow color");
                return false;
            }
            if (c < 0 || c > 1) {
                raster_fail(state, RASTER_BAD_ARGUMENT, "invalid shadow color");
                return false;
            }
        }
    }
    const double s = state->scale;
    uint64_t work = 0;
    plan->visible = r;
    if (group.has_blur) {
        plan->blur_sigma = group.blur * s;
        if (RasterCode code = blur_radius(plan->blur_sigma, &plan->blur_radius))
            return planning_failed(state, code);
        work = static_cast<uint64_t>(plan->blur_radius) + 1;
    }
    Rect u = r;
    plan->shadow_count = group.shadow_count;
    for (uint64_t i = 0; i < group.shadow_count; ++i) {
        const Shadow& shadow = group.shadows[i];
        ShadowPlan& sp = plan->shadows[i];
        sp.inner = shadow.inner;
        sp.blurred = shadow.has_blur;
        sp.dx = shadow.dx * s;
        sp.dy = shadow.dy * s;
        if (shadow.has_blur) {
            sp.sigma = shadow.sigma * s;
            if (RasterCode code = blur_radius(sp.sigma, &sp.radius)) return planning_failed(state, code);
            if (!add_work(state, &work, static_cast<uint64_t>(sp.radius) + 1, "shadow kernel work"))
                return false;
        }
        if (RasterCode code = shift_rect(r, sp.dx, sp.dy, &sp.source))
            return planning_failed(state, code);
        Rect grown;
        if (!expand_rect(sp.source, sp.radius, false, &grown))
            return planning_failed(state, RASTER_BUDGET);
        u = rect_union(u, grown);
        if (!rect_valid(u)) return planning_failed(state, RASTER_BUDGET);
        if (!add_work(state, &work, rect_area(grown), "shadow alpha work") ||
            !add_work(state, &work, saturating_mul(rect_area(r), 5), "shadow composite work") ||
            !add_work(state, &work, blur_work(sp.source, sp.radius), "shadow blur work"))
            return false;
    }
    if (!expand_rect(u, plan->blur_radius, false, &plan->content))
        return planning_failed(state, RASTER_BUDGET);
    if (!add_work(state, &work, blur_work(u, plan->blur_radius), "group blur work")) return false;
    plan->united = u;
    plan->work = work;
    return true;
}

RasterCode shift_rect(Rect r, double dx, double dy, Rect* out) {
    if (rect_empty(r)) {
        *out = r;
        return RASTER_OK;
    }
    const double v[4] = {std::floor(static_cast<double>(r.x0) - dx),
                         std::floor(static_cast<double>(r.y0) - dy),
                         std::ceil(static_cast<double>(r.x1 - 1) - dx) + 1,
                         std::ceil(static_cast<double>(r.y1 - 1) - dy) + 1};
    for (double c : v)
        if (!std::isfinite(c)) return RASTER_NON_FINITE;
    for (double c : v)
        if (c < -kCoordinateLimit || c > kCoordinateLimit) return RASTER_BUDGET;
    *out = Rect{static_cast<int64_t>(v[0]), static_cast<int64_t>(v[1]), static_cast<int64_t>(v[2]),
                static_cast<int64_t>(v[3])};
    return RASTER_OK;
}

// ===========================================================================
// Kernel and blur
// ===========================================================================

RasterCode make_kernel(double sigma, double* weights, size_t capacity) {
    int64_t n;
    if (RasterCode code = blur_radius(sigma, &n)) return code;
    if (capacity < static_cast<size_t>(n) + 1) return RASTER_BAD_ARGUMENT;
    weights[0] = 1;
    const double c = (sigma + sigma) * sigma;
    for (int64_t i = 1; i <= n; ++i) {
        double ii = static_cast<double>(i * i);
        // Below the smallest representable quotient the weight is zero;
        // the test keeps exp from seeing an overflowing argument.
        double w = 0;
        if (c != 0 && !(c <= ii / std::numeric_limits<double>::max())) w = std::exp(-ii / c);
        if (!(w >= 0) || !std::isfinite(w)) return RASTER_NON_FINITE;
        weights[i] = w;
    }
    double b = 1;
    for (int64_t i = 1; i <= n; ++i) b = b + (weights[i] + weights[i]);
    if (!std::isnormal(b) || !(b > 0)) return RASTER_NON_FINITE;
    for (int64_t i = 0; i <= n; ++i) weights[i] = weights[i] / b;
    return RASTER_OK;
}

bool blur_surface(RasterState* state, FilterSurface* surface, Rect region, double sigma) {
    if (state->error_code != 0) return false;
    int64_t r;
    if (RasterCode code = blur_radius(sigma, &r)) {
        raster_fail(state, code, "invalid filter radius");
        return false;
    }
    uint64_t kernel_bytes = (static_cast<uint64_t>(r) + 1) * sizeof(double);
    double* k = alloc_surface_bytes(state, kernel_bytes);
    if (k == nullptr) return false;
    bool ok = true;
    if (RasterCode code = make_kernel(sigma, k, static_cast<size_t>(r) + 1)) {
        raster_fail(state, code, "invalid filter kernel");
        ok = false;
    } else if (r != 0) {
        ok = blur_passes(state, surface, region, k, r);
    }
    release_buffer(state, k, kernel_bytes);
    if (ok) surface->full = region;
    return ok;
}

// ===========================================================================
// Shadows
// ===========================================================================

namespace {

// One row of a shadow whose offset is whole pixels: v[x] is the plane value
// pixel x reads (unclamped), a[x] the group's alpha there (for inner
// shadows), `color` the shadow's r, g, b and 1, `ca` its alpha; n pixels of
// `d` take the shadow.  False, with the row partly drawn, when a value is
// not finite (the render then fails).  The vector forms take the alpha
// channel in the fourth lane: its products have a colour of 1, and 1 x w
// is w exactly.
bool shadow_row_scalar(double* d, const double* v, const double* a, int64_t n,
                       const double* color, double ca, bool inner) {
    const double cr = color[0], cg = color[1], cb = color[2];
    for (int64_t x = 0; x < n; ++x, d += 4) {
        if (!std::isfinite(v[x])) return false;
        const double s = clamp_unit(v[x]);
        if (!inner) {
            double wt = s * ca;
            double keep = 1 - d[3];
            d[0] = (cr * wt) * keep + d[0];
            d[1] = (cg * wt) * keep + d[1];
            d[2] = (cb * wt) * keep + d[2];
            d[3] = wt * keep + d[3];
        } else {
            double wt = ((1 - s) * a[x]) * ca;
            double keep = 1 - wt;
            d[0] = d[0] * keep + cr * wt;
            d[1] = d[1] * keep + cg * wt;
            d[2] = d[2] * keep + cb * wt;
            d[3] = d[3] * keep + wt;
        }
    }
    return true;
}

#ifdef ZEK_BLUR_VECTOR
// Four pixels a step: their weights side by side, then one pixel a register
// with its weight spread over the lanes.
#define ZEK_SHADOW_PIXEL(J)                                                                   \
    {                                                                                         \
        double* p = d + 4 * (x + (J));                                                        \
        const __m256d px = _mm256_loadu_pd(p);                                                \
        const __m256d w = _mm256_permute4x64_pd(wt, (J) * 0x55);                              \
        if (!inner) {                                                                         \
            const __m256d keep = _mm256_sub_pd(one, _mm256_permute4x64_pd(px, 0xFF));         \
            _mm256_storeu_pd(p, _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(c, w), keep), px)); \
        } else {                                                                              \
            const __m256d keep = _mm256_sub_pd(one, w);                                       \
            _mm256_storeu_pd(p, _mm256_add_pd(_mm256_mul_pd(px, keep), _mm256_mul_pd(c, w))); \
        }                                                                                     \
    }

__attribute__((target("avx2"))) bool shadow_row_avx2(double* d, const double* v, const double* a,
                                                     int64_t n, const double* color, double ca,
                                                     bool inner) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d c = _mm256_loadu_pd(color), alpha = _mm256_set1_pd(ca);
    __m256d probe = _mm256_setzero_pd();
    int64_t x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m256d s = clamp_lanes(_mm256_loadu_pd(v + x), &probe);
        const __m256d wt =
            inner ? _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(one, s), _mm256_loadu_pd(a + x)),
                                  alpha)
                  : _mm256_mul_pd(s, alpha);
        ZEK_SHADOW_PIXEL(0)
        ZEK_SHADOW_PIXEL(1)
        ZEK_SHADOW_PIXEL(2)
        ZEK_SHADOW_PIXEL(3)
    }
    const bool finite = probe_finite(probe);
    _mm256_zeroupper();
    return finite && shadow_row_scalar(d + 4 * x, v + x, a + x, n - x, color, ca, inner);
}
#undef ZEK_SHADOW_PIXEL
#endif

using ShadowRow = bool (*)(double*, const double*, const double*, int64_t, const double*, double,
                           bool);

ShadowRow shadow_row_level(int level) {
#ifdef ZEK_BLUR_VECTOR
    __builtin_cpu_init();
    if (level == 1) return __builtin_cpu_supports("avx2") ? shadow_row_avx2 : nullptr;
#endif
    return level == 0 ? shadow_row_scalar : nullptr;
}

} // namespace

bool shadow_row_at(int level, bool* finite, double* d, const double* v, const double* a, int64_t n,
                   const double color[4], double ca, bool inner) {
    const ShadowRow f = shadow_row_level(level);
    if (f == nullptr) return false;
    *finite = f(d, v, a, n, color, ca, inner);
    return true;
}

RasterCode sample_bilinear(const FilterSurface& plane, int64_t x, int64_t y, double dx, double dy,
                        double* value) {
    double u = static_cast<double>(x) - dx;
    double v = static_cast<double>(y) - dy;
    if (!std::isfinite(u) || !std::isfinite(v)) return RASTER_NON_FINITE;
    double fi = floor_exact(u), fj = floor_exact(v);
    if (fi < -kCoordinateLimit || fi > kCoordinateLimit || fj < -kCoordinateLimit ||
        fj > kCoordinateLimit)
        return RASTER_BUDGET;
    int64_t i = static_cast<int64_t>(fi), j = static_cast<int64_t>(fj);
    double fu = u - fi, fv = v - fj;
    double b0;
    if (RasterCode code = sample_row(plane, i, j, fu, &b0)) return code;
    if (fv != 0) {
        double b1;
        if (RasterCode code = sample_row(plane, i, j + 1, fu, &b1)) return code;
        b0 = b1 * fv + (1 - fv) * b0;
    }
    *value = clamp_unit(b0);
    return RASTER_OK;
}

bool draw_shadow(RasterState* state, FilterSurface* group, const FilterSurface& source,
                 const Shadow& shadow, const ShadowPlan& plan, Rect r, bool inner) {
    if (state->error_code != 0) return false;
    Rect grown;
    if (plan.radius > kMaxRadius || !expand_rect(plan.source, plan.radius, false, &grown)) {
        raster_fail(state, RASTER_BUDGET, "shadow intermediate size exceeded");
        return false;
    }
    if (rect_area(grown) > kMaxPlaneValues) {
        raster_fail(state, RASTER_BUDGET, "filter surface size limit exceeded");
        return false;
    }
    // The source plane covers U, which holds R and every grown shadow
    // region; the group surface covers C, which holds U.
    if (!rect_contains(source.rect, grown) || !rect_contains(source.rect, r) ||
        !rect_contains(group->rect, r)) {
        raster_fail(state, RASTER_BAD_ARGUMENT, "invalid filter surface view");
        return false;
    }
    FilterSurface p;
    if (!new_plane(state, grown, 1, &p)) return false;
    // Outside the source's dirty rectangle both planes hold zero.
    const Rect copied = rect_intersect(grown, source.dirty);
    if (!rect_empty(copied)) {
        const int64_t w = copied.x1 - copied.x0;
        for (int64_t y = copied.y0; y < copied.y1; ++y) {
            // Two surfaces: the rows never overlap.
            std::memcpy(static_cast<void*>(surface_at(p, copied.x0, y)),
                        surface_at(source, copied.x0, y), static_cast<size_t>(w) * sizeof(double));
        }
        p.dirty = copied;
    }
    // The blur writes its whole region, which the plane's dirty rectangle
    // must then hold: a plane goes back to the pool, and its next user gets
    // only that rectangle cleared.
    if (shadow.has_blur && blur_surface(state, &p, plan.source, plan.sigma))
        p.dirty = rect_union(p.dirty, plan.source);

    const double ca = shadow.color[3];
    // Whole-pixel offsets make every sample a plain read of one pixel of the
    // plane (no weights, nothing to blend): the row is read straight when it
    // lies inside the plane.
    const bool whole = fast_paths() && std::isfinite(plan.dx) && std::isfinite(plan.dy) &&
                       plan.dx == std::floor(plan.dx) && plan.dy == std::floor(plan.dy) &&
                       std::fabs(plan.dx) < kCoordinateLimit && std::fabs(plan.dy) < kCoordinateLimit;
    const int64_t sx = whole ? static_cast<int64_t>(plan.dx) : 0;
    const int64_t sy = whole ? static_cast<int64_t>(plan.dy) : 0;
    static const ShadowRow shadow_row = widest_form(shadow_row_level, 1); // once per process
    const double color[4] = {shadow.color[0], shadow.color[1], shadow.color[2], 1};
    for (int64_t y = r.y0; y < r.y1 && state->error_code == 0; ++y) {
        double* d = surface_at(*group, r.x0, y);
        const double* a = surface_at(source, r.x0, y);
        const bool straight = whole && y - sy >= p.rect.y0 && y - sy < p.rect.y1 &&
                              r.x0 - sx >= p.rect.x0 && r.x1 - sx <= p.rect.x1;
        if (straight) {
            if (!shadow_row(d, surface_at(p, r.x0 - sx, y - sy), a, r.x1 - r.x0, color, ca, inner))
                raster_fail(state, RASTER_NON_FINITE, "shadow resampling failed");
            continue;
        }
        for (int64_t x = r.x0; x < r.x1; ++x, d += 4, ++a) {
            double v;
            if (RasterCode code = sample_bilinear(p, x, y, plan.dx, plan.dy, &v)) {
                raster_fail(state, code, "shadow resampling failed");
                break;
            }
            // A resampled value is finite and clamped already.
            shadow_row_scalar(d, &v, a, 1, color, ca, inner);
        }
    }
    release_surface(state, &p);
    return state->error_code == 0;
}

} // namespace zek
