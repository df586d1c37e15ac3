// The working-set hint: that glibc learns from it, and that it is no
// allocation request; large zeroed blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "support/memory.h"

namespace {

bool glibc_allocator_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return false;
#endif
#endif
#if defined(__GLIBC__)
    return true;
#else
    return false;
#endif
}

TEST(WorkingSetHint, IsNoAllocationRequestAndLeavesAnArmedFailureInPlace) {
    zek::set_allocation_failure(1);
    zek::mem_expect_working_set(size_t{3} << 20);
    zek::mem_expect_working_set(0);
    zek::mem_expect_working_set(SIZE_MAX);
    EXPECT_EQ(zek::allocation_requests(), 0u);
    void* block = zek::mem_alloc(16);
    zek::set_allocation_failure(0);
    EXPECT_EQ(block, nullptr);
    zek::mem_free(block);
}

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
TEST(WorkingSetHint, GlibcThenKeepsBlocksOfThatSizeInItsHeap) {
    if (!glibc_allocator_in_use()) GTEST_SKIP() << "another allocator stands in for glibc's";
    // Larger than any block the other tests free, so glibc's starting
    // thresholds (or what earlier tests taught it) would map this one.
    constexpr size_t kBlock = size_t{28} << 20;
    zek::mem_expect_working_set(size_t{30} << 20);
    const size_t mapped_before = mallinfo2().hblkhd;
    void* volatile block = std::malloc(kBlock);
    const size_t mapped_during = mallinfo2().hblkhd;
    std::free(block);
    EXPECT_EQ(mapped_during, mapped_before) << "the block was mapped, not taken from the heap";
}
#endif

TEST(ZeroedBlocks, LargeOnesStartOnAHugePageAndGrowKeepingTheirBytes) {
    // 3 MiB and one byte: blocks from 2 MiB up are mapped whole huge pages
    // at a time, from a huge-page boundary.  Every byte reads zero and takes
    // a write; growing keeps what was written and adds zeros.
    const size_t bytes = (size_t{3} << 20) + 1;
    auto* block = static_cast<unsigned char*>(zek::mem_alloc_zeroed(bytes));
    ASSERT_NE(block, nullptr);
#if defined(__linux__)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % (uintptr_t{2} << 20), 0u);
#endif
    size_t nonzero = 0;
    for (size_t i = 0; i < bytes; i += 4093) nonzero += block[i] != 0;
    EXPECT_EQ(nonzero + block[bytes - 1], 0u);
    block[0] = 1;
    block[bytes - 1] = 2;
    const size_t grown_bytes = size_t{9} << 20;
    auto* grown = static_cast<unsigned char*>(zek::mem_grow_zeroed(block, bytes, grown_bytes));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 1);
    EXPECT_EQ(grown[bytes - 1], 2);
    for (size_t i = bytes; i < grown_bytes; i += 4093) nonzero += grown[i] != 0;
    EXPECT_EQ(nonzero + grown[grown_bytes - 1], 0u);
    grown[grown_bytes - 1] = 3;
    zek::mem_release_zeroed(grown, grown_bytes);
    // Sizes past what can be mapped fail as an allocation does.
    EXPECT_EQ(zek::mem_alloc_zeroed(SIZE_MAX - 4096), nullptr);
}

} // namespace
