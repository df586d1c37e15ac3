// Instance suffixes: how many copies a group makes and how each is placed,
// as a step matrix built from a pivot and a target, a mirror, a rotation and
// a scale, or written out as a literal affine matrix.
#include <cmath>
#include <cstring>

#include "compiler/numbers/numbers.h"

namespace zek {

namespace {

// Below this the linear part is treated as singular: copies would collapse.
constexpr double kDeterminantFloor = 1e-12;
// Default for both pivot and target. With neither written the two cancel, so a plain step does not
// move: 32 - 32 = 0. A mirror alone maps x to 64 - x.
constexpr double kCentre = 32;

[[noreturn]] void fail_suffix(TokenCursor* c, const char* section, int32_t diag_class,
                              const char* message) {
    fail_at(c, section, diag_class, LAYER_STRUCTURE, "%s", message);
}

// Entries left over from a # list would be handed to the next reader as if they belonged to it, so
// each group of values must end with the list used up.
void expect_no_pending(TokenCursor* c, const char* message) {
    if (list_pending(c)) fail_suffix(c, "7.2", CLASS_MALFORMED, message);
}

// "*" ["*"] count
void read_copies(TokenCursor* c, RandomStream* stream, InstanceSpec* spec) {
    // Without a "*" the spec keeps its preset of one copy. "**5" asks for five copies and also
    // sets first_untransformed.
    if (peek(c) != '*') return;
    ++c->pos;
    if (peek(c) == '*') {
        ++c->pos;
        spec->first_untransformed = 1;
    }
    spec->copies = read_slot(c, stream, "a copy count");
}

// Looks only as far as the next part of the suffix, so a computed list in a later scale or count
// does not affect the pair being read.
bool has_sentinel_after_hash(const TokenCursor* c) {
    bool after_hash = false;
    for (size_t i = c->pos; i < c->length; ++i) {
        Unit u = c->text[i];
        if (u == '%' || u == '*' || u == '/' || u == '<' || u == '>') break;
        if (u == '#') after_hash = true;
        else if (after_hash && is_sentinel(u)) return true;
    }
    return false;
}

// The kind decides which field counts. An exact angle stays rational until build_step takes its
// sine and cosine; a captured turn is already a double.
struct Rotation {
    uint8_t kind; // 0 none, 1 exact, 2 captured turn
    Rational exact;
    double turns;
};

// Builds the map that moves the pivot to the origin, mirrors x, scales, rotates and finally moves
// the origin to the target. The pivot therefore always lands on the target. With pivot 32,32,
// target 40,32 and nothing else, the translation is 8,0.
Matrix build_step(double px, double py, double qx, double qy, bool mirror, bool scaled, double sx,
                  double sy, const Rotation& rotation) {
    double m = mirror ? -1.0 : 1.0;
    double a, b, c, d, tx, ty;
    if (!scaled) {
        a = m;
        b = 0;
        c = 0;
        d = 1;
        tx = -(m * px);
        ty = -py;
    } else {
        a = sx * m + 0;
        b = 0;
        c = 0;
        d = sy;
        tx = sx * -(m * px);
        ty = sy * -py;
    }
    bool rotates = (rotation.kind == 1 && rotation.exact.num != 0) ||
                   (rotation.kind == 2 && rotation.turns != 0);
    if (rotates) {
        SinCos r;
        if (rotation.kind == 1) {
            // rational_sincos takes a pointer, so it gets a copy and the const rotation stays as
            // it was.
            Rational copy = rotation.exact;
            r = rational_sincos(&copy);
        } else {
            r = turn_sincos(rotation.turns);
        }
        // All six results are computed from the old entries before any is overwritten. With cos 0,
        // sin 1 and the default centre, the offset -32,-32 becomes 32,-32, and adding the target
        // gives 64,0, which keeps the point 32,32 in place.
        double a1 = a * r.cos - b * r.sin;
        double b1 = b * r.cos + a * r.sin;
        double c1 = c * r.cos - d * r.sin;
        double d1 = d * r.cos + c * r.sin;
        double tx1 = tx * r.cos - ty * r.sin;
        double ty1 = ty * r.cos + tx * r.sin;
        a = a1, b = b1, c = c1, d = d1, tx = tx1, ty = ty1;
    }
    // Settles the sign of zero entries; the values are unchanged.
    double a2 = a + b * 0, b2 = b + a * 0;
    double c2 = c + d * 0, d2 = d + c * 0;
    double tx2 = tx + ty * 0, ty2 = ty + tx * 0;
    return Matrix{{a2, b2, c2, d2, qx + tx2, qy + ty2}};
}

// Returns only at the end of the suffix. Reserved spellings are tested before the general case so
// that they get their own message.
void trailing_text(TokenCursor* c) {
    if (at_end(c)) return;
    Unit u = peek(c);
    if (u == '#')
        fail_suffix(c, "7.2", CLASS_MALFORMED, "a # after + values is a typed list, never the matrix");
    if (u == ':' && peek(c, 1) == ':')
        fail_suffix(c, "18.4", CLASS_RESERVED,
                    "spelling reserved for a later revision: group compositing :: after a scope "
                    "(18.4)");
    if (u == '|')
        fail_suffix(c, "18.4", CLASS_RESERVED,
                    "spelling reserved for a later revision: a field on a scope (18.4)");
    fail_suffix(c, "7.2", CLASS_MALFORMED, "unexpected character in an instance suffix");
}

InstanceSpec parse_literal_matrix(TokenCursor* c, RandomStream* stream, int32_t span_start,
                                  int32_t span_end) {
    static const size_t kSix[] = {6};
    ListEntry entries[6] = {};
    // The entries arrive unevaluated and their number is checked first. They are then evaluated in
    // matrix order, ahead of the copy count, which fixes the order of random draws.
    read_literal_list(c, entries, 6, kSix, 1, "literal matrix");
    InstanceSpec spec{kIdentity, 1, 0};
    for (int i = 0; i < 6; ++i) spec.step.m[i] = eval_list_entry(c, entries[i], stream);
    read_copies(c, stream, &spec);
    if (list_pending(c))
        fail_suffix(c, "3", CLASS_OUT_OF_RANGE, "a # list in a suffix runs past its slots");
    if (!at_end(c)) {
        if (peek(c) == ':' && peek(c, 1) == ':')
            fail_suffix(c, "18.4", CLASS_RESERVED,
                        "spelling reserved for a later revision: group compositing :: after a "
                        "scope");
        if (peek(c) == '|')
            fail_suffix(c, "18.4", CLASS_RESERVED,
                        "spelling reserved for a later revision: a field on a scope");
        fail_suffix(c, "7.2", CLASS_MALFORMED, "unexpected character after the literal matrix");
    }
    // With zero copies no placement uses the matrix, so a singular one is accepted.
    if (spec.copies >= 1) check_matrix(c->context, spec.step, span_start, span_end);
    return spec;
}

} // namespace

// The order matters. With S a shift by 10 and M a scale by 2, the x offset is 10; with the
// arguments swapped it is 20.
Matrix compose(const Matrix& s, const Matrix& m) {
    const double* S = s.m;
    const double* M = m.m;
    return Matrix{{S[0] * M[0] + S[2] * M[1], S[1] * M[0] + S[3] * M[1],
                   S[0] * M[2] + S[2] * M[3], S[1] * M[2] + S[3] * M[3],
                   (S[0] * M[4] + S[2] * M[5]) + S[4], (S[1] * M[4] + S[3] * M[5]) + S[5]}};
}

void check_matrix(CompileContext* context, const Matrix& matrix, int32_t span_start,
                  int32_t span_end) {
    auto fail = [&](const char* message) {
        compile_fail(context, "7.2", CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "suffix", span_start,
                     span_end, "%s", message);
    };
    const double* m = matrix.m;
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(m[i]) || std::fabs(m[i]) > kMaxMagnitude)
            fail("composed matrix is not finite or exceeds magnitude 4096");
    // Dividing by the largest entry makes the determinant test independent of scale. A uniform
    // scale of 1e-7 has a determinant of 1e-14, below the floor, but becomes 1 after division and
    // passes.
    double big = std::fmax(std::fmax(std::fabs(m[0]), std::fabs(m[1])),
                           std::fmax(std::fabs(m[2]), std::fabs(m[3])));
    // Must precede the divisions below, which would otherwise divide by zero.
    if (big == 0) fail("singular matrix");
    double a = m[0] / big, b = m[1] / big, c = m[2] / big, d = m[3] / big;
    if (std::fabs(a * d - b * c) <= kDeterminantFloor)
        fail("matrix fails the relative determinant test");
}

void read_pair(TokenCursor* c, RandomStream* stream, double* x, double* y) {
    if (has_sentinel_after_hash(c)) {
        // A computed list may hold more than two values. The pair is first read on a copy that
        // draws nothing, so a surplus is refused before the real reads consume any random numbers.
        TokenCursor dry = dry_run_copy(*c);
        read_measurement(&dry, stream);
        read_measurement(&dry, stream);
        if (list_pending(&dry))
            fail_suffix(c, std::strcmp(c->category, "group") == 0 ? "7.6" : "7.2", CLASS_MALFORMED,
                        "a + group supplies exactly two values");
    }
    *x = read_measurement(c, stream);
    *y = read_measurement(c, stream);
}

InstanceSpec parse_instance_suffix(CompileContext* context, Text suffix, RandomStream* stream,
                                   int32_t span_start, int32_t span_end) {
    InstanceSpec spec{kIdentity, 1, 0};
    if (suffix.count == 0) return spec;
    TokenCursor cursor = cursor_open(context, suffix, "suffix", span_start, span_end);
    TokenCursor* c = &cursor;
    // A literal matrix replaces the whole placement, so only a copy count may follow it.
    if (peek(c) == '#') return parse_literal_matrix(c, stream, span_start, span_end);

    double px = kCentre, py = kCentre, qx = kCentre, qy = kCentre;
    if (peek(c) == '+') {
        ++c->pos;
        read_pair(c, stream, &qx, &qy);
        expect_no_pending(c, "a # list in a + suffix supplies exactly two values; a pivot is "
                             "written before /, as +pxpy/qxqy");
        if (peek(c) == '/') {
            ++c->pos;
            // The first pair was read as the target. A "/" turns it into the pivot, and the second
            // pair becomes the target; without one the pivot stays at the centre.
            px = qx;
            py = qy;
            read_pair(c, stream, &qx, &qy);
            expect_no_pending(c, "a # list after / in a + suffix supplies exactly two values");
        }
    }
    bool mirror = false;
    int bare = 0; // +1 for a bare '>', -1 for a bare '<'
    Rotation rotation{0, Rational{0, 1}, 0};
    // Tested before the single signs, otherwise the "<" of a mirror would be taken as a rotation.
    if (peek(c) == '<' && peek(c, 1) == '>') {
        c->pos += 2;
        mirror = true;
    } else if (peek(c) == '>' || peek(c) == '<') {
        int sign = next(c) == '>' ? 1 : -1;
        Unit u = peek(c);
        if (u == '#' && peek(c, 1) == '(') {
            ListEntry entry{0, read_captured_turn(c)};
            double v = eval_list_entry(c, entry, stream);
            rotation = Rotation{2, Rational{0, 1}, wrap_turn(sign > 0 ? v : -v)};
        } else if (u == 0 || u == '%' || u == '*') {
            // The angle of a bare sign depends on the copy count, which comes later in the text,
            // so only the direction is kept for now.
            bare = sign;
        } else {
            Rational angle = read_angle(c, stream);
            rotation = Rotation{1, sign > 0 ? angle : rational_neg(angle), 0};
        }
    }
    bool scaled = false;
    double sx = 1, sy = 1;
    if (peek(c) == '%') {
        ++c->pos;
        scaled = true;
        // One scale sets both axes, and a second "%" replaces only the y value.
        sx = sy = read_typed(c, stream, kPositive, "scale");
        if (peek(c) == '%') {
            ++c->pos;
            sy = read_typed(c, stream, kPositive, "y scale");
        }
    }
    if (bare != 0 && peek(c) != '*')
        fail_suffix(c, "3", CLASS_MALFORMED, "a bare > or < is legal in a suffix only with *n");
    read_copies(c, stream, &spec);
    if (list_pending(c))
        fail_suffix(c, "3", CLASS_OUT_OF_RANGE, "a # list in a suffix runs past its slots");
    // A bare ">" with *8 gives the fraction 1/8, and "<" gives -1/8. The test on copies keeps a
    // count of zero from becoming the denominator.
    if (bare != 0 && spec.copies >= 1)
        rotation = Rotation{1, rational_make(bare, spec.copies), 0};
    trailing_text(c);
    spec.step = build_step(px, py, qx, qy, mirror, scaled, sx, sy, rotation);
    // Runs after the count is known, because a suffix with zero copies places nothing and may
    // carry any matrix.
    if (spec.copies >= 1) check_matrix(context, spec.step, span_start, span_end);
    return spec;
}

} // namespace zek
