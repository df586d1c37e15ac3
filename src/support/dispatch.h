// Choosing among the scalar and vector forms of a kernel.
//
// Each kernel offers its forms by level (0 scalar, 1 AVX2, 2 AVX-512, ...),
// null for a level the processor lacks; every form gives the scalar form's
// results bit for bit, so the choice only changes time.
#pragma once

#include <utility>

namespace zek {

// The highest level from `top` down to 1 that `at_level` offers, else the
// scalar form at level 0.
template <typename Form> Form widest_form(Form (*at_level)(int), int top) {
    for (int level = top; level > 0; --level)
        if (Form form = at_level(level)) return form;
    return at_level(0);
}

// Calls the form of one level with `args`, as the tests compare the forms;
// false, calling nothing, when the processor lacks that level.
template <typename Form, typename... Args>
bool call_at_level(Form (*at_level)(int), int level, Args&&... args) {
    const Form form = at_level(level);
    if (form == nullptr) return false;
    form(std::forward<Args>(args)...);
    return true;
}

} // namespace zek
