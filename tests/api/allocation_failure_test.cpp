// Failing each allocation of a compile in turn: every failure must end in
// result 3 with its message, and (under the sanitizer pass) leak nothing.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "testing/compile.h"
#include "support/memory.h"
#include "zek_full_renderer.h"

namespace {

// Walks k = 1, 2, ... until the create succeeds; returns how many failed.
int walk_create_failures(const std::string& source) {
    for (uint64_t k = 1;; ++k) {
        zek_scene* scene = nullptr;
        char message[64];
        zek::set_allocation_failure(k);
        int32_t result =
            zek_scene_create(source.data(), source.size(), 0, &scene, message, sizeof message);
        uint64_t requests = zek::allocation_requests();
        zek::set_allocation_failure(0);
        if (requests < k) { // the k-th request never came: nothing failed
            EXPECT_EQ(result, 0) << message;
            zek_scene_destroy(&scene);
            return static_cast<int>(k - 1);
        }
        EXPECT_EQ(result, 3) << "allocation " << k;
        EXPECT_TRUE(std::strcmp(message, "out of memory") == 0 ||
                    std::strcmp(message, "allocation failed") == 0)
            << message;
        EXPECT_EQ(scene, nullptr);
        if (result == 0) zek_scene_destroy(&scene);
    }
}

TEST(AllocationFailure, EveryStepOfASmallCompileEndsInResult3) {
    EXPECT_GE(walk_create_failures("V3 // tiny"), 2);
    // Enough text for the arena to need a second block.
    std::string large = "V3";
    for (int i = 0; i < 12000; ++i) large += " //\n";
    EXPECT_GE(walk_create_failures(large), 2);
}

TEST(AllocationFailure, DescriptionBufferAndTrailFailCleanly) {
    for (uint64_t k = 1;; ++k) {
        zek::test::Compiled c;
        zek::test::CompileOptions o;
        o.describe = true;
        zek::set_allocation_failure(k);
        zek::test::compile_into(c, "V3", o);
        uint64_t requests = zek::allocation_requests();
        zek::set_allocation_failure(0);
        if (requests < k) {
            EXPECT_EQ(c.result, 0);
            EXPECT_STREQ(c.description, "{\"canvas\":[64,64],\"nodes\":[]}");
            break;
        }
        EXPECT_EQ(c.result, 2);
        EXPECT_EQ(c.message(), "out of memory");
        EXPECT_EQ(c.diag().diag_class, 1);
        EXPECT_EQ(c.diag().layer, -1);
        EXPECT_STREQ(c.diag().category, "memory");
    }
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
