// Token expansion: host variables, fragment pastes and arguments, inline
// repeats, token dispatch, scopes, groups and item emission.
#pragma once

#include "compiler/frame/frame.h"
#include "compiler/numbers/numbers.h"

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

// Runs the document's main token list (definitions already taken out).
void run_document(CompileContext* context, TokenList tokens);

} // namespace zek
