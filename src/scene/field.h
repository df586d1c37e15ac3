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

#include <cstddef>
#include <cstdint>

#include "scene/scene.h"

namespace zek {

// fBm terms sum 1..16 octaves; the compiler refuses more.
inline constexpr int kMaxOctaves = 16;

// ===========================================================================
// Gradient noise
// ===========================================================================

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
double field_base_value(const PreparedField& field, double x, double y);

// t in [0, 1], or NaN when the arithmetic became non-finite.  Grain terms
// add their value at the absolute device pixel `device` (x, y) when one is
// given and nothing otherwise.
double field_value(const PreparedField& field, double x, double y, const int64_t* device);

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

} // namespace zek
