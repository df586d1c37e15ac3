// Whole-scene renders through raster_rgba8 at 256 and 1024 pixels: many
// items, many translucent groups, blur and shadows, masks and clips.
// Counters: "renders" per second, and the memory of one render measured on
// the filter driver: "planned_MiB" (the planner's peak estimate) and
// "peak_MiB" (the high-water mark of live compositing bytes) for the whole
// image; "banded" is 1 when raster_rgba8 draws the scene in bands, and then
// "band_peak_MiB" is what one band needs.
// The RGBA8 conversion is measured on its own in both forms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "compiler/frame/frame.h"
#include "effects/effects.h"
#include "render/render.h"
#include "support/memory.h"
#include "testing/compile.h"

namespace {

using namespace zek;

// A compiled scene kept for the whole benchmark.
struct Compiled {
    CompileContext* context;
    SceneView view{};
    bool ok = false;
    explicit Compiled(const std::string& source)
        : context(static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)))) {
        ok = compile_document(context, test::request_for(source)) == COMPILE_OK;
        view = scene_view(context);
    }
    ~Compiled() {
        release_context(context);
        std::free(context);
    }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
};

constexpr double kMiB = 1048576.0;

// Planned and actual peak of the filter driver over `rect`.
void measure(const SceneView& view, int32_t n, Rect rect, double* planned_mib, double* peak_mib) {
    RasterState state;
    raster_state_init(&state, n);
    FilterSurface surface;
    uint64_t planned = 0;
    render_scene(&state, view, rect, &surface, "worker", "row", &planned);
    *planned_mib = static_cast<double>(planned) / kMiB;
    *peak_mib = static_cast<double>(state.live_peak) / kMiB;
    mem_release_zeroed(surface.pixels, static_cast<size_t>(surface.bytes));
    raster_state_release(&state);
}

void memory_counters(benchmark::State& bench, const SceneView& view, int32_t n) {
    double planned, peak;
    measure(view, n, Rect{0, 0, n, n}, &planned, &peak);
    bench.counters["planned_MiB"] = planned;
    bench.counters["peak_MiB"] = peak;
    const NodeList& roots = scene_roots(view);
    int32_t bands = band_count(n);
    bool banded = view.item_count >= 128 && bands >= 2 && !scene_has_blur_or_shadow(roots, 0) &&
                  count_isolated_groups(view, roots, 64, 0) >= 64;
    bench.counters["banded"] = banded ? 1 : 0;
    if (banded) {
        // One band, as raster_rgba8 draws it.
        measure(view, n, Rect{0, 0, n, n / bands}, &planned, &peak);
        bench.counters["band_peak_MiB"] = peak;
    }
}

void run_scene(benchmark::State& bench, const std::string& source) {
    const int32_t n = static_cast<int32_t>(bench.range(0));
    Compiled scene(source);
    if (!scene.ok) {
        bench.SkipWithError(scene.context->diag.message);
        return;
    }
    for (auto _ : bench) {
        uint8_t* pixels = nullptr;
        RasterStatus status;
        if (raster_rgba8(&scene.view, n, &pixels, &status) != 0) {
            bench.SkipWithError(status.message);
            break;
        }
        benchmark::DoNotOptimize(pixels);
        mem_free(pixels);
    }
    bench.counters["renders"] =
        benchmark::Counter(static_cast<double>(bench.iterations()), benchmark::Counter::kIsRate);
    memory_counters(bench, scene.view, n);
}

// 3969 small circles over the canvas, no groups (near the pixel-work budget
// at 1024, which allows about 4096 nodes at the top level).
void BM_SceneManyItems(benchmark::State& bench) {
    run_scene(bench, "V3 :#eee R00==0 { { :r/0.2k C001 }+XW*_ }+WX*_");
}

// 252 translucent two-item groups, some clipped, one masked group on top:
// banded at 1024.
void BM_SceneAlphaGroups(benchmark::State& bench) {
    run_scene(bench, "V3 [C CWWU ] [M :#000%0.6 R00=W0 ] :#eee R00==0 "
                     "{ { :r C443 :#00f8/1k C553 }+XW*_::%0.7 }+WX*2 "
                     "{ { :g C4T3 :- C4T1 }+XW*_::@C%0.8 }+WX*2 "
                     "{ :y/1.5b R8Uu80 R6Uu40 }::@@M");
}

// Blurred groups with blurred drop shadows and inner shadows.
void BM_SceneBlurShadows(benchmark::State& bench) {
    run_scene(bench, "V3 :#eee R00==0 "
                     "{ :r CKKA :b CaKA }::~1.5+22~2k%0.9 "
                     "{ :g R8cQ80 }::+!11~1k+33y "
                     "{ :q CWaC :y CWa6 }::~0.5+!22~1.5#0008+44~3k%0.8");
}

// Masks holding groups, clips with curved edges, nested alpha.
void BM_SceneMasksClips(benchmark::State& bench) {
    run_scene(bench, "V3 [C CWWU R00WW0 ] [M :#000%0.7 R00==0 { :w CWWK }::%0.5 ] :#eee R00==0 "
                     "{ :r/1k CWW8 { :#00f8 RCC880 :- CKK4 { :g R44880 :y CaaA }::%0.6 }::%0.7 "
                     "}::@@M%0.8 "
                     "{ :b RAAMM4 &n :q SKKA55 }::@C { :#f0f/2#0f0 NWWA6 }+XW*8::@C%0.4 "
                     "{ :x CMM7 }::@C@@M%0.9");
}

// Premultiplied doubles to RGBA8 over a 1024 x 1024 image.
void convert(benchmark::State& bench, bool vector) {
    const size_t count = 1024 * 1024;
    std::vector<double> pixels(count * 4);
    for (size_t i = 0; i < count; ++i) {
        double a = static_cast<double>(i % 257) / 256.0;
        pixels[4 * i + 0] = a * 0.25;
        pixels[4 * i + 1] = a * 0.5;
        pixels[4 * i + 2] = a * 0.75;
        pixels[4 * i + 3] = a;
    }
    std::vector<uint8_t> out(count * 4);
    for (auto _ : bench) {
        if (vector) {
            if (!framebuffer_to_rgba8_vector(pixels.data(), count, out.data())) {
                bench.SkipWithError("no vector form on this processor");
                break;
            }
        } else {
            framebuffer_to_rgba8_scalar(pixels.data(), count, out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(count));
}

void BM_Rgba8Scalar(benchmark::State& bench) { convert(bench, false); }
void BM_Rgba8Vector(benchmark::State& bench) { convert(bench, true); }

BENCHMARK(BM_SceneManyItems)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneAlphaGroups)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneBlurShadows)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneMasksClips)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgba8Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rgba8Vector)->Unit(benchmark::kMillisecond);

} // namespace
