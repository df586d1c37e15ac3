// Prints the bit patterns of every pixel of a few rendered items, one row per
// line, so that builds by different compilers and optimisation levels can be
// compared byte for byte (tests/determinism/cross_build.py).  The items cover
// curves and arcs under both fill rules, strokes with every join and cap,
// field paints in the three ramp spaces with noise, fbm and grain, and a clip.
#include <bit>
#include <cinttypes>
#include <cstdio>

#include "../raster/raster_fixture.h"

namespace {

using namespace zek;
using namespace zek::test;

// An odd size so the scale n/64 is not a power of two.
constexpr int32_t kSize = 37;

void print(const char* name, const Canvas& c) {
    std::printf("%s error %d %s\n", name, c.state.error_code, c.state.error_message);
    for (int y = 0; y < c.height; ++y) {
        std::printf("%s %d", name, y);
        for (int x = 0; x < c.width; ++x)
            for (int ch = 0; ch < 4; ++ch)
                std::printf(" %" PRIx64, std::bit_cast<uint64_t>(c.at(x, y)[ch]));
        std::printf("\n");
    }
}

TestItem curves(char rule) {
    TestItem item;
    item.path({seg('M', {4, 5}), seg('C', {60, 0, 0, 60, 58, 58}), seg('Q', {10, 62, 6, 30}),
               seg('Z')})
        .path({seg('M', {52, 32}), seg('A', {32, 32, 20, 14, 0.1, 0.8}), seg('Z')})
        .rule(rule)
        .xform({0.9, 0.2, -0.15, 1.05, 2.5, -1.25});
    item.fill.solid(0.8, 0.3, 0.1, 0.85);
    return item;
}

TestItem stroke(char cap, char join) {
    TestItem item;
    item.path({seg('M', {6, 50}), seg('L', {20, 10}), seg('L', {30, 48}), seg('L', {34, 12}),
               seg('C', {50, 0, 64, 40, 40, 56})})
        .no_fill()
        .stroked(3.5, cap, join);
    item.stroke.solid(0.1, 0.2, 0.9, 0.7);
    return item;
}

TestItem field(PaintSpace space) {
    TestItem item;
    item.rect(2, 2, 62, 62).bounds(2, 2, 62, 62);
    item.fill
        .ramp({{1, 0.9, 0, 1, 0}, {0, 0.4, 1, 0.5, 0.45}, {0.3, 0, 0.2, 1, 0.45}, {1, 1, 1, 1, 1}},
              PAINT_RAMP, space)
        .base(term(TERM_CONIC, {30, 34, 0.125}))
        .random(term(TERM_NOISE, {12, 5.5}, 3))
        .random(term(TERM_FBM, {20, 9, 5}, 4))
        .random(term(TERM_GRAIN, {3}, 5));
    return item;
}

} // namespace

int main() {
    {
        Canvas c(kSize, kSize, kSize);
        TestItem nonzero = curves('n');
        c.draw(nonzero);
        print("nonzero", c);
    }
    {
        Canvas c(kSize, kSize, kSize);
        TestItem evenodd = curves('e');
        c.draw(evenodd);
        print("evenodd", c);
    }
    const char caps[] = {'b', 's', 'r'};
    const char joins[] = {'v', 'm', 'r'};
    for (int i = 0; i < 3; ++i) {
        Canvas c(kSize, kSize, kSize);
        TestItem s = stroke(caps[i], joins[i]);
        c.draw(s);
        print("stroke", c);
    }
    for (PaintSpace space : {SPACE_SRGB, SPACE_LINEAR, SPACE_OKLAB}) {
        Canvas c(kSize, kSize, kSize);
        TestItem f = field(space);
        c.draw(f);
        print("field", c);
    }
    {
        Canvas c(kSize, kSize, kSize);
        TestItem f = field(SPACE_OKLAB);
        c.draw(f);
        TestItem clip_item = curves('e');
        OneItemClip clip(clip_item);
        clip_rect(&c.state, clip.view, clip.list, c.pixels.data(), 0, kSize, 0, kSize);
        print("clip", c);
    }
    return 0;
}
