// Field syntax and its per-item resolution.
#include "compiler/fields/field_syntax.h"

#include <cmath>

namespace zek {

namespace {

// Field syntax errors raised in this file end here, so they share the fields layer. The message
// goes through "%s", so a percent sign in it is printed as it stands. Callers rely on this never
// returning and go on without a check.
[[noreturn]] void fail_field(TokenCursor* c, const char* section, int32_t diag_class,
                             const char* message) {
    fail_at(c, section, diag_class, LAYER_FIELDS, "%s", message);
}

// Spellings held back for later get their own class, so they are not reported as malformed input.
[[noreturn]] void fail_reserved(TokenCursor* c, const char* message) {
    fail_field(c, "18.5", CLASS_RESERVED, message);
}

const char kDecimalAngle[] =
    "spelling reserved for a later revision: a decimal field angle |>#... (18.5)";

// Covers every unit that can open a field's first term. Apart from '?', the same units are listed
// again in read_field's loop, so a new positional marker has to be added in both places.
bool starts_term(Unit u) {
    return is_digit_char(u) || u == '<' || u == '=' || u == '>' || u == '?' || u == '@' ||
           u == '#' || is_sentinel(u);
}

// A position digit: 0..63, and '=' for the far edge 64.
double position_value(Unit u) { return u == '=' ? 64.0 : static_cast<double>(digit_value(u)); }

// frac(sign * p / q) computed exactly.
double exact_angle(int32_t sign, int32_t p, int32_t q) {
    // The fraction is reduced in integers and converted to double once, at the end: p = 5, q = 4
    // with sign +1 gives exactly 0.25. Both callers reject q = 0 first.
    return rational_to_double(rational_frac(rational_make(static_cast<int128>(sign) * p, q)));
}

// The two units of an angle after '>', '<' or a conic's '>'.  `length_error`
// is the message for a run of any other non-zero length.  Returns false for
// an empty run.
bool read_angle_run(TokenCursor* c, FieldSyntax* f, const char* length_error) {
    // The whole run is consumed before its length is judged, so a third digit is a length error
    // here and not a stray unit after a valid angle. '=' is taken into the run only so that it can
    // get its own message.
    size_t start = c->pos;
    Unit first = 0;
    Unit second = 0;
    while (is_digit_char(peek(c)) || peek(c) == '=' || is_sentinel(peek(c))) {
        Unit u = next(c);
        if (c->pos - start == 1) first = u;
        else if (c->pos - start == 2) second = u;
    }
    size_t n = c->pos - start;
    // Nothing was consumed and no parameter was stored, so the caller must supply its own default
    // angle.
    if (n == 0) return false;
    if (n != 2) fail_field(c, "6", CLASS_MALFORMED, length_error);
    if (first == '=' || second == '=')
        fail_field(c, "6", CLASS_MALFORMED, "an angle digit must be a coarse digit");
    // One digit may be literal while the other is an expression; a null node marks the literal
    // one. No parameter is pushed in this case: resolve_base appends the angle once both digits
    // are known, and tests q for zero there, even when q is the literal digit.
    if (is_sentinel(first) || is_sentinel(second)) {
        f->computed_angle = 1;
        if (is_sentinel(first)) f->numerator_node = sentinel_node(c, first);
        else f->numerator = digit_value(first);
        if (is_sentinel(second)) f->denominator_node = sentinel_node(c, second);
        else f->denominator = digit_value(second);
        return true;
    }
    f->numerator = digit_value(first);
    f->denominator = digit_value(second);
    if (f->denominator == 0) fail_field(c, "6", CLASS_OUT_OF_RANGE, "angle denominator q = 0");
    // param_count is 0 for a direction and 2 for a conic, so the angle lands in params[0] or
    // params[2].
    f->params[f->param_count++] = exact_angle(f->sign, f->numerator, f->denominator);
    return true;
}

void read_axis_list(TokenCursor* c, FieldSyntax* f) {
    // The number of entries chooses the term: three make a radial, four a linear axis.
    static const size_t kAllowed[] = {3, 4};
    size_t m = read_literal_list(c, f->axis, 4, kAllowed, 2, "literal axis");
    f->kind = m == 4 ? TERM_LINEAR : TERM_RADIAL;
    f->param_count = static_cast<int32_t>(m);
    for (size_t i = 0; i < m; ++i) {
        f->params[i] = f->axis[i].value;
        if (f->axis[i].node != nullptr) f->computed_axis = 1;
    }
    // With an expression in the list the final values differ per item, so the degeneracy test is
    // left to resolve_base, which repeats it on the evaluated entries.
    if (f->computed_axis) return;
    bool degenerate = m == 4 ? (f->params[0] == f->params[2] && f->params[1] == f->params[3])
                             : f->params[2] <= 0;
    if (degenerate) fail_field(c, "6", CLASS_OUT_OF_RANGE, "literal axis is degenerate");
}

void read_direction(TokenCursor* c, FieldSyntax* f) {
    // The sign is stored first because read_angle_run uses it when it computes a literal angle.
    f->sign = next(c) == '>' ? 1 : -1;
    f->kind = TERM_DIR;
    // The two-unit "#(" has to be tested before a lone '#', which is the reserved decimal angle.
    // The turn itself is filled in per item, so params[0] stays 0 until then.
    if (peek(c) == '#' && peek(c, 1) == '(') {
        f->captured_direction = 1;
        f->node = read_captured_turn(c);
        f->param_count = 1;
        return;
    }
    if (peek(c) == '#') fail_reserved(c, kDecimalAngle);
    // A bare '>' means turn 0 and a bare '<' the half turn 0.5.
    if (!read_angle_run(c, f, "a direction term takes a two-digit angle or nothing")) {
        f->params[0] = f->sign > 0 ? 0.0 : 0.5;
        f->param_count = 1;
    }
}

// Measures the run of digits and '=' first and lets its length choose the term: one constant, two
// conic, three radial, four linear. The caller has already seen a digit or '=', so the length is
// at least one and the default case means five or more.
void read_digit_run(TokenCursor* c, FieldSyntax* f) {
    size_t start = c->pos;
    while (is_digit_char(peek(c)) || peek(c) == '=') ++c->pos;
    size_t n = c->pos - start;
    const Unit* run = c->text + start;
    switch (n) {
    case 1:
        f->kind = TERM_CONST;
        // A digit d gives d/64, so 16 is 0.25 and 63 is 0.984375; only '=' reaches a full 1.
        f->params[0] = run[0] == '=' ? 1.0 : digit_value(run[0]) / 64.0;
        f->param_count = 1;
        return;
    case 2:
        if (peek(c) != '>')
            fail_field(c, "6.1", CLASS_MALFORMED,
                       "a bare two-digit run is an error (a conic needs its > marker)");
        ++c->pos;
        if (peek(c) == '#') fail_reserved(c, kDecimalAngle);
        f->kind = TERM_CONIC;
        f->params[0] = position_value(run[0]);
        f->params[1] = position_value(run[1]);
        f->param_count = 2;
        // A conic has no '<' form. The syntax node arrives zeroed, so without this line
        // exact_angle would multiply every numerator by 0.
        f->sign = 1;
        if (!read_angle_run(c, f, "a conic start is a two-digit angle"))
            f->params[f->param_count++] = 0.0;
        return;
    case 3:
        if (peek(c) != '@')
            fail_field(c, "6.1", CLASS_MALFORMED,
                       "a bare three-digit run is an error (a radial needs its @ marker)");
        ++c->pos;
        f->kind = TERM_RADIAL;
        for (int i = 0; i < 3; ++i) f->params[i] = position_value(run[i]);
        f->param_count = 3;
        // Position digits are never negative, so a test for zero is enough here, while an axis
        // list has to refuse negative radii too.
        if (f->params[2] == 0) fail_field(c, "6", CLASS_OUT_OF_RANGE, "radial term with r = 0");
        return;
    case 4:
        f->kind = TERM_LINEAR;
        for (int i = 0; i < 4; ++i) f->params[i] = position_value(run[i]);
        f->param_count = 4;
        if (f->params[0] == f->params[2] && f->params[1] == f->params[3])
            fail_field(c, "6", CLASS_OUT_OF_RANGE, "linear axis with equal points");
        return;
    default:
        fail_field(c, "6.1", CLASS_MALFORMED, "a digit run of five or more is an error");
    }
}

// The digit count picks the kind, and at most three digits are taken. A fourth is left for
// read_field, which rejects it after a positional term and otherwise stops there.
void read_random_term(TokenCursor* c, FieldSyntax* f, FieldMode mode) {
    ++c->pos; // '?'
    if (peek(c) == '#')
        fail_reserved(c, "spelling reserved for a later revision: decimal noise operands "
                         "|?#a,s,O (18.5)");
    int digits[3] = {0, 0, 0};
    int n = 0;
    while (n < 3 && is_digit_char(peek(c))) digits[n++] = digit_value(next(c));
    if (peek(c) == '=') fail_field(c, "6", CLASS_MALFORMED, "= is not a random-term digit");
    RandomTermSyntax term{};
    for (int i = 0; i < n; ++i) term.params[i] = digits[i];
    if (n == 0) {
        term.kind = TERM_UNIFORM;
    } else if (n == 1) {
        // Jitter shares the uniform kind; only this flag tells resolve_field to scale the draw by
        // the amplitude.
        term.kind = TERM_UNIFORM;
        term.jitter = 1;
        term.param_count = 1;
    } else if (n == 2 && digits[1] >= 1) {
        // The second digit separates two spellings of equal length: 8 then 4 is noise with scale
        // 4, while 8 then 0 is grain with amplitude 8.
        term.kind = TERM_NOISE;
        term.param_count = 2;
    } else if (n == 2) {
        if (mode == FIELD_DISPLACEMENT)
            fail_field(c, "6.2", CLASS_MALFORMED, "grain is not allowed in a displacement field");
        term.kind = TERM_GRAIN;
        term.param_count = 1;
    } else {
        // A digit can be as large as 63, so the octave count needs its own upper limit. An
        // amplitude of 0 is accepted.
        if (digits[1] == 0 || digits[2] == 0 || digits[2] > 16)
            fail_field(c, "6", CLASS_OUT_OF_RANGE, "fBm needs s >= 1 and 1 <= O <= 16");
        term.kind = TERM_FBM;
        term.param_count = 3;
    }
    *arena_push(c->context, f->random, f->random_count, f->random_capacity) = term;
}

} // namespace

FieldSyntax* read_field(TokenCursor* c, FieldMode mode) {
    auto* f = static_cast<FieldSyntax*>(arena_alloc(c->context, sizeof(FieldSyntax)));
    Unit u = peek(c);
    // The reserved marks are tested before starts_term, which would otherwise report them as an
    // empty field.
    if (u == '~') fail_reserved(c, "spelling reserved for a later revision: edge distance |~D (18.5)");
    if (u == '!') fail_reserved(c, "spelling reserved for a later revision: an arclength term |! (18.5)");
    if (u == '|')
        fail_reserved(c, "spelling reserved for a later revision: a field in the enclosing frame "
                         "|| (18.5)");
    if (u == '/' && mode == FIELD_DISPLACEMENT)
        fail_reserved(c, "spelling reserved for a later revision: a stroke-width field |/ (18.5)");
    if (!starts_term(u)) fail_field(c, "6.1", CLASS_MALFORMED, "empty field (| with no terms)");

    // A field opening with '?' has no positional term, and positional stays 0 so that resolution
    // leaves the base alone.
    if (u != '?') {
        f->positional = 1;
        if (u == '#') {
            read_axis_list(c, f);
        } else if (u == '>' || u == '<') {
            read_direction(c, f);
        } else if (u == '@') {
            ++c->pos;
            f->kind = TERM_BBOX;
        } else if (is_sentinel(u)) {
            ++c->pos;
            // A lone sentinel is a computed constant. Its node is evaluated per item and scaled by
            // 1/64 like a literal digit.
            f->kind = TERM_CONST;
            f->node = sentinel_node(c, u);
            f->param_count = 1;
        } else {
            read_digit_run(c, f);
        }
    }
    while (!at_end(c)) {
        Unit v = peek(c);
        if (v != '?') {
            // After a positional term a second one is an error at once. In a purely random field
            // the loop just stops at such a unit and leaves it to the caller.
            if (f->positional && (is_digit_char(v) || v == '#' || v == '<' || v == '=' ||
                                  v == '>' || v == '@' || is_sentinel(v)))
                fail_field(c, "6.1", CLASS_MALFORMED,
                           "a field has at most one positional term, and it comes first");
            break;
        }
        read_random_term(c, f, mode);
    }
    if (!f->positional && f->random_count == 0) fail_field(c, "6.1", CLASS_MALFORMED, "empty field");
    return f;
}

// ===========================================================================
// Resolution, once per item
// ===========================================================================

namespace {

// Resolution has no source position at hand, so these errors carry the span 0, 0.
[[noreturn]] void fail_resolve(CompileContext* context, int32_t diag_class, const char* message) {
    compile_fail(context, "6", diag_class, LAYER_FIELDS, "field", 0, 0, "%s", message);
}

double angle_digit(CompileContext* context, ExpressionNode* node, int32_t literal,
                   RandomStream* stream) {
    if (node == nullptr) return literal;
    // Rounds halves upwards: 2.5 becomes 3, -0.5 becomes 0, and 63.5 becomes 64 and is refused.
    // The negated comparison below also catches NaN, which a plain range test would let through.
    double g = std::floor(evaluate_expression(context, node, stream) + 0.5);
    if (!(g >= 0 && g <= 63))
        fail_resolve(context, CLASS_OUT_OF_RANGE, "computed angle digit out of range 0..63");
    return g;
}

// Copies the literal parameters, then lets at most one branch replace or append the computed ones.
// The syntax stays unchanged, so it can be resolved again for the next item. The cursor has no
// text and is there only because eval_list_entry takes one.
void resolve_base(CompileContext* context, TokenCursor* nothing, const FieldSyntax& s,
                  RandomStream* stream, Field* out) {
    out->present = 1;
    FieldTerm& base = out->base;
    base.kind = s.kind;
    for (int i = 0; i < 4; ++i) base.params[i] = s.params[i];
    base.param_count = s.param_count;
    if (s.computed_axis) {
        for (int32_t i = 0; i < s.param_count; ++i)
            base.params[i] = eval_list_entry(nothing, s.axis[i], stream);
        bool degenerate = s.param_count == 4
                              ? (base.params[0] == base.params[2] && base.params[1] == base.params[3])
                              : base.params[2] <= 0;
        if (degenerate) fail_resolve(context, CLASS_OUT_OF_RANGE, "computed axis is degenerate");
    } else if (s.captured_direction) {
        ListEntry entry{0, s.node};
        base.param_count = 1;
        base.params[0] = wrap_turn(eval_list_entry(nothing, entry, stream) * s.sign);
    } else if (s.kind == TERM_CONST && s.node != nullptr) {
        base.param_count = 1;
        // The same scale as a literal constant: a value of 32 gives 0.5. The result is not clamped
        // here.
        base.params[0] = evaluate_expression(context, s.node, stream) * (1.0 / 64);
    } else if (s.computed_angle) {
        // The numerator is evaluated before the denominator. Both get the item's stream, so
        // swapping them could change what each one draws.
        double p = angle_digit(context, s.numerator_node, s.numerator, stream);
        double q = angle_digit(context, s.denominator_node, s.denominator, stream);
        if (q == 0) fail_resolve(context, CLASS_OUT_OF_RANGE, "angle denominator q = 0");
        base.params[base.param_count++] =
            exact_angle(s.sign, static_cast<int32_t>(p), static_cast<int32_t>(q));
    }
}

} // namespace

// The stream is consumed in a fixed order: first the base's expressions, then one draw for each
// random term as written. Reordering or skipping a draw would change the values of everything
// drawn after it.
Field resolve_field(CompileContext* context, const FieldSyntax* syntax, RandomStream* stream,
                    bool default_direction) {
    Field out{};
    if (syntax == nullptr) {
        if (default_direction) {
            out.present = 1;
            out.base.kind = TERM_DIR;
            out.base.params[0] = 0.25;
            out.base.param_count = 1;
        }
        return out;
    }
    TokenCursor nothing = cursor_open(context, nullptr, 0, "field", 0, 0);
    if (syntax->positional) resolve_base(context, &nothing, *syntax, stream, &out);
    // The loop below writes by index without a growth check, so room for all terms must exist
    // first.
    arena_reserve(context, out.random, out.random_capacity, syntax->random_count);
    for (size_t i = 0; i < syntax->random_count; ++i) {
        const RandomTermSyntax& s = syntax->random[i];
        FieldTerm term{};
        term.kind = s.kind;
        if (s.kind == TERM_UNIFORM) {
            double u = stream_next_unit(stream);
            // With amplitude 16, a draw of 0.75 gives (1.5 - 1) * 16/64 = 0.125; a plain uniform
            // term gives 0.75 - 0.5 = 0.25. Either way the term becomes one fixed offset for the
            // whole item.
            term.params[0] = s.jitter ? ((u + u) - 1) * s.params[0] * (1.0 / 64) : u - 0.5;
            term.param_count = 1;
        } else {
            for (int k = 0; k < 4; ++k) term.params[k] = s.params[k];
            term.param_count = s.param_count;
            term.has_channel = 1;
            // The channel is drawn per item, so two items sharing one syntax can still get
            // different noise.
            term.channel = stream_next_u32(stream);
        }
        out.random[out.random_count++] = term;
    }
    return out;
}

} // namespace zek
