#include "support/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zek {

namespace {
thread_local uint64_t fail_countdown = 0; // 0: disarmed
thread_local uint64_t request_count = 0;
} // namespace

void set_allocation_failure(uint64_t k) {
    fail_countdown = k;
    request_count = 0;
}

uint64_t allocation_requests() { return request_count; }

bool allocation_should_fail() {
    ++request_count;
    if (fail_countdown == 0) return false;
    return --fail_countdown == 0;
}

void* mem_alloc(size_t bytes) {
    if (allocation_should_fail()) return nullptr;
    return std::malloc(bytes);
}

void* mem_calloc(size_t count, size_t size) {
    if (allocation_should_fail()) return nullptr;
    return std::calloc(count, size);
}

void* mem_realloc(void* block, size_t bytes) {
    if (allocation_should_fail()) return nullptr;
    return std::realloc(block, bytes);
}

void mem_free(void* block) { std::free(block); }

namespace {
// Huge pages on the processors the library runs on; blocks below two of
// them gain too little to be worth the alignment.
constexpr size_t kHugePage = size_t{2} << 20;

// The advice is a hint: a refusal changes nothing but speed.
void ask_for_huge_pages([[maybe_unused]] void* block, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, bytes, MADV_HUGEPAGE);
#endif
}

#if defined(__linux__)
// A mapped block spans whole huge pages.  Its last partial page would
// otherwise be faulted in 4 KiB at a time, which costs more than zeroing a
// whole huge page; 0 when the length does not fit.
size_t mapped_length(size_t bytes) {
    if (bytes > SIZE_MAX - 2 * kHugePage) return 0;
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

// `length` bytes of fresh zero pages starting on a huge-page boundary: the
// system places mappings at page boundaries only, and a block that starts
// off a 2 MiB boundary gets huge pages for its aligned middle at best (a
// 3 MiB block, often none), so one huge page more is mapped and the
// unaligned ends are given back.
void* map_aligned(size_t length) {
    void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + length + kHugePage;
    if (end > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    void* block = reinterpret_cast<void*>(aligned);
    ask_for_huge_pages(block, length);
    return block;
}
#endif
} // namespace

void* mem_alloc_zeroed(size_t bytes) {
#if defined(__linux__)
    if (bytes >= kHugePage) {
        if (allocation_should_fail()) return nullptr;
        const size_t length = mapped_length(bytes);
        return length == 0 ? nullptr : map_aligned(length);
    }
#endif
    return mem_calloc(1, bytes > 0 ? bytes : 1);
}

void mem_release_zeroed(void* block, size_t bytes) {
    if (block == nullptr) return;
#if defined(__linux__)
    if (bytes >= kHugePage) {
        munmap(block, mapped_length(bytes));
        return;
    }
#endif
    std::free(block);
}

void* mem_grow_zeroed(void* block, size_t old_bytes, size_t bytes) {
#if defined(__linux__)
    if (old_bytes >= kHugePage) {
        if (allocation_should_fail()) return nullptr;
        const size_t length = mapped_length(bytes);
        if (length == 0) return nullptr;
        void* grown = mremap(block, mapped_length(old_bytes), length, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return nullptr;
        ask_for_huge_pages(grown, length);
        return grown;
    }
#endif
    void* grown = mem_alloc_zeroed(bytes);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, old_bytes);
    mem_release_zeroed(block, old_bytes);
    return grown;
}

void* mem_alloc_large(size_t bytes) {
    if (bytes < 2 * kHugePage) return mem_alloc(bytes > 0 ? bytes : 1);
    if (allocation_should_fail()) return nullptr;
    void* block = nullptr;
    if (posix_memalign(&block, kHugePage, bytes) != 0) return nullptr;
    // Only the whole pages of the block itself.
    ask_for_huge_pages(block, bytes & ~size_t{4095});
    return block;
}

void mem_expect_working_set(uint64_t bytes) {
#if defined(__GLIBC__)
    // glibc maps a block at or above its mapping threshold (128 KiB at
    // first) straight from the system; when such a block is freed it raises
    // the threshold to that block's size and its heap-trimming threshold to
    // twice that, up to a 32 MiB threshold (512 KiB on 32-bit systems).  A render
    // allocates many blocks and frees them all at its end; each alone is
    // below half their total, so under the starting thresholds the whole
    // heap went back to the system after every render and the next one
    // faulted every page in again (a 512-pixel render took four times as
    // long as with reused memory).  Freeing one mapped block of the working
    // size teaches glibc the size, as a program that freed such a buffer
    // itself would.  It is not counted among the allocation requests: its
    // failure changes nothing, so there is nothing to inject.
    constexpr uint64_t kLargestThreshold =
        sizeof(void*) == 8 ? uint64_t{32} << 20 : uint64_t{512} << 10;
    if (bytes == 0 || bytes > kLargestThreshold) return;
    // Volatile, so that the pair is not elided as an unused allocation.
    void* volatile block = std::malloc(static_cast<size_t>(bytes));
    std::free(block);
#else
    (void)bytes;
#endif
}

bool grow_block(void** block, size_t* capacity, size_t needed, size_t entry_bytes, size_t first) {
    if (needed <= *capacity) return true;
    size_t cap = *capacity < first ? first : *capacity;
    while (cap < needed) {
        if (cap > std::numeric_limits<size_t>::max() / 2) {
            cap = needed;
            break;
        }
        cap *= 2;
    }
    if (cap > std::numeric_limits<size_t>::max() / entry_bytes) return false;
    void* grown = mem_realloc(*block, cap * entry_bytes);
    if (grown == nullptr) return false;
    *block = grown;
    *capacity = cap;
    return true;
}

} // namespace zek
