// The frame of a geometry token: coordinate prefix, op letters chained by
// commas, the trailing displacement field, exact bounds and the geometry end
// with its ';' repeats.
#include <cmath>
#include <limits>

#include "compiler/geometry/geometry.h"

namespace zek {

// ===========================================================================
// Op letters and contour building
// ===========================================================================

namespace {

struct OpLetterTable {
    uint8_t op[128];   // 1 for "CERGNSAPTBQK"
    uint8_t path[128]; // 1 for "PTBQK"
};

constexpr OpLetterTable make_op_letter_table() {
    OpLetterTable t{};
    for (const char* p = "CERGNSAPTBQK"; *p != '\0'; ++p) t.op[static_cast<unsigned char>(*p)] = 1;
    for (const char* p = "PTBQK"; *p != '\0'; ++p) t.path[static_cast<unsigned char>(*p)] = 1;
    return t;
}

constexpr OpLetterTable kOpLetters = make_op_letter_table();

} // namespace

bool is_op_letter(Unit unit) { return unit < 128 && kOpLetters.op[unit] != 0; }
bool is_path_op_letter(Unit unit) { return unit < 128 && kOpLetters.path[unit] != 0; }

void fail_geometry(TokenCursor* c, const char* section, int32_t diag_class, const char* message) {
    fail_at(c, section, diag_class, LAYER_GEOMETRY, "%s", message);
}

Segment make_segment(uint8_t kind, int32_t count, double v0, double v1, double v2, double v3,
                     double v4, double v5) {
    return Segment{kind, {v0, v1, v2, v3, v4, v5}, 0.0, count};
}

void push_segment(CompileContext* context, Subpath* subpath, const Segment& segment) {
    *arena_push(context, subpath->segments, subpath->segment_count, subpath->segment_capacity) =
        segment;
}

void close_contour(CompileContext* context, Subpath* subpath) {
    push_segment(context, subpath, make_segment('Z', 0));
    subpath->closed = 1;
}

void push_subpath(CompileContext* context, Geometry* geometry, const Subpath& subpath) {
    // Most geometries are one contour, and every item keeps its geometry's
    // array: room for one to start with, not for four.
    if (geometry->subpath_capacity == 0) {
        geometry->subpaths = arena_new_array<Subpath>(context, 1);
        geometry->subpath_capacity = 1;
    }
    *arena_push(context, geometry->subpaths, geometry->subpath_count,
                geometry->subpath_capacity) = subpath;
}

// ===========================================================================
// Bounds: the exact extremes of the outline, not of its control points
// ===========================================================================

namespace {

struct Box {
    double min[2];
    double max[2];
};

void include_value(Box* box, int axis, double v) {
    if (v < box->min[axis]) box->min[axis] = v;
    if (v > box->max[axis]) box->max[axis] = v;
}

void include_point(Box* box, double x, double y) {
    include_value(box, 0, x);
    include_value(box, 1, y);
}

// Every quarter-turn angle inside the sweep is an extreme of the ellipse;
// the kernel gives those points exactly, so a full circle's box is exact.
Point include_arc(Box* box, const Segment& s) {
    const double cx = s.values[0], cy = s.values[1], rx = s.values[2], ry = s.values[3];
    const double start = s.values[4], sweep = s.values[5];
    const StepSinCos end = step_sincos(start, sweep, 1, 1);
    const double lo = sweep >= 0 ? start : end.turns;
    const double hi = sweep >= 0 ? end.turns : start;
    const auto first = static_cast<int64_t>(std::floor(4 * lo)) - 1;
    const auto last = static_cast<int64_t>(std::ceil(4 * hi)) + 1;
    for (int64_t i = first; i <= last; ++i) {
        const double a = static_cast<double>(i) * 0.25;
        if (lo <= a && a <= hi) {
            const SinCos v = turn_sincos(a);
            include_point(box, cx + rx * v.cos, cy + ry * v.sin);
        }
    }
    const Point p{cx + rx * end.cos, cy + ry * end.sin};
    include_point(box, p.x, p.y);
    return p;
}

// The extreme of a quadratic on one axis, where its derivative vanishes.
void include_quadratic_extreme(Box* box, int axis, double p0, double k, double p1) {
    const double d = (p0 - 2 * k) + p1;
    if (d == 0) return;
    const double t = (p0 - k) / d;
    if (!(0 < t && t < 1)) return;
    const double u = 1 - t;
    include_value(box, axis, (t * t) * p1 + (k * ((2 * u) * t) + p0 * (u * u)));
}

double cubic_value(double t, double p0, double c1, double c2, double p3) {
    const double s = 1 - t;
    return ((t * t) * t) * p3 +
           ((((s * 3) * t) * t) * c2 + (((s * (s * 3)) * t) * c1 + ((s * s) * s) * p0));
}

// The extremes of a cubic on one axis: the roots of its derivative's
// quadratic a t² + b t + c, solved without cancellation.
void include_cubic_extremes(Box* box, int axis, double p0, double c1, double c2, double p3) {
    const double a = ((3 * c1 - p0) - 3 * c2) + p3;
    const double b = 2 * ((p0 - 2 * c1) + c2);
    const double c = c1 - p0;
    double roots[2];
    int n = 0;
    if (a == 0) {
        if (b != 0) roots[n++] = -c / b;
    } else {
        const double disc = (a * (-4)) * c + b * b;
        if (disc == 0) {
            roots[n++] = -b / (a + a);
        } else if (disc > 0) {
            const double sgn = b < 0 ? -1.0 : 1.0;
            const double q = -0.5 * (b + sgn * std::sqrt(disc));
            roots[n++] = q / a;
            roots[n++] = c / q;
            if (roots[1] < roots[0]) {
                const double first = roots[1];
                roots[1] = roots[0];
                roots[0] = first;
            }
        }
    }
    for (int i = 0; i < n; ++i)
        if (0 < roots[i] && roots[i] < 1)
            include_value(box, axis, cubic_value(roots[i], p0, c1, c2, p3));
}

// Widens the box by one segment; returns the segment's end point.
Point include_segment(Box* box, const Segment& s, Point p0) {
    const double* v = s.values;
    switch (s.kind) {
    case 'M':
    case 'L':
        include_point(box, v[0], v[1]);
        return Point{v[0], v[1]};
    case 'A':
        return include_arc(box, s);
    case 'Q':
        include_quadratic_extreme(box, 0, p0.x, v[0], v[2]);
        include_quadratic_extreme(box, 1, p0.y, v[1], v[3]);
        include_point(box, v[2], v[3]);
        return Point{v[2], v[3]};
    case 'C':
        include_cubic_extremes(box, 0, p0.x, v[0], v[2], v[4]);
        include_cubic_extremes(box, 1, p0.y, v[1], v[3], v[5]);
        include_point(box, v[4], v[5]);
        return Point{v[4], v[5]};
    default: // 'Z' adds nothing
        return p0;
    }
}

} // namespace

void geometry_bounds(const Geometry& geometry, double bounds[4]) {
    if (geometry.subpath_count == 0) {
        for (int i = 0; i < 4; ++i) bounds[i] = 0;
        return;
    }
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    Box box{{kInfinity, kInfinity}, {-kInfinity, -kInfinity}};
    for (size_t i = 0; i < geometry.subpath_count; ++i) {
        const Subpath& subpath = geometry.subpaths[i];
        Point p0{0, 0};
        for (size_t k = 0; k < subpath.segment_count; ++k)
            p0 = include_segment(&box, subpath.segments[k], p0);
    }
    bounds[0] = box.min[0];
    bounds[1] = box.min[1];
    bounds[2] = box.max[0];
    bounds[3] = box.max[1];
}

// ===========================================================================
// Prefix and op letter
// ===========================================================================

namespace {

struct Prefix {
    size_t length;        // units before the op letter
    uint8_t fine;         // '.'
    int32_t divisor;      // 2, 4 or 16 for '+', '++', '+++'; 0 otherwise
    const char* spelling; // as written, for messages
};

// prefix = "." | "+" | "++" | "+++" | nothing
Prefix read_prefix(Text token) {
    const Unit* u = token.units;
    const size_t n = token.count;
    if (n >= 1 && u[0] == '.') return Prefix{1, 1, 0, "."};
    if (n >= 1 && u[0] == '+') {
        if (n >= 2 && u[1] == '+') {
            if (n >= 3 && u[2] == '+') return Prefix{3, 0, 16, "+++"};
            return Prefix{2, 0, 4, "++"};
        }
        return Prefix{1, 0, 2, "+"};
    }
    return Prefix{0, 0, 0, ""};
}

// The checks on the prefix and the first op letter run before the token's
// reader exists, so they carry the token's span without an in-token mark.
[[noreturn]] void fail_frame(CompileContext* context, int32_t span_start, int32_t span_end,
                             const char* section, int32_t diag_class, const char* message) {
    compile_fail(context, section, diag_class, LAYER_GEOMETRY, "geometry", span_start, span_end,
                 "%s", message);
}

// A letter that is not an op letter may become one in a later revision; any
// other unit is plain malformed text.
int32_t unknown_letter_class(Unit u) { return is_letter(u) ? CLASS_RESERVED : CLASS_MALFORMED; }

// op letter = one of "CERGNSAPTBQK", after the prefix
Unit read_first_op_letter(CompileContext* context, Text token, const Prefix& prefix,
                          int32_t span_start, int32_t span_end) {
    if (prefix.length >= token.count)
        fail_frame(context, span_start, span_end, "4", CLASS_MALFORMED,
                   "a geometry prefix with no op letter");
    const Unit c = token.units[prefix.length];
    if (prefix.divisor == 16 && context->revision == 4502)
        fail_frame(context, span_start, span_end, "45c.4", CLASS_RESERVED,
                   "+++ requires an R45c reader");
    if ((prefix.fine && c == '+') || (prefix.divisor != 0 && c == '.'))
        fail_frame(context, span_start, span_end, "3", CLASS_MALFORMED,
                   "two of ., +, ++, +++ together");
    if (prefix.divisor != 0 && is_op_letter(c) && !is_path_op_letter(c))
        compile_fail(context, "3", CLASS_MALFORMED, LAYER_GEOMETRY, "geometry", span_start,
                     span_end, "%s on a non-path op", prefix.spelling);
    if (c == 'V')
        fail_frame(context, span_start, span_end, "4", CLASS_RESERVED,
                   "V is reserved (the header letter)");
    if (!is_op_letter(c))
        fail_frame(context, span_start, span_end, "4", unknown_letter_class(c),
                   "unknown op letter");
    return c;
}

// ===========================================================================
// Op chain, displacement and geometry end
// ===========================================================================

void read_op(Unit op, TokenCursor* c, RandomStream* stream, Geometry* geometry) {
    if (op == 'K') read_spline(c, stream, geometry);
    else if (is_path_op_letter(op)) read_path(op, c, stream, geometry);
    else read_primitive(op, c, stream, geometry);
}

// op chain = op { "," op letter op }
void read_op_chain(Unit first, TokenCursor* c, RandomStream* stream, Geometry* geometry) {
    read_op(first, c, stream, geometry);
    while (peek(c) == ',') {
        ++c->pos;
        // The mark stays on the unit that should have been the op letter.
        const Unit op = peek(c);
        if (op == 0) fail_geometry(c, "4", CLASS_MALFORMED, ", must be followed by an op letter");
        if (!is_op_letter(op))
            fail_geometry(c, "4", unknown_letter_class(op), "unknown op letter after ,");
        ++c->pos;
        read_op(op, c, stream, geometry);
    }
}

// geometry end = ";" | end of token; returns true after a ';'
bool read_geometry_end(TokenCursor* c) {
    if (at_end(c)) return false;
    const Unit u = peek(c);
    if (u == ';') {
        ++c->pos;
        return true;
    }
    if (u == '!')
        fail_geometry(c, "4", CLASS_MALFORMED, "! is legal only at a contour end of a path or A");
    if (u == '@' && c->pos + 1 == c->length)
        fail_geometry(c, "7.2", CLASS_MALFORMED, "an empty instance suffix: spell one copy as @*1");
    if (u == '@')
        fail_geometry(c, "7.3", CLASS_MALFORMED,
                      "an @ that is not an instance delimiter inside geometry data");
    fail_geometry(c, "4", CLASS_MALFORMED, "trailing characters in a geometry token");
}

// geometry = op chain [ "|" field ]
Geometry read_geometry(Unit first, TokenCursor* c, RandomStream* stream) {
    Geometry geometry{};
    geometry.op = static_cast<uint8_t>(first);
    read_op_chain(first, c, stream, &geometry);
    if (peek(c) == '|') {
        ++c->pos;
        geometry.displacement = read_field(c, FIELD_DISPLACEMENT);
    }
    geometry_bounds(geometry, geometry.bounds);
    return geometry;
}

} // namespace

// token = prefix op letter geometry { ";" geometry }
void read_geometry_token(CompileContext* context, Text token, RandomStream* stream,
                         int32_t span_start, int32_t span_end, EmitGeometry emit, void* data,
                         GeometryList* results) {
    if (emit == nullptr) results->count = 0;
    const Prefix prefix = read_prefix(token);
    const Unit first = read_first_op_letter(context, token, prefix, span_start, span_end);
    TokenCursor c = cursor_open(context, token, "geometry", span_start, span_end);
    c.pos = prefix.length + 1;
    c.fine = prefix.fine;
    c.delta_divisor = prefix.divisor;
    for (;;) {
        // Every repeat after ';' starts again from the token's first op letter.
        Geometry geometry = read_geometry(first, &c, stream);
        const bool more = read_geometry_end(&c);
        if (emit != nullptr) emit(context, &geometry, data);
        else *arena_push(context, results->items, results->count, results->capacity) = geometry;
        if (!more) return;
    }
}

} // namespace zek
