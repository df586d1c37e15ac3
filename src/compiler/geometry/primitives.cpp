// Primitive shapes: circle C, ellipse E, rectangle R, gear G, regular polygon
// N, star S and circular arc A.  Round parts stay exact A segments; the
// vertices of G, N and S come from exact fractions of a turn, so a shape with
// n-fold symmetry is symmetric to the last bit.
#include "compiler/geometry/geometry.h"

namespace zek {

namespace {

[[noreturn]] void fail_shape(TokenCursor* c, const char* message) {
    fail_geometry(c, "4", CLASS_OUT_OF_RANGE, message);
}

// Reads n measurements in order (one statement each: the reads draw from the
// random stream and must happen left to right).
void read_lengths(TokenCursor* c, RandomStream* stream, double* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = read_measurement(c, stream);
}

void move_to(CompileContext* context, Subpath* s, double x, double y) {
    push_segment(context, s, make_segment('M', 2, x, y));
}

void line_to(CompileContext* context, Subpath* s, double x, double y) {
    push_segment(context, s, make_segment('L', 2, x, y));
}

void arc_to(CompileContext* context, Subpath* s, double cx, double cy, double rx, double ry,
            double start, double sweep) {
    push_segment(context, s, make_segment('A', 6, cx, cy, rx, ry, start, sweep));
}

Subpath whole_ellipse(CompileContext* context, double cx, double cy, double rx, double ry) {
    Subpath s{};
    move_to(context, &s, cx + rx, cy);
    arc_to(context, &s, cx, cy, rx, ry, 0, 1);
    close_contour(context, &s);
    return s;
}

// ===========================================================================
// C, E
// ===========================================================================

// circle = cx cy r
Subpath read_circle(TokenCursor* c, RandomStream* stream) {
    double v[3];
    read_lengths(c, stream, v, 3);
    expect_list_exhausted(c, kShapeSlots);
    if (v[2] <= 0) fail_shape(c, "C needs r > 0");
    return whole_ellipse(c->context, v[0], v[1], v[2], v[2]);
}

// ellipse = cx cy rx ry
Subpath read_ellipse(TokenCursor* c, RandomStream* stream) {
    double v[4];
    read_lengths(c, stream, v, 4);
    expect_list_exhausted(c, kShapeSlots);
    if (v[2] <= 0 || v[3] <= 0) fail_shape(c, "E needs rx, ry > 0");
    return whole_ellipse(c->context, v[0], v[1], v[2], v[3]);
}

// ===========================================================================
// R
// ===========================================================================

Subpath square_rectangle(CompileContext* context, double x, double y, double w, double h) {
    Subpath s{};
    move_to(context, &s, x, y);
    line_to(context, &s, x + w, y);
    line_to(context, &s, x + w, y + h);
    line_to(context, &s, x, y + h);
    close_contour(context, &s);
    return s;
}

struct RoundedCorner {
    Point centre;
    double start; // turns; every corner sweeps a quarter turn
    Point target; // where the straight edge after the corner ends
};

// Corners clockwise on screen from the top right.  An edge is drawn only
// when the arc's end misses its target, so 2r = w or 2r = h leaves no
// zero-length edge behind.
Subpath rounded_rectangle(CompileContext* context, double x, double y, double w, double h,
                          double r) {
    const double xw = x + w;
    const double yh = y + h;
    const double left = x + r, right = xw - r, top = y + r, bottom = yh - r;
    const RoundedCorner corners[4] = {
        {{right, top}, 0.75, {xw, bottom}},
        {{right, bottom}, 0.0, {left, yh}},
        {{left, bottom}, 0.25, {x, top}},
        {{left, top}, 0.5, {right, y}},
    };
    Subpath s{};
    move_to(context, &s, right, y);
    for (const RoundedCorner& corner : corners) {
        arc_to(context, &s, corner.centre.x, corner.centre.y, r, r, corner.start, 0.25);
        const SinCos v = turn_sincos(corner.start + 0.25);
        const Point end{v.cos * r + corner.centre.x, corner.centre.y + v.sin * r};
        if (!same_point(end, corner.target)) line_to(context, &s, corner.target.x, corner.target.y);
    }
    close_contour(context, &s);
    return s;
}

// rectangle = x y w h r
Subpath read_rectangle(TokenCursor* c, RandomStream* stream) {
    double v[5];
    read_lengths(c, stream, v, 5);
    expect_list_exhausted(c, kShapeSlots);
    const double w = v[2], h = v[3], r = v[4];
    if (w <= 0 || h <= 0) fail_shape(c, "R needs w, h > 0");
    if (r < 0 || r + r > (w < h ? w : h)) fail_shape(c, "R needs 0 <= 2r <= min(w, h)");
    if (r == 0) return square_rectangle(c->context, v[0], v[1], w, h);
    return rounded_rectangle(c->context, v[0], v[1], w, h, r);
}

// ===========================================================================
// G, N, S: polygons on exact vertex angles
// ===========================================================================

// m vertices at i/m − 1/4 of a turn (vertex 0 straight above the centre, then
// clockwise on screen); vertex i has radius radii[i % period].  m is at most
// 4·63 = 252, so every angle takes the kernel's exact small-denominator path.
Subpath regular_polygon(CompileContext* context, double cx, double cy, int m,
                        const double* radii, int period) {
    Subpath s{};
    for (int i = 0; i < m; ++i) {
        Rational angle = rational_sub(rational_make(i, m), rational_make(1, 4));
        const SinCos v = rational_sincos(&angle);
        const double rho = radii[i % period];
        const double x = v.cos * rho + cx;
        const double y = v.sin * rho + cy;
        push_segment(context, &s, make_segment(i == 0 ? 'M' : 'L', 2, x, y));
    }
    close_contour(context, &s);
    return s;
}

// gear = cx cy ro ri n
Subpath read_gear(TokenCursor* c, RandomStream* stream) {
    double v[4];
    read_lengths(c, stream, v, 4);
    const int n = read_slot(c, stream, "a tooth count");
    expect_list_exhausted(c, kShapeSlots);
    const double ro = v[2], ri = v[3];
    if (ri <= 0 || ro < ri) fail_shape(c, "G needs 0 < ri <= ro");
    if (n <= 2) fail_shape(c, "G needs n >= 3");
    // Each tooth: floor, top, top, floor; a quarter tooth is 1/(4n) turn.
    const double radii[4] = {ri, ro, ro, ri};
    return regular_polygon(c->context, v[0], v[1], 4 * n, radii, 4);
}

// polygon = cx cy r n
Subpath read_polygon(TokenCursor* c, RandomStream* stream) {
    double v[3];
    read_lengths(c, stream, v, 3);
    const int n = read_slot(c, stream, "a side count");
    expect_list_exhausted(c, kShapeSlots);
    if (v[2] <= 0) fail_shape(c, "N needs r > 0");
    if (n <= 2) fail_shape(c, "N needs n >= 3");
    return regular_polygon(c->context, v[0], v[1], n, &v[2], 1);
}

// star = cx cy r1 r2 n
Subpath read_star(TokenCursor* c, RandomStream* stream) {
    double v[4];
    read_lengths(c, stream, v, 4);
    const int n = read_slot(c, stream, "a point count");
    expect_list_exhausted(c, kShapeSlots);
    if (v[2] <= 0 || v[3] <= 0) fail_shape(c, "S needs r1, r2 > 0");
    if (n <= 1) fail_shape(c, "S needs n >= 2");
    return regular_polygon(c->context, v[0], v[1], 2 * n, &v[2], 2);
}

// ===========================================================================
// A
// ===========================================================================

// arc = cx cy r start sweep [ "!" ]
Subpath read_arc(TokenCursor* c, RandomStream* stream) {
    double v[3];
    read_lengths(c, stream, v, 3);
    const Rational start_read = read_angle(c, stream);
    const Rational sweep = read_angle(c, stream);
    expect_list_exhausted(c, kShapeSlots);
    const double cx = v[0], cy = v[1], r = v[2];
    if (r <= 0) fail_shape(c, "A needs r > 0");
    if (sweep.num <= 0 || sweep.num > sweep.den) fail_shape(c, "A needs 0 < p <= q in its sweep");
    const Rational start = rational_frac(start_read);
    Rational angle = start;
    const SinCos p = rational_sincos(&angle);
    Subpath s{};
    move_to(c->context, &s, p.cos * r + cx, p.sin * r + cy);
    arc_to(c->context, &s, cx, cy, r, r, rational_to_double(start), rational_to_double(sweep));
    const bool bang = peek(c) == '!';
    if (bang) ++c->pos;
    if (bang || sweep.num == sweep.den) close_contour(c->context, &s);
    return s;
}

} // namespace

void read_primitive(Unit op, TokenCursor* c, RandomStream* stream, Geometry* geometry) {
    Subpath contour{};
    switch (op) {
    case 'C': contour = read_circle(c, stream); break;
    case 'E': contour = read_ellipse(c, stream); break;
    case 'R': contour = read_rectangle(c, stream); break;
    case 'G': contour = read_gear(c, stream); break;
    case 'N': contour = read_polygon(c, stream); break;
    case 'S': contour = read_star(c, stream); break;
    default:
        push_subpath(c->context, geometry, read_arc(c, stream));
        return;
    }
    push_subpath(c->context, geometry, contour);
    if (peek(c) == '!') fail_geometry(c, "4", CLASS_MALFORMED, "! on a primitive other than A");
}

} // namespace zek
