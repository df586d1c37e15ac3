// PNG encoding speed and size: the library's encoder next to libpng + zlib,
// both at compression level 1 with adaptive filtering over all five filter
// types, on the same RGBA8 images.
//
// Images: "shapes" (flat fills with antialiased edges over a transparent
// background, as the rasteriser produces), "gradient" (smooth ramps in colour
// and alpha) and "noise" (incompressible), each at 256, 1024 and 4096 pixels
// a side.  Counters: bytes_per_second over the raw RGBA8 input, png_bytes the
// encoded size.
#include "encode/png/png.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class Kind { shapes, gradient, noise };
constexpr const char* kKindNames[] = {"shapes", "gradient", "noise"};
constexpr int kSides[] = {256, 1024, 4096};
constexpr int kLevel = 1;

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

struct Rgba {
    double r, g, b, a; // straight, 0..1
};

// Source-over of a straight-alpha colour with coverage onto a straight pixel.
void blend(uint8_t* p, Rgba c, double cover) {
    double sa = c.a * cover;
    if (sa <= 0.0) return;
    double da = p[3] / 255.0;
    double oa = sa + da * (1.0 - sa);
    auto channel = [&](double s, uint8_t d) {
        return uint8_t(std::lround((s * sa + d / 255.0 * da * (1.0 - sa)) / oa * 255.0));
    };
    p[0] = channel(c.r, p[0]);
    p[1] = channel(c.g, p[1]);
    p[2] = channel(c.b, p[2]);
    p[3] = uint8_t(std::lround(oa * 255.0));
}

double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// Coverage of a pixel centre at signed distance d outside an edge: a one-pixel
// ramp, which is what an analytic rasteriser gives along a straight edge.
double edge_cover(double d) { return clamp01(0.5 - d); }

std::vector<uint8_t> make_shapes(int n) {
    std::vector<uint8_t> px(size_t(n) * size_t(n) * 4, 0);
    const double s = n / 64.0; // canvas units to pixels
    struct Disc {
        double x, y, r;
        Rgba c;
    } discs[] = {
        {20, 22, 14, {0.90, 0.30, 0.20, 1.0}},
        {42, 38, 17, {0.15, 0.45, 0.85, 0.8}},
        {30, 48, 9, {0.95, 0.85, 0.20, 1.0}},
    };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(n) + size_t(x)) * 4];
            double cx = (x + 0.5) / s, cy = (y + 0.5) / s;
            // A rounded panel behind everything.
            double qx = std::fabs(cx - 32) - 26, qy = std::fabs(cy - 32) - 26;
            double panel = std::hypot(std::fmax(qx, 0.0), std::fmax(qy, 0.0)) +
                           std::fmin(std::fmax(qx, qy), 0.0) - 4;
            blend(p, {0.96, 0.95, 0.92, 1.0}, edge_cover(panel * s));
            for (const Disc& d : discs)
                blend(p, d.c, edge_cover((std::hypot(cx - d.x, cy - d.y) - d.r) * s));
            // A ring stroke.
            double ring = std::fabs(std::hypot(cx - 44, cy - 18) - 8) - 1.5;
            blend(p, {0.1, 0.1, 0.1, 1.0}, edge_cover(ring * s));
        }
    return px;
}

std::vector<uint8_t> make_gradient(int n) {
    std::vector<uint8_t> px(size_t(n) * size_t(n) * 4);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(n) + size_t(x)) * 4];
            double u = (x + 0.5) / n, v = (y + 0.5) / n;
            double t = clamp01(0.6 * u + 0.4 * v);
            double r = std::hypot(u - 0.5, v - 0.5);
            p[0] = uint8_t(std::lround(255 * (0.1 + 0.8 * t)));
            p[1] = uint8_t(std::lround(255 * (0.7 - 0.5 * t)));
            p[2] = uint8_t(std::lround(255 * (0.3 + 0.6 * v)));
            p[3] = uint8_t(std::lround(255 * clamp01(1.2 - 1.6 * r)));
        }
    return px;
}

std::vector<uint8_t> make_noise(int n) {
    std::vector<uint8_t> px(size_t(n) * size_t(n) * 4);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (auto& b : px) {
        state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
        b = uint8_t((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
    return px;
}

// Images are made once, outside the timed loops.
const std::vector<uint8_t>& image(Kind kind, int side) {
    static std::map<std::pair<Kind, int>, std::vector<uint8_t>> cache;
    auto& px = cache[{kind, side}];
    if (px.empty())
        px = kind == Kind::shapes ? make_shapes(side) : kind == Kind::gradient ? make_gradient(side)
                                                                              : make_noise(side);
    return px;
}

// ---------------------------------------------------------------------------
// Encoders
// ---------------------------------------------------------------------------

void append_bytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

void no_flush(png_structp) {}

// Returns false when libpng reported an error.
bool libpng_encode(const uint8_t* px, uint32_t side, std::vector<uint8_t>* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_bytes, no_flush);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_compression_level(png, kLevel);
    png_write_info(png, info);
    for (uint32_t y = 0; y < side; ++y)
        png_write_row(png, const_cast<png_bytep>(px + size_t(y) * side * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

void bench_zek(benchmark::State& state, Kind kind, int side) {
    const std::vector<uint8_t>& px = image(kind, side);
    size_t size = 0;
    for (auto _ : state) {
        uint8_t* out = nullptr;
        if (zek::encode_png(px.data(), uint32_t(side), uint32_t(side), kLevel, &out, &size) != 0) {
            state.SkipWithError("encode_png failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
    state.counters["png_bytes"] = double(size);
}

void bench_libpng(benchmark::State& state, Kind kind, int side) {
    const std::vector<uint8_t>& px = image(kind, side);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        if (!libpng_encode(px.data(), uint32_t(side), &out)) {
            state.SkipWithError("libpng failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
    state.counters["png_bytes"] = double(out.size());
}

int register_all() {
    for (Kind kind : {Kind::shapes, Kind::gradient, Kind::noise})
        for (int side : kSides) {
            std::string suffix = std::string(kKindNames[int(kind)]) + "/" + std::to_string(side);
            benchmark::RegisterBenchmark(("png/zek/" + suffix).c_str(), bench_zek, kind, side)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("png/libpng/" + suffix).c_str(), bench_libpng, kind, side)
                ->Unit(benchmark::kMillisecond);
        }
    return 0;
}

const int registered = register_all();

} // namespace
