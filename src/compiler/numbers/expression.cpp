// Expressions: `$( )` and `#( )` forms compiled once into a tree and
// evaluated at every read in binary64, strictly left to right, with every
// operation charged to the document's expression budget.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/numbers/numbers.h"

namespace zek {

namespace {

// Nesting of (, $( and function calls; the outer $( ) of the token does not
// count.  Bounds the compiler's and the evaluator's recursion.
constexpr int kMaxNesting = 16;

// The state of one recursive-descent parse. Each parse function starts at pos and leaves it on the
// first unit it did not use, so the caller decides whether that unit is legal there. Trees go into
// the context's arena and outlive this object, which sits on the stack of compile_expression. The
// spans serve only diagnostics.
struct Parser {
    CompileContext* context;
    const Unit* units;
    size_t length;
    size_t pos;
    const AtomTable* atoms;
    int32_t span_start;
    int32_t span_end;
    // Raised by enter and lowered when the matching ")" is read. A failure throws and abandons the
    // whole parser, so nothing restores the depth on that path.
    int depth;
};

// Records the diagnostic and then throws, which is why the parse functions return plain trees and
// no caller tests for an error.
[[noreturn]] __attribute__((format(printf, 4, 5))) void fail_expression(
    Parser& p, int32_t diag_class, int32_t layer, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record_diagnostic_v(p.context, "7.4", diag_class, layer, "expression", p.span_start,
                        p.span_end, format, arguments);
    // The argument list must be closed before the throw leaves the function.
    va_end(arguments);
    throw CompileUnwind{};
}

// The two conversion failures carry layer 1 and their own sections.
[[noreturn]] void fail_too_long(Parser& p) {
    compile_fail(p.context, "9", CLASS_OUT_OF_RANGE, LAYER_NUMBERS, "expression", p.span_start,
                 p.span_end, "a typed decimal longer than 64 characters");
}
[[noreturn]] void fail_constant_range(Parser& p) {
    compile_fail(p.context, "3", CLASS_OUT_OF_RANGE, LAYER_NUMBERS, "expression", p.span_start,
                 p.span_end, "typed constant out of range");
}

// Reads past the end give 0, so callers can look ahead without a bounds test and treat 0 as the
// end of the expression.
Unit at(const Parser& p, size_t k = 0) {
    size_t i = p.pos + k;
    return i < p.length ? p.units[i] : Unit{0};
}

bool matches(const Parser& p, const char* word) {
    size_t n = std::strlen(word);
    // The subtraction is unsigned and relies on pos never passing length. That holds because pos
    // moves only over units that were already seen to exist.
    if (p.length - p.pos < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (p.units[p.pos + i] != static_cast<unsigned char>(word[i])) return false;
    return true;
}

ExprTree* new_tree(Parser& p, ExprKind kind) {
    auto* t = static_cast<ExprTree*>(arena_alloc(p.context, sizeof(ExprTree)));
    // Only the kind is set here. The caller fills the fields that evaluate reads for that kind;
    // EXPR_RANDOM needs none.
    t->kind = kind;
    return t;
}

ExprTree* constant_tree(Parser& p, double value) {
    ExprTree* t = new_tree(p, EXPR_CONSTANT);
    t->value = value;
    return t;
}

void enter(Parser& p) {
    // The token's own outer form never calls enter, so sixteen levels inside it pass and the
    // seventeenth fails. The message spells the number out, so it must change together with
    // kMaxNesting.
    if (++p.depth > kMaxNesting)
        fail_expression(p, CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "expression nesting deeper than 16");
}

// Converts units [from, to) (ASCII digits, sign and point).
double convert(Parser& p, size_t from, size_t to) {
    // The length counts the sign and the point as well as the digits, and it is tested before
    // decimal_value, which accepts only runs of bounded length.
    if (to - from > kMaxDecimalLength) fail_too_long(p);
    double v = decimal_value(p.units + from, to - from);
    if (!std::isfinite(v)) fail_constant_range(p);
    return v;
}

size_t skip_decimal_digits(const Parser& p, size_t i) {
    while (i < p.length && is_decimal_digit(p.units[i])) ++i;
    return i;
}

ExprTree* parse_comparison(Parser& p);

// "sqrt(" "lerp(" "turnx(" "turny(": the arguments are comparisons.
ExprTree* parse_function(Parser& p, ExprKind kind, size_t name_length, uint32_t arity) {
    // The name length includes the opening parenthesis, so pos lands on the first argument.
    p.pos += name_length;
    enter(p);
    ExprTree* t = new_tree(p, kind);
    t->operands = arena_new_array<ExprTree*>(p.context, arity);
    t->operand_count = arity;
    for (uint32_t i = 0; i < arity; ++i) {
        t->operands[i] = parse_comparison(p);
        if (i + 1 < arity) {
            // Too few arguments fail here: lerp(1,2) shows ")" where the second comma belongs. Too
            // many fail at the closing test below: sqrt(1,2) shows "," there.
            if (at(p) != ',') fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE, "wrong function arity");
            ++p.pos;
        }
    }
    if (at(p) != ')')
        fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                        "wrong function arity or unbalanced parentheses");
    ++p.pos;
    --p.depth;
    return t;
}

// Parentheses add no node. The inner tree is returned as it is, so (5) stays a plain constant and
// expression_is_constant still accepts it.
ExprTree* parse_nested(Parser& p, size_t opener_length, const char* unbalanced) {
    p.pos += opener_length;
    enter(p);
    ExprTree* inner = parse_comparison(p);
    if (at(p) != ')') fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE, "%s", unbalanced);
    ++p.pos;
    --p.depth;
    return inner;
}

ExprTree* parse_atom_reference(Parser& p) {
    Unit letter = at(p, 1);
    int index = atom_index(letter);
    if (index < 0) fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE, "bad $ atom in expression");
    const AtomSlot& slot = p.atoms->slots[index];
    if (!slot.bound)
        fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE, "$%c is not bound in this expression",
                        static_cast<char>(letter));
    // This test must come before the numeric one: a slot that is too long is also not numeric, and
    // would otherwise get the wrong message.
    if (slot.too_long) fail_too_long(p);
    if (!slot.numeric)
        fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                        "$%c is not a numeric atom (one digit or an unsigned decimal)",
                        static_cast<char>(letter));
    p.pos += 2;
    // The atom's value is copied into the tree, so the tree is valid only for this binding. This
    // is why compile_expression does not share trees of texts that contain "$".
    return constant_tree(p, slot.value);
}

ExprTree* parse_primary(Parser& p) {
    // Function names are tried with their parenthesis before the single-letter case. A bare "sqrt"
    // falls through and fails there, because "s" is followed by another digit character.
    if (matches(p, "sqrt(")) return parse_function(p, EXPR_SQRT, 5, 1);
    if (matches(p, "lerp(")) return parse_function(p, EXPR_LERP, 5, 3);
    if (matches(p, "turnx(")) return parse_function(p, EXPR_TURNX, 6, 1);
    if (matches(p, "turny(")) return parse_function(p, EXPR_TURNY, 6, 1);
    Unit u = at(p);
    if (u == '#') {
        // The sign after # belongs to the constant: #-5 is a single constant of -5, whereas -5 is
        // a negation node around 5 and costs an operation.
        size_t start = p.pos + 1;
        size_t i = start;
        if (i < p.length && (p.units[i] == '+' || p.units[i] == '-')) ++i;
        if (i >= p.length || !is_decimal_digit(p.units[i]))
            fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                            "# must be followed by a decimal in an expression");
        i = skip_decimal_digits(p, i);
        // The point is taken only when a digit follows. In "5." it stays unread and the caller
        // rejects it as an unexpected character.
        if (i + 1 < p.length && p.units[i] == '.' && is_decimal_digit(p.units[i + 1]))
            i = skip_decimal_digits(p, i + 1);
        double v = convert(p, start, i);
        p.pos = i;
        return constant_tree(p, v);
    }
    if (u == '$') {
        if (at(p, 1) == '(') return parse_nested(p, 2, "unbalanced $( in expression");
        return parse_atom_reference(p);
    }
    if (u == '(') return parse_nested(p, 1, "unbalanced ( in expression");
    if (u == '?') {
        ++p.pos;
        return new_tree(p, EXPR_RANDOM);
    }
    if (is_decimal_digit(u) || u == '.') {
        size_t start = p.pos;
        size_t i = skip_decimal_digits(p, start);
        bool has_digits = i > start;
        // Also covers ".5", where no digits come before the point and has_digits is still false.
        if (i + 1 < p.length && p.units[i] == '.' && is_decimal_digit(p.units[i + 1])) {
            i = skip_decimal_digits(p, i + 1);
            has_digits = true;
        }
        if (!has_digits)
            fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                            "a decimal point must be followed by digits in expression");
        // A "-" is also a digit character of the alphabet but is deliberately not tested here,
        // since 5-3 must remain a subtraction.
        if (i < p.length && (is_letter(p.units[i]) || p.units[i] == '_'))
            fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                            "a letter directly after a number in expression (a packed letter is "
                            "a value of its own)");
        double v = convert(p, start, i);
        p.pos = i;
        return constant_tree(p, v);
    }
    if (is_letter(u) || u == '_') {
        Unit after = at(p, 1);
        // The exception for "-" lets a-1 parse as 36 minus 1. Something like ab or a.5 is refused
        // instead of being read as two values.
        if (after == '.' || (is_digit_char(after) && after != '-'))
            fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                            "a packed letter digit stands alone in an expression");
        ++p.pos;
        // Letters and "_" take their alphabet value: A is 10, a is 36 and _ is 63.
        return constant_tree(p, digit_value(u));
    }
    if (u == 0)
        fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                        "expression ends where a value is expected");
    fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE, "unexpected character in expression");
}

// atom := { "-" } primary
ExprTree* parse_atom(Parser& p) {
    // Dashes are counted in a loop, not by recursion, so a long run of them uses neither stack nor
    // nesting depth. In 2--3 the chain takes the first dash as its operator and this loop takes
    // the second, giving 5.
    uint32_t dashes = 0;
    while (at(p) == '-') {
        ++dashes;
        ++p.pos;
    }
    ExprTree* primary = parse_primary(p);
    if (dashes == 0) return primary;
    ExprTree* t = new_tree(p, EXPR_NEGATE);
    t->negations = dashes;
    t->left = primary;
    return t;
}

// A left-to-right chain of one precedence level.
ExprTree* parse_chain(Parser& p, ExprTree* (*operand)(Parser&), const char* ops) {
    ExprTree* first = operand(p);
    // The test for 0 is needed because strchr finds the terminating zero of ops, which would make
    // the end of the text look like an operator. A lone operand is returned without a chain node.
    if (at(p) == 0 || std::strchr(ops, at(p)) == nullptr) return first;
    ExprTree* chain = new_tree(p, EXPR_CHAIN);
    size_t capacity = 0;
    ExprTree** operands = nullptr;
    uint8_t* operators = nullptr;
    size_t count = 0;
    size_t op_capacity = 0;
    size_t op_count = 0;
    *arena_push(p.context, operands, count, capacity) = first;
    while (at(p) != 0 && std::strchr(ops, at(p)) != nullptr) {
        *arena_push(p.context, operators, op_count, op_capacity) = static_cast<uint8_t>(at(p));
        ++p.pos;
        *arena_push(p.context, operands, count, capacity) = operand(p);
    }
    // Operator i joins operand i and operand i + 1. For 8-3-2 the arrays hold 8, 3, 2 and two
    // minus signs, which evaluate folds from the left: 5, then 3.
    chain->operands = operands;
    chain->operators = operators;
    chain->operand_count = static_cast<uint32_t>(count);
    return chain;
}

// product := atom { ("*" | "/" | "%") atom }
ExprTree* parse_product(Parser& p) { return parse_chain(p, parse_atom, "*/%"); }
// sum := product { ("+" | "-") product }
ExprTree* parse_sum(Parser& p) { return parse_chain(p, parse_product, "+-"); }

// comparison := sum [ ("<" | "=" | ">") sum ]
ExprTree* parse_comparison(Parser& p) {
    ExprTree* left = parse_sum(p);
    Unit u = at(p);
    // At most one comparison is taken per level. In 1<2<3 the second "<" stays unread and the
    // caller rejects it, while (1<2)<3 is accepted.
    if (u != '<' && u != '=' && u != '>') return left;
    ++p.pos;
    ExprTree* t = new_tree(p, EXPR_COMPARE);
    t->op = static_cast<uint8_t>(u);
    t->left = left;
    t->right = parse_sum(p);
    return t;
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

[[noreturn]] void fail_eval(CompileContext* context, const ExpressionNode* node,
                            const char* message, int32_t diag_class = CLASS_OUT_OF_RANGE) {
    // The node may be null, since apply_operator passes on whatever its caller gave; the span is
    // then 0 to 0.
    compile_fail(context, "7.4", diag_class, LAYER_STRUCTURE, "expression",
                 node ? node->span_start : 0, node ? node->span_end : 0, "%s", message);
}

void spend(CompileContext* context, const ExpressionNode* node) {
    // Counts first and compares afterwards, so exactly expression_limit operations are allowed.
    // The counter lives in the context and adds up over all evaluations made with it.
    if (++context->expression_ops_used > context->expression_limit)
        compile_fail(context, "9", CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "expression",
                     node ? node->span_start : 0, node ? node->span_end : 0,
                     "expression operation budget exceeded");
}

double finite_or_fail(CompileContext* context, const ExpressionNode* node, double v) {
    if (!std::isfinite(v)) fail_eval(context, node, "non-finite value in expression");
    return v;
}

// Negative zero compares equal to zero and is replaced by positive zero; any other value passes
// unchanged.
double positive_zero(double v) { return v == 0 ? 0.0 : v; }

// Operands are evaluated left to right, and that order must stay: each "?" advances the stream, so
// swapping two operands would change which draw each one gets. Constants cost nothing. The tree is
// only read, so it can be evaluated repeatedly and shared between nodes.
double evaluate(CompileContext* context, const ExpressionNode* node, const ExprTree* t,
                RandomStream* stream) {
    switch (t->kind) {
    case EXPR_CONSTANT:
        return t->value;
    case EXPR_RANDOM:
        spend(context, node);
        return stream_next_unit(stream);
    case EXPR_NEGATE: {
        // Each written dash is charged, although only the parity matters for the result: ---x
        // costs three operations and gives -x.
        for (uint32_t i = 0; i < t->negations; ++i) spend(context, node);
        double v = evaluate(context, node, t->left, stream);
        return t->negations % 2 ? -v : v;
    }
    case EXPR_COMPARE: {
        double l = evaluate(context, node, t->left, stream);
        double r = evaluate(context, node, t->right, stream);
        spend(context, node);
        return apply_operator(context, t->op, l, r, node);
    }
    case EXPR_CHAIN: {
        double v = evaluate(context, node, t->operands[0], stream);
        for (uint32_t i = 1; i < t->operand_count; ++i) {
            double r = evaluate(context, node, t->operands[i], stream);
            spend(context, node);
            v = apply_operator(context, t->operators[i - 1], v, r, node);
        }
        return v;
    }
    case EXPR_SQRT: {
        double x = evaluate(context, node, t->operands[0], stream);
        spend(context, node);
        // Negative zero passes this test, and its root is again negative zero, which positive_zero
        // then clears.
        if (x < 0) fail_eval(context, node, "sqrt requires a nonnegative argument");
        return positive_zero(std::sqrt(x));
    }
    case EXPR_LERP: {
        double a = evaluate(context, node, t->operands[0], stream);
        double b = evaluate(context, node, t->operands[1], stream);
        double u = evaluate(context, node, t->operands[2], stream);
        // One charge for each arithmetic step below. lerp(10,20,0.25) gives c = 0.75, p = 7.5, q =
        // 5 and the result 12.5. The weight is not clamped, so a weight of 2 gives 30.
        for (int i = 0; i < 4; ++i) spend(context, node);
        double c = finite_or_fail(context, node, 1 - u);
        double p = finite_or_fail(context, node, c * a);
        double q = finite_or_fail(context, node, u * b);
        return positive_zero(finite_or_fail(context, node, p + q));
    }
    case EXPR_TURNX:
    case EXPR_TURNY: {
        double turns = evaluate(context, node, t->operands[0], stream);
        spend(context, node);
        // The range is tested before wrapping, so a huge turn fails instead of being reduced. NaN
        // needs the isfinite test, because it would pass the magnitude comparison.
        if (!std::isfinite(turns) || std::fabs(turns) > kMaxMagnitude)
            fail_eval(context, node, "turn component requires a finite turn within magnitude 4096");
        SinCos sc = turn_sincos(wrap_turn(turns));
        return positive_zero(t->kind == EXPR_TURNX ? sc.cos : sc.sin);
    }
    }
    return 0;
}

// A nested $( counts as well, although it names no atom. Such a text merely loses sharing, and its
// tree is still correct.
bool names_an_atom(const Unit* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] == '$') return true;
    return false;
}

} // namespace

// Digits take slots 0 to 9 and a to z take 10 to 35, which fills the 36 slots of AtomTable.
// Uppercase letters have no slot.
int atom_index(Unit letter) {
    if (letter >= '0' && letter <= '9') return letter - '0';
    if (is_lower(letter)) return 10 + (letter - 'a');
    return -1;
}

void bind_atom_text(CompileContext* context, AtomSlot* slot, Text text) {
    *slot = AtomSlot{0, 1, 0, 0};
    // Tested first, so a single character always has its alphabet value: "a" binds 36 and "-"
    // binds 62.
    if (text.count == 1 && is_digit_char(text.units[0])) {
        slot->numeric = 1;
        slot->value = digit_value(text.units[0]);
        return;
    }
    if (is_unsigned_decimal(text.units, text.count)) {
        if (text.count > kMaxDecimalLength) {
            // Only noted here. The failure is raised when an expression names the atom, so a long
            // text that no expression reads does no harm.
            slot->too_long = 1;
            return;
        }
        slot->numeric = 1;
        slot->value = decimal_value(text.units, text.count);
        return;
    }
    if (text.count == 1 && is_sentinel(text.units[0])) {
        size_t k = text.units[0] - kSentinelBase;
        double value = 0;
        // Only a plain constant is taken over. For any other expression the slot stays bound but
        // not numeric, and naming it in an expression fails.
        if (k < context->expr_count && expression_is_constant(context->expr_nodes[k], &value)) {
            slot->numeric = 1;
            slot->value = value;
        }
    }
}

ExpressionNode* compile_expression(CompileContext* context, const Unit* text, size_t length,
                                   const AtomTable* atoms, int32_t span_start, int32_t span_end) {
    // A token in a repeated body is expanded once per copy, and with it
    // every expression it holds.  One that names no $ atom parses to the
    // same tree every time (a tree is only read afterwards), so that tree is
    // kept and shared: a 2000-operation expression run a hundred thousand
    // times must not allocate a hundred thousand trees.
    const bool shared = compile_shortcuts() && !names_an_atom(text, length);
    ExprTree* const* kept =
        shared ? text_memo_find(context->expression_memo, text, length) : nullptr;
    ExprTree* tree = kept != nullptr ? *kept : nullptr;
    if (tree == nullptr) {
        Parser p{context, text, length, 0, atoms, span_start, span_end, 0};
        tree = parse_comparison(p);
        // parse_comparison stops at the first unit it cannot use, so leftover text such as a stray
        // ")" has to be refused here. This comes before text_memo_add, so only complete parses are
        // kept.
        if (p.pos < p.length)
            fail_expression(p, CLASS_MALFORMED, LAYER_STRUCTURE,
                            "unexpected character in expression");
        if (shared) text_memo_add(context, context->expression_memo, text, length, tree);
    }
    // Each use gets a node of its own even when the tree is shared, so that evaluation failures
    // report the span of that use. The node keeps the text pointer, not a copy.
    auto* node = static_cast<ExpressionNode*>(arena_alloc(context, sizeof(ExpressionNode)));
    *node = ExpressionNode{text, length, tree, span_start, span_end};
    return node;
}

double evaluate_expression(CompileContext* context, const ExpressionNode* node,
                           RandomStream* stream) {
    return evaluate(context, node, node->tree, stream);
}

double apply_operator(CompileContext* context, Unit op, double l, double r,
                      const ExpressionNode* node) {
    double v = 0;
    switch (op) {
    case '+': v = l + r; break;
    case '-': v = l - r; break;
    case '*': v = l * r; break;
    case '/':
        // Tested before dividing so that the message names the cause; otherwise finite_or_fail
        // would report only a non-finite value. Negative zero is caught too.
        if (r == 0) fail_eval(context, node, "division by zero in expression");
        v = l / r;
        break;
    case '%':
        if (r == 0) fail_eval(context, node, "modulo by zero in expression");
        // fmod takes the sign of the left operand: -7 % 3 gives -1 here, and the next step adds 3
        // to make 2. Likewise 7 % -3 goes from 1 to -2.
        v = std::fmod(l, r);
        // Floored: a non-zero result takes the sign of the divisor.
        if (v != 0 && std::signbit(v) != std::signbit(r)) v = v + r;
        break;
    case '<': v = l < r ? 1 : 0; break;
    case '>': v = l > r ? 1 : 0; break;
    // Equality is exact in binary64, so 0.1+0.2=0.3 gives 0.
    case '=': v = l == r ? 1 : 0; break;
    default: break;
    }
    return finite_or_fail(context, node, v);
}

// True for 5, (5) and #-5, but not for -5 or 2+3, as nothing is folded. The output is left
// untouched when the answer is false.
bool expression_is_constant(const ExpressionNode* node, double* value) {
    if (node == nullptr || node->tree == nullptr || node->tree->kind != EXPR_CONSTANT) return false;
    *value = node->tree->value;
    return true;
}

Unit add_expression_node(CompileContext* context, ExpressionNode* node) {
    // The limit equals the width of the sentinel range: node 4095 becomes 0xEFFF, and one more
    // would give 0xF000, which is_sentinel does not recognise.
    if (context->expr_count >= kMaxExpressionNodes)
        compile_fail(context, "9", CLASS_OUT_OF_RANGE, LAYER_STRUCTURE, "budget", 0, 0,
                     "expression value nodes live in one token exceed 4096");
    // The index is taken before arena_push, which raises expr_count.
    size_t k = context->expr_count;
    *arena_push(context, context->expr_nodes, context->expr_count, context->expr_capacity) = node;
    return static_cast<Unit>(kSentinelBase + k);
}

// Builds the node without a parse, so it has no source text and costs no operation when evaluated.
ExpressionNode* constant_expression(CompileContext* context, double value, int32_t span_start,
                                    int32_t span_end) {
    auto* tree = static_cast<ExprTree*>(arena_alloc(context, sizeof(ExprTree)));
    tree->kind = EXPR_CONSTANT;
    tree->value = value;
    auto* node = static_cast<ExpressionNode*>(arena_alloc(context, sizeof(ExpressionNode)));
    *node = ExpressionNode{nullptr, 0, tree, span_start, span_end};
    return node;
}

} // namespace zek
