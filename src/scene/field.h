// Evaluation of a resolved field at a point of its item, and 2D gradient
// noise.
//
// One implementation serves both readers: the compiler evaluates
// displacement fields at sample points and the rasteriser evaluates paint
// fields at every pixel.  The rasteriser adds per-pixel grain (only it knows
// device pixels) and keeps a noise-cell cache per term, which skips
// recomputing lattice gradients and never changes a value.  Every step is
// one binary64 operation in a fixed order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernel/kernel.h"
#include "scene/scene.h"

namespace zek {

// fBm terms sum 1..16 octaves; the compiler refuses more.
inline constexpr int kMaxOctaves = 16;

// Octaves of noise one evaluation of a random term computes, for the work
// bounds: 1 for noise, the octave count for fBm (a scene built with an
// impossible count is charged the most there can be), 0 otherwise.
inline uint64_t term_octaves(const FieldTerm& term) {
    if (term.kind == TERM_NOISE) return 1;
    if (term.kind != TERM_FBM) return 0;
    const double octaves = term.params[2];
    return octaves >= 1 && octaves <= kMaxOctaves ? static_cast<uint64_t>(octaves)
                                                  : static_cast<uint64_t>(kMaxOctaves);
}

// ===========================================================================
// Gradient noise
// ===========================================================================

// The gradient at lattice corner (i, j) of a channel is direction
// hash32(j + hash32(i + hash32(channel))) % 16 of these: sixteen unit
// directions at sixteenths of a turn, rounded to five decimals.  The table is
// part of the noise's definition, not an approximation of it.
inline constexpr double kNoiseGradientX[16] = {
    1.0,  0.92388,  0.70711,  0.38268,  0.0, -0.38268, -0.70711, -0.92388,
    -1.0, -0.92388, -0.70711, -0.38268, 0.0, 0.38268,  0.70711,  0.92388};
inline constexpr double kNoiseGradientY[16] = {
    0.0,  0.38268,  0.70711,  0.92388,  1.0,  0.92388,  0.70711,  0.38268,
    0.0, -0.38268, -0.70711, -0.92388, -1.0, -0.92388, -0.70711, -0.38268};

// One lattice cell of the noise: the gradient of each corner.
struct NoiseCell {
    double fx, fy; // the cell's lower corner (whole numbers)
    double g00x, g00y, g10x, g10y, g01x, g01y, g11x, g11y;
};
// The cell containing (x, y) for a channel; x and y must be finite.
NoiseCell noise_cell(uint32_t channel, double fx, double fy);
// The noise value at fractional offsets (u, v) inside a cell.
double noise_in_cell(const NoiseCell& cell, double u, double v);
// About [-1, 1]; NaN for a non-finite coordinate; exactly 0 at lattice points.
double gradient_noise(uint32_t channel, double x, double y);

// What fBm divides its octaves' weighted sum by: the sum of the weights 1,
// 1/2, ..., 2^(1 - octaves), that is 2 - 2^(1 - octaves).  Every count the
// compiler accepts is looked up (each entry is exact, as ldexp's power and
// the difference are); others are computed.
inline double fbm_divisor(int octaves) {
    struct Table {
        double d[kMaxOctaves + 1];
        constexpr Table() : d{} {
            double power = 1; // 2^(1 - n)
            for (int n = 1; n <= kMaxOctaves; ++n, power = power * 0.5) d[n] = 2 - power;
        }
    };
    static constexpr Table kTable;
    if (octaves >= 1 && octaves <= kMaxOctaves) return kTable.d[octaves];
    return 2 - std::ldexp(1.0, 1 - octaves);
}

// The last lattice cell each octave of one random term visited.
struct NoiseCache {
    NoiseCell cells[kMaxOctaves];
};
// Empties the cache: the next lookup of every octave computes its cell.
void noise_cache_clear(NoiseCache* cache);

// ===========================================================================
// Fields
// ===========================================================================

// A field ready to be evaluated at many points of one item: what its
// positional term needs that does not depend on the point is computed once.
struct PreparedField {
    uint8_t base; // TermKind of the base term; TERM_KIND_COUNT without one
    double params[4];
    double dir_cos, dir_sin, dir_lo, dir_hi; // dir: direction, projection range of the bounds
    double box_cx, box_cy, box_r;            // bbox: centre and half-diagonal of the bounds
    const FieldTerm* terms;                  // the random terms, in order
    size_t term_count;
    NoiseCache* caches; // one per random term (cleared), or null to evaluate uncached
};

// `bounds` is x0, y0, x1, y1 of the item's paint bounds; `caches` (optional)
// holds term_count cleared caches that live as long as the prepared field.
PreparedField prepare_field(const Field& field, const double bounds[4], NoiseCache* caches);

// The base value t of the positional term (0.5 without one), before the
// finiteness test.
inline double field_base_value(const PreparedField& field, double x, double y);

// t in [0, 1], or NaN when the arithmetic became non-finite.  Grain terms
// add their value at the absolute device pixel `device` (x, y) when one is
// given and nothing otherwise.
inline double field_value(const PreparedField& field, double x, double y, const int64_t* device);

// Whether the field gives every point the same value: no positional term
// or a constant one, and no noise, fbm or grain term.
bool field_is_uniform(const Field& field);

// field_value of an unprepared field without grain, for one-off points.
double evaluate_field(const Field& field, double x, double y, const double bounds[4]);

// The contributions of random terms to t: noise and fbm (amplitude p0,
// scale p1, octaves p2) through an optional cache, and grain (amplitude p0)
// at an absolute device pixel, so banded and whole renders agree.
double noise_term_value(const FieldTerm& term, NoiseCache* cache, double x, double y);
double fbm_term_value(const FieldTerm& term, NoiseCache* cache, double x, double y);
double grain_term_value(const FieldTerm& term, int64_t device_x, int64_t device_y);

// ===========================================================================
// Evaluation, inline: the rasteriser calls it for every covered pixel
// ===========================================================================

inline double field_base_value(const PreparedField& f, double x, double y) {
    const double* p = f.params;
    switch (f.base) {
    case TERM_KIND_COUNT:
        return 0.5;
    case TERM_CONST:
        return p[0];
    case TERM_LINEAR: {
        double ax = p[2] - p[0];
        double ay = p[3] - p[1];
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
        return a - floor_exact(a);
    }
    case TERM_DIR:
        if (f.dir_hi == f.dir_lo) return 0.5;
        return ((f.dir_sin * y + f.dir_cos * x) - f.dir_lo) / (f.dir_hi - f.dir_lo);
    default: { // bbox
        if (f.box_r == 0) return 0;
        double dy = y - f.box_cy;
        double dx = x - f.box_cx;
        return std::sqrt(dy * dy + dx * dx) / f.box_r;
    }
    }
}

inline double field_value(const PreparedField& f, double x, double y, const int64_t* device) {
    double t = field_base_value(f, x, y);
    if (!std::isfinite(t)) return std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < f.term_count; ++i) {
        const FieldTerm& term = f.terms[i];
        NoiseCache* cache = f.caches != nullptr ? &f.caches[i] : nullptr;
        switch (term.kind) {
        case TERM_UNIFORM: t = t + term.params[0]; break;
        case TERM_NOISE: t = t + noise_term_value(term, cache, x, y); break;
        case TERM_FBM: t = t + fbm_term_value(term, cache, x, y); break;
        case TERM_GRAIN:
            if (device != nullptr) t = t + grain_term_value(term, device[0], device[1]);
            break;
        default: break;
        }
        if (!std::isfinite(t)) return std::numeric_limits<double>::quiet_NaN();
    }
    if (t < 0) return 0;
    if (t > 1) return 1;
    return t;
}

} // namespace zek
