// Evaluation of a resolved field at a point, and 2D gradient noise.
//
// The compiler evaluates displacement fields at sample points; the
// rasteriser evaluates paint fields at every pixel with the same building
// blocks (it adds per-pixel grain and may cache noise cells, never changing a
// value).  Every step is one binary64 operation in a fixed order.
#pragma once

#include <cstdint>

#include "scene/scene.h"

namespace zek {

// The base value t of a field's positional term (0.5 without one), before the
// finiteness test.  `bounds` is x0, y0, x1, y1 of the item's paint bounds.
double field_base_value(const Field& field, double x, double y, const double bounds[4]);

// t in [0, 1], or NaN when the arithmetic became non-finite.  Grain terms add
// nothing here (only the rasteriser knows device pixels).
double evaluate_field(const Field& field, double x, double y, const double bounds[4]);

// One lattice cell of the noise: the gradient of each corner.
struct NoiseCell {
    double fx, fy;    // the cell's lower corner (whole numbers)
    double g00x, g00y, g10x, g10y, g01x, g01y, g11x, g11y;
};
// The cell containing (x, y) for a channel; x and y must be finite.
NoiseCell noise_cell(uint32_t channel, double fx, double fy);
// The noise value at fractional offsets (u, v) inside a cell.
double noise_in_cell(const NoiseCell& cell, double u, double v);
// About [-1, 1]; NaN for a non-finite coordinate; exactly 0 at lattice points.
double gradient_noise(uint32_t channel, double x, double y);

// The noise and fbm contributions of a random term to t (amplitude p0, scale
// p1, octaves p2), as evaluate_field adds them.
double noise_term_value(const FieldTerm& term, double x, double y);
double fbm_term_value(const FieldTerm& term, double x, double y);

} // namespace zek
