// Numbers inside tokens: the token cursor that every parser reads values
// through, the document's seeded random stream, and expressions.
#pragma once

#include <cstdint>

#include "compiler/frame/frame.h"
#include "compiler/numbers/digits.h"
#include "kernel/kernel.h"
#include "scene/hash.h"

namespace zek {

// ===========================================================================
// Random stream
// ===========================================================================

// A 32-bit seed and the count of draws since seeding.  Every draw hashes the
// draw number with the seed, so a stream is cheap to copy and to derive.
struct RandomStream {
    uint32_t seed;
    uint64_t draws;
};

RandomStream stream_start(uint32_t host_seed);
void stream_reseed(RandomStream* stream, uint32_t value);
// A new stream for copy b of the group numbered a; the parent is unchanged.
RandomStream stream_derive(const RandomStream& parent, uint64_t a, uint64_t b);
uint32_t stream_next_u32(RandomStream* stream);
double stream_next_unit(RandomStream* stream); // multiple of 2^-24 in [0, 1)
int64_t stream_next_int(RandomStream* stream, int64_t lo, int64_t hi);
uint64_t stream_advance(RandomStream* stream); // counts a draw without hashing

// ===========================================================================
// Expressions
// ===========================================================================

enum ExprKind : uint8_t {
    EXPR_CONSTANT,
    EXPR_RANDOM,
    EXPR_NEGATE,
    EXPR_COMPARE,
    EXPR_CHAIN,
    EXPR_SQRT,
    EXPR_LERP,
    EXPR_TURNX,
    EXPR_TURNY,
};

struct ExprTree {
    uint8_t kind;      // ExprKind
    uint8_t op;        // comparison operator
    double value;      // constant
    ExprTree* left;    // compare; negate operand
    ExprTree* right;   // compare
    ExprTree** operands; // chain operands, function arguments
    uint8_t* operators;  // chain operators, parallel to operands[1..]
    uint32_t operand_count;
    uint32_t negations;
};

// A compiled $( ) or #( ); a sentinel unit 0xE000 + k names node k of the
// current token's node table.
struct ExpressionNode {
    const Unit* text;
    size_t length;
    ExprTree* tree;
    int32_t span_start;
    int32_t span_end;
};

// The numeric atoms an expression may name: $0, $1..$9, $a..$z.
struct AtomSlot {
    double value;
    uint8_t bound;
    uint8_t numeric;
    uint8_t too_long;
};
struct AtomTable {
    AtomSlot slots[36];
};
// Slot index of an atom letter ('0'..'9', 'a'..'z'), or -1.
int atom_index(Unit letter);
// Binds a slot to a text, classifying it as a numeric atom when it is one
// digit character, an unsigned decimal of at most 64 characters, or a lone
// sentinel whose expression is a plain constant.
void bind_atom_text(CompileContext* context, AtomSlot* slot, Text text);

ExpressionNode* compile_expression(CompileContext* context, const Unit* text, size_t length,
                                   const AtomTable* atoms, int32_t span_start, int32_t span_end);
double evaluate_expression(CompileContext* context, const ExpressionNode* node,
                           RandomStream* stream);
double apply_operator(CompileContext* context, Unit op, double left, double right,
                      const ExpressionNode* node);
// True when the node is a plain constant (no operations, no draws).
bool expression_is_constant(const ExpressionNode* node, double* value);

// Sentinels.
constexpr Unit kSentinelBase = 0xE000;
constexpr size_t kMaxExpressionNodes = 4096;
// Appends a node to the current token's table and returns its sentinel unit.
Unit add_expression_node(CompileContext* context, ExpressionNode* node);
// An expression node that is a plain constant.
ExpressionNode* constant_expression(CompileContext* context, double value, int32_t span_start,
                                    int32_t span_end);

// ===========================================================================
// Token cursor
// ===========================================================================

struct ListEntry {
    double value;         // literal entries
    ExpressionNode* node; // computed entries (value 0)
};

struct TokenCursor {
    CompileContext* context;
    const Unit* text;
    size_t length;
    size_t pos;
    ListEntry* list_entries;
    size_t list_count;
    size_t list_capacity;
    uint8_t dry_run;
    size_t list_index;
    uint8_t fine;
    int32_t delta_divisor; // 0 absolute; 2, 4 or 16 for delta tokens
    const char* category;
    int32_t span_start;
    int32_t span_end;
};

TokenCursor cursor_open(CompileContext* context, const Unit* text, size_t length,
                        const char* category, int32_t span_start, int32_t span_end);
inline TokenCursor cursor_open(CompileContext* context, Text text, const char* category,
                               int32_t span_start, int32_t span_end) {
    return cursor_open(context, text.units, text.count, category, span_start, span_end);
}
// A copy that reads ahead without effects: no draws, expressions read as 1.
TokenCursor dry_run_copy(const TokenCursor& cursor);

inline Unit peek(const TokenCursor* c, size_t k = 0) {
    size_t at = c->pos + k;
    return at < c->length && at >= c->pos ? c->text[at] : Unit{0};
}
inline Unit next(TokenCursor* c) {
    Unit u = peek(c);
    ++c->pos;
    return u;
}
inline bool at_end(const TokenCursor* c) { return c->pos >= c->length; }
inline bool list_pending(const TokenCursor* c) { return c->list_index < c->list_count; }

// Fails with the cursor's category and span, marking the reader's position
// inside the token.
[[noreturn]] void fail_at(TokenCursor* c, const char* section, int32_t diag_class, int32_t layer,
                          const char* format, ...) __attribute__((format(printf, 5, 6)));
// Fails with the cursor's category and span only (messages that name a slot).
[[noreturn]] void fail_token(TokenCursor* c, const char* section, int32_t diag_class,
                             int32_t layer, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

void expect_list_exhausted(TokenCursor* c, const char* slot_group);
int read_digit(TokenCursor* c, const char* slot);
double read_measurement(TokenCursor* c, RandomStream* stream);
double read_delta(TokenCursor* c, RandomStream* stream, double base);
int read_slot(TokenCursor* c, RandomStream* stream, const char* slot);
Rational read_angle(TokenCursor* c, RandomStream* stream);

struct TypedDomain {
    uint8_t has_lower;
    double lower;
    uint8_t has_upper;
    double upper;
    uint8_t positive;
};
inline constexpr TypedDomain kUnitInterval{1, 0.0, 1, 1.0, 0};
inline constexpr TypedDomain kSigmaDomain{1, 0.0, 1, 4096.0, 0};
inline constexpr TypedDomain kPositive{0, 0.0, 0, 0.0, 1};
double read_typed(TokenCursor* c, RandomStream* stream, const TypedDomain& domain,
                  const char* slot);
int64_t read_random_bound(TokenCursor* c, RandomStream* stream, int digits, bool equals_allowed);

void parse_typed_list(TokenCursor* c);
bool next_list_entry(TokenCursor* c, RandomStream* stream, double* value);
double eval_list_entry(TokenCursor* c, const ListEntry& entry, RandomStream* stream);
// Parses a list at '#', copies up to `capacity` pending entries (unevaluated)
// and checks their number against `allowed` (a list of `allowed_count`).
size_t read_literal_list(TokenCursor* c, ListEntry* destination, size_t capacity,
                         const size_t* allowed, size_t allowed_count, const char* slot);
ExpressionNode* read_captured_turn(TokenCursor* c);

// Measurements, list entries, computed values, turns and matrix entries stay
// within this magnitude: 64 canvases in every direction, far beyond anything
// drawable, yet small enough that sums and products of a few of them stay
// finite and keep their precision.
inline constexpr double kMaxMagnitude = 4096;

// Longest decimal a reader accepts; a longer one is refused by its length.
inline constexpr size_t kMaxDecimalLength = 64;
// Longest run of a decimal that is converted at all (a reader measures a
// longer run only to refuse it).  Decimals without an exponent this short
// lie far inside binary64's range, so no conversion overflows or underflows.
inline constexpr size_t kMaxDecimalRun = 79;
static_assert(kMaxDecimalLength <= kMaxDecimalRun);

// The binary64 nearest to a decimal a reader has checked: an optional sign,
// then digits with at most one "." among them, at most kMaxDecimalRun units.
// Locale-free: "." is the decimal point whatever the caller's locale says.
double decimal_value(const Unit* units, size_t count);

// Scans [+-]digits[.digits] from *pos; on success moves *pos past it.  A run
// longer than kMaxDecimalRun units is not converted and reports 0 with its
// length.
bool scan_decimal(const Unit* units, size_t end, size_t* pos, bool sign_allowed, double* value);
double wrap_turn(double turns);

// The value of the sentinel unit at the cursor's node table, or failure.
ExpressionNode* sentinel_node(TokenCursor* c, Unit unit);

} // namespace zek

namespace zek {

// ===========================================================================
// Instance suffixes and matrices
// ===========================================================================

// a, b, c, d, e, f with x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
    double m[6];
};
inline constexpr Matrix kIdentity{{1, 0, 0, 1, 0, 0}};

struct InstanceSpec {
    Matrix step;
    int32_t copies;
    uint8_t first_untransformed;
};

// S · M: M applied first, then S.
Matrix compose(const Matrix& s, const Matrix& m);
// Fails unless every entry is finite within 4096 and the linear part is
// comfortably invertible.
void check_matrix(CompileContext* context, const Matrix& m, int32_t span_start, int32_t span_end);
// Two measurements, refusing a computed # list that supplies more than a pair.
void read_pair(TokenCursor* c, RandomStream* stream, double* x, double* y);
InstanceSpec parse_instance_suffix(CompileContext* context, Text suffix, RandomStream* stream,
                                   int32_t span_start, int32_t span_end);

} // namespace zek
