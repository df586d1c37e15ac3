// Fragment arguments: splitting, binding with defaults, and the arguments
// fixed once at binding time (random ranges, random values, computed values)
// so that every reference in the body sees the same value.
#include "compiler/expansion/expansion.h"

namespace zek {

// Cuts the text at commas outside parentheses, so "a,(b,c)," gives "a", "(b,c)" and an empty
// piece. An empty text still gives one empty piece, so a caller that means "no arguments" must not
// call this.
TextList split_arguments(CompileContext* context, Text text) {
    TextList pieces{};
    size_t depth = 0;
    size_t start = 0;
    // Runs one step past the last unit, so that the end of the text closes the final piece just as
    // a comma would.
    for (size_t i = 0; i <= text.count; ++i) {
        if (i < text.count) {
            Unit u = text.units[i];
            // A ) with nothing open is left as plain text; the unsigned depth must not drop below
            // zero, or later commas would stop splitting.
            if (u == '(') ++depth;
            else if (u == ')' && depth > 0) --depth;
            if (u != ',' || depth > 0) continue;
        }
        *arena_push(context, pieces.items, pieces.count, pieces.capacity) = slice(text, start, i);
        start = i + 1;
    }
    return pieces;
}

namespace {

[[noreturn]] __attribute__((format(printf, 4, 5))) void fail_argument(
    CompileContext* context, int32_t span_start, int32_t span_end, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record_diagnostic_v(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "expansion", span_start,
                        span_end, format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

bool contains_bracket(Text t) {
    for (size_t i = 0; i < t.count; ++i)
        if (t.units[i] == '[' || t.units[i] == ']') return true;
    return false;
}

// A one-unit text holding the sentinel of a constant fixed now.
Text fixed_constant(CompileContext* context, double value, int32_t span_start, int32_t span_end) {
    Unit* unit = arena_new_array<Unit>(context, 2);
    unit[0] = add_expression_node(context, constant_expression(context, value, span_start, span_end));
    return Text{unit, 1};
}

} // namespace

// Returns exactly one value per parameter, handled from left to right. That order is part of the
// result, because expansion and the draws below advance the same random stream.
TextList bind_arguments(CompileContext* context, RandomStream* stream, const FragmentDef* def,
                        const TextList* given, const Bindings& caller, int32_t span_start,
                        int32_t span_end, uint32_t depth) {
    size_t g = given ? given->count : 0;
    size_t arity = static_cast<size_t>(def->arity);
    if (g > arity)
        fail_argument(context, span_start, span_end, "fragment %c takes %d argument(s), %zu given",
                      def->name, def->arity, g);
    TextList bound{};
    arena_reserve(context, bound.items, bound.capacity, arity);
    for (size_t i = 0; i < arity; ++i) {
        Text text{nullptr, 0};
        // An empty piece counts as omitted: "(,5)" takes the default for the first parameter and 5
        // for the second.
        if (i < g && given->items[i].count > 0) {
            text = given->items[i];
        } else if (def->has_defaults && i < def->defaults.count && def->defaults.items[i].count > 0) {
            text = def->defaults.items[i];
        } else {
            fail_argument(context, span_start, span_end,
                          "fragment %c: argument %zu has no value and no default", def->name, i + 1);
        }
        // Outer parentheses only protect commas and come off once. "(a,b)" becomes "a,b", but
        // "(a)(b)" stays whole because its first ( does not match the last unit.
        if (text.count >= 2 && text.units[0] == '(' && matching_paren(text, 0) == text.count - 1)
            text = slice(text, 1, text.count - 1);
        if (contains_bracket(text))
            fail_argument(context, span_start, span_end, "an argument may not contain [ or ]");
        // References in the argument, or in a default, resolve against the caller's bindings,
        // since the new ones are still being built.
        Text value = expand_text(context, stream, text, caller, span_start, span_end, depth + 1,
                                 false, false);
        // Only a value that is exactly ? and two digits is a range; equal bounds are accepted.
        if (value.count == 3 && value.units[0] == '?' && is_digit_char(value.units[1]) &&
            is_digit_char(value.units[2])) {
            int lo = digit_value(value.units[1]);
            int hi = digit_value(value.units[2]);
            if (hi < lo)
                compile_fail(context, "3.1", CLASS_OUT_OF_RANGE, LAYER_NUMBERS, "argument", 0, 0,
                             "?lohi with lo > hi");
            double drawn = static_cast<double>(stream_next_int(stream, lo, hi));
            value = fixed_constant(context, drawn, span_start, span_end);
        } else if (value.count == 1 && is_sentinel(value.units[0])) {
            // A sentinel's distance from kSentinelBase is its node's index. Evaluating the node
            // here takes its random draws once, and a constant node replaces it.
            size_t k = static_cast<size_t>(value.units[0] - kSentinelBase);
            double now = evaluate_expression(context, context->expr_nodes[k], stream);
            value = fixed_constant(context, now, span_start, span_end);
        } else if (value.count == 1 && value.units[0] == '?') {
            value = fixed_constant(context, stream_next_unit(stream), span_start, span_end);
        }
        bound.items[bound.count++] = value;
    }
    return bound;
}

} // namespace zek
