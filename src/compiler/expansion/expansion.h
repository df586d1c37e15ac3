// Token expansion: host variables, fragment pastes and arguments, inline
// repeats, token dispatch, scopes, groups and item emission.
#pragma once

#include "compiler/frame/frame.h"
#include "compiler/numbers/numbers.h"
#include "compiler/paint/paint.h"

namespace zek {

// The copy index of the innermost repeat or instance, and the bound
// arguments of the fragment being run.
struct Bindings {
    uint32_t copy_index;
    const Text* arguments;
    size_t argument_count;
};

// Paste and inline-repeat nesting: each level of expansion works one deeper,
// and level 9 is refused, so recursion never exceeds eight levels.
constexpr uint32_t kMaxExpansionDepth = 8;

// Expands host variables, parameters, fragment pastes, inline repeats and
// $( ) / #( ) forms.  A text without any of them is returned unchanged.
Text expand_text(CompileContext* context, RandomStream* stream, Text text,
                 const Bindings& bindings, int32_t span_start, int32_t span_end, uint32_t depth,
                 bool space_before, bool space_after);

// The atoms an expression compiled under these bindings may name.
AtomTable build_atom_table(CompileContext* context, const Bindings& bindings);

// Cuts `text` at every comma outside parentheses; empty pieces are kept, so
// an empty text gives one empty piece and "," gives two.
TextList split_arguments(CompileContext* context, Text text);

// Binds given argument texts (or none) to the fragment's parameters,
// expanding each at depth + 1 under the caller's bindings.
TextList bind_arguments(CompileContext* context, RandomStream* stream, const FragmentDef* def,
                        const TextList* given, const Bindings& caller, int32_t span_start,
                        int32_t span_end, uint32_t depth);

// A fragment is usable once its whole definition lies before the top-level
// token being run.
const FragmentDef* defined_fragment(const CompileContext* context, Unit letter);

// ===========================================================================
// Scopes, groups and dispatch
// ===========================================================================

// The drawing state of the scope being run.  Every scope and group instance
// works on its own copy, so changes never leak out of their scope.
struct ScopeState {
    Style style;
    Options options;
    RandomStream random;
    Matrix transform;
    int32_t depth; // enclosing groups
    Bindings bindings;
};

// A clip or mask body named by an effect prefix.
struct EffectBody {
    uint8_t present;
    TokenList tokens;
    TextList arguments;
};

// The effect prefixes after "::".
struct GroupEffects {
    EffectBody clip;
    EffectBody mask;
    double alpha;
    uint8_t has_blur;
    double blur;
    uint64_t shadow_count;
    Shadow shadows[kMaxShadows];
};

struct GroupSpec {
    InstanceSpec instance;
    uint8_t has_effects;
    GroupEffects effects;
};

// What a group repeats: a scope's tokens, a fragment body, or a geometry
// token's head.
enum BodyKind : uint8_t { BODY_TOKENS, BODY_FRAGMENT, BODY_GEOMETRY_HEAD };
struct GroupBody {
    uint8_t kind;
    const Token* tokens;
    size_t count;
    TextList arguments; // fragment bodies: the bound arguments
    Text head;          // geometry heads
};

void run_tokens(CompileContext* context, const Token* tokens, size_t count, ScopeState* state);
GroupSpec parse_group_spec(CompileContext* context, Text spec, ScopeState* state,
                           int32_t span_start, int32_t span_end);
void run_group(CompileContext* context, const GroupSpec& spec, uint64_t sequence,
               const ScopeState& state, int32_t span_start, int32_t span_end,
               const GroupBody& body);
void dispatch_token(CompileContext* context, const Token& token, ScopeState* state,
                    bool expanded);
// Expands (unless already expanded) and runs a geometry head or body.
void run_geometry_body(CompileContext* context, Text expanded, ScopeState* state,
                       int32_t span_start, int32_t span_end, bool instance);
int64_t find_instance_delimiter(Text text, bool tree);

// Empties the paste trail and makes `start..end` the referenced span.
void begin_reference(CompileContext* context, int32_t span_start, int32_t span_end);
// Lexes a fragment body; every token carries the definition's span.
TokenList lex_fragment_body(CompileContext* context, const FragmentDef* def);
// "$" plus a lowercase letter may not begin a token, head, suffix or rest.
void refuse_leading_host_variable(CompileContext* context, Text text, int32_t span_start,
                                  int32_t span_end);

// The geometry reader's callback: turns a finished geometry into a scene item
// with the style, paints and transform of `state` (a ScopeState).
struct Geometry;
void emit_geometry_item(CompileContext* context, const Geometry* geometry, void* state);

// Makes the rest of the compile run dry (see `dry_emission`) when it is
// expected to emit more items than the budget allows.
void run_dry_past_budget(CompileContext* context, uint64_t expected_items);

// Runs the document's main token list (definitions already taken out).
void run_document(CompileContext* context, TokenList tokens);

} // namespace zek
