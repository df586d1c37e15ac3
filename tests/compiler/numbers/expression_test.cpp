// Expressions: grammar, evaluation order and costs, operators and functions,
// atoms, nesting and the operation budget.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/numbers/numbers.h"
#include "testing/compile.h"

namespace {

using zek::test::ScratchContext;

// The outcome of one expression. The cost is filled in after failures too, when it holds the
// operations counted up to that point.
struct Result {
    std::string text; // value or "error: message [section,class,layer]"
    uint64_t cost;
};

// Compiles and evaluates one expression in a fresh context, so nothing is shared between calls.
// The default limit is far above what the ordinary cases need, including the chain of 20000
// additions, so only the tests that pass a small limit can reach it.
Result eval(const std::string& expression, const zek::AtomTable* atoms = nullptr,
            uint64_t limit = 1000000) {
    // A zeroed table has no atom bound. It replaces a null argument, so the compiler receives a
    // real table in either case and "$3" fails as unbound.
    static const zek::AtomTable kNone{};
    ScratchContext ctx;
    ctx.c->expression_limit = limit;
    // The stream restarts from seed 0 on each call, which lets a test reproduce the draws of an
    // expression with a stream of its own.
    zek::RandomStream stream = zek::stream_start(0);
    Result r;
    try {
        zek::Text t = zek::widen(ctx.c, expression.data(), expression.size());
        // Grammar errors come from compiling and errors such as division by zero from evaluating,
        // so one try block covers both steps.
        zek::ExpressionNode* node =
            zek::compile_expression(ctx.c, t.units, t.count, atoms ? atoms : &kNone, 7, 12);
        double v = zek::evaluate_expression(ctx.c, node, &stream);
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", v);
        r.text = text;
        if (v == 0 && std::signbit(v)) r.text = "-0";
    } catch (const zek::CompileUnwind&) {
        const zek::Diagnostic& d = ctx.c->diag;
        r.text = std::string("error: ") + d.message + " [" + d.section + "," +
                 std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "]";
        // Both kinds of failure must report the span 7..12 given to compile_expression, which
        // shows that evaluation errors get their position from the node.
        EXPECT_STREQ(d.category, "expression");
        EXPECT_EQ(d.span_start, 7);
        EXPECT_EQ(d.span_end, 12);
    }
    r.cost = ctx.c->expression_ops_used;
    return r;
}

// For tests that look only at the value or message and not at the cost.
std::string value(const std::string& expression) { return eval(expression).text; }

// Rules that are easy to break: equal-precedence operators group to the left (12/4/3 is 1), the
// result of % takes the sign of the divisor (-7%3 is 2, 7%-3 is -2), and comparisons bind loosest
// and do not chain. Equality is exact, so 0.1+0.2=0.3 is 0. Quarter turns give exact zeros and
// ones, and lerp does not clamp: lerp(2,4,-1) is 2 - 2 = 0. A sign after # counts towards the
// 64-character limit, so "#-" takes at most 63 digits.
TEST(Expressions, ValuesAndMessages) {
    // In the overflow row each factor is about 1e64: four of them reach 1e256, which a double
    // still holds, but the fifth would make 1e320 and gives the non-finite error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1+2*3", "7"},
        {"-2*3", "-6"},
        {"--2", "2"},
        {"2--3", "5"},
        {"2-3-4", "-5"},
        {"12/4/3", "1"},
        {"7%3", "1"},
        {"-7%3", "2"},
        {"7%-3", "-2"},
        {"-6%3", "-0"},
        {"7%0", "error: modulo by zero in expression [7.4,1,5]"},
        {"1/0", "error: division by zero in expression [7.4,1,5]"},
        {"1<2", "1"},
        {"2<1", "0"},
        {"2>1", "1"},
        {"0.1+0.2=0.3", "0"},
        {"1<2<3", "error: unexpected character in expression [7.4,0,5]"},
        {"(1<2)+(2=2)", "2"},
        {"A", "10"},
        {"z", "61"},
        {"_", "63"},
        {"A-1", "9"},
        {"A1", "error: a packed letter digit stands alone in an expression [7.4,0,5]"},
        {"AB", "error: a packed letter digit stands alone in an expression [7.4,0,5]"},
        {"A.5", "error: a packed letter digit stands alone in an expression [7.4,0,5]"},
        {"1A", "error: a letter directly after a number in expression (a packed letter is a "
               "value of its own) [7.4,0,5]"},
        {"1_", "error: a letter directly after a number in expression (a packed letter is a "
               "value of its own) [7.4,0,5]"},
        {"#-1.5", "-1.5"},
        {"#+2", "2"},
        {"#.5", "error: # must be followed by a decimal in an expression [7.4,0,5]"},
        {"#-", "error: # must be followed by a decimal in an expression [7.4,0,5]"},
        {".5", "0.5"},
        {"5.", "error: unexpected character in expression [7.4,0,5]"},
        {".", "error: a decimal point must be followed by digits in expression [7.4,0,5]"},
        {"1.5.5", "error: unexpected character in expression [7.4,0,5]"},
        {"lerp(0,10,0.25)", "2.5"},
        {"lerp(1,2)", "error: wrong function arity [7.4,0,5]"},
        {"lerp(1,2,3", "error: wrong function arity or unbalanced parentheses [7.4,0,5]"},
        {"sqrt(4,5)", "error: wrong function arity or unbalanced parentheses [7.4,0,5]"},
        {"sqrt(4)", "2"},
        {"sqrt(-0)", "0"},
        {"sqrt(-1)", "error: sqrt requires a nonnegative argument [7.4,1,5]"},
        {"sqrt", "error: a packed letter digit stands alone in an expression [7.4,0,5]"},
        {"turnx(0.5)", "-1"},
        {"turny(0.5)", "0"},
        {"turnx(0.25)", "0"},
        {"turny(0.25)", "1"},
        {"turnx(-0.25)", "0"},
        {"turnx(0.75)", "0"},
        {"turny(-0.25)", "-1"},
        {"turnx(1/6)", "0.49999999999999994"},
        {"turnx(4097)", "error: turn component requires a finite turn within magnitude 4096 "
                        "[7.4,1,5]"},
        {"turny(-4096)", "0"},
        {"(1", "error: unbalanced ( in expression [7.4,0,5]"},
        {"$(1", "error: unbalanced $( in expression [7.4,0,5]"},
        {"$(2)*$(3)", "6"},
        {"$A", "error: bad $ atom in expression [7.4,0,5]"},
        {"$", "error: bad $ atom in expression [7.4,0,5]"},
        {"$3", "error: $3 is not bound in this expression [7.4,0,5]"},
        {"", "error: expression ends where a value is expected [7.4,0,5]"},
        {"--", "error: expression ends where a value is expected [7.4,0,5]"},
        {"1+", "error: expression ends where a value is expected [7.4,0,5]"},
        {"!", "error: unexpected character in expression [7.4,0,5]"},
        {"1 + 2", "error: unexpected character in expression [7.4,0,5]"},
        {std::string(65, '1'), "error: a typed decimal longer than 64 characters [9,1,1]"},
        {"#-" + std::string(64, '1'), "error: a typed decimal longer than 64 characters [9,1,1]"},
        {"#-" + std::string(63, '1'), "-1.1111111111111112e+62"},
        {std::string(64, '9') + "*" + std::string(64, '9') + "*" + std::string(64, '9') + "*" +
             std::string(64, '9') + "*" + std::string(64, '9'),
         "error: non-finite value in expression [7.4,1,5]"},
        {"lerp(2,4,-1)", "0"},
    };
    for (const auto& [expression, expected] : cases)
        EXPECT_EQ(value(expression), expected) << expression;
}

// Constants are free, while each operator, each ? draw and a one-argument function cost 1 and lerp
// costs 4. So ?+? costs 3: two draws and one addition.
TEST(Expressions, CostsFollowTheEvaluation) {
    EXPECT_EQ(eval("7").cost, 0u);
    EXPECT_EQ(eval("--2").cost, 2u);
    EXPECT_EQ(eval("1+2*3").cost, 2u);
    EXPECT_EQ(eval("?+?").cost, 3u);
    EXPECT_EQ(eval("1<2").cost, 1u);
    EXPECT_EQ(eval("lerp(1,2,3)").cost, 4u);
    EXPECT_EQ(eval("sqrt(turnx(0))").cost, 2u);
    // ?+? draws two successive values from the stream.
    zek::RandomStream s = zek::stream_start(0);
    double a = zek::stream_next_unit(&s);
    double b = zek::stream_next_unit(&s);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.17g", a + b);
    // The sum is compared through the same 17-digit format that eval uses, so the match is exact
    // and not approximate.
    EXPECT_EQ(value("?+?"), expected);
}

// With a limit of 2, two additions pass and the third operation fails. Unary minus counts as well,
// so ---1 goes over in the same way.
TEST(Expressions, BudgetIsInclusive) {
    EXPECT_EQ(eval("1+1+1", nullptr, 2).text, "3");
    EXPECT_EQ(eval("1+1+1+1", nullptr, 2).text,
              "error: expression operation budget exceeded [9,1,5]");
    EXPECT_EQ(eval("---1", nullptr, 2).text,
              "error: expression operation budget exceeded [9,1,5]");
}

// Plain parentheses, $( and function calls are held to the same depth of 16, so each kind is built
// by the same helper and tried near the limit.
TEST(Expressions, NestingLimit) {
    // The opening text varies but a single ) closes each form, so the result is balanced and a
    // failure can only come from its depth.
    auto nested = [](int depth, const char* open) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += "1";
        for (int i = 0; i < depth; ++i) s += ")";
        return s;
    };
    EXPECT_EQ(value(nested(16, "(")), "1");
    EXPECT_EQ(value(nested(17, "(")), "error: expression nesting deeper than 16 [7.4,1,5]");
    EXPECT_EQ(value(nested(16, "$(")), "1");
    EXPECT_EQ(value(nested(17, "sqrt(")), "error: expression nesting deeper than 16 [7.4,1,5]");
    // Thousands of levels stop at the limit, long before the stack is at risk.
    EXPECT_EQ(value(nested(5000, "(")), "error: expression nesting deeper than 16 [7.4,1,5]");
    // Long flat chains are evaluated in a loop.
    std::string chain = "0";
    // Every link adds an operation but no nesting, so the chain must pass the depth check; its
    // 20000 operations are well within eval's default budget.
    for (int i = 0; i < 20000; ++i) chain += "+1";
    EXPECT_EQ(value(chain), "20000");
}

// Atoms are resolved when an expression names them, not when they are bound. The unusable texts
// bound here raise no error until $3 and $4 are compiled.
TEST(Expressions, Atoms) {
    ScratchContext ctx;
    zek::AtomTable atoms{};
    // atom_index maps the character after the $ to its slot, so digits and letters share one
    // table.
    auto bind = [&](zek::Unit letter, const std::string& text) {
        zek::bind_atom_text(ctx.c, &atoms.slots[zek::atom_index(letter)],
                            zek::widen(ctx.c, text.data(), text.size()));
    };
    // This slot is filled in directly and not from a text; its first field is the value, so $0*2
    // gives 6.
    atoms.slots[0] = {3, 1, 1, 0}; // $0, the copy index
    bind('1', "12.5");
    // A one-character text stands for its packed digit value: B is 11 and the "-" bound below is
    // 62, not a minus sign.
    bind('2', "B");
    // Exponents are not part of the decimal grammar, so this text binds but is not numeric.
    bind('3', "1e3");
    bind('4', std::string(65, '1'));
    bind('a', "-");
    EXPECT_EQ(eval("$0*2", &atoms).text, "6");
    EXPECT_EQ(eval("$1", &atoms).text, "12.5");
    EXPECT_EQ(eval("$2", &atoms).text, "11");
    EXPECT_EQ(eval("$a", &atoms).text, "62");
    EXPECT_EQ(eval("$3", &atoms).text,
              "error: $3 is not a numeric atom (one digit or an unsigned decimal) [7.4,0,5]");
    EXPECT_EQ(eval("$4", &atoms).text, "error: a typed decimal longer than 64 characters [9,1,1]");
    EXPECT_EQ(eval("$5", &atoms).text, "error: $5 is not bound in this expression [7.4,0,5]");
    EXPECT_EQ(eval("$b", &atoms).text, "error: $b is not bound in this expression [7.4,0,5]");
    // A lone sentinel is numeric when its expression is a plain constant.
    zek::Unit constant = zek::add_expression_node(ctx.c, zek::constant_expression(ctx.c, 0.25, 0, 1));
    zek::AtomSlot slot{};
    zek::bind_atom_text(ctx.c, &slot, zek::Text{&constant, 1});
    EXPECT_TRUE(slot.numeric);
    EXPECT_EQ(slot.value, 0.25);
}

TEST(Expressions, ATextWithoutAtomsIsParsedOnceAndShared) {
    // A repeated body compiles its expressions once per copy: the same text
    // shares one tree (each use keeps its own spans for diagnostics), while
    // a text naming an atom is parsed again, since the atom's value is part
    // of its tree.
    ScratchContext ctx;
    zek::AtomTable atoms{};
    atoms.slots[0] = {3, 1, 1, 0};
    const std::string plain = "1+2*sqrt(16)";
    const std::string named = "$0*2";
    const zek::Text a = zek::widen(ctx.c, plain.data(), plain.size());
    const zek::Text b = zek::widen(ctx.c, named.data(), named.size());
    zek::RandomStream stream = zek::stream_start(0);
    // Both calls receive the same address, length and atom table; only the spans differ, so they
    // must return separate nodes that point to one tree.
    zek::ExpressionNode* first = zek::compile_expression(ctx.c, a.units, a.count, &atoms, 1, 2);
    zek::ExpressionNode* again = zek::compile_expression(ctx.c, a.units, a.count, &atoms, 5, 9);
    EXPECT_EQ(first->tree, again->tree);
    EXPECT_EQ(again->span_start, 5);
    EXPECT_EQ(again->span_end, 9);
    // A shared tree must still evaluate through the second node: 1 + 2 * 4 = 9.
    EXPECT_EQ(zek::evaluate_expression(ctx.c, again, &stream), 9);
    // A shorter text at the same address is another expression.
    EXPECT_NE(zek::compile_expression(ctx.c, a.units, 1, &atoms, 1, 2)->tree, first->tree);
    zek::ExpressionNode* copy3 = zek::compile_expression(ctx.c, b.units, b.count, &atoms, 1, 2);
    // The slot changes after copy3 was compiled. That tree must keep the old value and still give
    // 3 * 2 = 6, while the next compile sees 4 and gives 8; reusing the first tree would repeat
    // the wrong copy's value.
    atoms.slots[0] = {4, 1, 1, 0};
    zek::ExpressionNode* copy4 = zek::compile_expression(ctx.c, b.units, b.count, &atoms, 1, 2);
    EXPECT_NE(copy3->tree, copy4->tree);
    EXPECT_EQ(zek::evaluate_expression(ctx.c, copy3, &stream), 6);
    EXPECT_EQ(zek::evaluate_expression(ctx.c, copy4, &stream), 8);
    // Many distinct texts: the table grows and keeps every one.
    std::vector<zek::Text> texts;
    for (int i = 0; i < 300; ++i) {
        const std::string t = std::to_string(i) + "+1";
        // Each string dies at the end of its pass, so the saved texts depend on widen keeping its
        // own copy in the context.
        texts.push_back(zek::widen(ctx.c, t.data(), t.size()));
    }
    std::vector<zek::ExprTree*> trees;
    // All 300 texts are compiled before any is looked up again, so an entry lost or moved while
    // the table grew would show up as a different pointer in the second pass.
    for (const zek::Text& t : texts)
        trees.push_back(zek::compile_expression(ctx.c, t.units, t.count, &atoms, 0, 1)->tree);
    for (size_t i = 0; i < texts.size(); ++i) {
        zek::ExpressionNode* n =
            zek::compile_expression(ctx.c, texts[i].units, texts[i].count, &atoms, 0, 1);
        EXPECT_EQ(n->tree, trees[i]);
        // Checking the value as well catches a lookup that returns the tree of some other text:
        // text i is "i+1", so it must give i + 1.
        EXPECT_EQ(zek::evaluate_expression(ctx.c, n, &stream), static_cast<double>(i + 1));
    }
}

// The limit is inclusive: 4096 nodes are accepted and the next one unwinds. Nodes are counted even
// though nothing evaluates them.
TEST(Expressions, NodeTableHolds4096PerToken) {
    ScratchContext ctx;
    for (int i = 0; i < 4096; ++i)
        zek::add_expression_node(ctx.c, zek::constant_expression(ctx.c, i, 0, 1));
    try {
        zek::add_expression_node(ctx.c, zek::constant_expression(ctx.c, 1, 0, 1));
        // Reached only if the extra node was accepted; without it the test would pass when nothing
        // is thrown.
        FAIL() << "the 4097th node was accepted";
    } catch (const zek::CompileUnwind&) {
        EXPECT_STREQ(ctx.c->diag.message, "expression value nodes live in one token exceed 4096");
        EXPECT_STREQ(ctx.c->diag.category, "budget");
        // The refused node was created with its own span, yet the budget diagnostic must not carry
        // it.
        EXPECT_EQ(ctx.c->diag.span_end, 0);
    }
}

} // namespace
