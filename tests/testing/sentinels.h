// Test helper: turns "$( )" and "#( )" forms of a text into expression
// sentinels the way expansion does, so readers can be tested on their own.
#pragma once

#include <string>

#include "compiler/numbers/numbers.h"

namespace zek::test {

inline Text with_sentinels(CompileContext* c, const std::string& text,
                           const AtomTable* atoms = nullptr) {
    static const AtomTable kNoAtoms{};
    if (atoms == nullptr) atoms = &kNoAtoms;
    Text wide = widen(c, text.data(), text.size());
    Unit* out = arena_new_array<Unit>(c, text.size() + 1);
    size_t n = 0;
    for (size_t i = 0; i < wide.count; ++i) {
        Unit u = wide.units[i];
        if ((u == '$' || u == '#') && i + 1 < wide.count && wide.units[i + 1] == '(') {
            size_t close = matching_paren(wide, i + 1);
            ExpressionNode* node =
                compile_expression(c, wide.units + i + 2, close - i - 2, atoms, 0, 1);
            Unit sentinel = add_expression_node(c, node);
            if (u == '#') {
                out[n++] = '#';
                out[n++] = '(';
                out[n++] = sentinel;
                out[n++] = ')';
            } else {
                out[n++] = sentinel;
            }
            i = close;
            continue;
        }
        out[n++] = u;
    }
    return Text{out, n};
}

} // namespace zek::test
