// Parses shared between the copies of repeated bodies (styles, expression
// trees, geometries) against parsing every copy afresh: the same scenes, the
// same diagnostics, via-lines included, on the examples and on sources that
// fail part-way through a shared token.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/compile.h"
#include "testing/example_files.h"

namespace {

using zek::test::CompileOptions;
using zek::test::Compiled;

// The description or the whole diagnostic of a compile.
std::string compile_outcome(const std::string& source, bool shared, const char* profile) {
    zek::set_shared_parses(shared);
    Compiled c;
    CompileOptions o;
    o.profile = profile;
    o.describe = true;
    zek::test::compile_into(c, source, o);
    zek::set_shared_parses(true);
    if (c.result == 0) return c.description;
    const zek::Diagnostic& d = c.diag();
    return std::to_string(c.result) + " " + d.message + " [" + d.section + "," +
           std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," + d.category + "] " +
           std::to_string(d.span_start) + ".." + std::to_string(d.span_end) + "\n" + d.trail;
}

TEST(SharedParses, ScenesAndDiagnosticsMatchFreshParses) {
    std::vector<std::string> sources = {
        "V3 { CWW8 :g R00==0 }*_",
        "V3 { CWW1;WW2 }*5",                    // one token, two geometries
        "V3 { CW?8W8 :g CWW2 }*6",              // random forms: read afresh every copy
        "V3 { C$(8)$(8)4 }*3",                  // expressions
        "V3 { CWW8|8 CWW8|4F1G }*3",            // displaced copies of shared contours
        "V3 [A CWW1 :b ] [B $A*4 ] $B*3 $A",    // equal texts from separate pastes
        "V3 { { CWW1;WW2 }*_ }*_",              // the item budget inside a token
        "V3 { CWW1;WW2 CWW1;WW! }*2",           // a reading that fails is never kept
        "V3 :r { CWW8 R00WW0 }*4::~1%0.5",      // effect groups
    };
    for (const std::string& name : zek::test::example_names())
        sources.push_back(zek::test::read_file(zek::test::examples_dir() + "/" + name + ".zek"));
    for (const char* profile : {"art-r45-f1", "icon-r45-f1"})
        for (const std::string& source : sources)
            EXPECT_EQ(compile_outcome(source, true, profile),
                      compile_outcome(source, false, profile))
                << profile << ": " << source.substr(0, 80);
}

TEST(SharedParses, CopiesShareTheContoursOfAPlainGeometryToken) {
    for (bool shared : {true, false}) {
        zek::set_shared_parses(shared);
        Compiled c;
        zek::test::compile_into(c, "V3 { CWW8 CW?8W8 }*3");
        zek::set_shared_parses(true);
        ASSERT_EQ(c.result, 0);
        ASSERT_EQ(c.context->item_count, 6u);
        const zek::SceneItem* items = c.context->items;
        EXPECT_EQ(items[0].subpaths == items[2].subpaths, shared);
        EXPECT_EQ(items[2].subpaths == items[4].subpaths, shared);
        EXPECT_NE(items[1].subpaths, items[3].subpaths); // drawn afresh each copy
    }
}

} // namespace
