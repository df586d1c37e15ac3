// Prints the bit patterns of every pixel of a few rendered items, one row per
// line, so that builds by different compilers and optimisation levels can be
// compared byte for byte (tests/determinism/cross_build.py).  The items cover
// curves and arcs under both fill rules, strokes with every join and cap,
// field paints in the three ramp spaces with noise, fbm and grain, a clip,
// and whole scenes of groups through the filter and tree drivers (blur,
// drop and inner shadows, masks, clips and group alpha).
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <utility>
#include <vector>

#include "../raster/raster_fixture.h"
#include "render/render.h"
#include "support/memory.h"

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

// A scene tree built by hand over fixture items.
struct GroupScene {
    std::deque<TestItem> sources;
    std::vector<SceneItem> items;
    std::deque<SceneNode> nodes;
    std::deque<std::vector<SceneNode*>> lists;
    std::deque<std::array<Shadow, kMaxShadows>> shadows;

    SceneNode* ref(TestItem item) {
        sources.push_back(std::move(item));
        SceneNode& node = nodes.emplace_back();
        node.kind = NODE_ITEM;
        node.item = sources.size() - 1;
        return &node;
    }
    NodeList list(std::initializer_list<SceneNode*> members) {
        std::vector<SceneNode*>& v = lists.emplace_back(members);
        return NodeList{v.data(), v.size(), v.size()};
    }
    SceneNode* group(std::initializer_list<SceneNode*> children, double alpha) {
        SceneNode& node = nodes.emplace_back();
        node.kind = NODE_GROUP;
        node.children = list(children);
        node.alpha = alpha;
        node.shadows = shadows.emplace_back().data();
        return &node;
    }
    SceneView view(const NodeList* roots, bool f1) {
        items.clear();
        for (TestItem& t : sources) items.push_back(t.get());
        return SceneView{items.data(), items.size(), roots, 1, static_cast<uint8_t>(f1)};
    }
};

TestItem square(double x0, double y0, double x1, double y1, double r, double g, double b,
                double a) {
    TestItem item;
    item.rect(x0, y0, x1, y1);
    item.fill.solid(r, g, b, a);
    return item;
}

void print_render(const char* name, const SceneView& view) {
    FramebufferOut out{};
    RasterStatus status{};
    int32_t code = raster_framebuffer(&view, kSize, &out, &status);
    std::printf("%s error %d %s\n", name, code, status.message);
    for (int y = 0; y < kSize && out.pixels != nullptr; ++y) {
        std::printf("%s %d", name, y);
        for (int i = 0; i < kSize * 4; ++i)
            std::printf(" %" PRIx64, std::bit_cast<uint64_t>(out.pixels[y * kSize * 4 + i]));
        std::printf("\n");
    }
    release_framebuffer(&out);
}

// Nested alpha groups with a mask holding a group, a clip and an erase.
SceneNode* masked_tree(GroupScene& s) {
    SceneNode* inner = s.group({s.ref(field(SPACE_LINEAR)), s.ref(square(20, 6, 40, 50, 0, 0, 0, 0.7))},
                               0.6);
    SceneNode* outer = s.group({s.ref(curves('n')), inner, s.ref(stroke('r', 'r'))}, 0.85);
    outer->has_clip = 1;
    outer->clip = s.list({s.ref(curves('e'))});
    outer->has_mask = 1;
    outer->mask = s.list({s.group({s.ref(square(0, 0, 48, 64, 0, 0, 0, 0.8)),
                                   s.ref(square(30, 20, 60, 40, 1, 1, 1, 1))},
                                  0.9)});
    return outer;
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
    {
        // Groups without blur or shadows: both group drivers.
        GroupScene s;
        NodeList roots = s.list({s.ref(square(0, 0, 64, 64, 0.9, 0.9, 0.8, 1)), masked_tree(s)});
        print_render("tree", s.view(&roots, false));
        print_render("filter", s.view(&roots, true));
    }
    {
        // Blur, a blurred drop shadow, an unblurred offset drop shadow and a
        // blurred inner shadow, then clip, mask and alpha.
        GroupScene s;
        SceneNode* tree = masked_tree(s);
        tree->has_blur = 1;
        tree->blur = 1.75;
        tree->shadow_count = 3;
        tree->shadows[0] = Shadow{0, 1, 2.5, 3.25, 2.5, {0.1, 0.1, 0.3, 0.8}};
        tree->shadows[1] = Shadow{1, 1, 1.5, -1.5, 2.0, {0.9, 0.2, 0.1, 0.9}};
        tree->shadows[2] = Shadow{0, 0, 0, -4.5, 0.75, {0.2, 0.6, 0.2, 0.5}};
        NodeList roots = s.list({s.ref(square(0, 0, 64, 64, 0.9, 0.9, 0.8, 1)), tree});
        print_render("effects", s.view(&roots, true));
    }
    return 0;
}
