// Field spellings: read once when their token is parsed, resolved into a
// scene Field once per drawn item (computed operands evaluated, random
// offsets and noise channels drawn from the item's stream).
#pragma once

#include <cstdint>

#include "compiler/numbers/numbers.h"
#include "scene/scene.h"

namespace zek {

enum FieldMode { FIELD_PAINT, FIELD_DISPLACEMENT };

// One random term as written: uniform, jitter (a), noise (a s), grain (a 0),
// fbm (a s O).
struct RandomTermSyntax {
    uint8_t kind;    // TERM_UNIFORM (also for jitter), TERM_NOISE, TERM_GRAIN, TERM_FBM
    uint8_t jitter;  // a uniform term written with an amplitude
    double params[4];
    int32_t param_count; // 0 uniform, 1 jitter and grain, 2 noise, 3 fbm
};

struct FieldSyntax {
    uint8_t positional;       // a positional term was written
    uint8_t kind;             // TermKind of the positional term
    double params[4];
    int32_t param_count;
    ListEntry axis[4];        // entries of a # axis list
    uint8_t computed_axis;    // some axis entry is an expression
    uint8_t captured_direction;
    uint8_t computed_angle;
    ExpressionNode* node;     // computed const or captured direction
    ExpressionNode* numerator_node;
    ExpressionNode* denominator_node;
    int32_t numerator;        // literal angle digits
    int32_t denominator;
    int32_t sign;             // +1 for >, -1 for <
    RandomTermSyntax* random;
    size_t random_count;
    size_t random_capacity;
};

// Reads a field with the cursor just after its '|'; stops at the first unit
// that continues no term (the caller checks what follows).
FieldSyntax* read_field(TokenCursor* cursor, FieldMode mode);

// Resolves a field for one item.  Without syntax: the default paint field
// (dir, top to bottom) when `default_direction` is set, else no field.
Field resolve_field(CompileContext* context, const FieldSyntax* syntax, RandomStream* stream,
                    bool default_direction);

} // namespace zek
