// The expansion engine and fragment arguments.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler/expansion/expansion.h"
#include "testing/compile.h"

namespace {

using zek::test::ScratchContext;

// The host letters and profile family that one case compiles with. Hosts are empty unless a case
// fills them, so any $a to $z then fails as not supplied.
struct ExpandSetup {
    std::vector<zek::HostEntry> hosts;
    zek::ProfileFamily family = zek::FAMILY_ART;
};

// Turns expanded text back into a string a case can compare. Plain units are cast to characters,
// while a sentinel unit stands for an expression and is printed in braces: {0.25} when its node is
// a constant, {expr} when it is not.
std::string show(zek::CompileContext* c, zek::Text t) {
    std::string s;
    for (size_t i = 0; i < t.count; ++i) {
        zek::Unit u = t.units[i];
        if (zek::is_sentinel(u)) {
            double v = 0;
            // A sentinel carries no value itself: its distance from kSentinelBase is the index of
            // its node in this context's expr_nodes. The text can therefore be read only with the
            // context that expanded it.
            zek::ExpressionNode* node = c->expr_nodes[u - zek::kSentinelBase];
            char text[40];
            if (zek::expression_is_constant(node, &v)) std::snprintf(text, sizeof text, "{%g}", v);
            else std::snprintf(text, sizeof text, "{expr}");
            s += text;
        } else {
            s += static_cast<char>(u);
        }
    }
    return s;
}

// The source's definitions are collected; its last token is expanded as a
// token of the document's top level.
std::string expand(const std::string& source, const ExpandSetup& setup = {}) {
    ScratchContext ctx(setup.family, &source);
    zek::CompileContext* c = ctx.c;
    for (const zek::HostEntry& h : setup.hosts) {
        // Only the first character of the name counts, and it must be a lowercase letter: "a"
        // gives slot 0 and "h" slot 7. Anything below 'a' would wrap to a huge index.
        size_t slot = static_cast<size_t>(h.name[0] - 'a');
        c->host_values[slot] = zek::widen(c, h.value, std::strlen(h.value));
        c->host_supplied[slot] = 1;
    }
    std::string out;
    try {
        zek::TokenList tokens = zek::lex(c, source.data(), source.size(), false);
        zek::TokenList main_tokens = zek::collect_definitions(c, tokens.items, tokens.count);
        // A source must leave at least one token outside its definitions, or count - 1 wraps
        // around. Earlier tokens are lexed but never expanded.
        const zek::Token& token = main_tokens.items[main_tokens.count - 1];
        // Definitions from the whole source are already collected, so the position is what lets $A
        // [A C1 ] fail as not defined: the reference at 0 comes before its definition.
        c->current_position = token.span_start;
        c->referenced_start = token.span_start;
        c->referenced_end = token.span_end;
        // The fixed seed makes a bare ? draw the same number in every run, which is why the table
        // can spell out 0.0506642.
        zek::RandomStream stream = zek::stream_start(0);
        // The token starts at depth 0 with empty bindings, so $1 in its own text has no argument
        // to refer to and is an error.
        zek::Text expanded = zek::expand_text(c, &stream, zek::token_text(token), zek::Bindings{},
                                              token.span_start, token.span_end, 0, true, true);
        out = show(c, expanded);
    } catch (const zek::CompileUnwind&) {
        // The diagnostic belongs to the context, which ends with this function, so its parts are
        // copied into the string here. The form is message [section,class,layer,category]
        // start..end, with the trail appended directly because each of its lines brings its own
        // newline.
        const zek::Diagnostic& d = c->diag;
        out = std::string("error: ") + d.message + " [" + d.section + "," +
              std::to_string(d.diag_class) + "," + std::to_string(d.layer) + "," + d.category +
              "] " + std::to_string(d.span_start) + ".." + std::to_string(d.span_end) + d.trail;
    }
    return out;
}

// Among the cases, P[[$0]*2]*2 gives P0101 because $0 is the index of the innermost repeat. $A*2
// alone gives "C1 C1" with a space, but any text glued before or after it, as in E$A*2, joins the
// copies without one. An empty argument takes the default, so A(Q) called with () gives "Q.",
// while (()) passes an explicit empty text. An argument is drawn once: $1$1$1 with ?3A repeats one
// number. ?A3 fails since A is 10.
TEST(Expansion, Table) {
    ExpandSetup hosts;
    hosts.hosts = {{"a", "2W"}, {"h", "12.5"}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C12", "C12"},
        {"C$b", "error: host variable $b is not supplied [7.3,0,5,expansion] 0..3"},
        {"P[C$0]*3", "PC0C1C2"},
        {"P[C]*0", "P"},
        {"P[C]", "error: an inline fragment needs a literal *n repeat [7.3,0,5,expansion] 0..4"},
        {"P[C]*", "error: an inline fragment needs a literal *n repeat [7.3,0,5,expansion] 0..5"},
        {"P[C]x", "error: an inline fragment needs a literal *n repeat [7.3,0,5,expansion] 0..5"},
        {"P[C", "error: unbalanced [ in an inline fragment [7.3,0,5,expansion] 0..3"},
        {"P[[$0]*2]*2", "P0101"},
        {"C]", "error: a stray ] inside a token [7.3,0,5,expansion] 0..2"},
        {"$0", "0"},
        {"P[$0]*4", "P0123"},
        {"$$", "error: spelling reserved for a later revision: $$ is the enclosing repeat's "
               "index (18.7) [18.7,3,5,expansion] 0..2"},
        {"C$=", "error: spelling reserved for a later revision: $= re-emits the previous shape "
                "(18.6) [18.6,3,5,expansion] 0..3"},
        {"C$", "error: bad $ reference [7.3,0,5,expansion] 0..2"},
        {"C$!", "error: bad $ reference [7.3,0,5,expansion] 0..3"},
        {"C$1", "error: $1 is not bound here [7.3,0,5,expansion] 0..3"},
        {"[A C1 ] $A*2", "C1 C1"},
        {"[A C1 ] E$A*2", "EC1C1"},
        {"[A C1 ] $A*2E", "C1C1E"},
        {"[A C1 ] $A*0", ""},
        {"[A C1 ] $A*", "error: a text repeat count is one literal digit [7.3,0,5,expansion] 8..11"},
        {"[A C1 ] $A(", "error: unbalanced ( in an argument list [7.3,0,5,expansion] 8..11"},
        {"$A [A C1 ]", "error: fragment A is not defined [7.3,0,5,expansion] 0..2"},
        {"[A $1$2 ] $A(1,2,3)", "error: fragment A takes 2 argument(s), 3 given [7.3,0,5,expansion] 10..19"},
        {"[A(5,W) $1$2 ] $A(,7)", "57"},
        {"[A $1$2 ] $A(,7)",
         "error: fragment A: argument 1 has no value and no default [7.3,0,5,expansion] 10..16"},
        {"[A $1 ] $A((1,2))", "1,2"},
        {"[A $1. ] $A(())", "."},
        {"[A(Q) $1. ] $A()", "Q."},
        {"[A $0 ] $A()", "0"},
        {"[A $1 ] $A([C]*2)", "error: an argument may not contain [ or ] [7.3,0,5,expansion] 8..17"},
        {"[A $1$1$1 ] $A(?3A)", "{3}{3}{3}"},
        {"[A $1 ] $A(?A3)", "error: ?lohi with lo > hi [3.1,1,1,argument] 0..0"},
        {"[A $1$1 ] $A(?)", "{0.0506642}{0.0506642}"},
        {"[A $1$1 ] $A($(1/4))", "{0.25}{0.25}"},
        {"[A $1 ] $A($h)", "12.5"},
        {"C$(1+2)#(1/4)", "C{expr}#({expr})"},
        {"C$(1+", "error: unbalanced $( in expression [7.4,0,5,expression] 0..5"},
        {"C#(1", "error: unbalanced scalar turn [7.4,0,5,expression] 0..4"},
        {"C$(1+)", "error: expression ends where a value is expected [7.4,0,5,expression] 0..6"},
    };
    // The source is streamed into the failure message because the rows share this one line.
    for (const auto& [source, expected] : cases) EXPECT_EQ(expand(source, hosts), expected) << source;
    ExpandSetup with_a;
    with_a.hosts = {{"a", "2W"}};
    EXPECT_EQ(expand("C$a", with_a), "C2W");
    // The repeat count is one digit of the larger alphabet, in which x is 59, not a variable or a
    // letter to copy.
    EXPECT_EQ(expand("P[C]*x"), "P" + std::string(59, 'C'));
}

TEST(Expansion, DepthLimitIsEight) {
    // F1 pastes F2 pastes ... ; the token's own text is depth 0.
    auto chain = [](int levels) {
        std::string src;
        // Definitions are written deepest first, since a fragment must be defined before it is
        // used. chain(2) gives "[B C1 ] [A $B ] $A", so the final $A pastes through as many levels
        // as asked.
        for (int i = levels; i >= 1; --i) {
            char name = static_cast<char>('A' + i - 1);
            char next = static_cast<char>('A' + i);
            src += std::string("[") + name + " " + (i == levels ? std::string("C1") : "$" + std::string(1, next)) + " ] ";
        }
        return src + "$A";
    };
    EXPECT_EQ(expand(chain(8)), "C1");
    // The comparison stops after the message itself, as the position and a long trail follow it.
    EXPECT_EQ(expand(chain(9)).substr(0, 35), "error: fragment paste deeper than 8");
    // Inline repeats count against the same limit as named pastes. Eight nested brackets, each
    // repeated once, still give C1; the next check wraps them in a ninth and gets the same
    // message.
    std::string inline_repeats = "C";
    for (int i = 0; i < 8; ++i) inline_repeats += "[";
    inline_repeats += "1";
    for (int i = 0; i < 8; ++i) inline_repeats += "]*1";
    EXPECT_EQ(expand(inline_repeats), "C1");
    EXPECT_EQ(expand("C[" + inline_repeats + "]*1").substr(0, 35), "error: fragment paste deeper than 8");
}

TEST(Expansion, TrailNamesEveryPaste) {
    const std::string source = "[B $q ] [A $B ] $A";
    // The error points at the token in the document, 16..18, although $q stands inside B. The
    // trail then leads from the outermost paste inwards, and the inner one is named by the
    // fragment that pasted it.
    EXPECT_EQ(expand(source), "error: host variable $q is not supplied [7.3,0,5,expansion] 16..18"
                              "\n  via $A defined at 8..15, referenced at 16..18"
                              "\n  via $B defined at 0..7, pasted by $A");
}

TEST(Expansion, NodeLimitPerToken) {
    std::string token = "C";
    // Each $(1) takes one value node, so this token holds exactly the 4096 allowed and one more
    // expression fails.
    for (int i = 0; i < 4096; ++i) token += "$(1)";
    EXPECT_EQ(expand(token).substr(0, 7), "C{1}{1}");
    EXPECT_EQ(expand(token + "$(1)"),
              "error: expression value nodes live in one token exceed 4096 [9,1,5,budget] 0..0");
}

TEST(Expansion, ExponentialPastesStopAtTheTextBudget) {
    // Each level multiplies by 9: 9^8 copies of a 60-unit body would be
    // 2.6 GB; the icon budget stops it after 262144 units.
    std::string source = "[A " + std::string(60, 'x') + " ] ";
    // Each of B to H pastes the fragment before it nine times, and the final $H*9 adds the eighth
    // factor. A then sits at depth 8, the deepest allowed, so the budget is what stops the token
    // and not the depth limit.
    for (char name = 'B'; name <= 'H'; ++name)
        source += std::string("[") + name + " $" + static_cast<char>(name - 1) + "*9 ] ";
    source += "C$H*9";
    ExpandSetup icon;
    icon.family = zek::FAMILY_ICON;
    const std::string budget = "error: expanded text exceeds the profile budget [9,1,5,budget] 0..0";
    std::string failure = expand(source, icon);
    // Named pastes add via-lines after the message, so only its start is compared. The inline
    // repeats below name no fragment and leave no trail, which allows a whole match.
    EXPECT_EQ(failure.substr(0, budget.size()), budget);
    EXPECT_EQ(expand("C[[[[[[[x]*_]*_]*_]*_]*_]*_]*_", icon), budget);
}

TEST(Expansion, PastesOfPastesWriteTheirTextOnce) {
    // Four levels of nine copies of a 100-unit body: 656,100 units.  Every
    // level writes onto the end of the one result, so the compile holds that
    // result (at most twice over while it grows), not a copy per level:
    // the arena hands out no more than that.
    std::string source = "[A " + std::string(100, 'x') + " ] ";
    for (char name = 'B'; name <= 'D'; ++name)
        source += std::string("[") + name + " $" + static_cast<char>(name - 1) + "*9 ] ";
    source += "C$D*9";
    // The steps of expand() are repeated here because its context is gone when it returns, and the
    // arena has to be measured while it is alive.
    ScratchContext ctx(zek::FAMILY_ART, &source);
    zek::CompileContext* c = ctx.c;
    zek::TokenList tokens = zek::lex(c, source.data(), source.size(), false);
    zek::TokenList main_tokens = zek::collect_definitions(c, tokens.items, tokens.count);
    const zek::Token& token = main_tokens.items[main_tokens.count - 1];
    c->current_position = token.span_start;
    zek::RandomStream stream = zek::stream_start(0);
    size_t before = 0;
    // Lexing and collecting definitions also use the arena, so what they took is summed over all
    // blocks first and subtracted later.
    for (const zek::ArenaBlock* b = c->arena_head; b != nullptr; b = b->next) before += b->used;
    const zek::Text expanded = zek::expand_text(c, &stream, zek::token_text(token), zek::Bindings{},
                                                token.span_start, token.span_end, 0, true, true);
    // The extra unit is the C in front of the pastes. It is an ASSERT because the memory bound
    // below is computed from this count and would mean nothing for a wrong one.
    ASSERT_EQ(expanded.count, 1 + 9u * 9 * 9 * 9 * 100);
    size_t after = 0;
    for (const zek::ArenaBlock* b = c->arena_head; b != nullptr; b = b->next) after += b->used;
    // Twice the result allows for the old and the new buffer while it grows, and the 65536 bytes
    // cover small side allocations.
    EXPECT_LE(after - before, 2 * expanded.count * sizeof(zek::Unit) + 65536);
}

TEST(Expansion, TrailKeepsABoundedNumberOfViaLines) {
    // A paste with a repeat is one step; 63 copies of B make 20 pastes each,
    // 1262 in all, then the token fails.
    std::string b_body;
    // A is empty, so the many pastes add steps to the trail but no text, and the text budget plays
    // no part.
    for (int i = 0; i < 20; ++i) b_body += "$A";
    std::string failure = expand("[A ] [B " + b_body + " ] [C $B*_ ] P$C$q");
    EXPECT_EQ(failure.substr(0, 46), "error: host variable $q is not supplied [7.3,0");
    size_t lines = 0;
    // Each via-line starts with a newline and the message has none, so counting newlines counts
    // the steps kept. The check is for exactly the maximum: a trail cut shorter fails too.
    for (char ch : failure) lines += ch == '\n';
    EXPECT_EQ(lines, zek::kMaxTrailSteps);
}

TEST(Expansion, TextBudgetExactlyAtTheLimit) {
    // The body is 1024 units; 256 pastes charge exactly 262144.
    ScratchContext ctx(zek::FAMILY_ICON);
    zek::charge_text(ctx.c, 262144 - 1024);
    std::string source = "[A " + std::string(1024, 'x') + " ] C$A";
    EXPECT_EQ(expand(source, {{}, zek::FAMILY_ICON}).size(), 1025u);
    ScratchContext full(zek::FAMILY_ICON);
    // The limit itself is still allowed: a charge landing exactly on 262144 passes, and a single
    // further unit throws.
    EXPECT_NO_THROW(zek::charge_text(full.c, 262144));
    EXPECT_THROW(zek::charge_text(full.c, 1), zek::CompileUnwind);
}

TEST(Expansion, SplitArguments) {
    ScratchContext ctx;
    // Joins the pieces with | and puts their count in front, since without it no pieces and one
    // empty piece would look alike.
    auto pieces = [&](const char* text) {
        zek::TextList list = zek::split_arguments(ctx.c, zek::widen(ctx.c, text, std::strlen(text)));
        std::string s;
        for (size_t i = 0; i < list.count; ++i) {
            if (i) s += '|';
            for (size_t k = 0; k < list.items[i].count; ++k) s += static_cast<char>(list.items[i].units[k]);
        }
        return std::to_string(list.count) + ":" + s;
    };
    // Empty text is one empty argument, and a lone comma separates two.
    EXPECT_EQ(pieces(""), "1:");
    EXPECT_EQ(pieces(","), "2:|");
    // Parentheses protect the commas inside them, but square brackets do not: [d,e] is cut into [d
    // and e].
    EXPECT_EQ(pieces("a,(b,c),[d,e]"), "4:a|(b,c)|[d|e]");
    EXPECT_EQ(pieces("$(1,2),x"), "2:$(1,2)|x");
    // A ) without its ( must not upset the nesting count, or the comma after it would no longer
    // split.
    EXPECT_EQ(pieces(")a,b"), "2:)a|b");
}

} // namespace
