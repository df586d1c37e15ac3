// Flattening: subpaths in item space become polylines whose chords stay
// within the item's tolerance (about 1/8 device pixel).
#include <bit>
#include <cmath>
#include <limits>

#include "kernel/kernel.h"
#include "raster/raster_state.h"
#include "support/memory.h"

namespace zek {

namespace {

// Arcs with more steps than this are a broken transform or tolerance, not a
// drawable shape; the bound also keeps the count inside int32.
constexpr double kMaxArcSteps = 1e9;
// Each halving of a cubic divides its deviation by about four; 24 levels
// reach far below any useful tolerance, so deeper means non-finite input.
constexpr int kMaxCubicDepth = 24;

double length(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Distance of control point c from the chord p0 -> p0 + v.
double chord_distance(const double p0[2], const double v[2], double l2, const double c[2]) {
    if (l2 == 0.0) return length(c[0] - p0[0], c[1] - p0[1]);
    double tau = ((c[0] - p0[0]) * v[0] + (c[1] - p0[1]) * v[1]) / l2;
    tau = tau < 1.0 ? tau : 1.0; // fmin(tau, 1): NaN gives 1
    if (!(tau > 0.0)) tau = 0.0;
    return length(c[0] - (p0[0] + tau * v[0]), c[1] - (p0[1] + tau * v[1]));
}

void midpoint(const double a[2], const double b[2], double out[2]) {
    out[0] = (a[0] + b[0]) * 0.5;
    out[1] = (a[1] + b[1]) * 0.5;
}

// Step j of an arc's n steps, and for j = n + 1 its end (step_sincos with
// k = n = 1): from the kept steps when there are any.
SinCos arc_step(const ArcSteps* steps, const TurnSweep& arc, int32_t j, int32_t n) {
    if (steps != nullptr) return SinCos{steps->cos[j - 1], steps->sin[j - 1]};
    const StepSinCos sc = j <= n ? step_sincos(arc, j, n) : step_sincos(arc, 1, 1);
    return SinCos{sc.cos, sc.sin};
}

// The worker's steps of n steps of the sweep from start: the cosines and
// sines step_sincos gives for k = 1..n, then for the end (k = n = 1).  Null
// when there is no worker, n is past the cache or the straightforward path
// is asked for.
const ArcSteps* arc_steps(RasterState* state, double start, double sweep, int32_t n) {
    if (state->worker == nullptr || n > kArcStepCache || !fast_paths()) return nullptr;
    ArcSteps* steps = &state->worker->arc_steps;
    const uint64_t start_bits = std::bit_cast<uint64_t>(start);
    const uint64_t sweep_bits = std::bit_cast<uint64_t>(sweep);
    if (steps->count == n + 1 && steps->start_bits == start_bits &&
        steps->sweep_bits == sweep_bits)
        return steps;
    const TurnSweep arc = turn_sweep(start, sweep);
    for (int32_t j = 1; j <= n + 1; ++j) {
        const SinCos sc = arc_step(nullptr, arc, j, n);
        steps->cos[j - 1] = sc.cos;
        steps->sin[j - 1] = sc.sin;
    }
    steps->start_bits = start_bits;
    steps->sweep_bits = sweep_bits;
    steps->count = n + 1;
    return steps;
}

void flatten_arc(RasterState* state, const double* v, double tolerance, Polyline* polyline,
                 double current[2]) {
    double cx = v[0], cy = v[1], rx = v[2], ry = v[3], start = v[4], sweep = v[5];
    double r = std::fmax(rx, ry);
    double step = tolerance >= r ? kQuarterPi : std::sqrt(8.0 * tolerance / r);
    double k = std::ceil(std::fabs(sweep) * 2.0 * kPi / step);
    if (!(k < kMaxArcSteps)) {
        raster_fail(state, RASTER_GEOMETRY, "arc flattening count is not finite");
        return;
    }
    int32_t n = static_cast<int32_t>(k);
    if (n < 1) n = 1;
    const ArcSteps* steps = arc_steps(state, start, sweep, n);
    const TurnSweep arc = steps != nullptr ? TurnSweep{} : turn_sweep(start, sweep);
    for (int32_t j = 1; j <= n; ++j) {
        const SinCos sc = arc_step(steps, arc, j, n);
        if (!polyline_push(state, polyline, cx + rx * sc.cos, cy + ry * sc.sin)) return;
    }
    const SinCos end = arc_step(steps, arc, n + 1, n);
    current[0] = cx + rx * end.cos;
    current[1] = cy + ry * end.sin;
}

} // namespace

// ===========================================================================
// Polylines
// ===========================================================================

bool polyline_push(RasterState* state, Polyline* polyline, double x, double y) {
    if (polyline->count == polyline->capacity) {
        if (!grow_scratch(polyline->points, polyline->capacity, polyline->count + 1, 64, 2)) {
            raster_fail(state, RASTER_NO_MEMORY, "out of memory");
            return false;
        }
    }
    polyline->points[2 * polyline->count] = x;
    polyline->points[2 * polyline->count + 1] = y;
    ++polyline->count;
    return true;
}

void polyline_release(Polyline* polyline) {
    mem_free(polyline->points);
    *polyline = Polyline{};
}

// ===========================================================================
// Transforms
// ===========================================================================

Affine device_transform(const double xform[6], double scale) {
    return Affine{xform[0] * scale, xform[1] * scale, xform[2] * scale,
                  xform[3] * scale, xform[4] * scale, xform[5] * scale};
}

Affine inverse_transform(const double xform[6]) {
    double a = xform[0], b = xform[1], c = xform[2], d = xform[3], e = xform[4], f = xform[5];
    double w = std::fmax(std::fmax(std::fabs(a), std::fabs(b)),
                         std::fmax(std::fabs(c), std::fabs(d)));
    double an = a / w, bn = b / w, cn = c / w, dn = d / w;
    double det = dn * an - cn * bn;
    Affine inv;
    inv.a = dn / det / w;
    inv.b = -bn / det / w;
    inv.c = -cn / det / w;
    inv.d = an / det / w;
    inv.e = -(e * inv.a + f * inv.c);
    inv.f = -(e * inv.b + f * inv.d);
    return inv;
}

double flatten_tolerance(const double xform[6], double scale) {
    double a = xform[0], b = xform[1], c = xform[2], d = xform[3];
    double den = scale * std::sqrt(((a * a + b * b) + c * c) + d * d);
    return den > 0.0 ? 0.125 / den : 0.125;
}

// ===========================================================================
// Subpaths and curves
// ===========================================================================

bool flatten_subpath(RasterState* state, const Subpath& subpath, double tolerance,
                     Polyline* polyline) {
    polyline->count = 0;
    bool closed = false;
    double current[2] = {0.0, 0.0};
    for (size_t i = 0; i < subpath.segment_count && state->error_code == 0; ++i) {
        const Segment& seg = subpath.segments[i];
        const double* v = seg.values;
        switch (seg.kind) {
        case 'M':
        case 'L':
            polyline_push(state, polyline, v[0], v[1]);
            current[0] = v[0];
            current[1] = v[1];
            break;
        case 'Q': {
            double c1[2] = {current[0] + (v[0] - current[0]) * kTwoThirds,
                            current[1] + (v[1] - current[1]) * kTwoThirds};
            double c2[2] = {v[2] + (v[0] - v[2]) * kTwoThirds, v[3] + (v[1] - v[3]) * kTwoThirds};
            double p3[2] = {v[2], v[3]};
            subdivide_cubic(state, current, c1, c2, p3, tolerance, polyline, 0);
            current[0] = p3[0];
            current[1] = p3[1];
            break;
        }
        case 'C':
            subdivide_cubic(state, current, v, v + 2, v + 4, tolerance, polyline, 0);
            current[0] = v[4];
            current[1] = v[5];
            break;
        case 'A':
            flatten_arc(state, v, tolerance, polyline, current);
            break;
        case 'Z':
            closed = true;
            break;
        default:
            break;
        }
    }
    if (subpath.has_points) {
        for (size_t i = 0; i + 1 < subpath.point_count && state->error_code == 0; i += 2)
            polyline_push(state, polyline, subpath.points[i], subpath.points[i + 1]);
    }
    closed = closed || subpath.closed != 0;
    polyline->closed = closed ? 1 : 0;
    return closed;
}

void subdivide_cubic(RasterState* state, const double p0[2], const double c1[2],
                     const double c2[2], const double p3[2], double tolerance, Polyline* polyline,
                     int depth) {
    if (state->error_code != 0) return;
    double v[2] = {p3[0] - p0[0], p3[1] - p0[1]};
    double l2 = v[0] * v[0] + v[1] * v[1];
    double d1 = chord_distance(p0, v, l2, c1);
    double d2 = chord_distance(p0, v, l2, c2);
    // fmax(d1, d2), which passes over a NaN; the hull's four roots are only
    // taken when the control points lie close enough.
    const double farther = std::isnan(d2) || d1 > d2 ? d1 : d2;
    if (tolerance >= farther) {
        double hull = length(c1[0] - p0[0], c1[1] - p0[1]) +
                      length(c2[0] - c1[0], c2[1] - c1[1]) + length(p3[0] - c2[0], p3[1] - c2[1]);
        double excess = hull - length(p3[0] - p0[0], p3[1] - p0[1]);
        if (tolerance >= excess) {
            polyline_push(state, polyline, p3[0], p3[1]);
            return;
        }
    }
    if (depth >= kMaxCubicDepth) {
        raster_fail(state, RASTER_GEOMETRY, "curve subdivision deeper than 24");
        return;
    }
    double m01[2], m12[2], m23[2], a[2], b[2], mid[2];
    midpoint(p0, c1, m01);
    midpoint(c1, c2, m12);
    midpoint(c2, p3, m23);
    midpoint(m01, m12, a);
    midpoint(m12, m23, b);
    midpoint(a, b, mid);
    subdivide_cubic(state, p0, m01, a, mid, tolerance, polyline, depth + 1);
    subdivide_cubic(state, mid, b, m23, p3, tolerance, polyline, depth + 1);
}

} // namespace zek
