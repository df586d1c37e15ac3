// The compile driver: input checks in their order, the host map, theme
// colours, profiles, result codes, and decimals that ignore the caller's
// locale.
#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/compile.h"

namespace {

using zek::HostEntry;
using zek::test::CompileOptions;
using zek::test::Compiled;
using zek::test::compile_into;

// Holds owned copies of the diagnostic, so a result can still be checked after the Compiled that
// produced it has been destroyed at the end of run.
struct Outcome {
    int result;
    std::string message;
    std::string section;
    int32_t diag_class;
    int32_t layer;
    std::string category;
};

// Compiles in a fresh context on each call, so no diagnostic carries over between cases. A null
// section or category becomes an empty string, because a std::string must not be built from a null
// pointer.
Outcome run(const std::string& source, const CompileOptions& o = {}) {
    Compiled c;
    compile_into(c, source, o);
    const zek::Diagnostic& d = c.diag();
    return {c.result, d.message, d.section ? d.section : "", d.diag_class, d.layer,
            d.category ? d.category : ""};
}

// Uses EXPECT rather than ASSERT, so one wrong field does not hide the others. Failures are
// reported at the lines below, not at the caller's, which is why looping callers may want a
// SCOPED_TRACE.
void expect_failure(const Outcome& got, int result, const char* message, const char* section,
                    int32_t diag_class, int32_t layer, const char* category) {
    EXPECT_EQ(got.result, result);
    EXPECT_EQ(got.message, message);
    EXPECT_EQ(got.section, section);
    EXPECT_EQ(got.diag_class, diag_class);
    EXPECT_EQ(got.layer, layer);
    EXPECT_EQ(got.category, category);
}

TEST(Driver, ProfileNamesAndFlags) {
    struct Case {
        const char* name;
        uint8_t tree;
        uint8_t f1;
        uint64_t source_limit;
    };
    // The -r45 suffix turns on tree and a further -f1 turns on f1, while the source limit depends
    // on the family alone: 4194304 for art and 16384 for icon, whatever the suffix.
    const Case cases[] = {
        {"art-r45-f1", 1, 1, 4194304}, {"icon-r45-f1", 1, 1, 16384}, {"art-r45", 1, 0, 4194304},
        {"icon-r45", 1, 0, 16384},     {"art", 0, 0, 4194304},       {"icon", 0, 0, 16384},
    };
    for (const Case& c : cases) {
        Compiled compiled;
        CompileOptions o;
        o.profile = c.name;
        compile_into(compiled, "V3", o);
        ASSERT_EQ(compiled.result, 0) << c.name;
        EXPECT_EQ(compiled.context->tree, c.tree) << c.name;
        EXPECT_EQ(compiled.context->f1, c.f1) << c.name;
        EXPECT_EQ(compiled.context->profile.source_limit, c.source_limit) << c.name;
        // The expression limit in force must come from the profile record that the name selected.
        EXPECT_EQ(compiled.context->expression_limit, compiled.context->profile.expression_budget);
    }
    // Names match whole and case-sensitively: a capital, an unknown suffix, a dangling hyphen, an
    // empty name and a trailing extra letter are each refused.
    for (const char* bad : {"Art", "art-r45-f2", "icon-", "", "artx"}) {
        CompileOptions o;
        o.profile = bad;
        expect_failure(run("V3", o), 1, "unknown profile", "9", 0, 5, "profile");
    }
    CompileOptions o;
    // A null name gets its own message instead of being treated as an unknown one.
    o.profile = nullptr;
    expect_failure(run("V3", o), 1, "null profile", "9", 0, 5, "profile");
}

TEST(Driver, ChecksRunInOrder) {
    // Revision before profile; profile before the source checks; the size
    // limit before any lexing.
    CompileOptions o;
    // Revision, profile and source are all wrong at once here, so the message that comes back
    // shows which check ran first.
    o.revision = 4501;
    o.profile = "nope";
    expect_failure(run("V3 'x", o), 1, "unknown grammar revision 4501", "45c.4", 0, 5, "revision");
    // Revision 4502 is accepted, so the same call now gets as far as the bad profile name, still
    // ahead of the bad quote in the source.
    o.revision = 4502;
    expect_failure(run("V3 'x", o), 1, "unknown profile", "9", 0, 5, "profile");
    o.profile = "icon";
    // 16385 quotes are one byte over the icon limit and also illegal text. Getting the size
    // message rather than a lexical one proves that the length is judged first.
    expect_failure(run(std::string(16385, '\''), o), 1, "source exceeds the profile's size limit",
                   "9", 1, -1, "budget");
    o.profile = "icon-r45";
    // Exactly 16384 bytes is still allowed, and blanks alone make a valid empty document.
    EXPECT_EQ(run(std::string(16384, ' '), o).result, 0);
}

TEST(Driver, NullSource) {
    Compiled c;
    // The request is filled in by hand and its source pointer is left at the default, which the
    // second half of the test relies on being null.
    zek::CompileRequest request;
    request.profile_name = "art";
    // A null source of length zero counts as an empty document: it succeeds with no items.
    c.result = zek::compile_document(c.context, request);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.context->item_count, 0u);
    Compiled d;
    // Only the length changes, so the rejection can come from nothing but the null pointer paired
    // with a nonzero length.
    request.length = 3;
    d.result = zek::compile_document(d.context, request);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.message(), "null source with nonzero length");
    EXPECT_STREQ(d.diag().category, "source");
}

TEST(Driver, FileModeRefusesHostInputs) {
    CompileOptions o;
    o.file_mode = 1;
    o.seed = 7;
    // An empty file would also fail for lack of a header. The host message wins, so host inputs
    // are refused before the source is lexed.
    expect_failure(run("", o), 1, "file compilation requires an empty host map and host seed 0",
                   "2", 0, -1, "header");
    // The seed goes back to 0 so that the host map alone has to trigger the refusal.
    o.seed = 0;
    o.hosts = {{"a", "1"}};
    expect_failure(run("V3", o), 1, "file compilation requires an empty host map and host seed 0",
                   "2", 0, -1, "header");
    o.hosts.clear();
    // With no hosts and seed 0 the file compiles; the source needs its V3 here because file mode
    // demands the header.
    EXPECT_EQ(run("V3", o).result, 0);
}

TEST(Driver, HostLiteralForms) {
    struct Case {
        const char* value;
        bool permitted;
    };
    // 63 ones and a 5 make 64 characters, the longest value accepted. The string must outlive the
    // table, which keeps only its c_str pointer.
    const std::string decimal64 = std::string(63, '1') + "5";
    // The rows pin lengths as well as alphabets. After ? two or four characters pass while one or
    // three fail; after # three, four, six or eight hex digits pass while five digits or a G fail.
    // A leading minus is fine but a plus is not, so 1e3 passes and 1e+3 fails.
    const Case cases[] = {
        {"=", true},      {"0", true},       {"_-zZ9A", true}, {"_-zZ9A0", false},
        {"12.", false},   {"", false},       {"12.5", true},   {".5", true},
        {".", false},     {"1.2.3", false},  {".-_", true},    {".-", false},
        {"?ab", true},    {"?abcd", true},   {"?abc", false},  {"?a", false},
        {"#123", true},   {"#12345", false}, {"#abcd", true},  {"#aBcDeF", true},
        {"#12345678", true}, {"#12G", false}, {"-1", true},    {"1e3", true}, {"1e+3", false},
        {"+1", false},    {"==", false},     {decimal64.c_str(), true},
    };
    for (const Case& c : cases) {
        CompileOptions o;
        o.hosts = {{"q", c.value}};
        Outcome got = run("V3", o);
        if (c.permitted) {
            EXPECT_EQ(got.result, 0) << '"' << c.value << "\" " << got.message;
        } else {
            // The checks in expect_failure do not print the value under test, so the trace adds it
            // to their reports.
            SCOPED_TRACE(c.value);
            expect_failure(got, 1, "host value $q is not a permitted literal", "7.3", 0, 5, "host");
        }
    }
}

TEST(Driver, HostMapChecks) {
    struct Case {
        std::vector<HostEntry> hosts;
        const char* message;
    };
    // One character over the 64 that HostLiteralForms accepts.
    const std::string long65(65, '1');
    // In the first row the second b also has a different, odd value, yet the duplicate is what
    // gets reported. A name of two letters, a capital and an empty name share one message, and a
    // null on either side of the pair shares another.
    const Case cases[] = {
        {{{"b", "1"}, {"b", "x!"}}, "host value $b is supplied twice"},
        {{{"ab", "1"}}, "host variable name must be one lowercase letter"},
        {{{"A", "1"}}, "host variable name must be one lowercase letter"},
        {{{"", "1"}}, "host variable name must be one lowercase letter"},
        {{{nullptr, "1"}}, "null host name or value"},
        {{{"a", nullptr}}, "null host name or value"},
        // Length is judged before the literal form.
        {{{"c", long65.c_str()}}, "host value $c is longer than 64 characters"},
    };
    for (const Case& c : cases) {
        CompileOptions o;
        o.hosts = c.hosts;
        expect_failure(run("V3", o), 1, c.message, "7.3", 0, 5, "host");
    }
    // This request is built directly so that it can claim one host entry without ever supplying an
    // array.
    Compiled c;
    zek::CompileRequest request;
    request.source = "V3";
    request.length = 2;
    request.host_count = 1;
    request.profile_name = "art";
    c.result = zek::compile_document(c.context, request);
    EXPECT_EQ(c.message(), "null host array with nonzero count");
    // A stored value is the widened text.
    Compiled ok;
    CompileOptions o;
    o.hosts = {{"z", "2W"}};
    compile_into(ok, "V3", o);
    ASSERT_EQ(ok.result, 0);
    // Values are stored by letter, a at 0 and z at 25. The stored text uses wider units than char,
    // so it is compared through text_equals.
    EXPECT_TRUE(zek::text_equals(ok.context->host_values[25], "2W"));
    EXPECT_EQ(ok.context->host_supplied[25], 1);
}

TEST(Driver, ThemeColours) {
    // One slot of four doubles, RGBA, for each of 26 letters: slot n starts at n * 4, so B is slot
    // 1 and C is slot 2.
    double colours[26 * 4] = {};
    uint8_t supplied[26] = {};
    CompileOptions o;
    // The options point at the local arrays, so the edits made further down are seen by the next
    // compile without setting the options again.
    o.theme = colours;
    o.theme_supplied = supplied;
    // Slot B carries garbage but is not supplied with exactly 1: ignored.
    colours[1 * 4 + 0] = 7.0;
    supplied[1] = 2;
    colours[2 * 4 + 0] = 0.25;
    colours[2 * 4 + 3] = 1.0;
    supplied[2] = 1;
    {
        Compiled c;
        compile_into(c, "V3", o);
        ASSERT_EQ(c.result, 0);
        // The 2 given by the caller is not passed through; the context records the slot as not
        // supplied.
        EXPECT_EQ(c.context->theme_supplied[1], 0);
        EXPECT_EQ(c.context->theme_supplied[2], 1);
        EXPECT_EQ(c.context->theme[2][0], 0.25);
    }
    // Just above 1 and just below 0 show that there is no tolerance. NaN compares false with both
    // bounds, so a check written as below 0 or above 1 would let it through.
    const double bad[] = {1.0000001, -0.0001, std::nan("")};
    for (double v : bad) {
        colours[2 * 4 + 3] = v;
        expect_failure(run("V3", o), 1,
                       "theme colour must be a straight RGBA with components in [0,1]", "5.3", 0,
                       3, "theme");
    }
    // Without the supplied array the colours are not read at all.
    o.theme_supplied = nullptr;
    // The alpha of slot 2 is still NaN from the loop above, so success here shows that the values
    // were skipped.
    EXPECT_EQ(run("V3", o).result, 0);
}

TEST(Driver, FloatingPointEnvironment) {
    EXPECT_TRUE(zek::check_fp_environment());
    // Asserted, because the checks below mean nothing if the rounding mode could not be changed.
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    EXPECT_FALSE(zek::check_fp_environment());
    // The compile has to run while truncation is active, but its outcome is judged only after
    // nearest rounding is back, so later tests do not inherit the changed mode.
    Outcome got = run("V3");
    std::fesetround(FE_TONEAREST);
    expect_failure(got, 1,
                   "unsupported floating-point environment (binary64 nearest-even, no contraction "
                   "required)",
                   "8", 1, 5, "numeric");
}

// ---------------------------------------------------------------------------
// Locale
// ---------------------------------------------------------------------------

// Installs the decimal-comma locale generated by the test set-up; the test
// fails rather than skips when it is missing.  LOCPATH stays set only while
// the locale tests run.
bool use_decimal_comma_locale() {
    setenv("LOCPATH", ZEK_TEST_LOCALE_DIR, 1);
    // Only the numeric category changes. On failure setlocale returns null and leaves the current
    // locale as it was.
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

void leave_decimal_comma_locale() {
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
}

TEST(Locale, CompileUsesDotWhileTheCallerKeepsItsComma) {
    ASSERT_TRUE(use_decimal_comma_locale()) << "de_DE.UTF-8 could not be installed";
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    // Proves that the C library really parses with a comma now. A compiler leaning on strtod would
    // read 1.5 as 1, so the checks below could not pass by accident.
    EXPECT_EQ(std::strtod("1.5", nullptr), 1.0); // the caller's locale stops at "."
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 0.5);
    EXPECT_STREQ(printed, "0,5");

    // Decimals inside the source (typed, in expressions and in host values)
    // read with "." while the caller uses ",", and the description prints ".".
    Compiled styled;
    CompileOptions o;
    o.hosts = {{"w", "0.75"}};
    o.describe = true;
    // Each item takes its decimal by another route: typed after a slash, typed as an alpha, from
    // host value w, and from an expression. 0.5 + 0.125 is exactly 0.625 in binary, so plain
    // equality is fine.
    compile_into(styled, ":r/1.5 CWW8 :b%0.25 CWW4 :g/$w CWW2 :g/$(0.5+0.125) CWW1", o);
    ASSERT_EQ(styled.result, 0) << styled.message();
    EXPECT_EQ(styled.context->items[0].stroke_width, 1.5);
    EXPECT_EQ(styled.context->items[1].fill.stops[0].a, 0.25);
    EXPECT_EQ(styled.context->items[2].stroke_width, 0.75);
    EXPECT_EQ(styled.context->items[3].stroke_width, 0.625);
    const std::string description = styled.description;
    // The trailing comma in the search text ends the number, so a longer one such as 1.50 would
    // not match. The 0.25 is missing from the list because it is an alpha, not a width.
    for (const char* width : {"1.5", "0.75", "0.625"})
        EXPECT_NE(description.find(std::string("\"width\":") + width + ","), std::string::npos)
            << width;
    // A whole compile, success and failure, leaves the global mode in place.
    EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
    EXPECT_EQ(run("V3").result, 0);
    // A rejected source takes the error exit, which must leave the thread's locale as untouched as
    // success does.
    EXPECT_EQ(run("V3 'x").result, 1);
    EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    leave_decimal_comma_locale();
}

TEST(Locale, ThreadLocaleOfTheCallerIsKept) {
    ASSERT_TRUE(use_decimal_comma_locale());
    // The process goes back to the dot, so a comma seen in the worker can come only from its own
    // thread locale. LOCPATH is still set, as newlocale needs it to find the generated locale.
    std::setlocale(LC_NUMERIC, "C");
    locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_NE(comma, static_cast<locale_t>(nullptr));
    // uselocale affects only the calling thread, so a separate worker keeps the test's own thread
    // out of it.
    std::thread worker([comma] {
        uselocale(comma);
        EXPECT_EQ(run("V3").result, 0);
        // The compile must give back the caller's own handle, not merely fall back to the global
        // locale.
        EXPECT_EQ(uselocale(static_cast<locale_t>(nullptr)), comma);
        EXPECT_STREQ(std::localeconv()->decimal_point, ",");
        // The worker lets go of the handle before it ends, and the handle is freed only after the
        // join, since freeing a locale still in use is undefined.
        uselocale(LC_GLOBAL_LOCALE);
    });
    worker.join();
    freelocale(comma);
    leave_decimal_comma_locale();
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

TEST(Driver, ResultTwoOnlyForResources) {
    Compiled c;
    // A control byte and a non-ASCII byte are faults of the source, so this is an ordinary
    // rejection: result 1 with the resource flag clear.
    compile_into(c, "V3 \x01\x80");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.diag().resource_failure, 0);
}

} // namespace
