// Token dispatch: classifies each token of a list, expands it, splits the
// expansion where a paste produced several tokens, and hands every piece to
// its parser.
#include <cstring>

#include "compiler/expansion/expansion.h"
#include "compiler/geometry/geometry.h"

namespace zek {

namespace {

[[noreturn]] void fail_dispatch(CompileContext* context, const char* section, int32_t diag_class,
                                int32_t layer, const char* category, int32_t span_start,
                                int32_t span_end, const char* message) {
    compile_fail(context, section, diag_class, layer, category, span_start, span_end, "%s",
                 message);
}

// The pieces of an expansion, handed out in order by next_piece: none when
// it is empty or all white space, else its tokens, continuations joined.
// Joining can fail, and must fail before any piece runs, so an expansion
// holding a continuation is split into a list up front; any other is split
// as it is read, and an expansion of millions of tokens is never held twice.
struct Pieces {
    Text text;
    int32_t span_start;
    int32_t span_end;
    TokenList list; // the joined pieces, when a continuation was found
    size_t next;    // the next list entry, or the next unit of `text`
    uint64_t count; // how many pieces there are
};

bool next_piece(Pieces* pieces, Token* piece) {
    if (pieces->list.items != nullptr) {
        if (pieces->next == pieces->list.count) return false;
        *piece = pieces->list.items[pieces->next++];
        return true;
    }
    const Text t = pieces->text;
    size_t i = pieces->next;
    while (i < t.count && is_white(t.units[i])) ++i;
    if (i == t.count) {
        pieces->next = i;
        return false;
    }
    const size_t start = i;
    while (i < t.count && !is_white(t.units[i])) ++i;
    *piece = Token{t.units + start, i - start, pieces->span_start, pieces->span_end};
    pieces->next = i;
    return true;
}

Pieces pieces_of(CompileContext* context, Text expanded, int32_t span_start, int32_t span_end) {
    Pieces pieces{expanded, span_start, span_end, TokenList{}, 0, 0};
    bool continuation = false;
    Pieces scan = pieces;
    Token piece{};
    while (next_piece(&scan, &piece)) {
        continuation = continuation || piece.text[0] == '/';
        ++pieces.count;
    }
    if (continuation) {
        pieces.list =
            join_continuations(context, split_tokens(context, expanded, span_start, span_end));
        pieces.count = pieces.list.count;
    }
    return pieces;
}

// Runs `run(piece, index)` for every piece.  Each geometry piece emits at
// least one item or fails, so the geometry pieces are a floor for the items
// to come; they are only counted when the pieces alone could pass the budget.
template <typename Run> void run_pieces(CompileContext* context, Pieces pieces, Run run) {
    Token piece{};
    if (!context->dry_emission &&
        context->items_used + pieces.count > context->profile.item_budget) {
        uint64_t geometry = 0;
        for (Pieces scan = pieces; next_piece(&scan, &piece);)
            if (is_geometry_token(token_text(piece))) ++geometry;
        run_dry_past_budget(context, context->items_used + geometry);
    }
    for (size_t i = 0; next_piece(&pieces, &piece); ++i) run(piece, i);
}

// Style tokens of repeated bodies run once per copy.  A token without random
// forms or expressions always parses to the same style, so its parse is kept
// and reused: a loop of style tokens must not grow memory with every copy.
bool parses_the_same_every_time(Text t) {
    for (size_t i = 0; i < t.count; ++i)
        if (t.units[i] == '?' || is_sentinel(t.units[i])) return false;
    return true;
}

Style style_of(CompileContext* context, const Token& piece, ScopeState* state) {
    Text t = token_text(piece);
    if (!compile_shortcuts() || !parses_the_same_every_time(t))
        return parse_style(context, t, piece.span_start, piece.span_end, &state->random);
    if (const Style* kept = text_memo_find(context->style_memo, t.units, t.count)) return *kept;
    const Style style = parse_style(context, t, piece.span_start, piece.span_end, &state->random);
    text_memo_add(context, context->style_memo, t.units, t.count, style);
    return style;
}

void dispatch_piece(CompileContext* context, const Token& piece, ScopeState* state);

// The first unit of a token that is none of the known kinds.
[[noreturn]] void fail_first_unit(CompileContext* context, const Token& token) {
    Text t = token_text(token);
    Unit u = t.units[0];
    int32_t s = token.span_start;
    int32_t e = token.span_end;
    if (u < 128 && std::strchr("0123456789-_,;()", static_cast<char>(u)) != nullptr)
        fail_dispatch(context, "18.8", CLASS_MALFORMED, LAYER_SOURCE, "token", s, e,
                      "a token may not begin with this character");
    if (u == '/')
        fail_dispatch(context, "3", CLASS_MALFORMED, LAYER_SOURCE, "lexical", s, e,
                      "a continuation may only follow a geometry token");
    if (text_equals(t, "V3"))
        fail_dispatch(context, "2", CLASS_MALFORMED, LAYER_SOURCE, "header", s, e,
                      "V3 anywhere but as the header");
    if (u == 'V')
        fail_dispatch(context, "2", CLASS_RESERVED, LAYER_SOURCE, "token", s, e,
                      "V is reserved for the header");
    if (is_letter(u))
        fail_dispatch(context, "4", CLASS_RESERVED, LAYER_GEOMETRY, "geometry", s, e,
                      "unknown op letter");
    fail_dispatch(context, "2", u == '#' || u == '|' ? CLASS_RESERVED : CLASS_MALFORMED,
                  LAYER_SOURCE, "token", s, e, "unknown token start");
}

void reseed(CompileContext* context, const Token& piece, ScopeState* state) {
    Text t = token_text(piece);
    if (t.count >= 2 && t.units[1] == '(')
        fail_dispatch(context, "18.6", CLASS_RESERVED, LAYER_STRUCTURE, "reseed", piece.span_start,
                      piece.span_end,
                      "spelling reserved for a later revision: a random choice of fragments ?( ) "
                      "(18.6)");
    bool digits = t.count >= 2 && t.count <= 6;
    uint32_t value = 0;
    for (size_t i = 1; digits && i < t.count; ++i) {
        if (!is_digit_char(t.units[i])) digits = false;
        else value = value * 64 + static_cast<uint32_t>(digit_value(t.units[i]));
    }
    if (!digits)
        fail_dispatch(context, "7.5", CLASS_MALFORMED, LAYER_STRUCTURE, "reseed", piece.span_start,
                      piece.span_end, "a reseed is ? followed by 1 to 5 digits");
    stream_reseed(&state->random, value);
}

// A leading palette letter sets the fill of the scope, like ":" and the letter.
Token apply_palette_prefix(CompileContext* context, Token token, ScopeState* state) {
    Text t = token_text(token);
    if (t.count == 0 || !is_lower(t.units[0])) return token;
    if (t.count >= 2 && is_lower(t.units[1]))
        fail_dispatch(context, "5.1", CLASS_MALFORMED, LAYER_STYLE, "style", token.span_start,
                      token.span_start + 2,
                      "one palette letter is the fill prefix; a second has no meaning (write "
                      ":letter for a style)");
    Unit* style_text = arena_new_array<Unit>(context, 3);
    style_text[0] = ':';
    style_text[1] = t.units[0];
    Style fill = parse_style(context, Text{style_text, 2}, token.span_start, token.span_end,
                             &state->random);
    state->style.fill = fill.fill;
    return Token{t.units + 1, t.count - 1, token.span_start + 1, token.span_end};
}

void refuse_pasted_delimiter(CompileContext* context, const Token& piece) {
    if (find_instance_delimiter(token_text(piece), context->tree != 0) >= 0)
        fail_dispatch(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "geometry",
                      piece.span_start, piece.span_end,
                      "an @ arriving in a geometry token by paste");
}

// Geometry tokens of repeated bodies run once per copy too.  One without
// random forms or expressions always reads to the same contours, so the
// geometries of its first reading are kept: later copies emit those, share
// their contour arrays and skip the reading.  They are kept only once the
// whole token has been read, and emitted as they are read, so the order of
// emissions and failures stays that of a fresh reading.
struct KeepingEmitter {
    ScopeState* state;
    GeometryList kept;
};

void emit_and_keep(CompileContext* context, const Geometry* geometry, void* data) {
    auto* emitter = static_cast<KeepingEmitter*>(data);
    GeometryList& kept = emitter->kept;
    *arena_push(context, kept.items, kept.count, kept.capacity) = *geometry;
    emit_geometry_item(context, geometry, emitter->state);
}

// In a dry run what reading and emitting a geometry allocates (contours,
// displaced polylines, paint stops) is garbage once its items are charged:
// it goes to the arena's scratch chain, cleared when the guard goes, also
// when a failure unwinds through it.  Readings that are kept never run under
// the guard, and nothing else a reading or an emission allocates is
// referenced after it.
struct DryScratch {
    CompileContext* context;
    ArenaBlock* own_chain;
    bool active;
    explicit DryScratch(CompileContext* c)
        : context(c), own_chain(nullptr), active(c->dry_emission != 0) {
        if (active) own_chain = arena_begin_scratch(c);
    }
    ~DryScratch() {
        if (active) arena_end_scratch(context, own_chain);
    }
    DryScratch(const DryScratch&) = delete;
    DryScratch& operator=(const DryScratch&) = delete;
};

void read_geometry(CompileContext* context, const Token& body, ScopeState* state) {
    const Text t = token_text(body);
    if (!compile_shortcuts() || !parses_the_same_every_time(t)) {
        DryScratch scratch(context);
        read_geometry_token(context, t, &state->random, body.span_start, body.span_end,
                            emit_geometry_item, state, nullptr);
        return;
    }
    if (const GeometryList* kept = text_memo_find(context->geometry_memo, t.units, t.count)) {
        DryScratch scratch(context);
        for (size_t i = 0; i < kept->count; ++i) emit_geometry_item(context, &kept->items[i], state);
        return;
    }
    KeepingEmitter emitter{state, GeometryList{}};
    read_geometry_token(context, t, &state->random, body.span_start, body.span_end, emit_and_keep,
                        &emitter, nullptr);
    text_memo_add(context, context->geometry_memo, t.units, t.count, emitter.kept);
}

// A geometry piece that expansion produced: no instance suffix may arrive
// this way.
void parse_geometry_piece(CompileContext* context, const Token& piece, ScopeState* state) {
    Token body = apply_palette_prefix(context, piece, state);
    refuse_pasted_delimiter(context, body);
    read_geometry(context, body, state);
}

void dispatch_geometry(CompileContext* context, const Token& token, ScopeState* state,
                       bool expanded) {
    Text t = token_text(token);
    int64_t delimiter = find_instance_delimiter(t, context->tree != 0);
    if (expanded) {
        refuse_pasted_delimiter(context, token);
        read_geometry(context, apply_palette_prefix(context, token, state), state);
        return;
    }
    if (delimiter < 0) {
        refuse_leading_host_variable(context, t, token.span_start, token.span_end);
        Text body = expand_text(context, &state->random, t, state->bindings, token.span_start,
                                token.span_end, 0, true, true);
        run_geometry_body(context, body, state, token.span_start, token.span_end, false);
        return;
    }
    size_t k = static_cast<size_t>(delimiter);
    Text head = slice(t, 0, k);
    Text suffix = slice(t, k + 1, t.count);
    refuse_leading_host_variable(context, suffix, token.span_start, token.span_end);
    suffix = expand_text(context, &state->random, suffix, state->bindings, token.span_start,
                         token.span_end, 0, true, true);
    GroupSpec spec = parse_group_spec(context, suffix, state, token.span_start, token.span_end);
    uint64_t sequence = stream_advance(&state->random);
    GroupBody body{BODY_GEOMETRY_HEAD, nullptr, 0, TextList{}, head};
    run_group(context, spec, sequence, *state, token.span_start, token.span_end, body);
}

// "@" X ["(" arguments ")"] [group spec]
void dispatch_draw(CompileContext* context, const Token& token, ScopeState* state) {
    Text t = token_text(token);
    int32_t s = token.span_start;
    int32_t e = token.span_end;
    Unit second = t.count >= 2 ? t.units[1] : Unit{0};
    if (t.count < 2 || !(is_letter(second) || is_decimal_digit(second)))
        fail_dispatch(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "draw", s, e,
                      "bad draw token");
    if (!is_upper(second))
        fail_dispatch(context, "18.6", CLASS_RESERVED, LAYER_STRUCTURE, "draw", s, e,
                      "@ followed by a lowercase letter or digit is reserved");
    const FragmentDef* def = defined_fragment(context, second);
    if (def == nullptr)
        compile_fail(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "draw", s, e,
                     "fragment %c is not defined", static_cast<char>(second));
    size_t rest_start = 2;
    TextList given{};
    bool has_list = false;
    if (t.count > 2 && t.units[2] == '(') {
        size_t close = matching_paren(t, 2);
        if (close == t.count)
            fail_dispatch(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "draw", s, e,
                          "unbalanced ( in an argument list");
        Text inside = slice(t, 3, close);
        if (inside.count > 0) {
            given = split_arguments(context, inside);
            has_list = true;
        }
        rest_start = close + 1;
    }
    TextList bound = bind_arguments(context, &state->random, def, has_list ? &given : nullptr,
                                    state->bindings, s, e, 0);
    Text rest = slice(t, rest_start, t.count);
    if (rest.count > 0) {
        refuse_leading_host_variable(context, rest, s, e);
        rest = expand_text(context, &state->random, rest, state->bindings, s, e, 0, true, true);
    }
    GroupSpec spec = parse_group_spec(context, rest, state, s, e);
    uint64_t sequence = stream_advance(&state->random);
    TokenList tokens = lex_fragment_body(context, def);
    GroupBody body{BODY_FRAGMENT, tokens.items, tokens.count, bound, Text{}};
    run_group(context, spec, sequence, *state, s, e, body);
}

void dispatch_piece(CompileContext* context, const Token& piece, ScopeState* state) {
    Text t = token_text(piece);
    Unit u = t.units[0];
    size_t nodes = context->expr_count;
    switch (u) {
    case '&':
        state->options = parse_options(context, state->options, t, piece.span_start, piece.span_end);
        return;
    case '?':
        reseed(context, piece, state);
        return;
    case ':':
        state->style = style_of(context, piece, state);
        return;
    case '@':
        dispatch_draw(context, piece, state);
        return;
    case '[':
        fail_dispatch(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "definition",
                      piece.span_start, piece.span_end, "a definition inside a body");
    case '{':
    case '}':
        fail_dispatch(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "expansion",
                      piece.span_start, piece.span_end, "a paste may not produce a bare { or }");
    default:
        break;
    }
    if (is_geometry_token(t)) {
        dispatch_geometry(context, piece, state, true);
        return;
    }
    dispatch_token(context, piece, state, true);
    context->expr_count = nodes;
}

} // namespace

int64_t find_instance_delimiter(Text t, bool tree) {
    if (t.count < 2) return -1;
    int64_t brackets = 0;
    size_t parens = 0;
    int64_t found = -1;
    for (size_t i = 0; i < t.count; ++i) {
        Unit u = t.units[i];
        if (u == '[') {
            ++brackets;
        } else if (u == ']') {
            --brackets;
        } else if (u == '(') {
            bool opens = parens > 0 || (i >= 1 && (t.units[i - 1] == '$' || t.units[i - 1] == '#')) ||
                         (i >= 2 && t.units[i - 2] == '$' && is_letter(t.units[i - 1]));
            if (opens) ++parens;
        } else if (u == ')') {
            if (parens > 0) --parens;
        } else if (u == '@' && brackets == 0 && parens == 0 && !(i > 0 && t.units[i - 1] == '|') &&
                   i + 1 < t.count) {
            Unit n = t.units[i + 1];
            bool starts = n == '#' || n == '%' || n == '*' || n == '+' || n == '<' || n == '>' ||
                          (tree && n == ':' && i + 2 < t.count && t.units[i + 2] == ':');
            if (starts) found = static_cast<int64_t>(i);
        }
    }
    return found;
}

void run_geometry_body(CompileContext* context, Text expanded, ScopeState* state,
                       int32_t span_start, int32_t span_end, bool instance) {
    run_pieces(context, pieces_of(context, expanded, span_start, span_end),
               [&](const Token& piece, size_t i) {
                   bool geometry = is_geometry_token(token_text(piece));
                   if (i == 0 && instance && !geometry)
                       fail_dispatch(context, "7.3", CLASS_MALFORMED, LAYER_STRUCTURE, "geometry",
                                     span_start, span_end,
                                     "a geometry token's body must expand to geometry");
                   if (geometry) parse_geometry_piece(context, piece, state);
                   else dispatch_piece(context, piece, state);
               });
}

void dispatch_token(CompileContext* context, const Token& token, ScopeState* state,
                    bool expanded) {
    Text t = token_text(token);
    if (!expanded) begin_reference(context, token.span_start, token.span_end);
    if (t.count > 0 && t.units[0] == '@') {
        dispatch_draw(context, token, state);
        return;
    }
    if (is_geometry_token(t)) {
        dispatch_geometry(context, token, state, expanded);
        return;
    }
    Unit u = t.count > 0 ? t.units[0] : Unit{0};
    // Expansion leaves no "$" behind, so an expanded piece never starts with one.
    if ((u != '$' || expanded) && u != '&' && u != ':' && u != '?') fail_first_unit(context, token);
    Text body = t;
    if (!expanded) {
        refuse_leading_host_variable(context, t, token.span_start, token.span_end);
        body = expand_text(context, &state->random, t, state->bindings, token.span_start,
                           token.span_end, 0, true, true);
    }
    run_pieces(context, pieces_of(context, body, token.span_start, token.span_end),
               [&](const Token& piece, size_t) { dispatch_piece(context, piece, state); });
}

} // namespace zek
