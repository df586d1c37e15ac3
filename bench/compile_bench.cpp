// Compile throughput: every example picture, and large generated sources that
// stress the lexer, expansion, expressions and geometry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "compiler/frame/frame.h"
#include "testing/compile.h"
#include "testing/example_files.h"

namespace {

// Allocates one zeroed context and reuses it for every iteration, so the timed loop covers
// compiling and releasing but not the allocation or the building of the request.
void compile_once(benchmark::State& state, const std::string& source) {
    auto* context = static_cast<zek::CompileContext*>(std::calloc(1, sizeof(zek::CompileContext)));
    // Theme colours for the pictures that use them.
    double theme[26 * 4] = {};
    // Each of the 26 slots has four doubles in theme and one flag here; slots whose flag stays 0
    // are marked as not supplied.
    uint8_t supplied[26] = {};
    for (int k = 0; k < 3; ++k) {
        // The first three slots get 0, 0.2 and 0.4 as first component and 1 as fourth: for k = 2
        // that is theme[8] = 0.4 and theme[11] = 1.
        theme[k * 4 + 0] = 0.2 * k;
        theme[k * 4 + 3] = 1;
        supplied[k] = 1;
    }
    zek::test::CompileOptions options;
    options.theme = theme;
    options.theme_supplied = supplied;
    const zek::CompileRequest request = zek::test::request_for(source, options);
    for (auto _ : state) {
        if (zek::compile_document(context, request) != zek::COMPILE_OK)
            state.SkipWithError(context->diag.message);
        benchmark::DoNotOptimize(context->item_count);
        // Read before the release below. The counter is assigned, not added to, so it reports the
        // last compile's item count rather than a sum.
        state.counters["items"] = static_cast<double>(context->item_count);
        zek::release_context(context);
    }
    std::free(context);
    // Total source bytes over all iterations, from which the library derives bytes per second; 10
    // iterations of a 200000-byte source count as 2000000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(source.size()));
}

// Sources that stop at a budget: the time to the diagnostic.
void fail_once(benchmark::State& state, const std::string& source, const char* message) {
    auto* context = static_cast<zek::CompileContext*>(std::calloc(1, sizeof(zek::CompileContext)));
    const zek::CompileRequest request = zek::test::request_for(source);
    for (auto _ : state) {
        // Being rejected is not enough: the text must match too, or a source refused early for
        // another reason would be timed as a budget stop. The std::string makes this compare
        // characters, not pointers.
        if (zek::compile_document(context, request) != zek::COMPILE_REJECTED ||
            std::string(context->diag.message) != message)
            state.SkipWithError("the source did not stop at its budget");
        // A rejected compile is released as well, since the next iteration uses the same context.
        zek::release_context(context);
    }
    std::free(context);
}

// Any kind other than "shapes" and "expand" falls through to the expressions branch.
std::string generated(const char* kind) {
    std::string s = "V3\n";
    std::string k = kind;
    if (k == "shapes") { // 200 KiB of plain geometry and style tokens
        const char* tokens[] = {":r/1.5k", "CWWK", "R88mm4", "NWW86", "SWWP96", "PW8aWSW!",
                                "KW6iKgeWqKeIK!", "&rm"};
        // The size is tested before each append, so the last token can carry the text a few bytes
        // past 200000. The modulus must equal the number of tokens in the table.
        for (int i = 0; s.size() < 200000; ++i) s += std::string(tokens[i % 8]) + " ";
    } else if (k == "expand") { // fragments, pastes and repeats
        s += "[A(W,W,4) C$1$2$3 ] [B $A($0,8)*9 ] [C { @A($(2+$0*3),$(60-$0)) }*_ ]\n";
        for (int i = 0; i < 200; ++i) s += "$B*4 @C P[$0$0]*_ ";
    } else { // expressions in every slot
        // The index goes into the text, so the entries differ; the last argument cycles from 0/9
        // to 9/9, as 4/9 for i = 1234.
        for (int i = 0; i < 3000; ++i)
            s += ".C$(32+turnx(" + std::to_string(i) + "/97)*20)$(32+turny(" + std::to_string(i) +
                 "/97)*20)$(lerp(0.5,3," + std::to_string(i % 10) + "/9)) ";
    }
    return s;
}

void register_benchmarks() {
    const std::vector<std::string> names = zek::test::example_names();
    for (const std::string& name : names) {
        std::string source = zek::test::example_source(name);
        // The lambda holds its own copy of the source, because it runs after this loop's variables
        // are gone.
        benchmark::RegisterBenchmark(("compile/example/" + name).c_str(),
                                     [source](benchmark::State& s) { compile_once(s, source); });
    }
    for (const char* kind : {"shapes", "expand", "expressions"}) {
        std::string source = generated(kind);
        benchmark::RegisterBenchmark((std::string("compile/generated/") + kind).c_str(),
                                     [source](benchmark::State& s) { compile_once(s, source); });
    }
    struct Failing {
        const char* name;
        const char* source;
        const char* message;
    };
    // "text" continues the chain of "pasted_items" three levels deeper, and is expected to hit the
    // text budget instead of the item budget.
    static const Failing failing[] = {
        {"items", "V3 :r%0.01 { { { { CWWW }*_ }*_ }*_ }*_",
         "expanded items exceed the profile budget"},
        {"pasted_items", "V3 [A CWW1 ] [B $A*_ ] [C $B*_ ] [D $C*_ ] [E $D*_ ] $E",
         "expanded items exceed the profile budget"},
        {"random_items", "V3 { { { { CW?8W8 }*_ }*_ }*_ }*_",
         "expanded items exceed the profile budget"},
        {"text",
         "V3 [A CWW1 ] [B $A*_ ] [C $B*_ ] [D $C*_ ] [E $D*_ ] [F $E*_ ] [G $F*_ ] [H $G*_ ] $H",
         "expanded text exceeds the profile budget"},
    };
    for (const Failing& f : failing) {
        const std::string source = f.source;
        // Copying the pointer is enough here, as it refers to a string literal that lives for the
        // whole program.
        const char* message = f.message;
        benchmark::RegisterBenchmark((std::string("compile/budget/") + f.name).c_str(),
                                     [source, message](benchmark::State& s) {
                                         fail_once(s, source, message);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
}

// The comma expression gives the void call a value, so registration runs during static
// initialisation, before main.
const int registered = (register_benchmarks(), 0);

} // namespace
