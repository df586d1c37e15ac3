// Paint syntax: colours, paints with their stop lists, spaces and fields,
// style and options tokens, shadow colours, and the per-item copy of a paint.
//
// A parsed `Paint` is immutable and shared by reference between the scope
// state and every item drawn while it is current; each item gets its own
// `ItemPaint`, with the paint's field resolved from that item's stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/fields/field_syntax.h"
#include "compiler/numbers/numbers.h"
#include "scene/scene.h"

namespace zek {

// ---------------------------------------------------------------------------
// colour.cpp
// ---------------------------------------------------------------------------

// One colour as read from a paint, straight sRGB in [0, 1].
struct ColourStop {
    uint8_t erase;    // the erase mark '-'
    double r, g, b, a; // all 0 for an erase stop
    double alpha;     // a times the alpha factor; for an erase stop the strength
    uint8_t pinned;   // a position was written with '@'
    double position;  // the pinned position in [0, 1]
};

// Reads one colour at the cursor; a '@' position is read only when
// `positions_allowed` (stops of a paint), and left for the caller otherwise.
ColourStop read_colour_stop(TokenCursor* cursor, RandomStream* stream, bool positions_allowed);

// The fixed colour of a palette letter 'a'..'z', alpha 1.
ColourStop palette_stop(Unit letter);

// The colour of a group shadow: any colour but the erase mark.  Writes r, g,
// b and a (the alpha factor applied).
void read_shadow_colour(TokenCursor* cursor, RandomStream* stream, double rgba[4]);

// ---------------------------------------------------------------------------
// paint.cpp
// ---------------------------------------------------------------------------

// A stop list holds at most this many colours: enough for any ramp an icon
// needs, and it bounds the per-pixel search of the rasteriser.
constexpr size_t kMaxPaintStops = 16;

struct Paint {
    uint8_t op;    // PaintOp: PAINT_OUT when every stop erases
    uint8_t kind;  // PaintKind
    uint8_t space; // PaintSpace; SPACE_SRGB unless "&l" or "&o" chose another
    PaintStop* stops; // r, g, b, alpha, position, in stop order
    size_t stop_count;
    const FieldSyntax* field; // the field after '|', or null
};

// Reads a paint at the cursor: a stop list, an optional space and an
// optional field.  Stops at the first unit that continues none of them
// (the caller checks what follows); after a field the cursor is at the end.
Paint* parse_paint(CompileContext* context, TokenCursor* cursor, RandomStream* stream);

// A solid "over" paint of one colour.
Paint* solid_paint(CompileContext* context, const ColourStop& colour);

// The per-item copy of a paint; ramps and sets resolve their field (or the
// default top-to-bottom direction) from `stream`.
ItemPaint instantiate_paint(CompileContext* context, const Paint* paint, RandomStream* stream);

// ---------------------------------------------------------------------------
// style.cpp
// ---------------------------------------------------------------------------

struct Style {
    const Paint* fill; // null: not filled
    uint8_t stroke_on;
    double stroke_width; // full width, canvas units
    const Paint* stroke; // null unless stroke_on
};

// Letters copied into every item: cap 'b' 's' 'r', join 'r' 'm' 'v', rule 'e' 'n'.
struct Options {
    uint8_t cap;
    uint8_t join;
    uint8_t rule;
};

inline constexpr Options kDefaultOptions{'b', 'r', 'e'};

// A style token, ':' included; it replaces the whole style of the scope.
Style parse_style(CompileContext* context, Text token, int32_t span_start, int32_t span_end,
                  RandomStream* stream);

// An options token, '&' included; letters change `current` in order, and
// "&" alone resets it.
Options parse_options(CompileContext* context, Options current, Text token, int32_t span_start,
                      int32_t span_end);

// The style at the start of a document: filled with palette i, no stroke.
Style default_style(CompileContext* context);

} // namespace zek
