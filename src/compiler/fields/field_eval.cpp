// Field evaluation and 2D gradient noise (improved-Perlin style with a
// hashed 16-direction gradient table and quintic fade).  Every step is one
// binary64 operation in the written order, so the compiler and the
// rasteriser get the same bits on every machine.
#include "compiler/fields/field_eval.h"

#include <cmath>
#include <limits>

#include "compiler/numbers/numbers.h"
#include "kernel/kernel.h"

namespace zek {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sixteen unit directions at sixteenths of a turn, rounded to five decimals:
// the table is part of the noise's definition, not an approximation of it.
struct Gradient {
    double x, y;
};
constexpr Gradient kGradients[16] = {
    {1.0, 0.0},          {0.92388, 0.38268},   {0.70711, 0.70711},   {0.38268, 0.92388},
    {0.0, 1.0},          {-0.38268, 0.92388},  {-0.70711, 0.70711},  {-0.92388, 0.38268},
    {-1.0, 0.0},         {-0.92388, -0.38268}, {-0.70711, -0.70711}, {-0.38268, -0.92388},
    {0.0, -1.0},         {0.38268, -0.92388},  {0.70711, -0.70711},  {0.92388, -0.38268},
};

// A whole-number lattice coordinate as a 32-bit integer, wrapping.
uint32_t lattice(double f) {
    // fmod is exact and keeps the sign, so a negative remainder is moved up by 2^32: -1 becomes
    // 4294967295, the neighbour just below 0. The input must be finite, or the cast would be
    // undefined.
    double m = std::fmod(f, 4294967296.0);
    if (m < 0) m = m + 4294967296.0;
    return static_cast<uint32_t>(static_cast<uint64_t>(m));
}

// Hashing i first and then mixing in j makes the order matter: (1, 2) and (2, 1) are hashed
// differently. The unsigned sums may wrap.
Gradient corner(uint32_t hs, uint32_t i, uint32_t j) {
    return kGradients[hash32(j + hash32(i + hs)) % 16];
}

} // namespace

NoiseCell noise_cell(uint32_t channel, double fx, double fy) {
    uint32_t hs = hash32(channel);
    uint32_t ix = lattice(fx);
    uint32_t iy = lattice(fy);
    // The 1 is added before wrapping, so the cell at 4294967295 has 0 as its right-hand neighbour
    // and the pattern joins up there.
    uint32_t ix1 = lattice(fx + 1);
    uint32_t iy1 = lattice(fy + 1);
    Gradient g00 = corner(hs, ix, iy);
    Gradient g10 = corner(hs, ix1, iy);
    Gradient g01 = corner(hs, ix, iy1);
    Gradient g11 = corner(hs, ix1, iy1);
    return NoiseCell{fx, fy, g00.x, g00.y, g10.x, g10.y, g01.x, g01.y, g11.x, g11.y};
}

double noise_in_cell(const NoiseCell& c, double u, double v) {
    // The fade 6t^5 - 15t^4 + 10t^3 runs from 0 to 1 with zero slope and curvature at both ends,
    // so neighbouring cells join smoothly. At 0.5 it is (3 - 15) * 0.5 + 10 = 4, times 0.125,
    // which is 0.5.
    double fu = ((u * 6 - 15) * u + 10) * ((u * u) * u);
    double fv = ((6 * v - 15) * v + 10) * ((v * v) * v);
    double u1 = u + (-1.0);
    double v1 = v + (-1.0);
    // Each k is a corner's gradient dotted with the offset from that corner to the point, so the
    // noise is 0 on every lattice point.
    double k00 = c.g00y * v + c.g00x * u;
    double k10 = c.g10y * v + c.g10x * u1;
    double k01 = c.g01y * v1 + u * c.g01x;
    double k11 = v1 * c.g11y + u1 * c.g11x;
    double a = (k10 - k00) * fu + k00;
    double b = (k11 - k01) * fu + k01;
    // In the middle of a cell four gradients pointing along the diagonals give about 0.7071, so
    // the square root of 2 brings the peak to about 1.
    return ((b - a) * fv + a) * 1.4142135623730951;
}

double gradient_noise(uint32_t channel, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return kNaN;
    double fx = std::floor(x);
    double fy = std::floor(y);
    return noise_in_cell(noise_cell(channel, fx, fy), x - fx, y - fy);
}

double noise_term_value(const FieldTerm& term, double x, double y) {
    // params[1] is the cell size and params[0] the strength in 64ths: 32 scales the noise by 0.5.
    // A size of 0 makes the coordinates non-finite and the result NaN.
    return gradient_noise(term.channel, x / term.params[1], y / term.params[1]) *
           (term.params[0] * (1.0 / 64));
}

double fbm_term_value(const FieldTerm& term, double x, double y) {
    int octaves = static_cast<int>(term.params[2]);
    double nx = x / term.params[1];
    double ny = y / term.params[1];
    double sum = 0;
    double weight = 1;
    for (int j = 0; j < octaves; ++j) {
        // Octave j doubles the frequency j times and halves the weight as often, all on one
        // channel.
        double scale = std::ldexp(1.0, j);
        sum = sum + gradient_noise(term.channel, scale * nx, ny * scale) * weight;
        weight = weight * 0.5;
    }
    // Normalises the weights 1, 1/2, 1/4, ... to a total of 1.
    double divisor = 2 - std::ldexp(1.0, 1 - octaves);
    // Three octaves weigh 1 + 0.5 + 0.25 = 1.75, and the divisor is 2 - 0.25 = 1.75. At least one
    // octave is needed, as zero would divide 0 by 0.
    return (term.params[0] * (1.0 / 64)) * (sum / divisor);
}

double field_base_value(const Field& field, double x, double y, const double bounds[4]) {
    if (!field.present) return 0.5;
    const double* p = field.base.params;
    switch (field.base.kind) {
    case TERM_CONST:
        return p[0];
    case TERM_LINEAR: {
        double ax = p[2] - p[0];
        double ay = p[3] - p[1];
        // Projects the point on the axis: 0 at the start, 1 at the end. From (0, 0) to (10, 0), x
        // = 5 gives 50 / 100 = 0.5. Coincident ends divide by zero, which evaluate_field turns
        // into NaN.
        return ((x - p[0]) * ax + (y - p[1]) * ay) / (ay * ay + ax * ax);
    }
    case TERM_RADIAL: {
        double dy = y - p[1];
        double dx = x - p[0];
        return std::sqrt(dy * dy + dx * dx) / p[2];
    }
    case TERM_CONIC: {
        double dx = x - p[0];
        double dy = y - p[1];
        if (dx == 0 && dy == 0) return 0;
        double a = turn_atan2(dy, dx) - p[2];
        // Wraps the angle into one turn: 0.1 - 0.25 = -0.15 becomes 0.85.
        return a - std::floor(a);
    }
    case TERM_DIR: {
        SinCos sc = turn_sincos(p[0]);
        const double corners[4] = {
            bounds[0] * sc.cos + bounds[1] * sc.sin, bounds[2] * sc.cos + bounds[1] * sc.sin,
            bounds[0] * sc.cos + bounds[3] * sc.sin, bounds[2] * sc.cos + bounds[3] * sc.sin};
        // The corners' extremes along the direction become 0 and 1, so the ramp just spans the
        // bounds. Bounds 0, 0, 10, 5 with cos 1 and sin 0 give 0 to 10, and x = 4 yields 0.4.
        double lo = corners[0];
        double hi = corners[0];
        for (int i = 1; i < 4; ++i) {
            lo = corners[i] < lo ? corners[i] : lo;
            hi = corners[i] > hi ? corners[i] : hi;
        }
        if (hi == lo) return 0.5;
        return ((sc.sin * y + sc.cos * x) - lo) / (hi - lo);
    }
    default: { // bbox
        double w = bounds[2] - bounds[0];
        double h = bounds[3] - bounds[1];
        // Half the diagonal, so the value is 0 at the centre and 1 at the corners; a 6 by 8 box
        // gives 5.
        double r = std::sqrt(h * h + w * w) * 0.5;
        if (r == 0) return 0;
        double mx = (bounds[0] + bounds[2]) * 0.5;
        double my = (bounds[1] + bounds[3]) * 0.5;
        double dy = y - my;
        double dx = x - mx;
        return std::sqrt(dy * dy + dx * dx) / r;
    }
    }
}

double evaluate_field(const Field& field, double x, double y, const double bounds[4]) {
    double t = field_base_value(field, x, y, bounds);
    if (t != 0 && !std::isfinite(t)) return kNaN;
    for (size_t i = 0; i < field.random_count; ++i) {
        const FieldTerm& term = field.random[i];
        switch (term.kind) {
        case TERM_UNIFORM: t = t + term.params[0]; break;
        case TERM_NOISE: t = t + noise_term_value(term, x, y); break;
        case TERM_FBM: t = t + fbm_term_value(term, x, y); break;
        default: break; // grain is added per pixel by the rasteriser
        }
        // Must come before the clamp, which would turn infinity into 1 and let NaN through its
        // comparisons.
        if (!std::isfinite(t)) return kNaN;
    }
    // Clamped once, after all terms: 0.9 + 0.3 - 0.4 gives 0.8, where clamping at each step would
    // give 0.6.
    if (t < 0) return 0;
    if (t > 1) return 1;
    return t;
}

} // namespace zek
