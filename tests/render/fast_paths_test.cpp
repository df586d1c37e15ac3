// The fast paths of the renderer against the straightforward ones: every
// example and plain scene, and seeded random scenes, render to the same
// RGBA8, PNG and float32 bytes with the same result and message at sizes
// from 8 to 1024, odd sizes included.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/effects.h"
#include "raster/raster_state.h"
#include "render/render.h"
#include "render/scene_generator.h"
#include "support/memory.h"
#include "testing/compile.h"
#include "testing/example_files.h"

namespace zek::test {
namespace {

struct Outcome {
    RenderResult result;
    std::string message;
    std::vector<uint8_t> bytes;
};

// The fast paths are taken at every size: small canvases would otherwise be
// drawn whole, which is the straightforward path itself.  At odd sizes
// blurred colour surfaces go through the narrowest strips, so that small
// canvases cross many strip edges.
Outcome render_with(const SceneView& view, int32_t n, ImageFormat format, bool fast) {
    set_fast_paths(fast);
    set_whole_surface_side(0);
    if (fast && n % 2 == 1) set_pixel_strip_floor(4);
    Outcome o;
    RenderedImage image{};
    char message[kRenderMessageBytes];
    o.result = render_image(view, n, format, &image, message);
    set_fast_paths(true);
    set_whole_surface_side(kWholeSurfaceSide);
    set_pixel_strip_floor(0);
    o.message = message;
    const auto* data = static_cast<const uint8_t*>(image.data);
    if (data != nullptr) o.bytes.assign(data, data + image.size);
    mem_free(image.data);
    return o;
}

// Both paths in every format (RGBA8 alone when `all_formats` is false);
// returns false (with a failure recorded) on the first difference.
bool expect_same(const SceneView& view, int32_t n, const std::string& what,
                 bool all_formats = true) {
    for (ImageFormat format : {IMAGE_RGBA8, IMAGE_PNG, IMAGE_PRE32}) {
        if (!all_formats && format != IMAGE_RGBA8) continue;
        const Outcome fast = render_with(view, n, format, true);
        const Outcome slow = render_with(view, n, format, false);
        const bool same = fast.result == slow.result && fast.message == slow.message &&
                          fast.bytes == slow.bytes;
        if (!same) {
            size_t first = 0;
            while (first < fast.bytes.size() && first < slow.bytes.size() &&
                   fast.bytes[first] == slow.bytes[first])
                ++first;
            ADD_FAILURE() << what << " at " << n << " (format " << int{format} << "): result "
                          << fast.result << " vs " << slow.result << ", \"" << fast.message
                          << "\" vs \"" << slow.message << "\", first differing byte " << first
                          << " of " << fast.bytes.size();
            return false;
        }
    }
    return true;
}

Compiled* compile_file(Compiled& c, const std::string& source) {
    double colours[26 * 4] = {};
    uint8_t supplied[26] = {};
    CompileOptions options;
    if (theme_of(source, colours, supplied)) {
        options.theme = colours;
        options.theme_supplied = supplied;
    }
    compile_into(c, source, options);
    return &c;
}

// Compiles `source` into `c` and compares both paths on it at 8, 31, 64 and
// 257 pixels in every format; false when it does not compile.
bool compile_and_compare(Compiled& c, const char* source) {
    compile_into(c, source);
    EXPECT_EQ(c.result, 0) << source << ": " << c.message();
    if (c.result != 0) return false;
    const SceneView view = scene_view(c.context);
    for (int32_t n : {8, 31, 64, 257})
        if (!expect_same(view, n, source)) break;
    return true;
}

TEST(FastPaths, ExamplesAndPlainScenesRenderTheSameBytes) {
    std::vector<std::string> paths;
    for (const std::string& name : example_names()) paths.push_back(examples_dir() + "/" + name + ".zek");
    for (const std::string& path : plain_scene_paths()) paths.push_back(path);
    ASSERT_GE(paths.size(), 20u);
    for (const std::string& path : paths) {
        Compiled c;
        compile_file(c, read_file(path));
        ASSERT_EQ(c.result, 0) << path << ": " << c.message();
        const SceneView view = scene_view(c.context);
        // The largest size in RGBA8 only: it is where the stripes matter, and
        // the other formats there would only repeat the slow path's time.
        if (!expect_same(view, 8, path) || !expect_same(view, 31, path) ||
            !expect_same(view, 257, path) || !expect_same(view, 1024, path, false))
            continue;
    }
}

TEST(FastPaths, RandomScenesRenderTheSameBytes) {
    // Sizes: small and odd most of the time, large now and then.
    const int32_t sizes[] = {8, 9, 13, 17, 31, 48, 64, 65, 100, 128, 191, 255, 256, 333, 512, 1024};
    int compiled = 0;
    for (uint64_t seed = 1; seed <= 240; ++seed) {
        SceneGenerator generator(seed);
        const std::string source = generator.source(seed % 3 != 0);
        Compiled c;
        compile_into(c, source);
        if (c.result != 0) continue;
        ++compiled;
        const SceneView view = scene_view(c.context);
        const int32_t small = sizes[seed % 12];
        const int32_t large = sizes[12 + (seed / 7) % 4];
        if (!expect_same(view, small, source)) break;
        if (seed % 6 == 0 && !expect_same(view, large, source, false)) break;
    }
    // The generator is worth its time only while most of its sources compile.
    EXPECT_GE(compiled, 200);
}

TEST(FastPaths, RowsBetweenVerticalEdgesRenderTheSameBytes) {
    // Rows crossed only by vertical edges repeat the row above; these
    // scenes start and end edges inside rows, abut and overlap rectangles,
    // cut holes, paint by rows, turn rectangles a quarter turn and line up
    // more spans than a repeated row keeps.
    const char* const sources[] = {
        "V3 :r .R1a2b3c4d00",
        "V3 :r .R1a2b3c4d00,R3a4b1c1d00",
        "V3 :r .R1a2b3c4d00 :b .R0a4d5c3a00 :g .R2w3x4y5z10",
        "V3 :r .R0W1WW0W000 :b .R0W2WW0W000 :g .R0W0X01W000",
        "V3 :r~b&o|08W8 .R0W1WW0W000",
        "V3 :r~n|>14 .R0W1W0W0W00",
        "V3 :g .R0a0b3b4c0c { :r .R1a2b3c4d00 }#0,1,-1,0,64,0",
        "V3 :r R00110 :r R20110 :r R40110 :r R60110 :r R80110 :r RA0110",
        "V3 :r RWW660 :b R01WW8",
    };
    for (const char* source : sources) {
        Compiled c;
        ASSERT_TRUE(compile_and_compare(c, source));
        const SceneView view = scene_view(c.context);
        // A bound that runs out on a repeated row stops both paths at the
        // same row with the same message.
        const uint64_t work = render_work_at(view, 64, kMaxRenderWork);
        ASSERT_GT(work, 0u);
        set_render_work_limit(work / 3);
        expect_same(view, 64, std::string(source) + " under a third of its work", false);
        set_render_work_limit(kMaxRenderWork);
    }
}

TEST(FastPaths, RampsAcrossAndAlongTheRowsRenderTheSameBytes) {
    // Full rows of one t take one colour's products: over, erasing, and in
    // a one-item group drawn straight with its alpha, in sRGB and in the
    // spaces whose colours a chunk encodes, with a ramp along the rows
    // beside them that changes t from pixel to pixel.
    const char* const sources[] = {
        "V3 :r R00==0 :h~l|>14 R00==0",
        "V3 :r R00==0 :-~-%0.3|>14 R00==0",
        "V3 :r R00==0 { :h~l|<14 R00==0 }::%0.6",
        "V3 :r R00==0 :h~l&l|>14 R00==0 :-~-%0.3&o|<14 R0W==0",
        "V3 :r R00==0 :h~l|08W8 R00==0 :b~y|>14 RWW==0",
        // Ramps along the rows in linear light and Oklab keep each column's
        // colour from row to row: two over the same columns (the second
        // must not take the first one's colours), a radial ramp that gives
        // up the columns before a ramp along the rows takes them, and one
        // under a clip.
        "V3 :r~b&l|08W8 R00==0 :g~y&o|W808 R00==0",
        "V3 :r~b&l|00W0 R00==0 :g~y&o|00W0 RW0==0 :r~b&l|0WWW R0W==0",
        "V3 :q~g&l|WWQ@ R00==0 :r~b&o|08W8 R00==0",
        "V3 [O CWWS ] { :r~b&l|W808 R00==0 }::@O",
    };
    for (const char* source : sources) {
        Compiled c;
        ASSERT_TRUE(compile_and_compare(c, source));
    }
}

TEST(FastPaths, ClipsLeaveTheCellsTheyCoverWholeAlone) {
    // A clip's cells that every sample line covers whole are neither summed
    // nor applied.  The clips here are round, cover the canvas to its edges,
    // overlap, have fractional edges, are turned, and cut a row into more
    // spans than a row gathers.
    const char* const sources[] = {
        "V3 [O CWWS ] { :r~b&o|08W8 R00==0 }::@O",
        "V3 [O R00==0 ] { :r R00==0 :b CmGA }::@O",
        "V3 [O CWWS RWW==0 R0W==0 ] { :g R00==0 :b CmGA }::@O",
        "V3 [O .R1a2b3c4d00,R3a4b1c1d00 ] { :r R00==0 }::@O",
        "V3 [O CWWS R0WWW0 ] { :g R00==0 }#0.8,0.6,-0.6,0.8,20,-10::@O",
        "V3 [O R001=0 R201=0 R401=0 R601=0 R801=0 RA01=0 RC01=0 RE01=0 RG01=0 ] "
        "{ :r R00==0 }::@O",
        "V3 [O CWWS ] [F :w~w%0|>14 R0e==0 ] { :h~l|>14 R00==0 :y CmGA }::@O "
        "{ :g%0.6 EOYeG EkWeG }::@@F%0.6",
    };
    for (const char* source : sources) {
        Compiled c;
        compile_and_compare(c, source);
    }
}

TEST(FastPaths, BlurredRowsBetweenSeparateContentRenderTheSameBytes) {
    // The column pass sums four rows at once where each takes one range of
    // source rows.  Rows between bars within the blur's reach take two, and
    // at 74, 78 and 86 pixels the first such row is the fourth of a group of
    // four (the scene fuzzer found a render that wrote its ranges past the
    // group's room there).
    const char* const sources[] = {
        "V3 { :r R0AW40 R0QW40 R0aW40 }::~2",
        "V3 { :b R44410 R49410 R4E410 R4J410 R4O410 :g CcK4 }::~2%0.7",
    };
    for (const char* source : sources) {
        Compiled c;
        compile_into(c, source);
        ASSERT_EQ(c.result, 0) << source << ": " << c.message();
        const SceneView view = scene_view(c.context);
        for (int32_t n : {8, 31, 64, 74, 78, 86, 257})
            if (!expect_same(view, n, source)) break;
    }
}

TEST(FastPaths, BlurredShadowPlanesGoBackToThePoolClean) {
    // Six groups cast the same blurred drop and inner shadows.  A shadow's
    // blur writes its plane beyond what was copied into it; when the plane's
    // dirty rectangle did not say so, the next group's plane came from the
    // pool with that halo left in it, which only the straightforward blur
    // read (the scene fuzzer found it at 248 pixels).
    const char* const source =
        "V3 { { TfLO~..0c..0L?BPW?FJ?OS|>27 }+..1A?Vo<11**6::+!uK~?14g+=J~3t }";
    Compiled c;
    compile_into(c, source);
    ASSERT_EQ(c.result, 0) << c.message();
    const SceneView view = scene_view(c.context);
    for (int32_t n : {64, 200, 248})
        if (!expect_same(view, n, source)) break;
}

TEST(FastPaths, AFailureIsReportedAsTheStraightforwardPathReportsIt) {
    // An item whose transform makes an arc impossible to flatten fails the
    // striped path while it measures the scene; the render falls back and
    // reports what the whole-canvas path reports.
    Compiled c;
    compile_into(c, "V3 :r CWWQ :b CWWG { :g R00WW0 }::%0.5");
    ASSERT_EQ(c.result, 0) << c.message();
    c.context->items[1].xform[0] = 1e300;
    c.context->items[1].xform[3] = 1e300;
    const SceneView view = scene_view(c.context);
    const Outcome fast = render_with(view, 64, IMAGE_RGBA8, true);
    EXPECT_EQ(fast.result, RENDER_RASTER_FAILED);
    EXPECT_FALSE(fast.message.empty());
    expect_same(view, 64, "planted arc");
}

TEST(FastPaths, StripesGiveUpPastAQuarterOfTheRenderWork) {
    // Under a bound of 2x the leaf's render work the striped attempt (held
    // to a quarter of the bound) gives up and the whole canvas draws it;
    // under half of its work both fail alike.
    Compiled c;
    compile_file(c, read_file(examples_dir() + "/leaf.zek"));
    ASSERT_EQ(c.result, 0) << c.message();
    const SceneView view = scene_view(c.context);
    const uint64_t work = render_work_at(view, 256, kMaxRenderWork);
    ASSERT_GT(work, 0u);
    for (uint64_t limit : {2 * work, work / 2}) {
        set_render_work_limit(limit);
        const Outcome fast = render_with(view, 256, IMAGE_RGBA8, true);
        expect_same(view, 256, "leaf under a bound of " + std::to_string(limit), false);
        set_render_work_limit(kMaxRenderWork);
        EXPECT_EQ(fast.result, limit > work ? RENDER_OK : RENDER_OVER_BUDGET);
    }
}

TEST(FastPaths, ThousandsOfStackedRepeatedGroupsRenderTheSameBytes) {
    // Flagged as slow by the scene fuzzer: scopes repeated 11, 63 and 9 times
    // stack 6247 items in nested groups, and a render takes about 0.4 s at
    // 133 pixels, the striped path more than the whole-canvas one.
    Compiled c;
    compile_into(c, "V3 { { { hQoA~~yh=..3c^^8k+AP(K8C }#1,0,0,1,8,0*B }*_ CWW1 }*9 KWqWuUy");
    ASSERT_EQ(c.result, 0) << c.message();
    EXPECT_EQ(c.context->item_count, 6247u);
    expect_same(scene_view(c.context), 40, "stacked groups");
}

TEST(FastPaths, SlowInputsFromTheSceneFuzzerRenderTheSameBytes) {
    // Inputs the scene fuzzer flagged as slow under the sanitizers (a compile
    // and six renders past its time limit; natively each takes 0.05 to 3 s):
    // thousands of stars and polygons, shadows and blur on repeated groups,
    // long instance lists.  Drawn here at a small size, where they are quick,
    // both paths must still agree.
    struct Case {
        bool icon;
        int32_t fuzzed_size;
        const char* source;
    };
    const Case cases[] = {
        {false, 256,
         "V3 { { NaQC5,N.2VTPC }*_ }*9 :o &e CWWQ,CWWG :p &e CWWO,CWWI|W?35 { :w"
         ",y,a,x,r|? RWB410 }>*B :- C_LD"},
        {false, 256,
         "V3 :r~y~g~b~v~r|GG> { R00WW4 }*_ j++QRc<11^?EY6==@+..7T2>55**4"},
        {true, 244,
         "V3 [K CAA4 ] { { SwDOG8,NcsNC } S2k7.9Y9@#1,0,0,1,8,0*5 }<22*5::+..88."
         "Dc~0.8c P4W<14)412(412)412(412)412(412)412"},
        {false, 256,
         "V3 { { NaQC5,N.2VTPC }*_ }*9 :o &e CWWQ,CWWG :p &e CWWO,CWWI|W?35 { :w"
         ",y,a,x,r|? RWB410 }>*B :- { CWW1 }*9 ?7 C?0=?0=8"},
        {false, 133,
         "V3 :e~t|@?40 :y [F :y :w~w%0|>14 ] :h~l|>14 { R00==0 R00==0 { :y }>17%"
         "?*3::+!8ik+b?4i~?#1e88e5 }*_"},
        {true, 39,
         "V3 :x~b~k|@ { { :w bNHpI3|zYM@ }*_ }*9 &s &v :#1e88e5/3a CWb3"},
        {false, 256,
         "V3 { { { CWW1 }*_ CWW1 }<>*2::~0.25+=.9G#1e88e5+..4Q.N3~0.25j }*9 ?7 C"
         "?0=?0=8"},
        {false, 256,
         "V3 [O CWWS ] [F :w~w%0|>14 R0e==0 ] :z R00==0 { :h~l|>14 R00==0 { :y }"
         "<48%0.5 }*_"},
        {false, 256,
         "V3 :b~n&l|#8,8,56,56?80 CWWU { :y,o,r,p,q,x&o|? { zSe?OhGPC,RwmLF1@*8 "
         "eKtP=wfG;.EDk?PbF9?BvYZy?Km?5Y.8c;9.zCm.Cr?Q-.bptXIUoG!@#1,0,0,1,8,0*A"
         " { { eKtP=wfG;.EDk?PbF9?BvYZy?Km?5Y.8c;9.zCm.Cr?Q-.bptXIUoG!@#1,0,0,1,"
         "8,0*A }<7B*5 dQ..6GH~=jj=a2~EM..7wVcj^l.fL=o~~Vsie;Da(116~a4yvYN+?dd.Q"
         "E+tW^..1gEmB!;kp~.q3=B.Ed.Y1=~~QG=n<46~~5wV= EXBGL }::+03~3k%0.45+!02~"
         "2j%0.35 :b~a&o|>14 R88mmA { SWWP96 }*1 :y~o|WWO@ }<7B*5 dQ..6GH~=jj=a2"
         "~EM..7wVcj^l.fL=o~~Vsie;Da(116~a4yvYN+?dd.QE+tW^..1gEmB!;kp~.q3=B.Ed.Y"
         "1=~~QG=n<46~~5wV= EXBGL }::+03~3k%0.45+!02~2j%0.35 :b~a&o|>14 R88mmA S"
         "WWP96 eKtP=wfG;.EDk?PbF9?BvYZy?Km?5Y.8c;9.zCm.Cr?Q-.bptXIUoG!@#1,0,0,1"
         ",8,0*A"},
        {false, 256,
         "V3 { { NaQC5,N.2VTPC }*_ }*_"},
        {true, 70,
         "V3 Eu=2A CWW8 :/2.5 &sv { EWe61 }<33*9::~3+Q?Mxm PdZ~~nVH=+auI..2Y!"},
        {true, 59,
         "V3 { EWWMK :/0.8q%0.25 { EWWMK :/0.8q%0.25 }**7::~3 }**7::~3"},
        {false, 133,
         "V3 { CWW8 }::~2+11~1r%0.5"},
        {false, 133,
         "V3 { CWW8 }::~2+11~1r%0.5\n"},
        {false, 256,
         "V3 [O CWWS ] [F :w~w%0|>14 R0e==0 ] :z R00==0 { :h~l|>14 R00==0 :y }*_"},
        {false, 256,
         "{ zSe?OhGPC,RwmLF1@*8 }::~2"},
        {true, 70,
         "V3 :-%0.5 { { GWWUQE }%?**3::%0.5 }+nC*A::~0.8+P.EH~?u+m=h { :- }"},
        {false, 256,
         "{ { { { +++Tit+d=M)922~rwnB?Ekl! }*_ b+++Q.iFt+Xq^aqZ2!@<34 CWW1 }<>*2"
         "::~0.25+=.9G#1e88e5+..4Q.N3~0.25j }*9 ?7 C?0=?0=8 }*8"},
        {false, 256,
         "V3 { { Rs.VaPF3 R00WW4 }*_ } j++QRc<11^?EY6==@+..7T2>55**4 :-%0.5 { { "
         "GWWUQE }%?**3::%0.5 }+nC*A::~0.8+P.EH~?u+m=h { :- }"},
        {false, 173,
         "V3 :e~t|@?40 R00==0 :q~v~b&o|WWU@?K44 CWWQ|W?48 :/2- EWWMK :q~v~b&o|WW"
         "U@?K44 CWWQ|W?48 :e~t|@?40 { R00==0 }#1,0,0,1,8,0*6 :q~v~b&o|WWU@?K44 "
         "CWWQ|W?48 AyoT3511"},
        {false, 256,
         "V3 iCQ=K { EXBGL }::+03~3k%0.45+!02~2j%0.35 :b~a&o|>14 dQ..6GH~=jj=a2~"
         "EM..7wVcj^l.fL=o~~Vsie;Da(116~a4yvYN+?dd.QE+tW^..1gEmB!;kp~.q3=B.Ed.Y1"
         "=~~QG=n<46~~5wV= SWWP96"},
        {false, 256,
         ":k~w&o|>#(1/8) RWWWW4 R00==0 THg^^?Yk?PQ^^?8h=E!;49+FA~~.SX.yA2C;H8^.V"
         "2wt=^xg.If=)B1B^SYkL;gb^^y..2I).3i16~~..7gpww! :q~v~b&o|WWU@?K44 CWWQ|"
         "W?48 :w%0.7~s%0.2~w%0.7&o|0W=W?WC5 EWWMK"},
        {false, 256,
         "V3 { :a~q&o|$(64*$0/62) AWWG0134 }*_ GWWUQE :- CWWC gCc.PFH :/3k &s .C"
         "$(32+turnx($0/13)*lerp(2,29,$0/62))$(32+turny($0/13)*lerp(2,29,$0/62))"
         "$(0.6+sqrt($0)/4) { Bo?Zb?IiS.7Y..0vv?4w! C?dka3 }>*6"},
        {false, 133,
         "V3 :y [F :w~w%0|>14 ] :h~l|>14 { R00==0 R00==0 { :y }>17%?*3::+!8ik+b?"
         "4i~?#1e88e5 }*_"},
        {true, 181,
         "V3 { { QON^G9?1V9^D..8r.x5W+T=+?5Gb~FODq..1r?SY xRaTSK1|@ }*_ { &m CWW"
         "C NWi33 ?7 :r~y~g~b~v~r|GG> R00WW4 :n~c~w&l|mGK@ RW0WW4 CWW1 }*_ CWW1 "
         "}*9 ?7 C?0=?0=8"},
        {false, 133,
         "{ :y }>17%?*3::+!8ik+b?4i~?#1e88e5 :h~l|>14 { R00==0 R00==0 { :y }>17%"
         "?*3::+!8ik+b?4i~?#1e88e5 }*_"},
    };
    for (const Case& k : cases) {
        Compiled c;
        CompileOptions options;
        options.profile = k.icon ? "icon-r45-f1" : "art-r45-f1";
        compile_into(c, k.source, options);
        ASSERT_EQ(c.result, 0) << k.source << ": " << c.message();
        expect_same(scene_view(c.context), 40,
                    std::string(k.source) + " (fuzzed at " + std::to_string(k.fuzzed_size) + ")");
    }
}

} // namespace
} // namespace zek::test
