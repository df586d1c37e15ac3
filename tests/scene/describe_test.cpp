// The scene description: number format and the JSON layout of hand-built
// scenes (flat and tree, with and without effects).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "compiler/frame/frame.h"
#include "scene/describe.h"
#include "testing/compile.h"

namespace {

// Checks the number formatter against fixed texts and by reading its output back, then checks the
// JSON written for scenes assembled by hand. SceneBuilder skips the source language: it fills the
// items and nodes of a compile context directly, so a test can set flags and values one by one. A
// test builds its scene first and then calls describe(), which views the context as it is at that
// moment, so a scene can be changed and described again. Comparisons are on exact text, so key
// order and number format are part of what is tested.
std::string fmt(double x) {
    char buffer[40];
    zek::format_number(x, buffer, sizeof buffer);
    return buffer;
}

TEST(FormatNumber, Examples) {
    // The layout is the one JavaScript uses for numbers: 1e20 is written out and 1e21 gets an
    // exponent, 1e-6 is written out and 1e-7 is not. Digits are the fewest that read back to the
    // same double, hence 0.1 stays short while 0.1 + 0.2 needs 17. Negative zero loses its sign.
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5"},
        {64, "64"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {0.000001, "0.000001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {-0.0, "0"},
        {0.0, "0"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740991.0, "9007199254740991"},
        {-9007199254740991.0, "-9007199254740991"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.49999999999999994, "0.49999999999999994"},
        {0.8660254037844387, "0.8660254037844387"},
        {1234.5678, "1234.5678"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {3e-5, "0.00003"}, {1e-5 * 3, "0.000030000000000000004"},
        {-1e-7, "-1e-7"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(fmt(value), text) << value;
}

TEST(FormatNumber, ReadsBackExactly) {
    std::mt19937_64 rng(12345);
    auto check = [](double x) {
        std::string s = fmt(x);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), x == 0 ? 0.0 : x) << s;
        // The longest case is a negative number just above 1e-6 in size: the sign, "0.", five
        // zeros and 17 digits make 1 + 2 + 5 + 17 = 25. The exponent form stops at 24, as in a
        // sign, 17 digits, a point and "e-308".
        EXPECT_LE(s.size(), 25u);
    };
    for (int i = 0; i < 50000; ++i) {
        uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, 8);
        // Random bits reach every exponent, subnormals included. About 1 draw in 2048 has the
        // exponent of infinity or NaN, which has no decimal text to read back.
        if (!std::isfinite(x)) continue;
        check(x);
    }
    // From the smallest subnormal to the largest power of two. Below a normal power of two the
    // doubles lie twice as close as above it, so the range of decimals that read back to it is
    // lopsided, a classic trap for shortest-digit printing.
    for (int e = -1074; e <= 1023; ++e) {
        double p = std::ldexp(1.0, e);
        check(p);
        // For the smallest subnormal this neighbour is 0, so zero is checked here as well.
        check(std::nextafter(p, 0.0));
        check(std::nextafter(p, HUGE_VAL));
        check(-p);
    }
    // 9007199254740993 is 2^53 + 1, which no double holds; the literal itself rounds to
    // 9007199254740992 before check() sees it.
    const double specials[] = {9007199254740992.0, 9007199254740993.0, 9007199254740994.0,
                               123456789012345.0,  1234567890123456.0, 12345678901234567.0,
                               0.1234567890123456, 4.35, 2.675, 1e23, 8.41e21, 5e-310};
    for (double x : specials) check(x);
}

// ---------------------------------------------------------------------------
// Hand-built scenes
// ---------------------------------------------------------------------------

struct SceneBuilder {
    zek::test::ScratchContext scratch;
    // Initialised from scratch, so scratch has to stay declared before it.
    zek::CompileContext* c = scratch.c;
    SceneBuilder(bool tree, bool f1) {
        // A flat scene is expected to list its items directly, while the tree tests hang nodes on
        // c->roots. f1 decides whether a group's clip, mask and alpha are expected inside an
        // "effect" object.
        c->tree = tree;
        c->f1 = f1;
    }

    zek::SceneItem* item() {
        zek::SceneItem* it = zek::arena_push(c, c->items, c->item_count, c->item_capacity);
        // Only these defaults and the identity transform are set. The tests expect null paints and
        // zero bounds for an untouched item, so the other fields have to come zeroed from the
        // arena.
        it->rule = 'e';
        it->cap = 'b';
        it->join = 'r';
        const double identity[6] = {1, 0, 0, 1, 0, 0};
        std::memcpy(it->xform, identity, sizeof identity);
        return it;
    }
    zek::SceneNode* node(zek::NodeList* list) {
        // The node has its own allocation and the list stores just a pointer to it, so tests can
        // keep the returned node while adding others to the list.
        auto* n = static_cast<zek::SceneNode*>(zek::arena_alloc(c, sizeof(zek::SceneNode)));
        *zek::arena_push(c, list->items, list->count, list->capacity) = n;
        return n;
    }
    // index counts from 0 in the order of the item() calls and is not checked. One item may be
    // referenced from several lists.
    void reference(zek::NodeList* list, size_t index) {
        zek::SceneNode* n = node(list);
        n->kind = zek::NODE_ITEM;
        n->item = index;
    }
    zek::SceneNode* group(zek::NodeList* list, double alpha) {
        zek::SceneNode* n = node(list);
        n->kind = zek::NODE_GROUP;
        n->alpha = alpha;
        // Room for kMaxShadows is reserved up front, so a test writes shadows[i] directly, but it
        // has to raise shadow_count itself.
        n->shadows = zek::arena_new_array<zek::Shadow>(c, zek::kMaxShadows);
        return n;
    }
    zek::Subpath* subpath(zek::SceneItem* it) {
        return zek::arena_push(c, it->subpaths, it->subpath_count, it->subpath_capacity);
    }
    void segment(zek::Subpath* s, char kind, std::initializer_list<double> values) {
        zek::Segment* seg = zek::arena_push(c, s->segments, s->segment_count, s->segment_capacity);
        seg->kind = static_cast<uint8_t>(kind);
        // The count is the length of the list, so 'Z' with {} stores 0 and is expected as ["Z"]
        // alone. Nothing checks that the number of values suits the kind.
        seg->count = static_cast<int32_t>(values.size());
        int i = 0;
        for (double v : values) seg->values[i++] = v;
    }
    void solid(zek::ItemPaint* p, double r, double g, double b, double a) {
        p->kind = zek::PAINT_SOLID;
        *zek::arena_push(c, p->stops, p->stop_count, p->stop_capacity) = {r, g, b, a, 0};
    }
    std::string describe() {
        zek::ByteSink sink;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(zek::describe_scene(zek::scene_view(c), sink));
        // The text is copied by length before the release below gives up the sink's buffer.
        std::string text(reinterpret_cast<const char*>(sink.data), sink.length);
        zek::sink_release(sink);
        return text;
    }
};

TEST(Description, EmptyScenes) {
    for (bool tree : {false, true})
        for (bool f1 : {false, true}) {
            // f1 is passed only along with tree, so the four rounds cover three settings and the
            // flat one runs twice.
            SceneBuilder b(tree, f1 && tree);
            EXPECT_EQ(b.describe(), "{\"canvas\":[64,64],\"nodes\":[]}");
        }
}

TEST(Description, FlatItemWithEveryItemKey) {
    SceneBuilder b(false, false);
    zek::SceneItem* it = b.item();
    zek::Subpath* s = b.subpath(it);
    b.segment(s, 'M', {40, 32});
    b.segment(s, 'A', {32, 32, 8, 8, 0, 1});
    b.segment(s, 'Z', {});
    zek::Subpath* t = b.subpath(it);
    b.segment(t, 'M', {1, 2});
    b.segment(t, 'L', {3, 4});
    b.segment(t, 'Q', {5, 6, 7, 8});
    b.segment(t, 'C', {1, 2, 3, 4, 5, 6.5});
    it->fill_on = 1;
    b.solid(&it->fill, 0.5, 0.25, 1, 1);
    it->stroke_on = 1;
    it->stroke_width = 2;
    it->cap = 'r';
    it->join = 'm';
    it->rule = 'n';
    it->stroke.op = zek::PAINT_OUT;
    b.solid(&it->stroke, 0, 0, 0, 0.25);
    it->paint_bounds[0] = 24;
    // Expected as 0 below, and the 1e-7 as an exponent: the scene's numbers follow the same format
    // as format_number.
    it->paint_bounds[1] = -0.0;
    it->paint_bounds[2] = 40;
    it->paint_bounds[3] = 1e-7;
    // The fill's "over" and the stroke's miter of 4 are expected although the test sets neither.
    EXPECT_EQ(b.describe(),
              "{\"canvas\":[64,64],\"nodes\":[{\"kind\":\"item\",\"subpaths\":["
              "[[\"M\",40,32],[\"A\",32,32,8,8,0,1],[\"Z\"]],"
              "[[\"M\",1,2],[\"L\",3,4],[\"Q\",5,6,7,8],[\"C\",1,2,3,4,5,6.5]]],"
              "\"fill\":{\"op\":\"over\",\"kind\":\"solid\",\"space\":\"srgb-pre\",\"stops\":[[0.5,"
              "0.25,1,1,0]],\"field\":null},"
              "\"stroke\":{\"width\":2,\"paint\":{\"op\":\"out\",\"kind\":\"solid\",\"space\":"
              "\"srgb-pre\",\"stops\":[[0,0,0,0.25,0]],\"field\":null},\"cap\":\"r\",\"join\":"
              "\"m\",\"miter\":4,\"profile\":null},"
              "\"rule\":\"n\",\"xform\":[1,0,0,1,0,0],\"paint_bounds\":[24,0,40,1e-7]}]}");
}

TEST(Description, FieldsAndDisplacedPoints) {
    SceneBuilder b(false, false);
    zek::SceneItem* it = b.item();
    zek::Subpath* s = b.subpath(it);
    b.segment(s, 'M', {1, 1});
    s->has_points = 1;
    s->closed = 1;
    // The subpath keeps only a pointer to this local array, so it has to live until the last
    // describe() call. point_count is the number of doubles, 4 here for two points.
    double points[4] = {2, 1, 2, 2.5};
    s->points = points;
    s->point_count = 4;
    zek::Subpath* open = b.subpath(it);
    b.segment(open, 'M', {0, 0});
    open->has_points = 1; // no values: no "D" array, and open: no "Z"
    it->fill_on = 1;
    zek::ItemPaint& p = it->fill;
    p.kind = zek::PAINT_RAMP;
    p.space = zek::SPACE_OKLAB;
    *zek::arena_push(b.c, p.stops, p.stop_count, p.stop_capacity) = {1, 0, 0, 1, 0};
    *zek::arena_push(b.c, p.stops, p.stop_count, p.stop_capacity) = {0, 0, 1, 1, 1};
    // has_field switches the whole field object, field.present only its base term; the last check
    // clears the second and keeps the first.
    p.has_field = 1;
    p.field.present = 1;
    // The 1 after the parameters is how many are in use, so the nines must not appear. The noise
    // term below uses two and turns its channel on with the largest 32-bit value, which would show
    // up as -1 if printed signed.
    p.field.base = {zek::TERM_DIR, {0.25, 9, 9, 9}, 1, 0, 0};
    *zek::arena_push(b.c, p.field.random, p.field.random_count, p.field.random_capacity) =
        zek::FieldTerm{zek::TERM_NOISE, {5, 3, 0, 0}, 2, 1, 4294967295u};
    *zek::arena_push(b.c, p.field.random, p.field.random_count, p.field.random_capacity) =
        zek::FieldTerm{zek::TERM_UNIFORM, {-0.125, 0, 0, 0}, 1, 0, 0};
    const std::string d = b.describe();
    EXPECT_NE(d.find("[[\"M\",1,1],[\"D\",2,1,2,2.5],[\"Z\"]],[[\"M\",0,0]]"), std::string::npos)
        << d;
    EXPECT_NE(d.find("\"kind\":\"ramp\",\"space\":\"oklab-pre\",\"stops\":[[1,0,0,1,0],[0,0,1,1,1]],"
                     "\"field\":{\"base\":{\"kind\":\"dir\",\"params\":[0.25],\"channel\":null},"
                     "\"random\":[{\"kind\":\"noise\",\"params\":[5,3],\"channel\":4294967295},"
                     "{\"kind\":\"uniform\",\"params\":[-0.125],\"channel\":null}]}}"),
              std::string::npos)
        << d;
    // A field with random terms only has no base term.
    p.field.present = 0;
    EXPECT_NE(b.describe().find("\"field\":{\"base\":null,\"random\":["), std::string::npos);
}

TEST(Description, TreeGroupsWithoutEffects) {
    SceneBuilder b(true, false);
    b.item();
    b.item();
    // Item 0 is used twice, as a root and as the clip. Both items are untouched defaults, so the
    // one item0 text serves for all three places.
    b.reference(&b.c->roots, 0);
    zek::SceneNode* g = b.group(&b.c->roots, 0.5);
    b.reference(&g->children, 1);
    g->has_clip = 1;
    b.reference(&g->clip, 0);
    const std::string item0 = "{\"kind\":\"item\",\"subpaths\":[],\"fill\":null,\"stroke\":null,"
                              "\"rule\":\"e\",\"xform\":[1,0,0,1,0,0],\"paint_bounds\":[0,0,0,0]}";
    EXPECT_EQ(b.describe(), "{\"canvas\":[64,64],\"nodes\":[" + item0 +
                                ",{\"kind\":\"group\",\"children\":[" + item0 + "],\"clip\":[" +
                                item0 + "],\"mask\":null,\"alpha\":0.5}]}");
}

TEST(Description, EffectObjectAndShadowShapes) {
    SceneBuilder b(true, true);
    zek::SceneNode* g = b.group(&b.c->roots, 1);
    g->has_blur = 1;
    g->blur = 2;
    g->shadow_count = 1;
    // Read against the expected text: not inner, blurred with sigma 1.5, dx 1, dy -1, then the
    // colour.
    g->shadows[0] = {0, 1, 1.5, 1, -1, {0.5, 0, 0, 1}};
    g->has_mask = 1;
    zek::SceneNode* inner = b.group(&g->mask, 0.25);
    (void)inner;
    EXPECT_EQ(b.describe(),
              "{\"canvas\":[64,64],\"nodes\":[{\"kind\":\"group\",\"children\":[],\"effect\":{"
              "\"kind\":\"isolate\",\"blur\":{\"sigma\":2},\"shadow\":{\"dx\":1,\"dy\":-1,\"blur\":"
              "{\"sigma\":1.5},\"color\":[0.5,0,0,1]},\"clip\":null,\"mask\":[{\"kind\":\"group\","
              "\"children\":[],\"effect\":{\"kind\":\"isolate\",\"blur\":null,\"shadow\":null,"
              "\"clip\":null,\"mask\":null,\"alpha\":0.25}}],\"alpha\":1}}]}");
    // One shadow is expected as a plain object, two as an array in which the inner one carries a
    // "kind". The second has its blur flag at 0 and so gives null.
    g->shadow_count = 2;
    g->shadows[1] = {1, 0, 0, 0, 0, {0, 0, 0, 0.5}};
    EXPECT_NE(b.describe().find("\"shadow\":[{\"dx\":1,\"dy\":-1,\"blur\":{\"sigma\":1.5},"
                                "\"color\":[0.5,0,0,1]},{\"kind\":\"inner\",\"dx\":0,\"dy\":0,"
                                "\"blur\":null,\"color\":[0,0,0,0.5]}]"),
              std::string::npos);
}

} // namespace
