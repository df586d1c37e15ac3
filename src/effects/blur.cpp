// Blur and shadows: effect planning (regions, radii and work), the Gaussian
// kernel, the separable blur of a surface, and shadow compositing.
//
// Regions: a group composited over R may need pixels beyond R.  Each
// shadow reads its source shifted by the offset (Q = R shifted back) and
// grown by its blur radius; U joins R with those; the children must then be
// drawn over C = U grown by the group's blur radius so that the blur near
// the edge of U sees the same neighbours as an unbounded one.
#include <cmath>
#include <cstring>
#include <limits>

#include "effects/effects.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEK_BLUR_VECTOR 1
#endif

namespace zek {

namespace {

constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
constexpr double kCoordinateLimit = static_cast<double>(kMaxCoordinate);
// Columns summed together in the vertical pass of a blur: 2r + 1 rows of a
// strip this wide (at most 8193 rows of 1 KiB) are what must stay cached.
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

uint64_t mul_saturating(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// Both passes of a blur of region q with radius r: the horizontal pass over
// q's columns and the rows q grown by r, the vertical pass over q.
uint64_t blur_work(Rect q, int64_t r) {
    if (r == 0) return 0;
    uint64_t w = static_cast<uint64_t>(q.x1 - q.x0);
    uint64_t rows2 = static_cast<uint64_t>(q.y1 - q.y0);
    uint64_t rows1 = rect_empty(q) ? rows2 : rows2 + 2 * static_cast<uint64_t>(r);
    uint64_t a = mul_saturating(rows1, w), b = mul_saturating(rows2, w);
    uint64_t sum = a > kSaturated - b ? kSaturated : a + b;
    return mul_saturating(sum, 2 * static_cast<uint64_t>(r) + 1);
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

// Clamps `count` values at stride `step` to [0, 1] from `from` into `to`;
// false when one of them is not finite (v x 0 is NaN exactly then, and NaN
// survives the sum).
bool clamp_run(const double* from, double* to, int64_t count, int64_t step) {
    double probe = 0;
    for (int64_t x = 0; x < count; ++x) {
        double v = from[x];
        probe = probe + v * 0;
        to[x * step] = clamp_unit(v);
    }
    return probe == probe;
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
    uint64_t values = mul_saturating(rows, static_cast<uint64_t>(g.x1 - g.x0));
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
    for (int32_t c = 0; c < s->channels && ok; ++c) ok = blur_channel(s, c, g, k, r, t, scratch);
    // The row is zero between uses.
    std::memset(static_cast<void*>(scratch), 0, static_cast<size_t>(scratch_cells) * sizeof(double));
    release_buffer(state, t, bytes);
    if (!ok) raster_fail(state, RASTER_NON_FINITE, "non-finite filter convolution");
    return ok;
}

} // namespace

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
            !add_work(state, &work, mul_saturating(rect_area(r), 5), "shadow composite work") ||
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

RasterCode sample_bilinear(const FilterSurface& plane, int64_t x, int64_t y, double dx, double dy,
                        double* value) {
    double u = static_cast<double>(x) - dx;
    double v = static_cast<double>(y) - dy;
    if (!std::isfinite(u) || !std::isfinite(v)) return RASTER_NON_FINITE;
    double fi = std::floor(u), fj = std::floor(v);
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
    const int64_t w = grown.x1 - grown.x0;
    for (int64_t y = grown.y0; y < grown.y1; ++y) {
        const double* from = surface_at(source, grown.x0, y);
        double* to = surface_at(p, grown.x0, y);
        for (int64_t x = 0; x < w; ++x) to[x] = from[x];
    }
    p.dirty = grown;
    if (shadow.has_blur) blur_surface(state, &p, plan.source, plan.sigma);

    const double cr = shadow.color[0], cg = shadow.color[1], cb = shadow.color[2];
    const double ca = shadow.color[3];
    for (int64_t y = r.y0; y < r.y1 && state->error_code == 0; ++y) {
        double* d = surface_at(*group, r.x0, y);
        const double* a = surface_at(source, r.x0, y);
        for (int64_t x = r.x0; x < r.x1; ++x, d += 4, ++a) {
            double v;
            if (RasterCode code = sample_bilinear(p, x, y, plan.dx, plan.dy, &v)) {
                raster_fail(state, code, "shadow resampling failed");
                break;
            }
            if (!inner) {
                double wt = v * ca;
                double keep = 1 - d[3];
                d[0] = (cr * wt) * keep + d[0];
                d[1] = (cg * wt) * keep + d[1];
                d[2] = (cb * wt) * keep + d[2];
                d[3] = wt * keep + d[3];
            } else {
                double wt = ((1 - v) * *a) * ca;
                double keep = 1 - wt;
                d[0] = d[0] * keep + cr * wt;
                d[1] = d[1] * keep + cg * wt;
                d[2] = d[2] * keep + cb * wt;
                d[3] = d[3] * keep + wt;
            }
        }
    }
    release_surface(state, &p);
    return state->error_code == 0;
}

} // namespace zek
