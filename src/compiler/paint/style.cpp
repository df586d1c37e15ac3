// Style tokens ':' (fill, stroke width, stroke), options tokens '&' (caps,
// joins, fill rule) and the default style of a document.
#include "compiler/paint/paint.h"

namespace zek {

namespace {

// Without a written width a stroke is two canvas units wide, and without a
// written paint it takes palette i, the default ink.
constexpr double kDefaultStrokeWidth = 2;
constexpr Unit kDefaultInk = 'i';

bool starts_stroke_width(Unit u) {
    return is_decimal_digit(u) || u == '.' || u == '?' || is_sentinel(u);
}

// A paint that must use up its cursor's text; `leftover` names the fault.
const Paint* read_whole_paint(CompileContext* context, TokenCursor* c, RandomStream* stream,
                              const char* leftover) {
    const Paint* paint = parse_paint(context, c, stream);
    if (!at_end(c)) fail_at(c, "5.1", CLASS_MALFORMED, LAYER_STYLE, "%s", leftover);
    return paint;
}

// What each option letter sets; 0 leaves that option as it was.
struct OptionLetter {
    Unit letter;
    uint8_t cap;
    uint8_t join;
    uint8_t rule;
};
constexpr OptionLetter kOptionLetters[] = {
    {'b', 'b', 0, 0}, {'s', 's', 0, 0}, {'r', 'r', 'r', 0}, {'m', 0, 'm', 0},
    {'v', 0, 'v', 0}, {'e', 0, 0, 'e'}, {'n', 0, 0, 'n'},
};

const OptionLetter* find_option_letter(Unit u) {
    for (const OptionLetter& o : kOptionLetters)
        if (o.letter == u) return &o;
    return nullptr;
}

} // namespace

// style := ':' [ paint ] [ '/' [ stroke-width ] [ paint ] ]
Style parse_style(CompileContext* context, Text token, int32_t span_start, int32_t span_end,
                  RandomStream* stream) {
    Style style{};
    TokenCursor whole = cursor_open(context, token, "style", span_start, span_end);
    if (token.count <= 1) fail_token(&whole, "5.1", CLASS_MALFORMED, LAYER_STYLE, "%s",
                                     "a bare : is an error");
    size_t slash = 1;
    while (slash < token.count && token.units[slash] != '/') ++slash;
    if (slash > 1) {
        // The fill reads only up to the '/', over the token's own text so that
        // marks stay token-relative.
        TokenCursor fill = cursor_open(context, token.units, slash, "style", span_start, span_end);
        fill.pos = 1;
        style.fill = read_whole_paint(context, &fill, stream,
                                      "unexpected character after the fill paint");
    }
    if (slash == token.count) return style;

    TokenCursor c = whole;
    c.pos = slash + 1;
    style.stroke_on = 1;
    style.stroke_width = kDefaultStrokeWidth;
    if (starts_stroke_width(peek(&c)))
        style.stroke_width = read_typed(&c, stream, kPositive, "stroke width");
    style.stroke = at_end(&c) ? solid_paint(context, palette_stop(kDefaultInk))
                              : read_whole_paint(context, &c, stream,
                                                 "unexpected character after the stroke paint");
    return style;
}

// options := '&' { 'b' | 's' | 'r' | 'm' | 'v' | 'e' | 'n' }
Options parse_options(CompileContext* context, Options current, Text token, int32_t span_start,
                      int32_t span_end) {
    if (token.count <= 1) return kDefaultOptions;
    TokenCursor c = cursor_open(context, token, "options", span_start, span_end);
    for (c.pos = 1; !at_end(&c); ++c.pos) {
        Unit u = peek(&c);
        const OptionLetter* o = find_option_letter(u);
        // Other letters are kept for options of later revisions.
        if (o == nullptr)
            fail_at(&c, "5.4", is_letter(u) ? CLASS_RESERVED : CLASS_MALFORMED, LAYER_STYLE, "%s",
                    "unknown option letter");
        if (o->cap) current.cap = o->cap;
        if (o->join) current.join = o->join;
        if (o->rule) current.rule = o->rule;
    }
    return current;
}

Style default_style(CompileContext* context) {
    Style style{};
    style.fill = solid_paint(context, palette_stop(kDefaultInk));
    return style;
}

} // namespace zek
