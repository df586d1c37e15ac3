// Paths: the polyline P, the turtle T, cubic B and quadratic Q paths, with
// their curve, turn, arc and contour markers.
//
// A path keeps a heading that stays an exact fraction of a turn for as long
// as only exact turns are applied, so arcs and turtle steps after exact turns
// land on exact points; every line, curve and arc leaves it pointing along
// the travel at its end, which makes arc markers attach tangentially.
#include "compiler/geometry/geometry.h"

namespace zek {

// ===========================================================================
// Coordinates shared with the spline reader
// ===========================================================================

bool element_starts(const TokenCursor* c) {
    const Unit u = peek(c);
    return list_pending(c) || is_digit_char(u) || u == '#' || u == '.' || u == '=' || u == '?' ||
           is_sentinel(u);
}

Point read_pair(TokenCursor* c, RandomStream* stream, Point* base) {
    Point p{};
    if (c->delta_divisor == 0) {
        p.x = read_measurement(c, stream);
        p.y = read_measurement(c, stream);
        return p;
    }
    p.x = read_delta(c, stream, base->x);
    p.y = read_delta(c, stream, base->y);
    *base = p;
    return p;
}

Point read_first_point(TokenCursor* c, RandomStream* stream, Point* base) {
    Point p{};
    p.x = read_measurement(c, stream);
    p.y = read_measurement(c, stream);
    *base = p;
    return p;
}

namespace {

// ===========================================================================
// Path state and contours
// ===========================================================================

struct PathState {
    TokenCursor* c;
    RandomStream* stream;
    Geometry* geometry;
    Unit op;
    Point current;
    Point start;      // of the open contour
    Subpath open;     // the open contour's segments
    size_t contours;  // finished contours appended to the geometry
    Heading heading;
    bool curve;       // the last segment was Q or C
    Point last_control;
    Point base;       // delta base: the last pair read or the last arc end
};

CompileContext* context_of(PathState* p) { return p->c->context; }

void add_segment(PathState* p, const Segment& segment) {
    push_segment(context_of(p), &p->open, segment);
}

void open_contour(PathState* p, Point at) {
    p->open = Subpath{};
    add_segment(p, make_segment('M', 2, at.x, at.y));
    p->start = at;
    p->current = at;
}

// A contour that never left its M is dropped; one that returns exactly to
// its start closes by itself.
void finish_contour(PathState* p, bool close_request) {
    if (p->open.segment_count <= 1) return;
    if (close_request || same_point(p->current, p->start)) close_contour(context_of(p), &p->open);
    push_subpath(context_of(p), p->geometry, p->open);
    ++p->contours;
}

// Points the heading along (to − from) for the first `from` that differs from
// `to`; leaves it alone when there is none.
void head_toward(PathState* p, Point to, const Point* from, int count) {
    for (int i = 0; i < count; ++i) {
        const double dx = to.x - from[i].x;
        const double dy = to.y - from[i].y;
        if (dx != 0 || dy != 0) {
            heading_from_vector(&p->heading, dx, dy);
            return;
        }
    }
}

// ===========================================================================
// Segments
// ===========================================================================

void line_to(PathState* p, Point to) {
    if (!same_point(to, p->current))
        heading_from_vector(&p->heading, to.x - p->current.x, to.y - p->current.y);
    add_segment(p, make_segment('L', 2, to.x, to.y));
    p->current = to;
    p->curve = false;
}

void quad_to(PathState* p, Point k, Point e) {
    const Point from[2] = {k, p->current};
    head_toward(p, e, from, 2);
    add_segment(p, make_segment('Q', 4, k.x, k.y, e.x, e.y));
    p->current = e;
    p->curve = true;
    p->last_control = k;
}

void cubic_to(PathState* p, Point c1, Point c2, Point e) {
    const Point from[3] = {c2, c1, p->current};
    head_toward(p, e, from, 3);
    add_segment(p, make_segment('C', 6, c1.x, c1.y, c2.x, c2.y, e.x, e.y));
    p->current = e;
    p->curve = true;
    p->last_control = c2;
}

// The first control of a smooth curve: the last control mirrored through the
// current point, or the current point itself after a line or an arc.
Point reflected_control(const PathState* p) {
    if (!p->curve) return p->current;
    const Point c = p->current;
    return Point{(c.x + c.x) - p->last_control.x, (c.y + c.y) - p->last_control.y};
}

// ===========================================================================
// Elements
// ===========================================================================

// step length = measurement | delta code (in a delta token)
double read_step_length(PathState* p) {
    TokenCursor* c = p->c;
    const Unit u = peek(c);
    // In a delta token a digit, '?' or expression is a delta code taken from
    // zero; fine escapes, '=' and list entries are lengths as written.
    const bool code = c->delta_divisor != 0 && !list_pending(c) &&
                      (is_digit_char(u) || u == '?' || is_sentinel(u));
    return code ? read_delta(c, p->stream, 0.0) : read_measurement(c, p->stream);
}

// A step moves along the heading and turns it only when it went backwards,
// so that the heading follows the travel just made.
void step(PathState* p, double d) {
    const SinCos h = heading_sincos(p->heading);
    const Point from = p->current;
    const Point to{h.cos * d + from.x, h.sin * d + from.y};
    add_segment(p, make_segment('L', 2, to.x, to.y));
    if (d < 0 && !same_point(to, from)) heading_add(&p->heading, rational_make(1, 2));
    p->current = to;
    p->curve = false;
}

// element = point (P) | step (T) | c1 c2 end (B) | control end (Q)
void read_element(PathState* p) {
    Point* base = &p->base;
    switch (p->op) {
    case 'P': line_to(p, read_pair(p->c, p->stream, base)); return;
    case 'T': step(p, read_step_length(p)); return;
    case 'B': {
        const Point c1 = read_pair(p->c, p->stream, base);
        const Point c2 = read_pair(p->c, p->stream, base);
        cubic_to(p, c1, c2, read_pair(p->c, p->stream, base));
        return;
    }
    default: {
        const Point k = read_pair(p->c, p->stream, base);
        quad_to(p, k, read_pair(p->c, p->stream, base));
        return;
    }
    }
}

// ===========================================================================
// Markers
// ===========================================================================

// curve marker = "~" c1 c2 end | "~~" c2 end | "^" control end | "^^" end
void read_curve_marker(PathState* p, Unit marker) {
    TokenCursor* c = p->c;
    Point* base = &p->base;
    const bool smooth = peek(c, 1) == marker;
    c->pos += smooth ? 2 : 1;
    const Point first = smooth ? reflected_control(p) : read_pair(c, p->stream, base);
    if (marker == '^') {
        quad_to(p, first, read_pair(c, p->stream, base));
        return;
    }
    const Point c2 = read_pair(c, p->stream, base);
    cubic_to(p, first, c2, read_pair(c, p->stream, base));
}

bool starts_angle(const TokenCursor* c) {
    const Unit u = peek(c);
    return list_pending(c) || is_digit_char(u) || u == '?' || u == '#' || is_sentinel(u);
}

// turn marker = ( ">" | "<" ) angle
void read_turn_marker(PathState* p, Unit marker) {
    TokenCursor* c = p->c;
    ++c->pos;
    if (!starts_angle(c))
        fail_at(c, "3", CLASS_MALFORMED, LAYER_NUMBERS, "%s",
                "a bare > or < inside path data is an error: spell the angle");
    const Rational turn = read_angle(c, p->stream);
    heading_add(&p->heading, marker == '>' ? turn : rational_neg(turn));
}

// arc marker = ( ")" | "(" ) radius angle
void read_arc_marker(PathState* p, Unit marker) {
    TokenCursor* c = p->c;
    ++c->pos;
    const double r = read_measurement(c, p->stream);
    if (r <= 0) fail_geometry(c, "4.1", CLASS_OUT_OF_RANGE, "an arc marker needs a positive radius");
    const Rational angle = read_angle(c, p->stream);
    if (angle.num == 0) fail_geometry(c, "4.1", CLASS_OUT_OF_RANGE, "an arc marker with p = 0 (zero sweep)");
    if (angle.num > angle.den)
        fail_geometry(c, "4.1", CLASS_OUT_OF_RANGE,
                      "an arc marker sweeps at most one turn (p <= q); chain markers for more");
    // ')' turns toward +y from the heading (clockwise on screen), '(' away.
    const SinCos h = heading_sincos(p->heading);
    const Point at = p->current;
    Heading start = p->heading;
    Point centre{};
    Rational sweep{};
    if (marker == ')') {
        centre = Point{at.x - h.sin * r, at.y + h.cos * r};
        heading_add(&start, rational_make(-1, 4));
        sweep = angle;
    } else {
        centre = Point{at.x + h.sin * r, at.y - h.cos * r};
        heading_add(&start, rational_make(1, 4));
        sweep = rational_neg(angle);
    }
    add_segment(p, make_segment('A', 6, centre.x, centre.y, r, r, heading_turns(start),
                                rational_to_double(sweep)));
    Heading end = start;
    heading_add(&end, sweep);
    const SinCos e = heading_sincos(end);
    p->current = Point{e.cos * r + centre.x, centre.y + r * e.sin};
    heading_add(&p->heading, sweep);
    if (c->delta_divisor != 0) p->base = p->current;
    p->curve = false;
}

// new contour = "+" point
void read_new_contour(PathState* p) {
    ++p->c->pos;
    const Point at = read_pair(p->c, p->stream, &p->base);
    finish_contour(p, false);
    open_contour(p, at);
    p->curve = false;
}

// Applies the marker at the cursor; false when the unit ends the op ('!'
// included, which the caller consumes).
bool read_marker(PathState* p) {
    const Unit u = peek(p->c);
    switch (u) {
    case '~':
    case '^': read_curve_marker(p, u); return true;
    case '>':
    case '<': read_turn_marker(p, u); return true;
    case ')':
    case '(': read_arc_marker(p, u); return true;
    case '+': read_new_contour(p); return true;
    default: return false;
    }
}

} // namespace

// path = first point { element | marker } [ "!" ]
void read_path(Unit op, TokenCursor* c, RandomStream* stream, Geometry* geometry) {
    PathState p{};
    p.c = c;
    p.stream = stream;
    p.geometry = geometry;
    p.op = op;
    p.heading = Heading{1, Rational{0, 1}, 0.0};
    open_contour(&p, read_first_point(c, stream, &p.base));
    for (;;) {
        if (element_starts(c)) read_element(&p);
        else if (!read_marker(&p)) break;
    }
    const bool close = peek(c) == '!';
    if (close) ++c->pos;
    expect_list_exhausted(c, kShapeSlots);
    finish_contour(&p, close);
    if (p.contours == 0) fail_geometry(c, "4.1", CLASS_OUT_OF_RANGE, "a path with no segment");
}

} // namespace zek
