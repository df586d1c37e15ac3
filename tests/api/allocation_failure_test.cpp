// Failing each allocation of a compile in turn: every failure must end in
// result 3 with its message, and (under the sanitizer pass) leak nothing.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "support/memory.h"
#include "testing/allocation_walk.h"
#include "testing/compile.h"
#include "zek_full_renderer.h"

namespace {

// Walks every allocation of a create; returns how many runs failed.
uint64_t walk_create_failures(const std::string& source) {
    struct Outcome {
        int32_t result;
        zek_scene* scene;
        char message[64];
    };
    return zek::test::walk_allocation_failures(
        [&] {
            Outcome o{0, nullptr, {}};
            o.result = zek_scene_create(source.data(), source.size(), 0, &o.scene, o.message,
                                        sizeof o.message);
            return o;
        },
        [](Outcome& o, bool injected, uint64_t k) {
            if (!injected) {
                EXPECT_EQ(o.result, ZEK_OK) << o.message;
            } else {
                EXPECT_EQ(o.result, ZEK_OUT_OF_RESOURCES) << "allocation " << k;
                EXPECT_TRUE(std::strcmp(o.message, "out of memory") == 0 ||
                            std::strcmp(o.message, "allocation failed") == 0)
                    << o.message;
                EXPECT_EQ(o.scene, nullptr);
            }
            zek_scene_destroy(&o.scene);
        });
}

TEST(AllocationFailure, EveryStepOfASmallCompileEndsInResult3) {
    EXPECT_GE(walk_create_failures("V3 // tiny"), 2u);
    // Enough text for the arena to need a second block.
    std::string large = "V3";
    for (int i = 0; i < 12000; ++i) large += " //\n";
    EXPECT_GE(walk_create_failures(large), 2u);
}

TEST(AllocationFailure, DescriptionBufferAndTrailFailCleanly) {
    zek::test::CompileOptions o;
    o.describe = true;
    const std::string source = "V3";
    zek::CompileRequest request = zek::test::request_for(source, o);
    // One context for every run (made before the walk, so its own
    // allocation is never the one that fails), released after each check.
    zek::test::Compiled c;
    request.description_out = &c.description;
    EXPECT_GE(zek::test::walk_allocation_failures(
                  [&] { return zek::compile_document(c.context, request); },
                  [&](zek::CompileResult result, bool injected, uint64_t k) {
                      if (!injected) {
                          EXPECT_EQ(result, zek::COMPILE_OK);
                          EXPECT_STREQ(c.description, "{\"canvas\":[64,64],\"nodes\":[]}");
                      } else {
                          EXPECT_EQ(result, zek::COMPILE_OUT_OF_MEMORY) << k;
                          EXPECT_EQ(c.message(), "out of memory");
                          EXPECT_EQ(c.diag().diag_class, 1);
                          EXPECT_EQ(c.diag().layer, -1);
                          EXPECT_STREQ(c.diag().category, "memory");
                      }
                      zek::release_context(c.context);
                  }),
              2u);
}

TEST(AllocationFailure, ExceptionsWhileBuildingNeverEscape) {
    struct Case {
        void (*hook)();
        int32_t result;
        const char* message;
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, 3, "allocation failed"},
        {[] { throw std::runtime_error("boom"); }, 4, "scene creation failed"},
        {[] { throw 42; }, 4, "scene creation failed"},
    };
    for (const Case& c : cases) {
        zek::scene_build_hook = c.hook;
        zek_scene* scene = nullptr;
        char message[64];
        int32_t result = zek_scene_create("V3", 2, 0, &scene, message, sizeof message);
        zek::scene_build_hook = nullptr;
        EXPECT_EQ(result, c.result);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(scene, nullptr);
    }
}

TEST(AllocationFailure, OperatorNewHonoursTheCountdown) {
    // Through a volatile pointer so the compiler cannot elide the pair.
    int* volatile p = nullptr;
    zek::set_allocation_failure(1);
    EXPECT_THROW(p = new int(3), std::bad_alloc);
    zek::set_allocation_failure(0);
    p = new int(4);
    delete p;
}

} // namespace
