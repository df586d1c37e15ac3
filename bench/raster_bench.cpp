// Raster core throughput: fills, many small items, strokes and field paints
// at 256 and 1024 pixels.  Counters: "pixels" is canvas pixels per second
// (n x n per iteration, so sizes compare directly), "items" items per second.
// Items are built with the unit tests' scene builder.
#include <benchmark/benchmark.h>

#include <deque>

#include "../tests/raster/raster_fixture.h"

namespace {

using namespace zek;
using namespace zek::test;

void run(benchmark::State& bench, std::deque<TestItem>& items) {
    int32_t n = static_cast<int32_t>(bench.range(0));
    Canvas target(n, n, n);
    std::vector<const SceneItem*> scene;
    for (TestItem& item : items) scene.push_back(&item.get());
    for (auto _ : bench) {
        for (const SceneItem* item : scene) draw_item(&target.state, *item);
        benchmark::DoNotOptimize(target.pixels.data());
    }
    if (target.state.error_code != 0) bench.SkipWithError(target.state.error_message);
    double iterations = static_cast<double>(bench.iterations());
    bench.counters["pixels"] = benchmark::Counter(static_cast<double>(n) * n * iterations,
                                                  benchmark::Counter::kIsRate);
    bench.counters["items"] = benchmark::Counter(static_cast<double>(items.size()) * iterations,
                                                 benchmark::Counter::kIsRate);
}

void BM_FillLargeCircle(benchmark::State& bench) {
    std::deque<TestItem> items(1);
    items[0].path({seg('M', {62, 32}), seg('A', {32, 32, 30, 30, 0, 1}), seg('Z')});
    run(bench, items);
}

void BM_FillSmallTriangle(benchmark::State& bench) {
    std::deque<TestItem> items(1);
    items[0].polygon({30, 30, 34, 31, 31, 34});
    run(bench, items);
}

void BM_ManySmallItems(benchmark::State& bench) {
    // 1024 squares of 1.5 canvas units on a 32 x 32 grid.
    std::deque<TestItem> items;
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 32; ++j) {
            items.emplace_back().rect(j * 2.0 + 0.25, i * 2.0 + 0.25, j * 2.0 + 1.75,
                                      i * 2.0 + 1.75);
            items.back().fill.solid(0.2, 0.4, 0.6, 0.9);
        }
    }
    run(bench, items);
}

void BM_StrokeWave(benchmark::State& bench) {
    // A zig-zag of cubics stroked 1.5 units wide with round joins and caps.
    std::vector<Segment> path{seg('M', {2, 32})};
    for (int k = 0; k < 15; ++k) {
        double x = 2 + k * 4.0;
        path.push_back(seg('C', {x + 1, 12, x + 3, 52, x + 4, 32}));
    }
    std::deque<TestItem> items(1);
    items[0].path(std::move(path)).no_fill().stroked(1.5, 'r', 'r');
    run(bench, items);
}

void BM_FieldPaintFill(benchmark::State& bench) {
    // Radial ramp in OKLab with four fbm octaves and grain over the canvas.
    std::deque<TestItem> items(1);
    items[0].rect(0, 0, 64, 64);
    items[0]
        .fill.ramp({{1, 0, 0, 1, 0}, {0.2, 0.8, 0.1, 0.6, 0.5}, {0, 0, 1, 1, 1}}, PAINT_RAMP,
                   SPACE_OKLAB)
        .base(term(TERM_RADIAL, {32, 32, 30}))
        .random(term(TERM_FBM, {16, 6, 4}, 11))
        .random(term(TERM_GRAIN, {2}, 12));
    run(bench, items);
}

BENCHMARK(BM_FillLargeCircle)->Arg(256)->Arg(1024);
BENCHMARK(BM_FillSmallTriangle)->Arg(256)->Arg(1024);
BENCHMARK(BM_ManySmallItems)->Arg(256)->Arg(1024);
BENCHMARK(BM_StrokeWave)->Arg(256)->Arg(1024);
BENCHMARK(BM_FieldPaintFill)->Arg(256)->Arg(1024);

} // namespace
