// The fragment definition pass: takes every top-level `[X ... ]` block out of
// the token stream, checks it and records it in the fragment table.  It runs
// once, in document order, before any statement, so a fragment can refer only
// to fragments defined above it.
#include "compiler/frame/frame.h"

#include <cstring>

#include "compiler/expansion/expansion.h"
#include "compiler/numbers/digits.h"

namespace zek {

namespace {

// Records the diagnostic against the given token's span, then unwinds by exception, so checks
// below need no error return. va_end has to come before the throw.
[[noreturn]] __attribute__((format(printf, 3, 4))) void fail_definition(
    CompileContext* context, const Token& at, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record_diagnostic_v(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "definition",
                        at.span_start, at.span_end, format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

// The screened source between `from` and `to`, comments dropped (the line
// breaks that end them stay), then trimmed of white space.
Text body_text(CompileContext* context, size_t from, size_t to) {
    // Both texts are indexed by the same source offsets: comment marks are looked for in the raw
    // text, while the units kept come from the screened one.
    const char* raw = context->source;
    Text screened = context->screened;
    bool has_comment = false;
    for (size_t p = from; p + 1 < to; ++p)
        if (raw[p] == '/' && raw[p + 1] == '/') {
            has_comment = true;
            break;
        }
    // Without a comment the body is a plain slice and nothing is copied.
    Text body = slice(screened, from, to);
    if (has_comment) {
        Unit* units = arena_new_array<Unit>(context, to - from + 1);
        size_t n = 0;
        size_t p = from;
        while (p < to) {
            if (p + 1 < to && raw[p] == '/' && raw[p + 1] == '/') {
                while (p < to && raw[p] != '\n' && raw[p] != '\r') ++p;
                // The skip stops at the line break, which is then copied, so the text on either
                // side of a comment does not run together.
                continue;
            }
            units[n++] = screened.units[p++];
        }
        body = Text{units, n};
    }
    size_t a = 0;
    size_t b = body.count;
    while (a < b && is_white(body.units[a])) ++a;
    while (b > a && is_white(body.units[b - 1])) --b;
    return slice(body, a, b);
}

// Keeps a running depth instead of comparing totals, so "][" is refused at its first unit although
// the counts match. The body may then be empty or hold balanced pairs only.
void check_brackets(CompileContext* context, const Token& opener, FragmentDef* def) {
    size_t open = 0;
    for (size_t i = 0; i < def->body.count; ++i) {
        if (def->body.units[i] == '[') ++open;
        else if (def->body.units[i] == ']') {
            if (open == 0)
                fail_definition(context, opener, "unbalanced ] in the body of %c", def->name);
            --open;
        }
    }
    if (open != 0) fail_definition(context, opener, "unbalanced [ in the body of %c", def->name);
}

// A reference is '@' or '$' followed by a capital, and its fragment must already be in the table.
// The fragment being defined is not there yet, so its own name is compared separately: '@' may
// name it, '$' may not.
void check_references(CompileContext* context, const Token& opener, const FragmentDef* def) {
    Text b = def->body;
    if (b.count < 2) return;
    for (size_t x = 0; x + 1 < b.count; ++x) {
        Unit u = b.units[x];
        Unit next = b.units[x + 1];
        if ((u == '#' || u == '$') && next == '(') {
            // A parenthesised group after '#' or '$' is stepped over whole, so capitals inside it
            // are not taken as references by this check.
            size_t close = matching_paren(b, x + 1);
            if (close == b.count) return;
            x = close; // the loop steps past the ')'
            continue;
        }
        if ((u == '@' || u == '$') && is_upper(next)) {
            if (u == '$' && next == def->name)
                fail_definition(context, opener, "fragment %c pastes itself", def->name);
            if (next != def->name && context->fragments[next - 'A'] == nullptr)
                fail_definition(context, opener, "fragment %c references %c, which is not yet defined",
                                def->name, next);
        }
    }
}

// Returns the largest digit used, not the number of different parameters: a body with only $3
// gives 3, and one with none gives 0. A single digit is read, so $12 counts as $1, and $0 is
// ignored.
int32_t highest_parameter(Text body) {
    int32_t m = 0;
    for (size_t i = 0; i + 1 < body.count; ++i)
        if (body.units[i] == '$' && body.units[i + 1] >= '1' && body.units[i + 1] <= '9')
            m = body.units[i + 1] - '0' > m ? body.units[i + 1] - '0' : m;
    return m;
}

bool contains_bracket(Text t) {
    for (size_t i = 0; i < t.count; ++i)
        if (t.units[i] == '[' || t.units[i] == ']') return true;
    return false;
}

// Reads the definition opened at tokens[t]; returns the index after its "]".
size_t read_definition(CompileContext* context, const Token* tokens, size_t count, size_t t,
                       int depth) {
    // The new fragment enters the table only as the last step, after every check has passed, so
    // the checks see just the fragments above it.
    const Token& opener = tokens[t];
    Text o = token_text(opener);
    if (depth > 0)
        fail_definition(context, opener,
                        "a definition inside a scope (definitions are top level only)");
    // The opener is a single token: the bracket, a capital, and then either nothing or a defaults
    // list starting right at the third unit.
    if (o.count < 2 || !is_upper(o.units[1]) || (o.count > 2 && o.units[2] != '('))
        fail_definition(context, opener, "bad fragment opener");
    auto* def = static_cast<FragmentDef*>(arena_alloc(context, sizeof(FragmentDef)));
    def->name = static_cast<uint8_t>(o.units[1]);
    if (o.count > 2) {
        // The parenthesis that closes the list must be the token's last unit, so "[A(1)2" is
        // refused.
        if (matching_paren(o, 2) != o.count - 1)
            fail_definition(context, opener, "bad defaults list on a fragment opener");
        // An empty list still counts as declared: "[A()" fixes the arity at 0 and makes $1 an
        // error, while "[A" takes its arity from the body.
        def->has_defaults = 1;
        Text defaults = slice(o, 3, o.count - 1);
        if (defaults.count > 0) def->defaults = split_arguments(context, defaults);
    }
    // Nested definitions are refused on the way, so the first token that is exactly "]" closes
    // this one.
    size_t close = t + 1;
    for (; close < count; ++close) {
        Text body_token = token_text(tokens[close]);
        if (text_equals(body_token, "]")) break;
        if (body_token.count > 0 && body_token.units[0] == '[')
            fail_definition(context, tokens[close], "a definition inside a definition body");
    }
    if (close == count)
        fail_definition(context, opener, "unclosed fragment definition [%c", def->name);
    // The body is cut from the source between the two tokens' spans, not rebuilt from the tokens,
    // so the spacing inside it survives.
    def->body = body_text(context, static_cast<size_t>(opener.span_end),
                          static_cast<size_t>(tokens[close].span_start));
    def->span_start = opener.span_start;
    def->span_end = tokens[close].span_end;
    if (context->fragments[def->name - 'A'] != nullptr)
        fail_definition(context, opener, "fragment %c redefined", def->name);
    check_brackets(context, opener, def);
    check_references(context, opener, def);
    int32_t m = highest_parameter(def->body);
    if (def->has_defaults) {
        // With two defaults, a body using $3 fails because 3 > 2. Using fewer is fine, and the
        // arity is still 2.
        if (static_cast<size_t>(m) > def->defaults.count)
            fail_definition(context, opener, "fragment %c uses a parameter above its declared arity",
                            def->name);
        for (size_t i = 0; i < def->defaults.count; ++i)
            if (contains_bracket(def->defaults.items[i]))
                fail_definition(context, opener, "a default may not contain [ or ]");
        def->arity = static_cast<int32_t>(def->defaults.count);
    } else {
        def->arity = m;
    }
    context->fragments[def->name - 'A'] = def;
    return close + 1;
}

} // namespace

// Splits the stream in two: definitions go into the fragment table, and all other tokens are
// returned in their original order.
TokenList collect_definitions(CompileContext* context, const Token* tokens, size_t count) {
    TokenList main_tokens{};
    int depth = 0;
    size_t t = 0;
    while (t < count) {
        Text text = token_text(tokens[t]);
        // An opening brace has to be the whole token, but a closing one only has to come first, so
        // a token with more text after the '}' still ends its scope.
        if (text_equals(text, "{")) ++depth;
        else if (text.count > 0 && text.units[0] == '}') --depth;
        if (text.count > 0 && text.units[0] == '[') {
            // Continues after the closing bracket, so the body's tokens never reach the returned
            // list.
            t = read_definition(context, tokens, count, t, depth);
            continue;
        }
        // read_definition consumes the bracket that ends each definition, so one met here has no
        // opener.
        if (text_equals(text, "]")) fail_definition(context, tokens[t], "a stray ]");
        token_list_push(context, &main_tokens, tokens[t]);
        ++t;
    }
    return main_tokens;
}

} // namespace zek
