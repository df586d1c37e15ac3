// Fragment arguments.
#include "compiler/expansion/expansion.h"

namespace zek {

TextList split_arguments(CompileContext* context, Text text) {
    TextList pieces{};
    size_t depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.count; ++i) {
        if (i < text.count) {
            Unit u = text.units[i];
            if (u == '(') ++depth;
            else if (u == ')' && depth > 0) --depth;
            if (u != ',' || depth > 0) continue;
        }
        *arena_push(context, pieces.items, pieces.count, pieces.capacity) = slice(text, start, i);
        start = i + 1;
    }
    return pieces;
}

} // namespace zek
