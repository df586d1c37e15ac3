// Stroke outlines as a union of convex polygons.
//
// Every line segment becomes a quadrilateral, every join and cap a small
// convex polygon.  Each polygon is stored with non-negative signed area, so
// the nonzero scan unites overlapping pieces instead of cancelling them; no
// offset curve is ever computed.
#include <cmath>
#include <limits>

#include "kernel/kernel.h"
#include "raster/raster_state.h"

namespace zek {

namespace {

// A join needs turning of at least this much (sine of the angle) to exist;
// below it the segments continue straight and any join would be a sliver.
constexpr double kStraightCross = 1e-15;
// The miter tip may lie at most this many half-widths from the joint.
constexpr double kMiterLimit = 4.0;
// Round polygons above this many vertices are a degenerate tolerance, not a
// visible circle; the bound also keeps the offset table small enough to build.
constexpr double kMaxRoundVertices = 4194304.0;
constexpr int32_t kMinRoundVertices = 8;

// Segment record in StrokeScratch::segments.
enum { SEG_MX, SEG_MY, SEG_NX, SEG_NY, SEG_DX, SEG_DY, SEG_SIZE };

void fail_memory(RasterState* state) { raster_fail(state, RASTER_NO_MEMORY, "out of memory"); }

// Reserves `count` points at the end of the contour store; null on failure.
double* reserve_polygon(RasterState* state, size_t count) {
    ContourStore& store = state->contours;
    // The counts are left alone until finish_polygon, so a reservation that fails adds no polygon.
    // Growing may move the arrays, so a pointer returned earlier must not be kept across this
    // call.
    bool grown =
        grow_scratch(store.points, store.point_capacity, store.point_count + count, 64, 2) &&
        grow_scratch(store.contours, store.contour_capacity, store.contour_count + 1, 64);
    if (!grown) {
        fail_memory(state);
        return nullptr;
    }
    return store.points + 2 * store.point_count;
}

// Records the reserved polygon, reversed when its signed area is negative.
void finish_polygon(RasterState* state, size_t count) {
    ContourStore& store = state->contours;
    double* p = store.points + 2 * store.point_count;
    double area = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t j = i + 1 == count ? 0 : i + 1;
        // Shoelace sum, twice the signed area. The square (0,0), (0,1), (1,1), (1,0) sums to -2,
        // so its area is -1 and its vertices are reversed below.
        area = area + (p[2 * i] * p[2 * j + 1] - p[2 * i + 1] * p[2 * j]);
    }
    if (!(area * 0.5 >= 0)) {
        for (size_t i = 0, j = count - 1; i < j; ++i, --j) {
            std::swap(p[2 * i], p[2 * j]);
            std::swap(p[2 * i + 1], p[2 * j + 1]);
        }
    }
    // The contour starts at the old point_count, so it has to be recorded before the count moves
    // on.
    store.contours[store.contour_count++] = Contour{store.point_count, count};
    store.point_count += count;
}

void add_quad(RasterState* state, double x0, double y0, double x1, double y1, double x2, double y2,
              double x3, double y3) {
    const double points[8] = {x0, y0, x1, y1, x2, y2, x3, y3};
    add_convex_polygon(state, points, 4);
}

void add_triangle(RasterState* state, double x0, double y0, double x1, double y1, double x2,
                  double y2) {
    const double points[6] = {x0, y0, x1, y1, x2, y2};
    add_convex_polygon(state, points, 3);
}

// Vertex count of a round polygon whose chords stay within the tolerance;
// 0 after reporting an unrepresentable count.
int32_t round_vertex_count(RasterState* state, double radius, double tolerance) {
    if (tolerance >= radius) return kMinRoundVertices;
    double q = std::fmax(std::fmin(1 - tolerance / radius, 1.0), -1.0);
    // A chord spanning the angle 2a strays radius * (1 - cos a) from the circle, so the widest
    // allowed a is acos(1 - tolerance / radius). Radius 10 with tolerance 0.1 gives acos(0.99),
    // about 0.1415, and 22.2 rounds up to 23 vertices.
    double m = std::ceil(kTwoPi / (2 * std::acos(q)));
    // With a positive radius, a tolerance of zero or less makes q equal 1 and m infinite, which is
    // refused here. The negated test would refuse a NaN as well, before the cast to an integer.
    if (!(m <= kMaxRoundVertices)) {
        raster_fail(state, RASTER_GEOMETRY, "round cap point count is not representable");
        return 0;
    }
    int32_t count = static_cast<int32_t>(m);
    return count >= 9 ? count : kMinRoundVertices;
}

// Joins and caps of one polyline; segments are already in the scratch.
void add_join(RasterState* state, const double* s1, const double* s2, double h, uint8_t join,
              double tolerance) {
    double d1x = s1[SEG_DX], d1y = s1[SEG_DY], d2x = s2[SEG_DX], d2y = s2[SEG_DY];
    double px = s1[SEG_NX], py = s1[SEG_NY];
    double cross = d1x * d2y - d1y * d2x;
    double dot = d1x * d2x + d1y * d2y;
    // The dot product separates going straight on from doubling back. Both have a cross product
    // near zero, but a reversal carries on and can still get its round join.
    if (std::fabs(cross) < kStraightCross && dot > 0) return;
    if (join == 'r') {
        add_round_polygon(state, px, py, h, tolerance);
        return;
    }
    // Picks the outer side of the turn, where the two segment quads leave a gap. Going along +x
    // and then +y with h = 2 and the joint at the origin, cross is 1 and sigma is -1, so a1 is
    // (0,-2) and a2 is (2,0).
    double sigma = cross > 0 ? -1.0 : 1.0;
    double a1x = px - h * d1y * sigma, a1y = py + h * d1x * sigma;
    double a2x = px - h * d2y * sigma, a2y = py + h * d2x * sigma;
    double w = d1y * d2x - d1x * d2y;
    if (join == 'm' && std::fabs(w) > kStraightCross) {
        // tau is the distance along the first direction from a1 to where the two outer edges meet.
        // In the turn above w is -1 and tau is 2, so the tip is (2,-2), about 2.83 from the joint
        // and within the limit of 8. A tip too far away falls through to the plain triangle.
        double tau = (d2x * (a2y - a1y) - d2y * (a2x - a1x)) / w;
        double tipx = d1x * tau + a1x, tipy = d1y * tau + a1y;
        if (kMiterLimit * h >= stroke_hypot(tipx - px, tipy - py)) {
            add_quad(state, px, py, a1x, a1y, tipx, tipy, a2x, a2y);
            return;
        }
    }
    add_triangle(state, px, py, a1x, a1y, a2x, a2y);
}

// Caps sit at the start of the first segment and the end of the last, which may be the same
// segment. A square cap reaches h past the end: for a start at (0,0) heading along +x with h = 1
// it covers x from -1 to 0 and y from -1 to 1. A cap other than 'r' or 's' adds nothing.
void add_caps(RasterState* state, const double* first, const double* last, double h,
              uint8_t cap, double tolerance) {
    double sx = first[SEG_MX], sy = first[SEG_MY], dsx = first[SEG_DX], dsy = first[SEG_DY];
    double ex = last[SEG_NX], ey = last[SEG_NY], dex = last[SEG_DX], dey = last[SEG_DY];
    if (cap == 'r') {
        add_round_polygon(state, sx, sy, h, tolerance);
        add_round_polygon(state, ex, ey, h, tolerance);
    } else if (cap == 's') {
        double nsx = -dsy * h, nsy = dsx * h;
        double nex = -dey * h, ney = dex * h;
        add_quad(state, sx + nsx, sy + nsy, (sx + nsx) - h * dsx, (sy + nsy) - h * dsy,
                 (sx - nsx) - h * dsx, (sy - nsy) - h * dsy, sx - nsx, sy - nsy);
        add_quad(state, ex + nex, ey + ney, (ex + nex) + h * dex, (ey + ney) + h * dey,
                 (ex - nex) + h * dex, (ey - ney) + h * dey, ex - nex, ey - ney);
    }
}

} // namespace

// ===========================================================================
// Polygons
// ===========================================================================

void add_convex_polygon(RasterState* state, const double* points, size_t count) {
    if (state->error_code != 0) return;
    double* out = reserve_polygon(state, count);
    if (out == nullptr) return;
    for (size_t i = 0; i < 2 * count; ++i) out[i] = points[i];
    finish_polygon(state, count);
}

void add_round_polygon(RasterState* state, double cx, double cy, double radius,
                       double tolerance) {
    if (state->error_code != 0) return;
    StrokeScratch& s = state->stroke;
    // The offsets are kept for the last radius and tolerance, so the round joins and caps of one
    // stroke compute sines and cosines once. The match is exact, and the key is stored only after
    // the table is filled.
    if (!(s.round_count > 0 && radius == s.round_radius && tolerance == s.round_tolerance)) {
        int32_t count = round_vertex_count(state, radius, tolerance);
        if (count == 0) return;
        if (!grow_scratch(s.round_offsets, s.round_capacity, static_cast<size_t>(count), 64, 2)) {
            fail_memory(state);
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            double theta = (i * kTwoPi) / count;
            s.round_offsets[2 * i] = radius * std::cos(theta);
            s.round_offsets[2 * i + 1] = radius * std::sin(theta);
        }
        s.round_count = count;
        s.round_radius = radius;
        s.round_tolerance = tolerance;
    }
    size_t count = static_cast<size_t>(s.round_count);
    double* out = reserve_polygon(state, count);
    if (out == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = cx + s.round_offsets[2 * i];
        out[2 * i + 1] = cy + s.round_offsets[2 * i + 1];
    }
    finish_polygon(state, count);
}

// ===========================================================================
// Polylines
// ===========================================================================

void stroke_polyline(RasterState* state, const Polyline& polyline, bool closed,
                     double half_width, uint8_t cap, uint8_t join, double tolerance) {
    if (state->error_code != 0 || polyline.count == 0) return;
    StrokeScratch& s = state->stroke;
    double h = half_width;

    // De-duplicated points.
    if (!grow_scratch(s.points, s.point_capacity, polyline.count, 64, 2)) return fail_memory(state);
    double* p = s.points;
    size_t j = 0;
    for (size_t i = 0; i < polyline.count; ++i) {
        double x = polyline.points[2 * i], y = polyline.points[2 * i + 1];
        // Only exact repeats of the previous kept point are dropped, since they would give a
        // segment of zero length and no direction.
        if (j > 0 && p[2 * j - 2] == x && p[2 * j - 1] == y) continue;
        p[2 * j] = x;
        p[2 * j + 1] = y;
        ++j;
    }
    // A closed line that repeats its first point at the end loses the repeat, because the wrap
    // below already supplies the closing segment: (0,0), (4,0), (4,4), (0,0) keeps three points.
    if (closed && j >= 2 && p[2 * j - 2] == p[0] && p[2 * j - 1] == p[1]) --j;

    // A single point has no direction, so a square cap becomes an axis-aligned square of side 2h
    // and a round one a disc. Other caps draw nothing.
    if (j == 1) {
        if (cap == 's')
            add_quad(state, p[0] - h, p[1] - h, p[0] + h, p[1] - h, p[0] + h, p[1] + h, p[0] - h,
                     p[1] + h);
        else if (cap == 'r')
            add_round_polygon(state, p[0], p[1], h, tolerance);
        return;
    }

    // Segments with their unit directions.
    size_t candidates = closed ? j : j - 1;
    if (!grow_scratch(s.segments, s.segment_capacity, candidates, 64, SEG_SIZE))
        return fail_memory(state);
    size_t kept = 0;
    for (size_t k = 1; k <= candidates; ++k) {
        const double* m = p + 2 * (k - 1);
        // The remainder matters only for a closed line, whose last segment returns to point 0:
        // three points give the pairs 0-1, 1-2 and 2-0.
        const double* n = p + 2 * (k % j);
        if (m[0] == n[0] && m[1] == n[1]) continue;
        double len = stroke_hypot(n[0] - m[0], n[1] - m[1]);
        double* seg = s.segments + SEG_SIZE * kept++;
        seg[SEG_MX] = m[0];
        seg[SEG_MY] = m[1];
        seg[SEG_NX] = n[0];
        seg[SEG_NY] = n[1];
        seg[SEG_DX] = (n[0] - m[0]) / len;
        seg[SEG_DY] = (n[1] - m[1]) / len;
    }
    if (kept == 0) return;

    for (size_t k = 0; k < kept && state->error_code == 0; ++k) {
        const double* seg = s.segments + SEG_SIZE * k;
        // The unit normal scaled to the half-width; the quad runs along one side of the segment
        // and back along the other.
        double nx = -seg[SEG_DY] * h, ny = seg[SEG_DX] * h;
        add_quad(state, seg[SEG_MX] + nx, seg[SEG_MY] + ny, seg[SEG_NX] + nx, seg[SEG_NY] + ny,
                 seg[SEG_NX] - nx, seg[SEG_NY] - ny, seg[SEG_MX] - nx, seg[SEG_MY] - ny);
    }
    // An open line has one join fewer than segments. A closed one also joins its last segment to
    // its first, and so takes no caps.
    size_t joins = closed ? kept : kept - 1;
    for (size_t k = 0; k < joins && state->error_code == 0; ++k) {
        const double* s1 = s.segments + SEG_SIZE * k;
        const double* s2 = s.segments + SEG_SIZE * ((k + 1) % kept);
        add_join(state, s1, s2, h, join, tolerance);
    }
    if (!closed)
        add_caps(state, s.segments, s.segments + SEG_SIZE * (kept - 1), h, cap, tolerance);
}

// ===========================================================================
// hypot
// ===========================================================================

double stroke_hypot(double a, double b) {
    // Infinity is tested before NaN, so an infinite argument wins even when the other is NaN.
    if (std::isinf(a) || std::isinf(b)) return std::numeric_limits<double>::infinity();
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    double m = std::fmax(std::fabs(a), std::fabs(b));
    if (m == 0) return m;
    int e = 0;
    std::frexp(m, &e);
    // Here 2^-e would overflow, so tiny inputs are first scaled up by 2^1022. The second call then
    // sees an ordinary exponent and does not recurse again.
    if (e <= -1024) return stroke_hypot(a * 0x1p1022, b * 0x1p1022) * 0x1p-1022;
    // A power of two brings the larger magnitude into [0.5, 1) without rounding it. For 3 and 4, e
    // is 3 and g is 1/8, giving 0.375 and 0.5; the root 0.625 divided by g is 5.
    double g = std::ldexp(1.0, -e);
    double x = std::fabs(a) * g;
    double y = std::fabs(b) * g;
    // Two-sum and two-product steps around 1 + x^2 + y^2: the error terms
    // ex, ey, delta recover what the rounded squares lose.
    double x2 = x * x;
    double ex = std::fma(x, x, -x2) + 0;
    double s = x2 + 1;
    // Recovers the rounding error of x2 + 1, which works because 1 is not smaller than x2.
    // Reordering this arithmetic, as fast-math options allow, would cancel the error terms.
    double t = (1 - s) + x2;
    double y2 = y * y;
    double ey = std::fma(y, y, -y2);
    double u = s + y2;
    double v = ((s - u) + y2) + t;
    double ee = ey + ex;
    double r = std::sqrt((v + ee) + (-1 + u));
    double p = -((-r) * r);
    double delta = std::fma(-r, r, p);
    double w = u + (-p);
    double z = (u - w) + (-p);
    double res = (w + (-1)) + ((v + z) + (ee + delta));
    // One Newton step: res is what x^2 + y^2 exceeds r^2 by, so r gains res / 2r before the
    // scaling is undone. r is not zero, as the larger of x and y is at least 0.5.
    return ((res / (r + r)) + r) / g;
}

} // namespace zek
