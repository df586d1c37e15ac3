// The compiler's shortcuts against compiling the long way: parses shared
// between the copies of repeated bodies (styles, expression trees,
// geometries) and running dry towards the item budget give the same scenes
// and the same diagnostics, via-lines included, on the examples, on sources
// that fail part-way through a shared token and on sources at the item
// budget.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/compile.h"
#include "testing/example_files.h"

namespace {

using zek::test::Compiled;
using zek::test::CompileOptions;

// The description or the whole diagnostic of a compile.
std::string compile_outcome(const std::string& source, bool shortcuts, const char* profile) {
    zek::set_compile_shortcuts(shortcuts);
    Compiled c;
    CompileOptions o;
    o.profile = profile;
    o.describe = true;
    zek::test::compile_into(c, source, o);
    zek::set_compile_shortcuts(true);
    if (c.result == 0) return c.description;
    const zek::Diagnostic& d = c.diag();
    return std::to_string(c.result) + " " + d.message + " [" + d.section + "," +
           std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," + d.category + "] " +
           std::to_string(d.span_start) + ".." + std::to_string(d.span_end) + "\n" + d.trail;
}

void expect_same_both_ways(const std::vector<std::string>& sources, const char* profile) {
    for (const std::string& source : sources)
        EXPECT_EQ(compile_outcome(source, true, profile), compile_outcome(source, false, profile))
            << profile << ": " << source.substr(0, 80);
}

TEST(CompileShortcuts, SharedParsesGiveTheScenesAndDiagnosticsOfFreshParses) {
    std::vector<std::string> sources = {
        "V3 { CWW8 :g R00==0 }*_",
        "V3 { CWW1;WW2 }*5",                 // one token, two geometries
        "V3 { CW?8W8 :g CWW2 }*6",           // random forms: read afresh every copy
        "V3 { C$(8)$(8)4 }*3",               // expressions
        "V3 { CWW8|8 CWW8|4F1G }*3",         // displaced copies of shared contours
        "V3 [A CWW1 :b ] [B $A*4 ] $B*3 $A", // equal texts from separate pastes
        "V3 { CWW1;WW2 CWW1;WW! }*2",        // a reading that fails is never kept
        "V3 :r { CWW8 R00WW0 }*4::~1%0.5",   // effect groups
    };
    for (const std::string& name : zek::test::example_names())
        sources.push_back(zek::test::read_file(zek::test::examples_dir() + "/" + name + ".zek"));
    for (const char* profile : {"art-r45-f1", "icon-r45-f1"})
        expect_same_both_ways(sources, profile);
}

TEST(CompileShortcuts, CopiesShareTheContoursOfAPlainGeometryToken) {
    for (bool shortcuts : {true, false}) {
        zek::set_compile_shortcuts(shortcuts);
        Compiled c;
        zek::test::compile_into(c, "V3 { CWW8 CW?8W8 }*3");
        zek::set_compile_shortcuts(true);
        ASSERT_EQ(c.result, 0);
        ASSERT_EQ(c.context->item_count, 6u);
        const zek::SceneItem* items = c.context->items;
        EXPECT_EQ(items[0].subpaths == items[2].subpaths, shortcuts);
        EXPECT_EQ(items[2].subpaths == items[4].subpaths, shortcuts);
        EXPECT_NE(items[1].subpaths, items[3].subpaths); // drawn afresh each copy
    }
}

// The icon profile's item budget of 4096 makes these quick.
TEST(CompileShortcuts, DryRunsReachTheFailuresOfFullRuns) {
    const std::vector<std::string> sources = {
        // Copies that pass the budget: in one token, in effect groups, with
        // random contours and expressions read afresh every copy.
        "V3 { { CWW1;WW2 }*_ }*_",
        "V3 :r { { { CWW1 }*9 }*9::%0.5 }*_",
        "V3 { { CW?8W8 :g CWW2 }*_ }*_",
        "V3 { { CW?8W8|8 CWW8|4F1G }*_ }*_", // displaced, read afresh and kept
        "V3 { { { C$(1+$0)WW }*_ }*_ }*2",
        // A failure of another kind before the budget, inside the dry run.
        "V3 { { CWW1;WW2 }*_ CWW$(5+1/($0-3)) }*_",
        // The first copy is the largest: the dry run finishes, and the
        // copies run again, stored.
        "V3 { { { CWW1 }*_ }*$(9-$0) }*9",
        "V3 { { { CWW1 }*_ }*$(9-$0) }*9 { { CWW1 }*_ }*_",
        // Pieces of one expansion that pass the budget, before and after a
        // failure of another kind, and joined by continuations.
        "V3 [A CWW1 ] [B $A*_ ] [C $B*_ ] [D $C*2 ] $D",
        "V3 [A CWW1 ] [B $A*_ ] [C $B*_ CWW! ] [D $C*2 ] $D",
        "V3 [A CWW /1 ] [B $A*_ ] [C $B*_ ] [D $C*2 ] $D",
        "V3 [A :r CWW1 ] [B $A*_ ] { $B*_ }*2",
        // Copies expected to pass the budget that finish within it: the
        // compile runs again from the start, storing everything.
        "V3 { { { CWW1 }*_ }*$(9-$0) }*9 :r CWW2",
    };
    expect_same_both_ways(sources, "icon-r45-f1");
}

TEST(CompileShortcuts, SourcesPastTheItemBudgetStopWithoutStoringIt) {
    // A million items would take half a gigabyte; both stop at the budget
    // holding little more than the expanded text.
    struct Case {
        std::string source;
        size_t arena_limit;
    };
    const Case cases[] = {
        {"V3 :r%0.01 { { { { CWWW }*_ }*_ }*_ }*_", size_t{8} << 20},
        {"V3 [A CWW1 ] [B $A*_ ] [C $B*_ ] [D $C*_ ] $D*5", size_t{48} << 20},
    };
    for (const Case& test_case : cases) {
        Compiled c;
        zek::test::compile_into(c, test_case.source);
        EXPECT_EQ(c.message(), "expanded items exceed the profile budget");
        size_t arena = 0;
        for (const zek::ArenaBlock* b = c.context->arena_head; b != nullptr; b = b->next)
            arena += b->capacity;
        EXPECT_LT(arena, test_case.arena_limit) << test_case.source;
        EXPECT_LT(c.context->item_count, 64u) << test_case.source;
    }
}

} // namespace
