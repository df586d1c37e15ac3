// Rendering every example picture at 64, 256 and 1024 pixels through the
// RGBA8 export path (compiled once, rendered per iteration).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/frame/frame.h"
#include "render/render.h"
#include "support/memory.h"
#include "testing/compile.h"
#include "testing/example_files.h"

namespace {

// Copied by value into the benchmark lambdas, so the three sizes of one picture share a single
// context.
struct Compiled {
    zek::CompileContext* context;
    bool ok;
};

Compiled compile(const std::string& source) {
    auto* context = static_cast<zek::CompileContext*>(std::calloc(1, sizeof(zek::CompileContext)));
    double theme[26 * 4] = {};
    uint8_t supplied[26] = {};
    for (int k = 0; k < 3; ++k) {
        // Second components become 0, 0.3 and 0.6 for the first three slots.
        theme[k * 4 + 1] = 0.3 * k;
        theme[k * 4 + 3] = 1;
        supplied[k] = 1;
    }
    zek::test::CompileOptions options;
    options.theme = theme;
    options.theme_supplied = supplied;
    bool ok = zek::compile_document(context, zek::test::request_for(source, options)) ==
              zek::COMPILE_OK;
    return {context, ok};
}

// The view is taken once before the loop; each iteration then receives a new pixel buffer and
// frees it, so both are part of the measured time.
void render(benchmark::State& state, zek::CompileContext* context, int32_t side) {
    zek::SceneView view = zek::scene_view(context);
    for (auto _ : state) {
        uint8_t* pixels = nullptr;
        zek::RasterStatus status{};
        // Any non-zero result is a failure; the loop is left at once, before the pixels are used.
        if (zek::raster_rgba8(&view, side, &pixels, &status) != 0) {
            state.SkipWithError(status.message);
            break;
        }
        benchmark::DoNotOptimize(pixels);
        zek::mem_free(pixels);
    }
    // The cast to double comes first, so the product is not computed in 32-bit integers. Ten
    // iterations at side 1024 give 10485760 pixels, which kIsRate divides by the elapsed time.
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(side) * side * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void register_benchmarks() {
    const std::vector<std::string> names = zek::test::example_names();
    for (const std::string& name : names) {
        Compiled c = compile(zek::test::example_source(name));
        // A picture that does not compile gets no benchmark, and the others still run.
        if (!c.ok) continue; // kept alive for the whole run
        for (int32_t side : {64, 256, 1024})
            benchmark::RegisterBenchmark(
                ("render/example/" + name + "/" + std::to_string(side)).c_str(),
                [c, side](benchmark::State& s) { render(s, c.context, side); })
                ->Unit(benchmark::kMillisecond);
    }
}

// All examples are compiled here, during static initialisation, so compile time stays out of the
// render timings.
const int registered = (register_benchmarks(), 0);

} // namespace
