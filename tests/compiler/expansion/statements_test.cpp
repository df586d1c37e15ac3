// Whole sources through the compiler: token dispatch, scopes, groups with
// effect prefixes, instance suffixes, item emission and the budgets reached
// from real documents.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/expansion/expansion.h"
#include "testing/compile.h"

namespace {

using zek::test::CompileOptions;
using zek::test::Compiled;
using zek::test::compile_into;

// Compiles a whole source and returns "ok" or the first failure as message
// [section,class,layer,category] start..end. The trail is left out, so cases about pastes can be
// compared without it; the Trail test checks it separately.
std::string outcome(const std::string& source, CompileOptions o = {}) {
    Compiled c;
    compile_into(c, source, o);
    if (c.result == 0) return "ok";
    const zek::Diagnostic& d = c.diag();
    return std::string(d.message) + " [" + d.section + "," + std::to_string(d.diag_class) + "," +
           std::to_string(d.layer) + "," + d.category + "] " + std::to_string(d.span_start) + ".." +
           std::to_string(d.span_end);
}

std::string description(const std::string& source, CompileOptions o = {}) {
    return zek::test::describe(source, o);
}

TEST(Dispatch, FirstUnitsAndTheirMessages) {
    // Spans show how the two kinds of use differ. $A pastes text, so a bad body is reported at the
    // reference: [A @ ] $A fails at 7..9. @A runs the body's own tokens, so V3 inside it is
    // reported where it is written, at 3..5. Both need the fragment defined earlier in the source.
    // In a reseed _ is a digit like any other: five pass, six do not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"7C", "a token may not begin with this character [18.8,0,-1,token] 0..2"},
        {"(", "a token may not begin with this character [18.8,0,-1,token] 0..1"},
        {"x", "unknown op letter [4,3,2,geometry] 0..1"},
        {"D12", "unknown op letter [4,3,2,geometry] 0..3"},
        {"#1", "unknown token start [2,3,-1,token] 0..2"},
        {"|x", "unknown token start [2,3,-1,token] 0..2"},
        {"!", "unknown token start [2,0,-1,token] 0..1"},
        {"V", "V is reserved for the header [2,3,-1,token] 0..1"},
        {"$a", "a host variable may not begin a token [7.3,0,5,expansion] 0..2"},
        {"?", "a reseed is ? followed by 1 to 5 digits [7.5,0,5,reseed] 0..1"},
        {"?0", "ok"},
        {"?_____", "ok"},
        {"?______", "a reseed is ? followed by 1 to 5 digits [7.5,0,5,reseed] 0..7"},
        {"?1=", "a reseed is ? followed by 1 to 5 digits [7.5,0,5,reseed] 0..3"},
        {"?(", "spelling reserved for a later revision: a random choice of fragments ?( ) (18.6) "
               "[18.6,3,5,reseed] 0..2"},
        {"rrCWW8", "one palette letter is the fill prefix; a second has no meaning (write :letter "
                   "for a style) [5.1,0,3,style] 0..2"},
        {"[A { ] $A", "a paste may not produce a bare { or } [7.3,0,5,expansion] 7..9"},
        {"[A } ] $A", "a paste may not produce a bare { or } [7.3,0,5,expansion] 7..9"},
        {"[A @ ] $A", "bad draw token [7.3,0,5,draw] 7..9"},
        {"[A V3 ] @A", "V3 is only legal as the first token [2,0,-1,header] 3..5"},
        {"@", "bad draw token [7.3,0,5,draw] 0..1"},
        {"@-", "bad draw token [7.3,0,5,draw] 0..2"},
        {"@a", "@ followed by a lowercase letter or digit is reserved [18.6,3,5,draw] 0..2"},
        {"@1", "@ followed by a lowercase letter or digit is reserved [18.6,3,5,draw] 0..2"},
        {"@A [A CWW1 ]", "fragment A is not defined [7.3,0,5,draw] 0..2"},
        {"{ @A } [A CWW1 ]", "fragment A is not defined [7.3,0,5,draw] 2..4"},
        {"[A CWW1 ] @A(", "unbalanced ( in an argument list [7.3,0,5,draw] 10..13"},
        {"[A CWW1 ] @A(1)", "fragment A takes 0 argument(s), 1 given [7.3,0,5,expansion] 10..15"},
        {"[A CWW$1 ] @A(8)", "ok"},
        {"[A 8 ] CWW$A", "ok"},
        {"[A :r ] $A CWW8", "ok"},
    };
    // Each source is compiled in a fresh context, so no definition or style carries over from one
    // row to the next.
    for (const auto& [source, expected] : cases) EXPECT_EQ(outcome(source), expected) << source;
}

TEST(Dispatch, PalettePrefixSetsTheFillForTheScope) {
    Compiled c;
    compile_into(c, "rCWW8 CAA4 { gCWW8 } CAA4 :/ CAA4");
    ASSERT_EQ(c.result, 0) << c.message();
    const zek::SceneItem* items = c.context->items;
    // The :/ token changes the style and emits nothing, so the six tokens besides the braces leave
    // five items.
    ASSERT_EQ(c.context->item_count, 5u);
    // The same division by 255 is used for the expected value, which lets the colours be compared
    // exactly rather than within a tolerance.
    const double r = 0xED / 255.0;
    EXPECT_EQ(items[0].fill.stops[0].r, r);
    EXPECT_EQ(items[1].fill.stops[0].r, r); // persists for the following tokens
    EXPECT_EQ(items[2].fill.stops[0].r, 0x37 / 255.0); // g inside the scope
    EXPECT_EQ(items[3].fill.stops[0].r, r); // and not after it
    EXPECT_EQ(items[4].fill_on, 0);        // a style token replaces fill and stroke
    EXPECT_EQ(items[4].stroke_on, 1);
    // The letter prefix sets the fill alone and leaves the stroke off.
    EXPECT_EQ(items[0].stroke_on, 0);
}

TEST(Dispatch, PastesSplitIntoPieces) {
    Compiled none;
    // An empty body pastes no token at all, which is legal and draws nothing.
    compile_into(none, "[A ] $A");
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.context->item_count, 0u);
    Compiled two;
    // A space in the body ends a token, so one paste can run several of them.
    compile_into(two, "[A CWW8 EWW84 ] $A");
    ASSERT_EQ(two.result, 0);
    EXPECT_EQ(two.context->item_count, 2u);
    // A standalone repeat makes three tokens; glued into a path it is one.
    Compiled alone;
    compile_into(alone, "[A P0011 ] $A*3");
    EXPECT_EQ(alone.context->item_count, 3u);
    Compiled glued;
    // The glued copies are joined without spaces into P00111111, a single path.
    compile_into(glued, "[A 11 ] P00$A*3");
    ASSERT_EQ(glued.result, 0) << glued.message();
    EXPECT_EQ(glued.context->item_count, 1u);
}

TEST(Dispatch, InstanceDelimiter) {
    zek::test::ScratchContext ctx;
    // Returns the index of the @ that starts an instance suffix, or -1 if there is none. The tree
    // flag says whether the profile has groups, and only then can :: follow the @.
    auto at = [&](const char* text, bool tree = true) {
        return zek::find_instance_delimiter(zek::widen(ctx.c, text, std::strlen(text)), tree);
    };
    EXPECT_EQ(at("CWW8@*3"), 4);
    // An @ counts only if what follows can begin a suffix: *3 can, while x, or nothing at all,
    // cannot.
    EXPECT_EQ(at("CWW8@x"), -1);
    EXPECT_EQ(at("@"), -1);
    EXPECT_EQ(at("C$(1@*2)W8"), -1);    // inside an expression
    EXPECT_EQ(at("C[W@*2]*1"), -1);     // inside an inline fragment
    EXPECT_EQ(at("C$A(1@*2)"), -1);     // inside a paste's arguments
    EXPECT_EQ(at("C(W@*2)"), 3);        // a bare parenthesis opens nothing
    EXPECT_EQ(at("CWW8|@*2"), -1);      // after a field bar
    EXPECT_EQ(at("CWW8@*2@>*3"), 7);    // the last candidate wins
    EXPECT_EQ(at("CWW8@::%0.5"), 4);
    EXPECT_EQ(at("CWW8@::%0.5", false), -1);
    // An @ must be written in the token itself. One that comes in with pasted text is refused, not
    // taken as a suffix, and the error covers the whole referencing token, 11..16.
    EXPECT_EQ(outcome("[A C1@*2 ] CWW$A"),
              "an @ arriving in a geometry token by paste [7.3,0,5,geometry] 11..16");
}

TEST(Scopes, BracesCopiesAndNesting) {
    // Braces are recognised only as tokens of their own, so {CWW8} is one bad token and the
    // message spells out the spacing.
    EXPECT_EQ(outcome("{CWW8}"), "{ must be its own token: braces need spaces, write { CWWQ } "
                                 "[7.1,0,5,scope] 0..6");
    // An unclosed scope is reported at its opening brace, not at the end of the source.
    EXPECT_EQ(outcome("{ CWW8"), "unbalanced { [7.1,0,5,scope] 0..1");
    EXPECT_EQ(outcome("CWW8 }"), "a } without its { [7.1,0,5,scope] 5..6");
    EXPECT_EQ(outcome("} [A CWW1 ]"), "a } without its { [7.1,0,5,scope] 0..1");
    EXPECT_EQ(outcome("{ CWW8 }$a"), "a host variable may not begin a token [7.3,0,5,expansion] 7..10");
    EXPECT_EQ(outcome("{ CWW8 } ]"), "a stray ] [7.3,0,5,definition] 9..10");

    Compiled copies;
    compile_into(copies, "{ C$0W8 }*3");
    ASSERT_EQ(copies.result, 0);
    ASSERT_EQ(copies.context->item_count, 3u);
    // $0 is the index of the scope's copy and here becomes the centre's x. With radius 8 and no
    // stroke the left edge is i - 8: -8, -7 and -6.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copies.context->items[i].paint_bounds[0], i - 8.0);

    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += "{ ";
        s += "CWW8";
        for (int i = 0; i < levels; ++i) s += " }";
        return s;
    };
    // Sixteen levels are the most allowed. The 17th fails, and the text compared reaches into the
    // bracket to include the section and class.
    EXPECT_EQ(outcome(nested(16)), "ok");
    EXPECT_EQ(outcome(nested(17)).substr(0, 39), "scope nesting deeper than 16 [9,1,5,sco");
    // Thousands of levels stop at the limit without deep recursion.
    EXPECT_EQ(outcome(nested(3000)).substr(0, 28), "scope nesting deeper than 16");
}

TEST(Scopes, StyleChangesStayInTheirScope) {
    Compiled c;
    // Every value set here differs from its default: cap r against b, join m against r, rule n
    // against e, and a stroke against none. A setting that leaked past the closing brace would
    // therefore show up in the second circle.
    compile_into(c, "{ :r/3b &rmn CWW8 } CWW8");
    ASSERT_EQ(c.result, 0);
    const zek::SceneItem& inside = c.context->items[0];
    const zek::SceneItem& after = c.context->items[1];
    EXPECT_EQ(inside.stroke_on, 1);
    EXPECT_EQ(inside.stroke_width, 3);
    EXPECT_EQ(inside.cap, 'r');
    EXPECT_EQ(inside.join, 'm');
    EXPECT_EQ(inside.rule, 'n');
    EXPECT_EQ(after.stroke_on, 0);
    EXPECT_EQ(after.cap, 'b');
    EXPECT_EQ(after.join, 'r');
    EXPECT_EQ(after.rule, 'e');
}

TEST(Groups, EffectPrefixes) {
    Compiled c;
    // The suffix reads as blur 2, then one shadow moved by 1 and 1 with its own blur of 1 in
    // colour r. The ~1 after the displacement belongs to the shadow and must not replace the
    // group's blur.
    compile_into(c, "{ CWW8 }::~2+11~1r");
    ASSERT_EQ(c.result, 0) << c.message();
    ASSERT_EQ(c.context->roots.count, 1u);
    const zek::SceneNode& g = *c.context->roots.items[0];
    EXPECT_EQ(g.kind, zek::NODE_GROUP);
    EXPECT_EQ(g.has_blur, 1);
    EXPECT_EQ(g.blur, 2);
    ASSERT_EQ(g.shadow_count, 1u);
    EXPECT_EQ(g.shadows[0].dx, 1);
    EXPECT_EQ(g.shadows[0].dy, 1);
    EXPECT_EQ(g.shadows[0].has_blur, 1);
    EXPECT_EQ(g.shadows[0].sigma, 1);
    EXPECT_EQ(g.shadows[0].color[0], 0xED / 255.0);
    // With no % in the suffix the group is fully opaque.
    EXPECT_EQ(g.alpha, 1);
    ASSERT_EQ(g.children.count, 1u);

    // Effects have a fixed order and blur may appear once, so both %0.5~2 and ~1~1 stop with text
    // left over and give the same message. A single @ names a clip and @@ a mask. A clip body may
    // not contain an effect group, even one reached through another fragment, as B is through A,
    // but a mask body may. Bodies are run without arguments, so CWW$1 needs a default such as
    // A(1).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{ CWW8 }::%0.5~2", "expected ordered blur, shadows, clip, alpha mask, and group alpha "
                             "[7.6,0,5,group] 7..16"},
        {"{ CWW8 }::~1~1", "expected ordered blur, shadows, clip, alpha mask, and group alpha "
                           "[7.6,0,5,group] 7..14"},
        {"{ CWW8 }::+11r+11r+11r+11r+11r",
         "a group admits at most four shadows [7.6,0,5,group] 7..30"},
        {"{ CWW8 }::+11-", "a shadow requires a non-erase color [7.6,0,5,group] 7..14"},
        {"{ CWW8 }::+#1,2,3r", "shadow displacement supplies exactly two values [7.6,0,5,group] 7..18"},
        {"{ CWW8 }::@A", "effect reference must name an already defined fragment [7.6,0,5,group] 7..12"},
        {"[A(1) CWW$1 ] { CWW8 }::@A", "ok"},
        {"[A CWW$1 ] { CWW8 }::@A",
         "fragment A: argument 1 has no value and no default [7.3,0,5,expansion] 18..23"},
        {"[A CWW1 ] { CWW8 }::@@A%0.5", "ok"},
        {"[B { CWW1 }::~1 ] [A @B ] { CWW8 }::@A",
         "effect-bearing groups are not allowed inside a clip [7.6,0,5,group] 0..17"},
        {"[B { CWW1 }::~1 ] [A @B ] { CWW8 }::@@A", "ok"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(outcome(source), expected) << source;
    // Blur and shadows need an effects profile; there they are leftovers.
    CompileOptions tree;
    // This profile has groups but no effects: the blur is refused while a plain group alpha still
    // works.
    tree.profile = "art-r45";
    EXPECT_EQ(outcome("{ CWW8 }::~2", tree).substr(0, 34), "expected ordered blur, shadows, cl");
    EXPECT_EQ(outcome("{ CWW8 }::%0.5", tree), "ok");
    // Without a tree, "::" is a reserved spelling of the instance suffix.
    CompileOptions flat;
    flat.profile = "art";
    // The span 7..14 covers the whole closing token with its suffix, not just the ::.
    EXPECT_EQ(outcome("{ CWW8 }::%0.5", flat),
              "spelling reserved for a later revision: group compositing :: after a scope (18.4) "
              "[18.4,3,5,suffix] 7..14");
}

TEST(Groups, ClipAndMaskBodiesAndTheNodeTree) {
    Compiled c;
    // Items are numbered in the order they are run. CWW1 is 0, the two circles in the group are 1
    // and 2, the clip body K is 3, the mask body M is 4, and CWW2 is 5. The clip and mask run
    // after the group's own contents and share one item array with them.
    compile_into(c, "[K CAA4 ] [M :r/ EWW84 ] CWW1 { CWW8 CWW9 }::@K@@M%0.25 CWW2");
    ASSERT_EQ(c.result, 0) << c.message();
    const zek::NodeList& roots = c.context->roots;
    ASSERT_EQ(roots.count, 3u);
    EXPECT_EQ(roots.items[0]->kind, zek::NODE_ITEM);
    EXPECT_EQ(roots.items[0]->item, 0u);
    const zek::SceneNode& g = *roots.items[1];
    EXPECT_EQ(g.kind, zek::NODE_GROUP);
    EXPECT_EQ(g.alpha, 0.25);
    ASSERT_EQ(g.children.count, 2u);
    EXPECT_EQ(g.children.items[0]->item, 1u);
    EXPECT_EQ(g.children.items[1]->item, 2u);
    EXPECT_EQ(g.has_clip, 1);
    // Clip and mask items hang in lists of their own and must not appear among the children, where
    // they would be drawn as ordinary content.
    ASSERT_EQ(g.clip.count, 1u);
    EXPECT_EQ(g.clip.items[0]->item, 3u);
    ASSERT_EQ(g.mask.count, 1u);
    EXPECT_EQ(g.mask.items[0]->item, 4u);
    // The mask body keeps the enclosing scope's style until it changes it.
    EXPECT_EQ(c.context->items[4].stroke_on, 1);
    EXPECT_EQ(c.context->items[3].fill.stops[0].r, 0x25 / 255.0);
    EXPECT_EQ(roots.items[2]->item, 5u);
    EXPECT_EQ(c.context->item_count, 6u);
    EXPECT_EQ(c.context->items_used, 7u); // six items and the group node
}

TEST(Groups, InstanceMatricesThroughDrawTokens) {
    struct Case {
        const char* suffix;
        std::vector<std::vector<double>> xforms;
    };
    // A matrix {a,b,c,d,e,f} maps x to ax + cy + e and y to bx + dy + f. Turns, mirrors and scales
    // keep the centre (32,32) in place: %2%3 gives 2x - 32 and 3y - 64. Offsets are measured from
    // one point to the other, so AA/WW moves by 32 - 10 = 22. Copies made with ** start at the
    // unmoved one, while those of +XW*3 start one step away, at 1, 2 and 3.
    const std::vector<Case> cases = {
        {">14", {{0, 1, -1, 0, 64, 0}}},
        {"<>", {{-1, 0, 0, 1, 64, 0}}},
        {"+AA/WW", {{1, 0, 0, 1, 22, 22}}},
        {"%2%3", {{2, 0, 0, 3, -32, -64}}},
        {">**4", {{1, 0, 0, 1, 0, 0}, {0, 1, -1, 0, 64, 0}, {-1, 0, 0, -1, 64, 64}, {0, -1, 1, 0, 0, 64}}},
        {"+XW*3", {{1, 0, 0, 1, 1, 0}, {1, 0, 0, 1, 2, 0}, {1, 0, 0, 1, 3, 0}}},
    };
    for (const Case& k : cases) {
        Compiled c;
        compile_into(c, std::string("[A CWW1 ] @A") + k.suffix);
        ASSERT_EQ(c.result, 0) << k.suffix << ": " << c.message();
        // The count is asserted first because the loop below indexes the items by the expected
        // number of copies.
        ASSERT_EQ(c.context->item_count, k.xforms.size()) << k.suffix;
        for (size_t i = 0; i < k.xforms.size(); ++i)
            for (int j = 0; j < 6; ++j)
                EXPECT_EQ(c.context->items[i].xform[j], k.xforms[i][static_cast<size_t>(j)])
                    << k.suffix << " copy " << i << " entry " << j;
    }
    // Geometry tokens and scopes take the same suffixes; nested transforms compose.
    Compiled nested;
    // The inner suffix moves by one in x and the scope's by one in y, so the item's matrix must
    // hold both moves.
    compile_into(nested, "{ CWW1@+XW }+WX");
    ASSERT_EQ(nested.result, 0) << nested.message();
    EXPECT_EQ(nested.context->items[0].xform[4], 1);
    EXPECT_EQ(nested.context->items[0].xform[5], 1);
    EXPECT_EQ(outcome("CWW1@"), "an empty instance suffix: spell one copy as @*1 [7.2,0,2,geometry] 0..5");
    // Scaling builds up from copy to copy, as a single factor of 2 is far below the limit.
    // Thirteen steps already give 8192, and _ asks for 63 copies.
    EXPECT_EQ(outcome("{ CWW1 }%2*_").substr(0, 55),
              "composed matrix is not finite or exceeds magnitude 4096");
}

TEST(Budgets, ReachedFromSources) {
    CompileOptions icon;
    icon.profile = "icon-r45-f1";
    // The inner scope gives 63 circles and one more follows it, 64 per outer copy. That is 64 * 63
    // = 4032, and 63 + 1 more fill the icon budget exactly, so a single extra circle goes over.
    const std::string block = "{ { CWW1 }*_ CWW1 }*_ { CWW1 }*_ CWW1"; // 4096 items
    EXPECT_EQ(outcome(block, icon), "ok");
    EXPECT_EQ(outcome(block + " CWW1", icon),
              "expanded items exceed the profile budget [9,1,5,budget] 0..0");
    EXPECT_EQ(outcome(block + " CWW1"), "ok"); // the art family allows far more
    // Empty scopes emit no items, yet their copies are counted, here 63 * 63 * 63 = 250047.
    // Without this budget such a source would loop for long and never reach the item limit.
    EXPECT_EQ(outcome("{ { { }*_ }*_ }*_", icon),
              "instance copies exceed the profile budget [9,1,5,budget] 0..0");
    // Expanded text is counted over the whole document, token after token.
    std::string body = "P00";
    // Each paste is one long path and so a single item. That keeps 261 pastes far below the item
    // budget while the text grows by 1003 units at a time.
    for (int i = 0; i < 500; ++i) body += "11";
    std::string pastes = "[A " + body + " ]";
    for (int i = 0; i < 261; ++i) pastes += " $A"; // 261 * 1003 = 261783 units
    // These pastes leave 361 units of the 262144. One more needs 1003 and fails, although no
    // single token is anywhere near the limit.
    EXPECT_EQ(outcome(pastes, icon), "ok");
    EXPECT_EQ(outcome(pastes + " $A", icon),
              "expanded text exceeds the profile budget [9,1,5,budget] 0..0");
    // Tokens run are counted through every copy: a short source cannot make
    // the compiler run (and allocate) without bound.
    std::string options;
    for (int i = 0; i < 16; ++i) options += " &r";
    // An opening brace counts as one token each time its scope is entered, and the closing brace
    // adds nothing. The &r tokens draw nothing, so no other budget is reached first.
    std::string runs = "{ {" + options + " }*_ }*_"; // 1 + 63 * (1 + 63 * 16) = 63568 tokens
    // The padding brings the count to exactly 65536, so the single token added below is the first
    // over the limit.
    for (int i = 0; i < 65536 - 63568; ++i) runs += " &r";
    EXPECT_EQ(outcome(runs, icon), "ok");
    EXPECT_EQ(outcome(runs + " &r", icon),
              "tokens run exceed the profile budget [9,1,5,budget] 0..0");
    std::string style_loop;
    for (int i = 0; i < 40; ++i) style_loop += " :r/1b";
    // This runs under the default art profile, whose limit is also finite: 63 * 63 * 63 * 40 is
    // about ten million style tokens, with no item drawn.
    EXPECT_EQ(outcome("{ { {" + style_loop + " }*_ }*_ }*_"),
              "tokens run exceed the profile budget [9,1,5,budget] 0..0");
    // Expression nodes are counted per token: each token may hold 4096.
    std::string many = "P00";
    for (int i = 0; i < 2048; ++i) many += "$(1)$(1)";
    // Each of the two tokens holds 4096 nodes, 8192 together. This passes only if the count starts
    // again with every token.
    EXPECT_EQ(outcome(many + " " + many), "ok");
}

TEST(Determinism, SameSourceSameSceneAndSeedsMatter) {
    // Random values stand in coordinates, a style and repeated copies, so a draw whose order or
    // seed changed in any of them would alter the description.
    const std::string source = "{ C?0=?0=8 :r~b|?32 EWW?18?18 }*4 ?7 C?0=?0=8";
    CompileOptions seed0;
    CompileOptions seed1;
    seed1.seed = 1;
    EXPECT_EQ(description(source, seed0), description(source, seed0));
    EXPECT_NE(description(source, seed0), description(source, seed1));
    // A reseed restarts the scope's stream.
    EXPECT_NE(description("?7 C?0=?0=8", seed0), description("C?0=?0=8", seed0));
}

TEST(Trail, DiagnosticTwoPastesDeep) {
    Compiled c;
    compile_into(c, "[B C$q ] [A $B ] $A");
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.message(), "host variable $q is not supplied");
    // The whole trail is compared, outermost paste first: A with the place it was referenced, then
    // B with the fragment that pasted it.
    EXPECT_STREQ(c.diag().trail, "\n  via $A defined at 9..16, referenced at 17..19"
                                 "\n  via $B defined at 0..8, pasted by $A");
    // A failure after the pastes finished still names them.
    Compiled later;
    // The pastes succeed and give CWWW89. The circle takes W, W and W as centre and radius, and 89
    // is left over. The error comes from reading the geometry, after expansion has ended, so the
    // trail must have been kept until then.
    compile_into(later, "[B W8 ] [A CWW$B ] $A9");
    ASSERT_EQ(later.result, 1);
    EXPECT_EQ(later.message(), "trailing characters in a geometry token");
    EXPECT_STREQ(later.diag().trail, "\n  via $A defined at 8..18, referenced at 19..22"
                                     "\n  via $B defined at 0..7, pasted by $A");
}

} // namespace
