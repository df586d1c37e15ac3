// The token cursor: the one reader every token parser pulls numbers through.
// Reads are single passes with at most three units of look-ahead.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "compiler/numbers/numbers.h"

namespace zek {

namespace {


// Records the diagnostic but does not throw. The variadic wrappers call va_end after it returns
// and then throw CompileUnwind themselves, so a new wrapper must do both in that order.
void fail_cursor_v(TokenCursor* c, bool mark, const char* section, int32_t diag_class,
                   int32_t layer, const char* format, va_list arguments) {
    CompileContext* context = c->context;
    // The mark covers the one unit at the cursor, clamped to the token. At position 5 of a 5-unit
    // token it becomes the empty range 5..5. It goes into the context's diagnostic before the
    // message is recorded.
    if (mark) {
        size_t start = c->pos;
        size_t end = start + 1 > c->length ? c->length : start + 1;
        context->diag.inner_mark = 1;
        context->diag.inner_start = static_cast<int32_t>(start > INT32_MAX ? INT32_MAX : start);
        context->diag.inner_end = static_cast<int32_t>(end > INT32_MAX ? INT32_MAX : end);
    }
    record_diagnostic_v(context, section, diag_class, layer, c->category, c->span_start,
                        c->span_end, format, arguments);
}

// Goes through fail_at, so the mark lands on the cursor's current unit. Callers must raise it
// while pos still points at the unit they object to.
[[noreturn]] void fail_number(TokenCursor* c, const char* section, int32_t diag_class,
                              const char* message) {
    fail_at(c, section, diag_class, LAYER_NUMBERS, "%s", message);
}

// Reports against the token's span with no in-token mark. That suits read_digit, which has already
// stepped past the bad unit when it fails.
[[noreturn]] __attribute__((format(printf, 4, 5))) void fail_slot(TokenCursor* c,
                                                                const char* section,
                                                                int32_t diag_class,
                                                                const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fail_cursor_v(c, false, section, diag_class, LAYER_NUMBERS, format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

double evaluate_node(TokenCursor* c, ExpressionNode* node, RandomStream* stream) {
    return evaluate_expression(c->context, node, stream);
}

// The bound itself passes. NaN and the infinities fail, so comparisons made after this test can
// rely on an ordinary number.
bool in_range(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxMagnitude; }

// One # list can feed several slots, so entries left over from an earlier slot are served before
// any more text is read. When *present comes back false, nothing was consumed and the caller must
// read the slot from the text.
double pending_or_parsed_entry(TokenCursor* c, RandomStream* stream, bool* present) {
    double value = 0;
    *present = false;
    if (list_pending(c) || peek(c) == '#') *present = next_list_entry(c, stream, &value);
    return value;
}

} // namespace

// ===========================================================================
// Basics
// ===========================================================================

TokenCursor cursor_open(CompileContext* context, const Unit* text, size_t length,
                        const char* category, int32_t span_start, int32_t span_end) {
    TokenCursor c{};
    c.context = context;
    c.text = text;
    c.length = length;
    c.category = category;
    c.span_start = span_start;
    c.span_end = span_end;
    return c;
}

// Returns a cursor that can advance without moving the original. Its dry_run flag makes
// read_random_bound yield its low bound, and makes computed measurements and computed list entries
// yield 1, without drawing or evaluating.
TokenCursor dry_run_copy(const TokenCursor& cursor) {
    TokenCursor c = cursor;
    c.dry_run = 1;
    // The copied pointer would still refer to the original's entry array, and a list parsed on the
    // copy would be pushed into it. Starting empty keeps the two apart, but it also means the
    // original's pending entries are not visible to the copy.
    c.list_entries = nullptr;
    c.list_count = 0;
    c.list_capacity = 0;
    c.list_index = 0;
    return c;
}

// Marks the unit at the current position, so whether a caller has already advanced decides what
// the message points at.
void fail_at(TokenCursor* c, const char* section, int32_t diag_class, int32_t layer,
             const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fail_cursor_v(c, true, section, diag_class, layer, format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

// The same path as fail_at but without the in-token mark, for errors that concern the token as a
// whole or where the cursor has already moved past the cause.
void fail_token(TokenCursor* c, const char* section, int32_t diag_class, int32_t layer,
                const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fail_cursor_v(c, false, section, diag_class, layer, format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

// Computed values appear in the text as single sentinel units whose offset from kSentinelBase is
// an index into the context's expr_nodes. The unit kSentinelBase + 2 therefore selects node 2.
ExpressionNode* sentinel_node(TokenCursor* c, Unit unit) {
    size_t k = static_cast<size_t>(unit - kSentinelBase);
    // The sentinel test must come first: for a unit below the base, the subtraction above gives a
    // meaningless index. The count test then keeps the array access in bounds.
    if (!is_sentinel(unit) || k >= c->context->expr_count)
        fail_number(c, "3", CLASS_MALFORMED, "internal: bad expression sentinel");
    return c->context->expr_nodes[k];
}

// To be called once a group of slots has been read. A list may spread over the slots of its group,
// but an entry still pending here would otherwise be handed to whatever is read next.
void expect_list_exhausted(TokenCursor* c, const char* slot_group) {
    if (list_pending(c))
        fail_slot(c, "3", CLASS_OUT_OF_RANGE, "a # list running past %s", slot_group);
}

double wrap_turn(double turns) {
    double r = std::fmod(turns, 1.0);
    if (r < 0) r = r + 1;
    // A tiny negative remainder such as -1e-20 rounds to exactly 1 when 1 is added, which would
    // fall outside the half-open range.
    if (r == 1) r = 0;
    // fmod(-1, 1) is negative zero; this turns it into plain zero.
    return r == 0 ? 0.0 : r;
}

// ===========================================================================
// Digits, measurements and deltas
// ===========================================================================

int read_digit(TokenCursor* c, const char* slot) {
    // The unit is consumed before it is checked, and a zero unit means the token has ended. A
    // valid digit is base 64, giving 0..63.
    Unit u = next(c);
    if (u == 0) fail_slot(c, "3", CLASS_MALFORMED, "token ends where %s is expected", slot);
    int d = digit_value(u);
    if (d < 0) fail_slot(c, "3", CLASS_MALFORMED, "not a digit where %s is expected", slot);
    return d;
}

// Reads the two bounds after a '?' that the caller has already consumed. Each bound has the given
// number of base-64 digits, so with two digits the pair 1, 32 reads as 96, which a fine
// measurement divides by 64 to get 1.5.
int64_t read_random_bound(TokenCursor* c, RandomStream* stream, int digits, bool equals_allowed) {
    int64_t lo = 0;
    for (int i = 0; i < digits; ++i) lo = lo * 64 + read_digit(c, "a ? bound");
    int64_t hi = 0;
    if (equals_allowed && peek(c) == '=') {
        ++c->pos;
        // '=' stands for 64 whole units. In two-digit form the bounds count 64ths, hence 64 * 64 =
        // 4096.
        hi = digits == 1 ? 64 : 4096;
    } else {
        for (int i = 0; i < digits; ++i) hi = hi * 64 + read_digit(c, "a ? bound");
    }
    if (hi < lo) fail_number(c, "3.1", CLASS_OUT_OF_RANGE, "?lohi with lo > hi");
    // The text has been consumed and the bounds checked by now, so a dry run finds the same syntax
    // errors while leaving the random stream where it was.
    if (c->dry_run) return lo;
    return stream_next_int(stream, lo, hi);
}

namespace {

// "..dd": a negative fine escape, read by measurements and deltas alike.
double read_negative_escape(TokenCursor* c) {
    // Checked before the dots are skipped, so the mark stays on the first of them.
    if (c->context->revision != 4503)
        fail_number(c, "45c.4", CLASS_RESERVED, "..dd requires an R45c reader");
    c->pos += 2;
    int d = read_digit(c, "a negative fine escape");
    int r = read_digit(c, "a negative fine residual");
    // The sign applies to the whole value: digits 1 and 32 give -1.5, not -0.5. Digits 0 and 0
    // would give negative zero, which the return removes.
    double v = -(d + r / 64.0);
    return v == 0 ? 0.0 : v;
}

// ".dr": a fine escape, d + r/64; `equals_message` names "=" in place of r.
double read_fine_escape(TokenCursor* c, const char* equals_message) {
    ++c->pos;
    int d = read_digit(c, "a fine escape");
    // Tested here so that the mark falls on the '='; read_digit would consume it and report a less
    // specific error. Digits 3 and 16 give 3.25.
    if (peek(c) == '=') fail_number(c, "3", CLASS_MALFORMED, equals_message);
    int r = read_digit(c, "a fine residual");
    return d + r / 64.0;
}

} // namespace

// A plain token spends one digit on a whole number 0..63, a fine token two digits for d + r/64.
// Pending list entries take precedence over the text.
double read_measurement(TokenCursor* c, RandomStream* stream) {
    bool present = false;
    double listed = pending_or_parsed_entry(c, stream, &present);
    if (present) return listed;
    Unit u = peek(c);
    if (u == 0) fail_number(c, "3", CLASS_MALFORMED, "token ends where a measurement is expected");
    // Must precede the single-dot case, which would otherwise try to read the second dot as a
    // digit.
    if (u == '.' && peek(c, 1) == '.') return read_negative_escape(c);
    if (u == '.') {
        if (c->fine) fail_number(c, "3", CLASS_MALFORMED, ".dd inside a fine token");
        return read_fine_escape(c, ".d= is an error: = is not a residual digit");
    }
    if (u == '=') {
        ++c->pos;
        return 64;
    }
    if (u == '?') {
        ++c->pos;
        // In a fine token the bounds and the draw are integers in 64ths, scaled back on return, so
        // the result stays on the 1/64 grid.
        int64_t v = read_random_bound(c, stream, c->fine ? 2 : 1, true);
        return c->fine ? static_cast<double>(v) / 64 : static_cast<double>(v);
    }
    if (is_sentinel(u)) {
        ++c->pos;
        ExpressionNode* node = sentinel_node(c, u);
        double v = c->dry_run ? 1 : evaluate_node(c, node, stream);
        // Rounds halves upward, to 1/64 or to a whole number: 2.5 becomes 3 and -2.5 becomes -2.
        // The range test follows, so it judges the rounded value.
        v = c->fine ? std::floor(v * 64 + 0.5) / 64 : std::floor(v + 0.5);
        if (!in_range(v))
            fail_number(c, "3", CLASS_OUT_OF_RANGE,
                        "computed measurement out of range (|v| <= 4096)");
        return v;
    }
    if (is_digit_char(u)) {
        int d = read_digit(c, "a measurement");
        if (!c->fine) return d;
        if (peek(c) == '=')
            fail_number(c, "3", CLASS_MALFORMED,
                        "= is one character even in a fine token; it cannot be a residual");
        int r = read_digit(c, "a fine residual");
        return d + r / 64.0;
    }
    fail_number(c, "3", CLASS_MALFORMED, "unexpected character where a measurement is expected");
}

// Returns an absolute coordinate, not an offset. Digit codes are centred on 32, so with base 10
// and divisor 4, code 40 gives 12 and code 0 gives 2. List entries, dot escapes and '=' ignore the
// base. The cursor's delta_divisor must be set before codes are read, because they are divided by
// it.
double read_delta(TokenCursor* c, RandomStream* stream, double base) {
    bool present = false;
    double listed = pending_or_parsed_entry(c, stream, &present);
    if (present) return listed;
    double divisor = c->delta_divisor;
    Unit u = peek(c);
    if (u == 0)
        fail_number(c, "3", CLASS_MALFORMED, "token ends where a delta coordinate is expected");
    if (u == '.' && peek(c, 1) == '.') return read_negative_escape(c);
    if (u == '.') return read_fine_escape(c, ".d= is an error");
    if (u == '=') {
        ++c->pos;
        return 64;
    }
    if (u == '?') {
        ++c->pos;
        // The draw is over digit codes, which stop at 63, so '=' for 64 is not accepted as a
        // bound.
        int64_t e = read_random_bound(c, stream, 1, false);
        return base + static_cast<double>(e - 32) / divisor;
    }
    if (is_sentinel(u)) {
        ++c->pos;
        double g = std::floor(evaluate_node(c, sentinel_node(c, u), stream) + 0.5);
        // Written as a negated conjunction so that NaN, which fails both comparisons, is rejected
        // too.
        if (!(g >= 0 && g <= 63))
            fail_number(c, "3.1", CLASS_OUT_OF_RANGE, "a computed delta code must land in 0..63");
        return base + (g - 32) / divisor;
    }
    if (is_digit_char(u)) {
        int e = read_digit(c, "a delta");
        return base + static_cast<double>(e - 32) / divisor;
    }
    fail_number(c, "3", CLASS_MALFORMED,
                "unexpected character where a delta coordinate is expected");
}

// ===========================================================================
// Integer slots and angles
// ===========================================================================

int read_slot(TokenCursor* c, RandomStream* stream, const char* slot) {
    if (list_pending(c) || peek(c) == '#') {
        bool literal = true;
        // Parsed here rather than inside next_list_entry, because the entry must be inspected
        // before it is consumed. parse_typed_list either adds at least one entry or throws, so the
        // read below does produce a value.
        if (!list_pending(c)) parse_typed_list(c);
        if (list_pending(c)) literal = c->list_entries[c->list_index].node == nullptr;
        double v = 0;
        next_list_entry(c, stream, &v);
        // 12 passes, while 12.5, -1 and 64 fall through to the errors below.
        if (v >= 0 && v <= 63 && v == std::trunc(v)) return static_cast<int>(v);
        // The slot's wording selects the diagnostic: a literal entry that fails in a slot whose
        // name contains "angle" is reported as reserved, not out of range. Rewording the names
        // passed by read_angle would change that.
        if (literal && std::strstr(slot, "angle") != nullptr)
            fail_token(c, "18.3", CLASS_RESERVED, LAYER_NUMBERS,
                       "spelling reserved for a later revision: a decimal angle in data >#... "
                       "(18.3)");
        fail_slot(c, "3", CLASS_OUT_OF_RANGE, "a # list entry in %s slot must be an integer 0..63",
                  slot);
    }
    Unit u = peek(c);
    if (u == 0) fail_slot(c, "3", CLASS_MALFORMED, "token ends where %s is expected", slot);
    if (u == '.')
        fail_slot(c, "3", CLASS_MALFORMED, "%s is never %s", peek(c, 1) == '.' ? "..dd" : ".dd",
                  slot);
    if (u == '=') fail_slot(c, "3", CLASS_MALFORMED, "= is never %s", slot);
    if (u == '?') {
        ++c->pos;
        return static_cast<int>(read_random_bound(c, stream, 1, false));
    }
    if (is_sentinel(u)) {
        ++c->pos;
        double g = std::floor(evaluate_node(c, sentinel_node(c, u), stream) + 0.5);
        if (!(g >= 0 && g <= 63))
            fail_slot(c, "3", CLASS_OUT_OF_RANGE, "computed %s out of range 0..63", slot);
        return static_cast<int>(g);
    }
    if (is_digit_char(u)) return read_digit(c, slot);
    fail_slot(c, "3", CLASS_MALFORMED, "unexpected character where %s is expected", slot);
}

// Numerator and denominator are read in separate statements because either may draw from the
// stream. As function arguments their order would be unspecified, and the same input could give
// different angles.
Rational read_angle(TokenCursor* c, RandomStream* stream) {
    int p = read_slot(c, stream, "an angle numerator");
    int q = read_slot(c, stream, "an angle denominator");
    if (q == 0) fail_number(c, "3", CLASS_OUT_OF_RANGE, "angle denominator q = 0");
    return rational_make(p, q);
}

// ===========================================================================
// Typed decimals
// ===========================================================================

bool scan_decimal(const Unit* units, size_t end, size_t* pos, bool sign_allowed, double* value) {
    // Works on a local index, so *pos and *value are untouched when no digit is found and the
    // caller can try another reading.
    size_t i = *pos;
    if (sign_allowed && i < end && (units[i] == '+' || units[i] == '-')) ++i;
    size_t digits = 0;
    while (i < end && is_decimal_digit(units[i])) ++i, ++digits;
    // The point is taken only when a digit follows it: "12." reads as 12 and leaves the point,
    // while ".5" is accepted with no digit before it.
    if (i + 1 < end && units[i] == '.' && is_decimal_digit(units[i + 1])) {
        ++i;
        while (i < end && is_decimal_digit(units[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    // The length includes any sign and point. An overlong run still succeeds and advances *pos but
    // yields 0, so callers must check the length before they use the value.
    size_t n = i - *pos;
    *value = n <= kMaxDecimalRun ? decimal_value(units + *pos, n) : 0;
    *pos = i;
    return true;
}

double decimal_value(const Unit* units, size_t count) {
    char text[kMaxDecimalRun];
    size_t n = 0;
    // from_chars takes a "-" but not a "+".
    for (size_t i = count > 0 && units[0] == '+' ? 1 : 0; i < count && n < sizeof text; ++i)
        text[n++] = static_cast<char>(units[i]);
    // from_chars leaves its output unchanged when it fails, so an empty or unrepresentable run
    // gives 0.
    double value = 0;
    std::from_chars(text, text + n, value);
    return value;
}

// Each way of writing the value is held to the domain in its own way: a range by its bounds, a
// bare '?' by adjusting the draw, and a computed or literal value by direct checks.
double read_typed(TokenCursor* c, RandomStream* stream, const TypedDomain& domain,
                  const char* slot) {
    Unit u = peek(c);
    // Only '?' with two digits after it is a range. With fewer it is a bare draw, and whatever
    // follows stays unread.
    if (u == '?' && is_digit_char(peek(c, 1)) && is_digit_char(peek(c, 2))) {
        int lo = digit_value(peek(c, 1));
        int hi = digit_value(peek(c, 2));
        c->pos += 3;
        if (hi < lo) fail_number(c, "3.1", CLASS_OUT_OF_RANGE, "?lohi with lo > hi");
        // Tests the bounds instead of the drawn number, so whether the token is accepted does not
        // depend on the random stream. For a positive domain, a low bound of 0 fails even if the
        // draw would have been larger.
        if ((domain.has_lower && lo < domain.lower) || (domain.positive && lo <= 0) ||
            (domain.has_upper && hi > domain.upper))
            fail_slot(c, "3.1", CLASS_OUT_OF_RANGE, "?lohi range leaves the domain of %s", slot);
        return static_cast<double>(stream_next_int(stream, lo, hi));
    }
    if (u == '?') {
        ++c->pos;
        double v = stream_next_unit(stream);
        // Maps a draw of 0 to 1, since a positive domain excludes zero.
        if (domain.positive) v = 1 - v;
        return domain.has_upper ? std::fmin(domain.upper, v) : v;
    }
    if (is_sentinel(u)) {
        ++c->pos;
        double v = evaluate_node(c, sentinel_node(c, u), stream);
        // Must come before the domain checks: NaN compares false with everything and would slip
        // through them.
        if (!in_range(v))
            fail_number(c, "3", CLASS_OUT_OF_RANGE, "computed typed value out of range (|v| <= 4096)");
        if (domain.positive && v <= 0)
            fail_slot(c, "3.1", CLASS_OUT_OF_RANGE, "computed %s must be positive", slot);
        if ((domain.has_lower && v < domain.lower) || (domain.has_upper && v > domain.upper))
            fail_slot(c, "3.1", CLASS_OUT_OF_RANGE, "computed %s outside its domain", slot);
        return v;
    }
    if (u == '.' && !is_decimal_digit(peek(c, 1)))
        fail_number(c, "3", CLASS_MALFORMED, "a . must be followed by a base-10 digit");
    // No sign is accepted here, unlike in # lists. These two tests also guarantee at least one
    // digit, which is why the result of scan_decimal can be ignored below.
    if (u != '.' && !is_decimal_digit(u))
        fail_slot(c, "3", CLASS_MALFORMED, "%s: expected a base-10 decimal", slot);
    size_t start = c->pos;
    double v = 0;
    scan_decimal(c->text, c->length, &c->pos, false, &v);
    // Has to run before the value is looked at, because scan_decimal reports 0 for a run too long
    // to convert.
    if (c->pos - start > kMaxDecimalLength)
        fail_number(c, "9", CLASS_OUT_OF_RANGE, "a typed decimal longer than 64 characters");
    if (!in_range(v)) fail_slot(c, "3", CLASS_OUT_OF_RANGE, "%s out of range", slot);
    if (domain.positive && v <= 0) fail_slot(c, "3.1", CLASS_OUT_OF_RANGE, "%s must be positive", slot);
    if ((domain.has_lower && v < domain.lower) || (domain.has_upper && v > domain.upper))
        fail_slot(c, "3.1", CLASS_OUT_OF_RANGE, "%s outside its range", slot);
    return v;
}

// ===========================================================================
// # lists
// ===========================================================================

void parse_typed_list(TokenCursor* c) {
    // The caller must be standing on the '#'. Computed entries are stored as nodes and evaluated
    // only when a slot takes them, so their evaluation follows the order in which slots are read.
    ++c->pos; // the '#'
    for (;;) {
        ListEntry entry{0, nullptr};
        Unit u = peek(c);
        if (is_sentinel(u)) {
            ++c->pos;
            entry.node = sentinel_node(c, u);
        } else {
            size_t start = c->pos;
            if (!scan_decimal(c->text, c->length, &c->pos, true, &entry.value))
                fail_number(c, "3", CLASS_MALFORMED,
                            "typed list requires a decimal or computed entry");
            if (c->pos - start > kMaxDecimalLength)
                fail_number(c, "9", CLASS_OUT_OF_RANGE, "a typed decimal longer than 64 characters");
            if (!in_range(entry.value))
                fail_number(c, "3", CLASS_OUT_OF_RANGE, "typed value out of range");
        }
        *arena_push(c->context, c->list_entries, c->list_count, c->list_capacity) = entry;
        // A comma can also separate ops, so it belongs to the list only if the next unit can begin
        // an entry. In "#1,2,P" the list takes 1 and 2 and leaves ",P" for the op chain.
        Unit after = peek(c, 1);
        bool continues = peek(c) == ',' &&
                         (is_sentinel(after) || after == '+' || after == '-' || after == '.' ||
                          is_decimal_digit(after));
        if (!continues) return;
        ++c->pos; // the ','
    }
}

double eval_list_entry(TokenCursor* c, const ListEntry& entry, RandomStream* stream) {
    double v = entry.value;
    if (entry.node != nullptr) v = c->dry_run ? 1 : evaluate_node(c, entry.node, stream);
    // Literals were checked when parsed, but a computed entry's value is first known here. The
    // return also turns a literal -0 into plain zero.
    if (!in_range(v)) fail_number(c, "3", CLASS_OUT_OF_RANGE, "computed typed entry out of range");
    return v == 0 ? 0.0 : v;
}

bool next_list_entry(TokenCursor* c, RandomStream* stream, double* value) {
    // A new '#' is parsed only after the earlier list is used up. With neither available the
    // function returns false and leaves *value alone.
    if (!list_pending(c) && peek(c) == '#') parse_typed_list(c);
    if (!list_pending(c)) return false;
    const ListEntry entry = c->list_entries[c->list_index++];
    *value = eval_list_entry(c, entry, stream);
    return true;
}

// Hands over entries unevaluated, so the caller decides when computed ones run. The destination
// needs room for the largest allowed count: extra entries are counted but not stored.
size_t read_literal_list(TokenCursor* c, ListEntry* destination, size_t capacity,
                         const size_t* allowed, size_t allowed_count, const char* slot) {
    parse_typed_list(c);
    // Used entries stay in the array, so the count is taken from list_index and not from the
    // start.
    size_t m = c->list_count - c->list_index;
    for (size_t i = 0; i < m && i < capacity; ++i)
        destination[i] = c->list_entries[c->list_index + i];
    // Marks the entries as consumed; otherwise later reads would find them pending and take them
    // before the text.
    c->list_index = c->list_count;
    for (size_t i = 0; i < allowed_count; ++i)
        if (allowed[i] == m) return m;
    // The comparison is with the slot's exact text, so a caller must pass this very string to get
    // the reserved diagnostic.
    if (std::strcmp(slot, "literal matrix") == 0 && (m == 8 || m == 9))
        fail_token(c, "18.4", CLASS_RESERVED, LAYER_NUMBERS,
                   "spelling reserved for a later revision: an 8- or 9-entry matrix, a projective "
                   "transform (18.4)");
    fail_slot(c, "3", CLASS_MALFORMED, "%s: wrong number of decimals (%zu)", slot, m);
}

ExpressionNode* read_captured_turn(TokenCursor* c) {
    // All three units are checked before the cursor moves, so an error marks the '#'. The '(' sets
    // this form apart from a typed list, whose entries cannot start with one.
    if (peek(c) != '#' || peek(c, 1) != '(' || !is_sentinel(peek(c, 2)))
        fail_at(c, "7.4", CLASS_MALFORMED, LAYER_NUMBERS, "expected captured scalar turn");
    c->pos += 2;
    // The node is returned without being evaluated, which is why no random stream is needed here.
    ExpressionNode* node = sentinel_node(c, next(c));
    if (peek(c) != ')') fail_at(c, "7.4", CLASS_MALFORMED, LAYER_NUMBERS, "unbalanced scalar turn");
    ++c->pos;
    return node;
}

} // namespace zek
