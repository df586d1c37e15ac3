// The statement processor.
#include "compiler/expansion/expansion.h"

namespace zek {

void run_document(CompileContext* context, TokenList tokens) {
    if (tokens.count == 0) return;
    // Drawing statements arrive with token dispatch; until then a document
    // with statements is refused rather than compiled to a wrong scene.
    compile_fail(context, "9", CLASS_UNSUPPORTED_TIER, LAYER_STRUCTURE, "token",
                 tokens.items[0].span_start, tokens.items[0].span_end,
                 "statements are not supported by this build yet");
}

} // namespace zek
