// The working-set hint: that glibc learns from it, and that it is no
// allocation request.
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

} // namespace
