// Source screening and the lexer: comments are blanked, characters checked,
// the text split at the four separators, continuation tokens glued onto the
// geometry token before them, and the header rules enforced.  Every pass is a
// single linear walk over the source.
#include "compiler/frame/frame.h"

#include <cstring>

#include "compiler/numbers/digits.h"

namespace zek {

namespace {

// Case matters: lowercase letters and capitals outside this list, such as V, return false. That is
// why is_geometry_token refuses the V3 header as a target for a continuation.
constexpr bool is_op_letter(uint32_t u) {
    switch (u) {
    case 'C': case 'E': case 'R': case 'G': case 'N': case 'S':
    case 'A': case 'P': case 'T': case 'B': case 'Q': case 'K':
        return true;
    default:
        return false;
    }
}

[[noreturn]] void fail_lexical(CompileContext* context, const char* section, size_t start,
                               size_t end, const char* message) {
    compile_fail(context, section, CLASS_MALFORMED, LAYER_SOURCE, "lexical",
                 static_cast<int32_t>(start), static_cast<int32_t>(end), "%s", message);
}

// Splits at separators; each token gets its own offsets (relative to `base`)
// or, when `own_spans` is false, the given span.
TokenList split(CompileContext* context, Text text, bool own_spans, int32_t span_start,
                int32_t span_end) {
    TokenList list{};
    size_t i = 0;
    while (i < text.count) {
        while (i < text.count && is_white(text.units[i])) ++i;
        // Trailing separators end the text here; without this exit an empty token would be pushed.
        if (i == text.count) break;
        size_t start = i;
        while (i < text.count && !is_white(text.units[i])) ++i;
        // Tokens are views into `text`, so its units must outlive the list. With own_spans, "V3
        // C5" gives the half-open spans 0 to 2 and 4 to 6.
        Token token{text.units + start, i - start, span_start, span_end};
        if (own_spans) {
            token.span_start = static_cast<int32_t>(start);
            token.span_end = static_cast<int32_t>(i);
        }
        token_list_push(context, &list, token);
    }
    return list;
}

// The BOM is looked for in the raw bytes, so it gets its own message before the general non-ASCII
// test. Everything else is checked in the screened text, where comments are already spaces and may
// therefore have held any character. Both have the same length, so index i is also the source
// offset.
void check_characters(CompileContext* context, const char* source, size_t length, Text screened) {
    if (length >= 3 && static_cast<unsigned char>(source[0]) == 0xEF &&
        static_cast<unsigned char>(source[1]) == 0xBB &&
        static_cast<unsigned char>(source[2]) == 0xBF)
        compile_fail(context, "9", CLASS_MALFORMED, LAYER_SOURCE, "lexical", 0, 1,
                     "a UTF-8 BOM is not allowed");
    for (size_t i = 0; i < screened.count; ++i) {
        Unit u = screened.units[i];
        if (u == '"' || u == '\'' || u == '\\' || u == '`')
            fail_lexical(context, "2", i, i + 1, "banned character outside a comment");
        if (u >= 128) fail_lexical(context, "2", i, i + 1, "non-ASCII outside a comment");
        if (u == 11 || u == 12)
            fail_lexical(context, "2", i, i + 1, "only space, tab, CR and LF separate tokens");
    }
}

// A null token stands for an empty document and is reported at offset 0.
[[noreturn]] void fail_header(CompileContext* context, int32_t diag_class, const Token* token,
                              const char* message) {
    compile_fail(context, "2", diag_class, LAYER_SOURCE, "header", token ? token->span_start : 0,
                 token ? token->span_end : 0, "%s", message);
}

void check_header(CompileContext* context, const TokenList& tokens, bool file_mode) {
    static const char kReserved[] = "V3 is the whole header token; any other V token is reserved";
    for (size_t i = 0; i < tokens.count; ++i) {
        Text t = token_text(tokens.items[i]);
        bool starts_v3 = text_starts_with(t, "V3");
        // The length test comes before the position test, so a longer token such as "V3x" is
        // reported as reserved wherever it stands, while a plain "V3" after the first token is
        // malformed.
        if (starts_v3 && t.count > 2) fail_header(context, CLASS_RESERVED, &tokens.items[i], kReserved);
        if (i > 0 && starts_v3)
            fail_header(context, CLASS_MALFORMED, &tokens.items[i],
                        "V3 is only legal as the first token");
    }
    // Outside file mode the header may be absent. The count is tested first so that an empty list
    // never reads items[0].
    if (file_mode && (tokens.count == 0 || !text_equals(token_text(tokens.items[0]), "V3")))
        fail_header(context, CLASS_MALFORMED, tokens.count ? &tokens.items[0] : nullptr,
                    "a file must begin with the V3 header (an empty file has none)");
}

struct PieceList {
    Text* items;
    size_t count;
    size_t capacity;
};

// Replaces the text of `target` by the concatenation of the pending pieces.
void flush_pieces(CompileContext* context, Token* target, PieceList* pieces) {
    // A token that received no continuation keeps its view of the original text and costs no copy.
    if (pieces->count == 0) return;
    size_t total = 0;
    for (size_t i = 0; i < pieces->count; ++i) total += pieces->items[i].count;
    Unit* units = arena_new_array<Unit>(context, total + 1);
    size_t at = 0;
    for (size_t i = 0; i < pieces->count; ++i) {
        std::memcpy(units + at, pieces->items[i].units, pieces->items[i].count * sizeof(Unit));
        at += pieces->items[i].count;
    }
    // Only the text changes; the span still covers the geometry token alone, so later diagnostics
    // on the joined token point at its first part.
    target->text = units;
    target->length = total;
    // The buffer is kept for the next run, and the zero count tells join_continuations that a new
    // run has to be seeded.
    pieces->count = 0;
}

} // namespace

void token_list_push(CompileContext* context, TokenList* list, Token token) {
    *arena_push(context, list->items, list->count, list->capacity) = token;
}

// Comments are overwritten rather than removed, so every unit keeps its source offset. In "C5 //x"
// units 3 to 5 become spaces, and the line break that ends a comment stays as a separator.
Text screen(CompileContext* context, const char* source, size_t length) {
    Text widened = widen(context, source, length);
    Unit* units = const_cast<Unit*>(widened.units);
    size_t p = 0;
    // Written as p + 1 < length so that an empty source does not underflow; a single slash at the
    // very end is no comment.
    while (p + 1 < length) {
        if (source[p] != '/' || source[p + 1] != '/') {
            ++p;
            continue;
        }
        // "C5//x" fails here, while a comment at offset 0 needs nothing before it.
        if (p > 0 && !is_white(static_cast<unsigned char>(source[p - 1])))
            fail_lexical(context, "2", p, p + 2, "a comment needs a token boundary before //");
        while (p < length && source[p] != '\n' && source[p] != '\r') units[p++] = ' ';
    }
    return widened;
}

// Every token carries the span passed in, so a diagnostic on any of them points there and not at
// an offset within `text`.
TokenList split_tokens(CompileContext* context, Text text, int32_t span_start, int32_t span_end) {
    return split(context, text, false, span_start, span_end);
}

// Tells whether a number appended to `text` would extend a # list without parentheses. "C#1,2"
// ends open. `previous_state` carries the answer across pieces, so a run of continuations is
// scanned once instead of being rescanned from its start.
bool ends_in_open_hash_list(Text text, bool previous_state) {
    bool open = previous_state;
    size_t i = 0;
    while (i < text.count) {
        Unit u = text.units[i];
        if ((u == '#' || u == '$') && i + 1 < text.count && text.units[i + 1] == '(') {
            size_t close = matching_paren(text, i + 1);
            if (close == text.count) return false;
            // A closed #(...) group ends the list, whereas $(...) is skipped whole and leaves the
            // state as it was.
            if (u == '#') open = false;
            i = close + 1;
            continue;
        }
        // Digits, signs, commas, points and sentinels keep the current state; any other unit
        // closes the list.
        if (u == '#') open = true;
        else if (is_decimal_digit(u) || u == '+' || u == ',' || u == '-' || u == '.') {
        } else if (!is_sentinel(u)) open = false;
        ++i;
    }
    return open;
}

bool is_geometry_token(Text t) {
    // A leading run of lowercase letters is skipped before the test, so "abC5" is judged by its C.
    // A token of lowercase letters alone is left empty and fails.
    if (t.count >= 2 && is_lower(t.units[0])) {
        size_t i = 0;
        while (i < t.count && is_lower(t.units[i])) ++i;
        t = slice(t, i, t.count);
    }
    if (t.count == 0) return false;
    Unit first = t.units[0];
    if (is_op_letter(first)) return true;
    if (first == '+') {
        // At most three plus signs are taken: "++C" passes, but in "++++C" the unit after the run
        // is another plus and the token fails.
        size_t run = 1;
        while (run < 3 && run < t.count && t.units[run] == '+') ++run;
        return run < t.count && (is_op_letter(t.units[run]) || t.units[run] == '.');
    }
    if (first == '.') return t.count > 1 && (is_op_letter(t.units[1]) || t.units[1] == '+');
    return false;
}

TokenList join_continuations(CompileContext* context, TokenList tokens) {
    // Without a continuation the list is its own result; an expansion of
    // millions of tokens is not copied to find that out.
    bool any = false;
    for (size_t i = 0; i < tokens.count && !any; ++i)
        any = tokens.items[i].length > 0 && tokens.items[i].text[0] == '/';
    if (!any) return tokens;
    TokenList out{};
    PieceList pieces{};
    bool open_list = false;
    for (size_t i = 0; i < tokens.count; ++i) {
        const Token& token = tokens.items[i];
        Text text = token_text(token);
        if (text.count == 0 || text.units[0] != '/') {
            // This must precede the push, because the pending pieces belong to the token that is
            // still last in `out`.
            if (out.count) flush_pieces(context, &out.items[out.count - 1], &pieces);
            token_list_push(context, &out, token);
            continue;
        }
        auto fail = [&](const char* message) {
            compile_fail(context, "3", CLASS_MALFORMED, LAYER_SOURCE, "lexical", token.span_start,
                         token.span_end, "%s", message);
        };
        // A failure does not return, so the code below can rely on a unit after the slash and on a
        // token in `out`.
        if (text.count == 1) fail("empty continuation");
        if (out.count == 0) fail("a continuation cannot open the document");
        // Until the flush this token keeps its own text, so each continuation of a run is tested
        // against the geometry token that began it.
        const Token& last = out.items[out.count - 1];
        if (!is_geometry_token(token_text(last)))
            fail("a continuation may only follow a geometry token");
        // The first continuation of a run seeds the pieces with the geometry token itself. The
        // flush then copies everything once, which keeps a long run linear.
        if (pieces.count == 0) {
            *arena_push(context, pieces.items, pieces.count, pieces.capacity) = token_text(last);
            open_list = ends_in_open_hash_list(token_text(last), false);
        }
        // Gluing "/2" onto "C#1" would silently turn the last entry into 12, so it is refused;
        // "/,2" starts a new entry and is accepted.
        Unit second = text.units[1];
        if ((is_decimal_digit(second) || second == '+' || second == '-' || second == '.') &&
            open_list)
            fail("a continuation may not glue a decimal onto an unfinished # list");
        Text piece = slice(text, 1, text.count);
        *arena_push(context, pieces.items, pieces.count, pieces.capacity) = piece;
        open_list = ends_in_open_hash_list(piece, open_list);
    }
    // A run that reaches the end of the document has no following token to trigger its flush.
    if (out.count) flush_pieces(context, &out.items[out.count - 1], &pieces);
    return out;
}

// Screening must come first, since the character check and the split both expect comments to be
// blank. The header is checked after joining, on the tokens the caller will receive.
TokenList lex(CompileContext* context, const char* source, size_t length, bool file_mode) {
    Text screened = screen(context, source, length);
    context->screened = screened;
    check_characters(context, source, length, screened);
    TokenList tokens = split(context, screened, true, 0, 0);
    tokens = join_continuations(context, tokens);
    check_header(context, tokens, file_mode);
    return tokens;
}

} // namespace zek
