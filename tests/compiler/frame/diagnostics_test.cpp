// compile_fail, the via-line trail, the arena and the text helpers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "compiler/frame/frame.h"
#include "support/memory.h"
#include "testing/compile.h"

namespace {

using zek::CompileContext;
using zek::CompileUnwind;

using Context = zek::test::ScratchContext;

template <typename F> bool unwinds(F&& f) {
    try {
        f();
    } catch (const CompileUnwind&) {
        return true;
    }
    return false;
}

TEST(CompileFail, FillsEveryFieldAndTruncatesTheMessage) {
    Context ctx;
    std::string long_text(300, 'm');
    EXPECT_TRUE(unwinds([&] {
        zek::compile_fail(ctx.c, "7.3", 0, 5, "definition", 4, 9, "fragment %s", long_text.c_str());
    }));
    const zek::Diagnostic& d = ctx.c->diag;
    EXPECT_EQ(std::strlen(d.message), 255u);
    EXPECT_EQ(std::string(d.message, 9), "fragment ");
    EXPECT_STREQ(d.section, "7.3");
    EXPECT_EQ(d.diag_class, 0);
    EXPECT_EQ(d.layer, 5);
    EXPECT_STREQ(d.category, "definition");
    EXPECT_EQ(d.span_start, 4);
    EXPECT_EQ(d.span_end, 9);
    EXPECT_STREQ(d.trail, ""); // no expansion in progress
}

TEST(CompileFail, TwoStepPasteChainGivesTwoViaLines) {
    Context ctx;
    zek::ExpansionStep steps[2] = {{'A', 0, 10, 0}, {'B', 11, 19, 'A'}};
    ctx.c->trail_steps = steps;
    ctx.c->trail_count = 2;
    ctx.c->referenced_start = 20;
    ctx.c->referenced_end = 22;
    EXPECT_TRUE(unwinds([&] { zek::compile_fail(ctx.c, "3", 0, 1, "geometry", 20, 22, "bad"); }));
    EXPECT_STREQ(ctx.c->diag.trail, "\n  via $A defined at 0..10, referenced at 20..22"
                                    "\n  via $B defined at 11..19, pasted by $A");
    // A second failure replaces the trail (the first buffer is freed).
    ctx.c->trail_count = 1;
    EXPECT_TRUE(unwinds([&] { zek::compile_fail(ctx.c, "3", 0, 1, "geometry", 20, 22, "bad"); }));
    EXPECT_STREQ(ctx.c->diag.trail, "\n  via $A defined at 0..10, referenced at 20..22");
    ctx.c->trail_steps = nullptr;
    ctx.c->trail_count = 0;
}

TEST(CompileFail, TrailThatCannotBeAllocatedIsEmpty) {
    Context ctx;
    zek::ExpansionStep step{'C', 1, 2, 0};
    ctx.c->trail_steps = &step;
    ctx.c->trail_count = 1;
    zek::set_allocation_failure(1);
    EXPECT_TRUE(unwinds([&] { zek::compile_fail(ctx.c, "3", 0, 1, "geometry", 0, 1, "x"); }));
    zek::set_allocation_failure(0);
    EXPECT_STREQ(ctx.c->diag.trail, "");
    EXPECT_STREQ(ctx.c->diag.message, "x");
    ctx.c->trail_steps = nullptr;
    ctx.c->trail_count = 0;
}

TEST(FormatBounded, TruncatesAndReportsTheFullLength) {
    char buffer[5];
    EXPECT_EQ(zek::format_bounded(buffer, sizeof buffer, "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(buffer, "abc-");
    EXPECT_EQ(zek::format_bounded(nullptr, 0, "%d", 12345), 5);
}

TEST(Arena, AlignedZeroedAndBlockSizes) {
    Context ctx;
    auto* a = static_cast<unsigned char*>(zek::arena_alloc(ctx.c, 3));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    a[0] = a[1] = a[2] = 0xFF;
    zek::ArenaBlock* first = ctx.c->arena_head;
    EXPECT_EQ(first->capacity, 65536u);
    EXPECT_EQ(first->used, 16u);
    // A zero-byte request is a valid pointer and starts no block.
    EXPECT_NE(zek::arena_alloc(ctx.c, 0), nullptr);
    EXPECT_EQ(ctx.c->arena_head, first);
    auto* b = static_cast<unsigned char*>(zek::arena_alloc(ctx.c, 40));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(b[i], 0);
    // Larger than a block: a block of exactly that size becomes the head.
    zek::arena_alloc(ctx.c, 70000);
    EXPECT_EQ(ctx.c->arena_head->capacity, 70000u);
    EXPECT_EQ(ctx.c->arena_head->next, first);
}

// Shared blocks come from the C runtime uninitialised, so every request is
// zeroed as it is handed out: memory a previous compile dirtied, and a
// scratch block kept after its requests were written, must read as zero.
TEST(Arena, SharedBlocksGrowFourfoldAndHandOutZeroedMemory) {
    constexpr size_t kRequest = 4096;
    auto fill = [](CompileContext* c, size_t count) {
        bool zero = true;
        for (size_t i = 0; i < count; ++i) {
            auto* p = static_cast<unsigned char*>(zek::arena_alloc(c, kRequest));
            for (size_t j = 0; j < kRequest; ++j) zero = zero && p[j] == 0;
            std::memset(p, 0xA5, kRequest);
        }
        return zero;
    };
    // 64 KiB + 256 KiB + 1 MiB + part of a 4 MiB block.
    constexpr size_t kCount = (65536 + 262144 + 1048576) / kRequest + 10;
    for (int round = 0; round < 3; ++round) {
        Context ctx;
        EXPECT_TRUE(fill(ctx.c, kCount)) << "round " << round;
        size_t capacities[8] = {};
        size_t blocks = 0;
        for (zek::ArenaBlock* b = ctx.c->arena_head; b != nullptr && blocks < 8; b = b->next)
            capacities[blocks++] = b->capacity;
        ASSERT_EQ(blocks, 4u);
        EXPECT_EQ(capacities[0], size_t{4} << 20);
        EXPECT_EQ(capacities[1], size_t{1} << 20);
        EXPECT_EQ(capacities[2], size_t{256} << 10);
        EXPECT_EQ(capacities[3], size_t{64} << 10);
    }

    Context ctx;
    zek::ArenaBlock* own = zek::arena_begin_scratch(ctx.c);
    EXPECT_TRUE(fill(ctx.c, 20));
    zek::arena_end_scratch(ctx.c, own);
    ASSERT_NE(ctx.c->scratch_head, nullptr);
    own = zek::arena_begin_scratch(ctx.c);
    EXPECT_TRUE(fill(ctx.c, 20)) << "a kept scratch block hands out zeroed memory again";
    zek::arena_end_scratch(ctx.c, own);
}

TEST(Arena, SharedBlocksStopGrowingAt32MiB) {
    Context ctx;
    size_t shared_bytes = 0;
    // The largest request a shared block takes, until two blocks of the
    // largest size have been started.
    while (shared_bytes < (size_t{64} << 20) + (size_t{21} << 20)) {
        zek::arena_alloc(ctx.c, 65536);
        shared_bytes = 0;
        for (zek::ArenaBlock* b = ctx.c->arena_head; b != nullptr; b = b->next)
            shared_bytes += b->capacity;
    }
    EXPECT_EQ(ctx.c->arena_head->capacity, size_t{32} << 20);
    EXPECT_EQ(ctx.c->arena_head->next->capacity, size_t{32} << 20);
    EXPECT_EQ(ctx.c->arena_head->next->next->capacity, size_t{16} << 20);
}

TEST(Arena, GrowStartsNearAQuarterKilobyteDoublesAndCopies) {
    Context ctx;
    int* values = nullptr;
    size_t capacity = 0;
    values = static_cast<int*>(zek::arena_grow(ctx.c, values, &capacity, 1, sizeof(int)));
    EXPECT_EQ(capacity, 64u);
    for (int i = 0; i < 64; ++i) values[i] = i * 3;
    values = static_cast<int*>(zek::arena_grow(ctx.c, values, &capacity, 65, sizeof(int)));
    EXPECT_EQ(capacity, 128u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(values[i], i * 3);
    values = static_cast<int*>(zek::arena_grow(ctx.c, values, &capacity, 1000, sizeof(int)));
    EXPECT_EQ(capacity, 1024u);
    // Records of 256 bytes or more start with room for one.
    size_t big_capacity = 0;
    zek::arena_grow(ctx.c, nullptr, &big_capacity, 1, 400);
    EXPECT_EQ(big_capacity, 1u);
}

TEST(Arena, AnArrayOutgrowingItsOwnBlockGrowsThatBlock) {
    // Past a shared block's size every array sits alone in a block; growing
    // it grows that block (copied while small, remapped once mapped from the
    // system: AddressSanitizer sees any use of a block left behind), keeps
    // the contents, zeroes the added room and leaves the other blocks in the
    // chain intact.  Four million values take the array well past the size
    // at which blocks are mapped.
    Context ctx;
    auto* before = static_cast<uint32_t*>(zek::arena_alloc(ctx.c, 64));
    before[0] = 0xC0FFEEu;
    uint32_t* values = nullptr;
    size_t capacity = 0;
    constexpr uint32_t kCount = 4000000;
    for (uint32_t n = 1; n <= kCount; ++n) {
        zek::arena_reserve(ctx.c, values, capacity, n);
        values[n - 1] = n * 7u;
    }
    auto* after = static_cast<uint32_t*>(zek::arena_alloc(ctx.c, 64));
    after[0] = 0xBEEFu;
    for (uint32_t n = 1; n <= kCount; ++n) ASSERT_EQ(values[n - 1], n * 7u);
    ASSERT_GT(capacity, size_t{kCount});
    for (size_t i = kCount; i < capacity; ++i) ASSERT_EQ(values[i], 0u);
    EXPECT_EQ(before[0], 0xC0FFEEu);
    size_t blocks = 0;
    for (zek::ArenaBlock* b = ctx.c->arena_head; b != nullptr; b = b->next) ++blocks;
    // The live array, the shared blocks it started in and the two records:
    // nowhere near the dozens of blocks every doubling would otherwise leave.
    EXPECT_LE(blocks, 4u);
}

TEST(Arena, ExhaustionInsideACompileIsAResourceDiagnostic) {
    struct Case {
        void (*call)(CompileContext*);
    };
    const Case cases[] = {
        {[](CompileContext* c) { zek::arena_alloc(c, SIZE_MAX - 100); }},
        {[](CompileContext* c) { zek::arena_alloc_array(c, SIZE_MAX / 2, 3); }},
        {[](CompileContext* c) {
            size_t capacity = SIZE_MAX / 2 + 1;
            zek::arena_grow(c, nullptr, &capacity, SIZE_MAX, 1);
        }},
        {[](CompileContext* c) {
            zek::set_allocation_failure(1);
            zek::arena_alloc(c, 10);
        }},
        // Growing a mapped array's block in place can fail too.
        {[](CompileContext* c) {
            size_t capacity = 0;
            void* array = zek::arena_grow(c, nullptr, &capacity, size_t{1} << 20, 8);
            zek::set_allocation_failure(1);
            zek::arena_grow(c, array, &capacity, capacity + 1, 8);
        }},
    };
    for (const Case& test_case : cases) {
        Context ctx;
        EXPECT_TRUE(unwinds([&] { test_case.call(ctx.c); }));
        zek::set_allocation_failure(0);
        const zek::Diagnostic& d = ctx.c->diag;
        EXPECT_STREQ(d.message, "out of memory");
        EXPECT_STREQ(d.section, "9");
        EXPECT_EQ(d.diag_class, 1);
        EXPECT_EQ(d.layer, -1);
        EXPECT_STREQ(d.category, "memory");
        EXPECT_EQ(d.resource_failure, 1);
        EXPECT_EQ(d.span_start, 0);
        EXPECT_EQ(d.span_end, 0);
    }
}

TEST(ArenaDeathTest, OutsideACompileTheLastResortAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CompileContext c{};
            zek::arena_alloc_array(&c, SIZE_MAX / 2, 3);
        },
        "allocation size overflow");
    EXPECT_DEATH(
        {
            CompileContext c{};
            zek::arena_alloc(&c, SIZE_MAX - 1);
        },
        "out of memory");
}

TEST(Text, WidenSliceConcatAndBytes) {
    Context ctx;
    const char raw[] = {'a', static_cast<char>(0xFF), 'b'};
    zek::Text t = zek::widen(ctx.c, raw, 3);
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(t.units[1], 255); // zero-extended, not sign-extended
    EXPECT_EQ(t.units[3], 0);
    EXPECT_STREQ(zek::to_bytes(ctx.c, t), "a?b");
    zek::Text s = zek::slice(t, 2, 99);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(zek::slice(t, 5, 1).count, 0u);
    zek::Text joined = zek::concat(ctx.c, zek::widen(ctx.c, "C1", 2), zek::widen(ctx.c, "2W", 2));
    EXPECT_TRUE(zek::text_equals(joined, "C12W"));
    EXPECT_TRUE(zek::text_starts_with(joined, "C1"));
    EXPECT_FALSE(zek::text_starts_with(joined, "C12W3"));
    EXPECT_FALSE(zek::text_equals(joined, "C12"));
}

} // namespace
