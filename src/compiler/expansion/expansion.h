// Token expansion: host variables, fragment pastes and arguments, inline
// repeats, token dispatch, scopes, groups and item emission.
#pragma once

#include "compiler/frame/frame.h"

namespace zek {

// Cuts `text` at every comma outside parentheses; empty pieces are kept, so
// an empty text gives one empty piece and "," gives two.
TextList split_arguments(CompileContext* context, Text text);

// Runs the document's main token list (definitions already taken out).
void run_document(CompileContext* context, TokenList tokens);

} // namespace zek
