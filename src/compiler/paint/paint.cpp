// Paints: stop lists joined by '~' (ramps) or ',' (sets), the interpolation
// space, the driving field, stop positions, and the per-item copy.
#include "compiler/paint/paint.h"

namespace zek {

namespace {

// What was read of a paint before its kind is decided.
struct StopList {
    ColourStop stops[kMaxPaintStops];
    size_t starts[kMaxPaintStops]; // where each stop begins, for the in-token mark
    size_t count;
    Unit separator; // '~', ',' or 0 for a single stop
};

// Faults of the whole paint are marked at the unit that shows them (a
// separator, a stop, the '|').
[[noreturn]] void fail_paint(TokenCursor* c, size_t at, int32_t diag_class, const char* message) {
    c->pos = at;
    fail_at(c, "5.2", diag_class, LAYER_STYLE, "%s", message);
}

// stop-list := colour { ( '~' | ',' ) colour }
void read_stop_list(TokenCursor* c, RandomStream* stream, StopList* list) {
    list->starts[0] = c->pos;
    list->stops[0] = read_colour_stop(c, stream, true);
    list->count = 1;
    while (peek(c) == '~' || peek(c) == ',') {
        Unit separator = peek(c);
        if (list->separator == 0) list->separator = separator;
        if (separator != list->separator)
            fail_paint(c, c->pos, CLASS_MALFORMED, "mixing ~ and , in one stop list");
        if (list->count == kMaxPaintStops)
            fail_paint(c, c->pos, CLASS_OUT_OF_RANGE, "a stop list has at most 16 stops");
        ++c->pos;
        list->starts[list->count] = c->pos;
        list->stops[list->count] = read_colour_stop(c, stream, true);
        ++list->count;
    }
}

// space := '&' ( 'l' | 'o' )
uint8_t read_space(TokenCursor* c) {
    ++c->pos; // '&'
    Unit u = peek(c);
    if (u != 'l' && u != 'o')
        fail_paint(c, c->pos, CLASS_MALFORMED,
                   "& in a paint selects the interpolation space: &o Oklab, &l linear light");
    ++c->pos;
    return u == 'l' ? SPACE_LINEAR : SPACE_OKLAB;
}

// paint-field := '|' field, running to the end of the paint's text
const FieldSyntax* read_paint_field(TokenCursor* c) {
    // The field has a reader of its own so that its faults carry the field's
    // category; it shares the token's text so that marks stay token-relative.
    TokenCursor f = cursor_open(c->context, c->text, c->length, "paint", c->span_start,
                                c->span_end);
    f.pos = c->pos + 1;
    const FieldSyntax* field = read_field(&f, FIELD_PAINT);
    if (!at_end(&f))
        fail_at(&f, "6", CLASS_MALFORMED, LAYER_FIELDS, "%s", "unexpected character in a field");
    c->pos = c->length;
    return field;
}

// Every stop erases, or none does.
uint8_t paint_op(TokenCursor* c, const StopList& list) {
    for (size_t k = 1; k < list.count; ++k)
        if (list.stops[k].erase != list.stops[0].erase)
            fail_paint(c, list.starts[k], CLASS_MALFORMED, "a stop list mixing colour and - stops");
    return list.stops[0].erase ? PAINT_OUT : PAINT_OVER;
}

// Fills `positions` for the stops and returns the kind they make.
// `field_at` is where the paint's '|' stands, when it has a field.
uint8_t place_stops(TokenCursor* c, const StopList& list, const FieldSyntax* field,
                    size_t field_at, double* positions) {
    size_t n = list.count;
    if (list.separator == 0) {
        if (list.stops[0].pinned) fail_paint(c, list.starts[0], CLASS_MALFORMED, "a pin on a solid");
        // "%f" in this message is the alpha-factor spelling, not a conversion.
        if (field != nullptr)
            fail_paint(c, field_at, CLASS_MALFORMED,
                       "a single stop with a field (use %f for a translucent solid)");
        positions[0] = 0;
        return PAINT_SOLID;
    }
    if (list.separator == ',') {
        for (size_t k = 0; k < n; ++k) {
            if (list.stops[k].pinned) fail_paint(c, list.starts[k], CLASS_MALFORMED, "a pin on a set");
            positions[k] = static_cast<double>(k) / static_cast<double>(n);
        }
        return PAINT_SET;
    }
    size_t m = n - 1;
    if (list.stops[0].pinned || list.stops[m].pinned)
        fail_paint(c, list.starts[list.stops[0].pinned ? 0 : m], CLASS_MALFORMED,
                   "a pin on the first or last ramp stop");
    positions[0] = 0;
    for (size_t k = 1; k <= m; ++k) {
        if (k == m) positions[k] = 1;
        else if (list.stops[k].pinned) positions[k] = list.stops[k].position;
        else positions[k] = static_cast<double>(k) / static_cast<double>(m);
        if (positions[k] < positions[k - 1])
            fail_paint(c, list.starts[k], CLASS_OUT_OF_RANGE, "decreasing stop positions");
    }
    return PAINT_RAMP;
}

} // namespace

// paint := stop-list [ space ] [ paint-field ]
Paint* parse_paint(CompileContext* context, TokenCursor* c, RandomStream* stream) {
    StopList list{};
    read_stop_list(c, stream, &list);
    auto* paint = static_cast<Paint*>(arena_alloc(context, sizeof(Paint)));
    paint->space = SPACE_SRGB;
    if (peek(c) == '&') paint->space = read_space(c);
    size_t field_at = 0;
    if (peek(c) == '|') {
        field_at = c->pos;
        paint->field = read_paint_field(c);
    }
    paint->op = paint_op(c, list);
    double positions[kMaxPaintStops];
    paint->kind = place_stops(c, list, paint->field, field_at, positions);
    paint->stops = arena_new_array<PaintStop>(context, list.count);
    paint->stop_count = list.count;
    for (size_t k = 0; k < list.count; ++k) {
        const ColourStop& s = list.stops[k];
        paint->stops[k] = PaintStop{s.r, s.g, s.b, s.alpha, positions[k]};
    }
    return paint;
}

Paint* solid_paint(CompileContext* context, const ColourStop& colour) {
    auto* paint = static_cast<Paint*>(arena_alloc(context, sizeof(Paint)));
    paint->op = colour.erase ? PAINT_OUT : PAINT_OVER;
    paint->kind = PAINT_SOLID;
    paint->space = SPACE_SRGB;
    paint->stops = arena_new_array<PaintStop>(context, 1);
    paint->stops[0] = PaintStop{colour.r, colour.g, colour.b, colour.alpha, 0.0};
    paint->stop_count = 1;
    return paint;
}

ItemPaint instantiate_paint(CompileContext* context, const Paint* paint, RandomStream* stream) {
    ItemPaint item{};
    item.op = paint->op;
    item.kind = paint->kind;
    item.space = paint->space == SPACE_NONE ? uint8_t{SPACE_SRGB} : paint->space;
    item.stops = arena_new_array<PaintStop>(context, paint->stop_count);
    for (size_t k = 0; k < paint->stop_count; ++k) item.stops[k] = paint->stops[k];
    item.stop_count = paint->stop_count;
    item.stop_capacity = paint->stop_count;
    if (paint->kind != PAINT_SOLID) {
        // Drawn now, per item, so every copy of a token gets its own offsets
        // and noise channels.
        item.has_field = 1;
        item.field = resolve_field(context, paint->field, stream, true);
    }
    return item;
}

} // namespace zek
