// Test helpers for the render drivers: compile a ZEK source under a profile
// and render it through the drivers, keeping the premultiplied pixels.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "render/render.h"
#include "support/memory.h"
#include "testing/compile.h"

namespace zek::test {

// A compiled source; the scene stays mutable so tests can plant data the
// compiler would never produce.
struct SourceScene {
    Compiled compiled;
    SceneView view{};

    explicit SourceScene(const std::string& source, const char* profile = "art-r45-f1") {
        CompileOptions options;
        options.profile = profile;
        compile_into(compiled, source, options);
        view = scene_view(compiled.context);
    }
    bool ok() const { return compiled.result == 0; }
    SceneNode& root(size_t i) { return *compiled.context->roots.items[i]; }
    SceneItem& item(size_t i) { return compiled.context->items[i]; }
};

// Index of the first channel of pixel (x, y) in a row-major RGBA image.
inline size_t pixel_offset(int x, int y, int width) {
    return (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
}

// A framebuffer render: code, message and the premultiplied pixels.
struct Rendered {
    int32_t code = -1;
    std::string message;
    int32_t n = 0;
    std::vector<double> pixels;

    const double* at(int x, int y) const { return pixels.data() + pixel_offset(x, y, n); }
};

inline Rendered render(const SceneView& view, int32_t n) {
    Rendered r;
    FramebufferOut out{};
    RasterStatus status{};
    r.code = raster_framebuffer(&view, n, &out, &status);
    r.message = status.message;
    r.n = n;
    if (out.pixels != nullptr) {
        r.pixels.assign(out.pixels, out.pixels + static_cast<size_t>(n) * static_cast<size_t>(n) * 4);
        release_framebuffer(&out);
    }
    return r;
}

inline std::vector<uint8_t> to_rgba8(const Rendered& r) {
    std::vector<uint8_t> bytes(r.pixels.size());
    framebuffer_to_rgba8_scalar(r.pixels.data(), r.pixels.size() / 4, bytes.data());
    return bytes;
}

// raster_rgba8 (banded when it chooses to band); empty on failure.
inline std::vector<uint8_t> render_rgba8(const SceneView& view, int32_t n, RasterStatus* status) {
    uint8_t* pixels = nullptr;
    std::vector<uint8_t> bytes;
    if (raster_rgba8(&view, n, &pixels, status) == RASTER_OK)
        bytes.assign(pixels, pixels + static_cast<size_t>(n) * static_cast<size_t>(n) * 4);
    mem_free(pixels);
    return bytes;
}

// The filter driver on a state the test can inspect afterwards.
struct FilterRun {
    RasterState state{};
    FilterSurface surface{};
    uint64_t planned = 0;
    bool ok = false;

    FilterRun(const SceneView& view, Rect rect, int32_t n) {
        raster_state_init(&state, n);
        ok = render_scene(&state, view, rect, &surface, "worker", "row", &planned);
    }
    ~FilterRun() {
        mem_release_zeroed(surface.pixels, static_cast<size_t>(surface.bytes));
        raster_state_release(&state);
    }
    FilterRun(const FilterRun&) = delete;
    FilterRun& operator=(const FilterRun&) = delete;
    std::string error() const { return state.error_message; }
};

// A busy tree without blur or shadows: nested alpha groups, erase, strokes,
// clips, and masks that hold groups of their own.
inline constexpr char kBusyTree[] =
    "V3 [C R44uu0 CWWM ] [M :#000%0.7 R00==0 { :w CWWK }::%0.5 ] :#eee R00==0 "
    "{ :r/1k CWW8 { :#00f8 RCC880 :- CKK4 { :g R44880 :y CaaA }::%0.6 }::%0.7 }::@@M%0.8 "
    "{ :b RAAMM4 &n :q SKKA55 }::@C { :#f0f/2#0f0 NWWA6 }+XW*3::%0.4 { :x CMM7 }::@C@@M%0.9";

// The innermost group of a chain of singly nested groups at root 0.
inline SceneNode* innermost_group(SourceScene& scene) {
    SceneNode* group = &scene.root(0);
    for (;;) {
        SceneNode* next = nullptr;
        for (size_t i = 0; i < group->children.count; ++i)
            if (group->children.items[i]->kind == NODE_GROUP) next = group->children.items[i];
        if (next == nullptr) return group;
        group = next;
    }
}

// `depth` scopes with group alpha 0.5 nested around `body`.
inline std::string nested_groups(int depth, const std::string& body) {
    std::string source = "V3 ";
    for (int i = 0; i < depth; ++i) source += "{ ";
    source += body;
    for (int i = 0; i < depth; ++i) source += " }::%0.5";
    return source;
}

} // namespace zek::test
