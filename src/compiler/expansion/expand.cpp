// The expansion engine.  Expansion is purely textual and runs once per token
// occurrence.  Every unit it produces is charged to the document's text
// budget before it is produced (a repeated paste charges each copy before
// expanding it), and nesting stops at eight levels, so neither memory nor
// time can grow past what the profile allows.
#include "compiler/expansion/expansion.h"

namespace zek {

namespace {

// Output under construction in arena memory: `count` units are written and `capacity` are
// available. Nested expansions append to the same buffer, so `units` may move whenever it grows.
struct UnitBuffer {
    Unit* units;
    size_t count;
    size_t capacity;
};

void put(CompileContext* context, UnitBuffer& out, Unit u) {
    *arena_push(context, out.units, out.count, out.capacity) = u;
}

// Reserves the whole length once, then copies without further checks.
void put_text(CompileContext* context, UnitBuffer& out, Text t) {
    if (t.count == 0) return;
    arena_reserve(context, out.units, out.capacity, out.count + t.count);
    for (size_t i = 0; i < t.count; ++i) out.units[out.count + i] = t.units[i];
    out.count += t.count;
}

// State of one pass over one text. `bindings` and `out` are references that must outlive the pass.
// The two space flags tell whether white space or a token edge borders the text on either side,
// which decides how repeated pastes are joined.
struct Scan {
    CompileContext* context;
    RandomStream* stream;
    Text text;
    const Bindings& bindings;
    int32_t span_start;
    int32_t span_end;
    uint32_t depth;
    bool space_before;
    bool space_after;
    UnitBuffer& out;
    // Depends on `bindings`, so it belongs to this pass alone and cannot be shared with a nested
    // one.
    AtomTable atoms;
    bool atoms_ready;
};

[[noreturn]] __attribute__((format(printf, 5, 6))) void fail_scan(Scan& s, const char* section,
                                                                 int32_t diag_class,
                                                                 const char* category,
                                                                 const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record_diagnostic_v(s.context, section, diag_class, LAYER_STRUCTURE, category, s.span_start,
                        s.span_end, format, arguments);
    va_end(arguments);
    throw CompileUnwind{};
}

[[noreturn]] void fail_expansion(Scan& s, const char* message, int32_t diag_class = CLASS_MALFORMED) {
    fail_scan(s, "7.3", diag_class, "expansion", "%s", message);
}

// True when there is nothing to expand. A # without ( is plain text, while a lone ] still forces
// the full scan, which is where it gets reported.
bool takes_fast_path(Text t) {
    for (size_t i = 0; i < t.count; ++i) {
        Unit u = t.units[i];
        if (u == '$' || u == '[' || u == ']') return false;
        if (u == '#' && i + 1 < t.count && t.units[i + 1] == '(') return false;
    }
    return true;
}

void charge(Scan& s, size_t n) { charge_text(s.context, n); }

void expand_into(CompileContext* context, RandomStream* stream, Text text,
                 const Bindings& bindings, int32_t span_start, int32_t span_end, uint32_t depth,
                 bool space_before, bool space_after, UnitBuffer& out);

// "#(" or "$(" at i: compile the text between the parentheses into a node.
size_t expand_expression(Scan& s, size_t i, bool captured) {
    // Both spellings are two units long, so the parenthesis is at i + 1. For "$(a+b)" at 0,
    // `close` is 5, the inner length is 5 - 0 - 2 = 3, and scanning resumes at 6.
    size_t close = matching_paren(s.text, i + 1);
    if (close == s.text.count)
        fail_scan(s, "7.4", CLASS_MALFORMED, "expression", "%s",
                  captured ? "unbalanced scalar turn" : "unbalanced $( in expression");
    // Built at the first expression and reused by later ones in this text, so texts without
    // expressions never pay for it.
    if (!s.atoms_ready) {
        s.atoms = build_atom_table(s.context, s.bindings);
        s.atoms_ready = true;
    }
    ExpressionNode* node = compile_expression(s.context, s.text.units + i + 2, close - i - 2,
                                              &s.atoms, s.span_start, s.span_end);
    Unit sentinel = add_expression_node(s.context, node);
    // A captured turn keeps its "#(" and ")" around the sentinel, so the result can still be told
    // from a plain computed value.
    if (captured) {
        put(s.context, s.out, '#');
        put(s.context, s.out, '(');
        put(s.context, s.out, sentinel);
        put(s.context, s.out, ')');
    } else {
        put(s.context, s.out, sentinel);
    }
    charge(s, 1);
    return close + 1;
}

// "$X", an optional "(arguments)", an optional "*d".
size_t expand_paste(Scan& s, size_t i) {
    CompileContext* c = s.context;
    Unit letter = s.text.units[i + 1];
    size_t at = i + 2;
    TextList given{};
    bool has_list = false;
    if (at < s.text.count && s.text.units[at] == '(') {
        size_t close = matching_paren(s.text, at);
        if (close == s.text.count) fail_expansion(s, "unbalanced ( in an argument list");
        Text inside = slice(s.text, at + 1, close);
        // "$A()" is treated like "$A": every parameter falls back to its default.
        if (inside.count > 0) {
            given = split_arguments(c, inside);
            has_list = true;
        }
        at = close + 1;
    }
    // Only one digit is read: in "$A*12" the count is 1 and the 2 stays behind as ordinary text.
    uint32_t copies = 1;
    if (at < s.text.count && s.text.units[at] == '*') {
        if (at + 1 >= s.text.count || !is_digit_char(s.text.units[at + 1]))
            fail_expansion(s, "a text repeat count is one literal digit");
        copies = static_cast<uint32_t>(digit_value(s.text.units[at + 1]));
        at += 2;
    }
    const FragmentDef* def = defined_fragment(c, letter);
    if (def == nullptr)
        fail_scan(s, "7.3", CLASS_MALFORMED, "expansion", "fragment %c is not defined",
                  static_cast<char>(letter));
    // This is also what ends a fragment that pastes itself. It comes before binding, because
    // arguments are expanded one level deeper too.
    if (s.depth + 1 > kMaxExpansionDepth)
        fail_expansion(s, "fragment paste deeper than 8", CLASS_OUT_OF_RANGE);
    // Bound once, ahead of the copies, so with "$A(?19)*3" all three copies see the same drawn
    // number.
    TextList bound = bind_arguments(c, s.stream, def, has_list ? &given : nullptr, s.bindings,
                                    s.span_start, s.span_end, s.depth);

    // The step records which fragment was being pasted around this one. Past kMaxTrailSteps steps
    // are dropped, but `paste_in_progress` is still updated and is put back after the last copy.
    uint8_t previous = c->paste_in_progress;
    if (c->trail_count < kMaxTrailSteps)
        *arena_push(c, c->trail_steps, c->trail_count, c->trail_capacity) =
            ExpansionStep{def->name, def->span_start, def->span_end, previous};
    c->paste_in_progress = def->name;

    // At either end of the text the neighbour is unknown here, so the caller's flag stands in for
    // it. A paste with space on both sides is a word of its own and its copies are separated: with
    // body "xy", "$A*2" gives "xy xy", but "b$A*2" gives "bxyxy".
    bool before = i == 0 ? s.space_before : is_white(s.text.units[i - 1]);
    bool after = at == s.text.count ? s.space_after : is_white(s.text.units[at]);
    bool alone = before && after;
    for (uint32_t l = 0; l < copies; ++l) {
        charge(s, def->body.count);
        // The body sees only its own arguments, with the copy number as $0; the caller's bindings
        // are not visible inside it.
        Bindings inner{l, bound.items, bound.count};
        // Each copy expands straight onto the end of this text: a copy of
        // a copy of a copy is written once, not once per level.
        if (alone && l > 0) put(c, s.out, ' ');
        // The first copy inherits the real left neighbour and the last the real right one. Edges
        // between copies count as spaced only if a separator is written there, so nested pastes
        // join correctly.
        expand_into(c, s.stream, def->body, inner, s.span_start, s.span_end, s.depth + 1,
                    l == 0 ? before : alone, l + 1 == copies ? after : alone, s.out);
    }
    c->paste_in_progress = previous;
    return at;
}

// "[" inner "]*d"
size_t expand_inline(Scan& s, size_t i) {
    // Copies are written with no space between them, and both flags are false to match: "[$0]*3"
    // gives the digits for 0, 1 and 2 side by side.
    size_t close = matching_close(s.text, i, '[', ']');
    if (close == s.text.count) fail_expansion(s, "unbalanced [ in an inline fragment");
    // The repeat is mandatory, so "[ab]" without *n fails; the first test keeps the two lookups
    // after it inside the text.
    if (close + 2 >= s.text.count || s.text.units[close + 1] != '*' ||
        !is_digit_char(s.text.units[close + 2]))
        fail_expansion(s, "an inline fragment needs a literal *n repeat");
    uint32_t copies = static_cast<uint32_t>(digit_value(s.text.units[close + 2]));
    if (s.depth + 1 > kMaxExpansionDepth)
        fail_expansion(s, "fragment paste deeper than 8", CLASS_OUT_OF_RANGE);
    Text inner = slice(s.text, i + 1, close);
    for (uint32_t copy = 0; copy < copies; ++copy) {
        charge(s, inner.count);
        // Unlike a paste, an inline fragment keeps the surrounding arguments and replaces only $0.
        Bindings b{copy, s.bindings.arguments, s.bindings.argument_count};
        expand_into(s.context, s.stream, inner, b, s.span_start, s.span_end, s.depth + 1, false,
                    false, s.out);
    }
    return close + 3;
}

// Handles one $ form and returns the index just past it. The unit after $ selects the form.
size_t expand_dollar(Scan& s, size_t i) {
    CompileContext* c = s.context;
    if (i + 1 >= s.text.count) fail_expansion(s, "bad $ reference");
    Unit n = s.text.units[i + 1];
    if (n == '(') return expand_expression(s, i, false);
    if (n == '$')
        fail_scan(s, "18.7", CLASS_RESERVED, "expansion",
                  "spelling reserved for a later revision: $$ is the enclosing repeat's index "
                  "(18.7)");
    if (n == '=')
        fail_scan(s, "18.6", CLASS_RESERVED, "expansion",
                  "spelling reserved for a later revision: $= re-emits the previous shape (18.6)");
    if (n == '0') {
        // The index is written as a single unit of the digit alphabet, so 64 and above cannot be
        // expressed.
        if (s.bindings.copy_index >= 64) fail_expansion(s, "$0 is not bound here");
        put(c, s.out, static_cast<Unit>(kDigitAlphabet[s.bindings.copy_index]));
        charge(s, 1);
        return i + 2;
    }
    // $1 is entry 0. The value is copied without another scan, since bind_arguments has already
    // expanded it.
    if (n >= '1' && n <= '9') {
        size_t k = static_cast<size_t>(n - '1');
        if (k >= s.bindings.argument_count)
            fail_scan(s, "7.3", CLASS_MALFORMED, "expansion", "$%c is not bound here",
                      static_cast<char>(n));
        put_text(c, s.out, s.bindings.arguments[k]);
        charge(s, s.bindings.arguments[k].count);
        return i + 2;
    }
    // Host text is inserted as it stands too; a $ inside it is not expanded by this pass.
    if (is_lower(n)) {
        size_t slot = static_cast<size_t>(n - 'a');
        if (!c->host_supplied[slot])
            fail_scan(s, "7.3", CLASS_MALFORMED, "expansion", "host variable $%c is not supplied",
                      static_cast<char>(n));
        put_text(c, s.out, c->host_values[slot]);
        charge(s, c->host_values[slot].count);
        return i + 2;
    }
    if (is_upper(n)) return expand_paste(s, i);
    fail_expansion(s, "bad $ reference");
}

} // namespace

// A fragment becomes visible once its definition ends at or before the current position. Using it
// earlier gives null, the same as a letter that was never defined. The uppercase test also guards
// the array index.
const FragmentDef* defined_fragment(const CompileContext* context, Unit letter) {
    if (!is_upper(letter)) return nullptr;
    const FragmentDef* def = context->fragments[letter - 'A'];
    if (def == nullptr || def->span_end > context->current_position) return nullptr;
    return def;
}

// Slot 0 holds the copy index, 1 to 9 the arguments and 10 to 35 the host variables, so $c is at
// 10 + 2 = 12. Slots with nothing to bind keep their initial state.
AtomTable build_atom_table(CompileContext* context, const Bindings& bindings) {
    AtomTable atoms{};
    atoms.slots[0] = AtomSlot{static_cast<double>(bindings.copy_index), 1, 1, 0};
    size_t count = bindings.argument_count < 9 ? bindings.argument_count : 9;
    for (size_t k = 0; k < count; ++k)
        bind_atom_text(context, &atoms.slots[1 + k], bindings.arguments[k]);
    for (size_t h = 0; h < 26; ++h)
        if (context->host_supplied[h])
            bind_atom_text(context, &atoms.slots[10 + h], context->host_values[h]);
    return atoms;
}

namespace {

void expand_into(CompileContext* context, RandomStream* stream, Text text,
                 const Bindings& bindings, int32_t span_start, int32_t span_end, uint32_t depth,
                 bool space_before, bool space_after, UnitBuffer& out) {
    // A text without expansions is copied unit by unit by the loop itself;
    // only expand_text, which can hand such a text back untouched, looks
    // for that case first.
    Scan s{context, stream, text, bindings, span_start, span_end, depth, space_before,
           space_after, out, AtomTable{}, false};
    // Each helper returns an index beyond the units it consumed, so the loop moves forward even
    // when an expansion writes nothing.
    size_t i = 0;
    while (i < text.count) {
        Unit u = text.units[i];
        if (u == '#' && i + 1 < text.count && text.units[i + 1] == '(') {
            i = expand_expression(s, i, true);
        } else if (u == '$') {
            i = expand_dollar(s, i);
        } else if (u == '[') {
            i = expand_inline(s, i);
        } else if (u == ']') {
            // expand_inline consumes the ] that matches its [, so one seen here was never opened.
            fail_expansion(s, "a stray ] inside a token");
        } else {
            put(context, s.out, u);
            ++i;
        }
    }
}

} // namespace

Text expand_text(CompileContext* context, RandomStream* stream, Text text,
                 const Bindings& bindings, int32_t span_start, int32_t span_end, uint32_t depth,
                 bool space_before, bool space_after) {
    // The result then shares the caller's units instead of copying them, so it must not be
    // modified in place.
    if (takes_fast_path(text)) return text;
    // A token of a repeated body is expanded once per copy, and most tokens
    // are short: a short text starts with room for about as many units as it
    // has (an expression shrinks to one), not with a growing array's first
    // room.  Powers of two keep later doublings as tight as from that room.
    UnitBuffer out{};
    // Five units get room for 8. Texts of 128 units or more start with an empty buffer and grow as
    // they are written.
    constexpr size_t kShortText = 128;
    if (text.count > 0 && text.count < kShortText) {
        size_t room = 1;
        while (room < text.count) room *= 2;
        out.units = arena_new_array<Unit>(context, room);
        out.capacity = room;
    }
    expand_into(context, stream, text, bindings, span_start, span_end, depth, space_before,
                space_after, out);
    return Text{out.units, out.count};
}

} // namespace zek
