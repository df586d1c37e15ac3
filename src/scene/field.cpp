// Field evaluation and 2D gradient noise (improved-Perlin style with a
// hashed 16-direction gradient table and quintic fade).  Every step is one
// binary64 operation in the written order, so the compiler and the
// rasteriser get the same bits on every machine.
#include "scene/field.h"

#include <bit>
#include <cmath>
#include <limits>

#include "kernel/kernel.h"
#include "scene/hash.h"

namespace zek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A whole-number lattice coordinate as a 32-bit integer, wrapping.
uint32_t lattice(double f) {
    // fmod is exact and keeps the sign of f, so a negative remainder is lifted by 2^32: -1 becomes
    // 4294967295, as two's complement would give. f must be finite, since converting NaN to an
    // integer is undefined; callers test x and y before flooring.
    double m = std::fmod(f, 4294967296.0);
    if (m < 0) m = m + 4294967296.0;
    return static_cast<uint32_t>(static_cast<uint64_t>(m));
}

struct Gradient {
    double x, y;
};

Gradient corner(uint32_t hs, uint32_t i, uint32_t j) {
    // Hashing i before adding j makes the two axes unequal, so corners (1, 2) and (2, 1) draw from
    // different inputs. The sums wrap modulo 2^32.
    const uint32_t k = hash32(j + hash32(i + hs)) % 16;
    return Gradient{kNoiseGradientX[k], kNoiseGradientY[k]};
}

} // namespace

NoiseCell noise_cell(uint32_t channel, double fx, double fy) {
    uint32_t hs = hash32(channel);
    uint32_t ix = lattice(fx);
    uint32_t iy = lattice(fy);
    // The upper corners use the same hash as the neighbouring cell's lower corners, which keeps
    // the noise continuous across cell edges, including where the lattice wraps.
    uint32_t ix1 = lattice(fx + 1);
    uint32_t iy1 = lattice(fy + 1);
    Gradient g00 = corner(hs, ix, iy);
    Gradient g10 = corner(hs, ix1, iy);
    Gradient g01 = corner(hs, ix, iy1);
    Gradient g11 = corner(hs, ix1, iy1);
    return NoiseCell{fx, fy, g00.x, g00.y, g10.x, g10.y, g01.x, g01.y, g11.x, g11.y};
}

double noise_in_cell(const NoiseCell& c, double u, double v) {
    // Quintic fade 6u^5 - 15u^4 + 10u^3: 0 at u = 0, 1 at u = 1, with zero slope at both ends so
    // cells join smoothly. At u = 0.5 it is 4 * 0.125 = 0.5.
    double fu = ((u * 6 - 15) * u + 10) * ((u * u) * u);
    double fv = ((6 * v - 15) * v + 10) * ((v * v) * v);
    double u1 = u + (-1.0);
    double v1 = v + (-1.0);
    double k00 = c.g00y * v + c.g00x * u;
    double k10 = c.g10y * v + c.g10x * u1;
    double k01 = c.g01y * v1 + u * c.g01x;
    double k11 = v1 * c.g11y + u1 * c.g11x;
    double a = (k10 - k00) * fu + k00;
    double b = (k11 - k01) * fu + k01;
    // Blends the rows by fv, then scales by the square root of 2: at the cell's centre each
    // corner's dot product can reach about 0.7071, which becomes about 1.
    return ((b - a) * fv + a) * 1.4142135623730951;
}

double gradient_noise(uint32_t channel, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return kNaN;
    double fx = floor_exact(x);
    double fy = floor_exact(y);
    return noise_in_cell(noise_cell(channel, fx, fy), x - fx, y - fy);
}

void noise_cache_clear(NoiseCache* cache) {
    for (NoiseCell& cell : cache->cells) cell.fx = cell.fy = kNaN;
}

namespace {

// 2^j for the octaves, the values ldexp gives.
constexpr double kOctaveScale[kMaxOctaves] = {1,    2,    4,    8,    16,   32,   64,    128,
                                              256,  512,  1024, 2048, 4096, 8192, 16384, 32768};
// Grain maps the top 24 bits of a hash onto [-1, 1).
constexpr double kGrainUnit = 1.0 / 8388608.0; // 2^-23

// gradient_noise through a one-cell cache (or none).  The hit test compares
// bit patterns so that -0 and +0 lattice corners are never confused; a NaN
// corner (an empty cache) never matches.
double cached_noise(NoiseCell* cell, uint32_t channel, double x, double y) {
    if (cell == nullptr) return gradient_noise(channel, x, y);
    // Must come before the lookup: a NaN coordinate could otherwise match the NaN corner of an
    // empty cache and read gradients that were never computed.
    if (!std::isfinite(x) || !std::isfinite(y)) return kNaN;
    double fx = floor_exact(x);
    double fy = floor_exact(y);
    // The key is the corner alone, not the channel, so a cell must serve a single channel until it
    // is cleared. Keeping one cache per term ensures this.
    if (std::bit_cast<uint64_t>(fx) != std::bit_cast<uint64_t>(cell->fx) ||
        std::bit_cast<uint64_t>(fy) != std::bit_cast<uint64_t>(cell->fy))
        *cell = noise_cell(channel, fx, fy);
    return noise_in_cell(*cell, x - fx, y - fy);
}

} // namespace

double noise_term_value(const FieldTerm& term, NoiseCache* cache, double x, double y) {
    const double* q = term.params;
    NoiseCell* cell = cache != nullptr ? &cache->cells[0] : nullptr;
    // Amplitudes are in 64ths: q[0] = 32 scales the noise by 0.5. A scale q[1] of 0 makes the
    // coordinates infinite or NaN, so the result is NaN.
    return cached_noise(cell, term.channel, x / q[1], y / q[1]) * (q[0] * (1.0 / 64));
}

double fbm_term_value(const FieldTerm& term, NoiseCache* cache, double x, double y) {
    const double* q = term.params;
    int octaves = static_cast<int>(q[2]);
    double nx = x / q[1];
    double ny = y / q[1];
    double sum = 0;
    double weight = 1;
    for (int j = 0; j < octaves; ++j) {
        // Octaves past the table have no cache cell either; they take their scale from ldexp and
        // run uncached, which keeps both array indexes in range.
        bool listed = j < kMaxOctaves;
        double scale = listed ? kOctaveScale[j] : std::ldexp(1.0, j);
        NoiseCell* cell = cache != nullptr && listed ? &cache->cells[j] : nullptr;
        sum = sum + cached_noise(cell, term.channel, scale * nx, ny * scale) * weight;
        weight = weight * 0.5;
    }
    // Normalises the weights 1, 1/2, 1/4, ... to a total of 1.
    double divisor = fbm_divisor(octaves);
    // With three octaves the sum is divided by 1.75. With zero octaves both sum and divisor are 0,
    // and the NaN makes field_value return NaN.
    return (q[0] * (1.0 / 64)) * (sum / divisor);
}

double grain_term_value(const FieldTerm& term, int64_t device_x, int64_t device_y) {
    // The casts wrap modulo 2^32, so negative device coordinates are well defined. Nothing but
    // channel and pixel enters the hash, so drawing order has no effect on the grain.
    uint32_t h = hash32(hash32(hash32(term.channel) + static_cast<uint32_t>(device_x)) +
                        static_cast<uint32_t>(device_y));
    // The 24-bit value 0 gives -1, 8388608 gives 0 and 12582912 gives 0.5, before scaling by the
    // amplitude in 64ths.
    return (static_cast<double>(h >> 8) * kGrainUnit - 1) * (term.params[0] * 0.015625);
}

// ===========================================================================
// Fields
// ===========================================================================

PreparedField prepare_field(const Field& field, const double bounds[4], NoiseCache* caches) {
    PreparedField f{};
    f.base = field.present ? field.base.kind : static_cast<uint8_t>(TERM_KIND_COUNT);
    for (int i = 0; i < 4; ++i) f.params[i] = field.base.params[i];
    // Borrowed, not copied: the field's random terms must outlive the prepared field.
    f.terms = field.random;
    f.term_count = field.random_count;
    f.caches = caches;
    const double* b = bounds;
    if (f.base == TERM_DIR) {
        SinCos sc = turn_sincos(f.params[0]);
        // A projection is linear, so its extremes over the box lie at corners. For bounds 0, 0,
        // 10, 5 and a zero turn the range is 0 to 10, and x = 5 evaluates to 0.5.
        const double corners[4] = {b[0] * sc.cos + b[1] * sc.sin, b[2] * sc.cos + b[1] * sc.sin,
                                   b[0] * sc.cos + b[3] * sc.sin, b[2] * sc.cos + b[3] * sc.sin};
        double lo = corners[0];
        double hi = corners[0];
        for (int i = 1; i < 4; ++i) {
            lo = corners[i] < lo ? corners[i] : lo;
            hi = corners[i] > hi ? corners[i] : hi;
        }
        f.dir_cos = sc.cos;
        f.dir_sin = sc.sin;
        f.dir_lo = lo;
        f.dir_hi = hi;
    } else if (field.present && f.base != TERM_CONST && f.base != TERM_LINEAR &&
               f.base != TERM_RADIAL && f.base != TERM_CONIC) {
        // bbox, and any other kind word in the base slot.
        double w = b[2] - b[0];
        double h = b[3] - b[1];
        f.base = TERM_BBOX;
        // Half the diagonal puts t = 1 at the corners and 0 at the centre: a 6 by 8 box gives 5.
        f.box_r = std::sqrt(h * h + w * w) * 0.5;
        f.box_cx = (b[0] + b[2]) * 0.5;
        f.box_cy = (b[1] + b[3]) * 0.5;
    }
    return f;
}

bool field_is_uniform(const Field& field) {
    // The test looks at kinds, not values: noise of zero amplitude still counts as varying.
    // TERM_UNIFORM adds the same amount everywhere, so it passes.
    if (field.present && field.base.kind != TERM_CONST) return false;
    for (size_t i = 0; i < field.random_count; ++i) {
        const uint8_t kind = field.random[i].kind;
        if (kind == TERM_NOISE || kind == TERM_FBM || kind == TERM_GRAIN) return false;
    }
    return true;
}

double evaluate_field(const Field& field, double x, double y, const double bounds[4]) {
    return field_value(prepare_field(field, bounds, nullptr), x, y, nullptr);
}

} // namespace zek
