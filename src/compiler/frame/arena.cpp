// The compile arena: a chain of 16-byte aligned blocks, newest first.
//
// Small requests share blocks that grow fourfold from 64 KiB to 32 MiB, so a
// large compile makes few C-runtime allocations; each request is zeroed as
// it is handed out.  Requests larger than 64 KiB get a zeroed block of their
// own, which a growing array then grows in place.  Nothing is freed
// piecemeal, so a failure unwinding to the driver leaks nothing.
//
// Why shared blocks grow, are not zeroed whole and ask for huge pages: under
// the C runtime's default thresholds a chain of equal 64 KiB blocks went
// back to the system whenever a mid-sized compile released it, and the next
// compile faulted every page in again (a tenfold slowdown for a source
// needing 640 KiB).  A block past the runtime's mapping threshold, freed,
// raises that threshold and the trimming one to twice its size (up to
// 32 MiB); fourfold growth keeps a chain's total well under twice its
// largest block, so the memory stays with the process.  calloc would then
// clear a whole reused block on every compile, where zeroing each request
// clears only what is used.  Compiles larger than the runtime ever keeps
// still fault their blocks in fresh; blocks from 4 MiB up are aligned for
// huge pages, which makes that a few faults per block instead of one per
// 4 KiB (the 3,000-expression benchmark: 77 ms to 8 ms).
#include "compiler/frame/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/memory.h"

namespace zek {

namespace {

// The largest request a shared block takes, and the first shared block.
constexpr size_t kBlockData = 65536;
constexpr size_t kLargestSharedBlock = size_t{32} << 20;
// The header is padded so that the data after it keeps malloc's 16-byte alignment.
constexpr size_t kHeaderSize = (sizeof(ArenaBlock) + 15) & ~size_t{15};
// Requests this close to the top of size_t could overflow the rounding and the
// header arithmetic below; no real request comes near it.
constexpr size_t kLargestRequest = SIZE_MAX - 4096;
static_assert(kLargestRequest + 15 + kHeaderSize > kLargestRequest, "rounding must not wrap");

[[noreturn]] void arena_exhausted(CompileContext* context, const char* abort_text) {
    CompileContext* target = context ? context->report_to : nullptr;
    if (target == nullptr) {
        // Outside a compile there is nobody to report to.
        std::fputs(abort_text, stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
    fail_out_of_memory(target);
}

void link_head(CompileContext* context, ArenaBlock* block, size_t capacity, size_t shared) {
    ArenaBlock* head = context->arena_head;
    block->next = head;
    block->prev = nullptr;
    if (head != nullptr) head->prev = block;
    block->used = 0;
    block->capacity = capacity;
    block->shared = shared;
    context->arena_head = block;
}

void release_block(ArenaBlock* block) {
    if (block->shared) mem_free(block);
    else mem_release_zeroed(block, kHeaderSize + block->capacity);
}

} // namespace

void* arena_alloc(CompileContext* context, size_t n) {
    if (n >= kLargestRequest) arena_exhausted(context, "out of memory");
    n = (n + 15) & ~size_t{15};
    if (n > kBlockData) {
        // Zeroed once, by the C runtime or the system (for free when fresh
        // pages come from the system).
        auto* block = static_cast<ArenaBlock*>(mem_alloc_zeroed(kHeaderSize + n));
        if (block == nullptr) arena_exhausted(context, "out of memory");
        link_head(context, block, n, 0);
        block->used = n;
        return reinterpret_cast<char*>(block) + kHeaderSize;
    }
    ArenaBlock* head = context->arena_head;
    // Only the head is tried: after a large request the rest of the shared
    // block behind it is left unused, as a chain of equal blocks left it.
    if (head == nullptr || !head->shared || head->capacity - head->used < n) {
        size_t capacity = context->arena_next_block != 0 ? context->arena_next_block : kBlockData;
        auto* block = static_cast<ArenaBlock*>(mem_alloc_large(kHeaderSize + capacity));
        if (block == nullptr) arena_exhausted(context, "out of memory");
        link_head(context, block, capacity, 1);
        context->arena_next_block = std::min(4 * capacity, kLargestSharedBlock);
        head = block;
    }
    char* data = reinterpret_cast<char*>(head) + kHeaderSize + head->used;
    head->used += n;
    std::memset(data, 0, n);
    return data;
}

void* arena_alloc_array(CompileContext* context, size_t count, size_t element_size) {
    if (element_size != 0 && count > SIZE_MAX / element_size)
        arena_exhausted(context, "allocation size overflow");
    return arena_alloc(context, count * element_size);
}

void* arena_grow(CompileContext* context, void* old_array, size_t* capacity, size_t needed,
                 size_t element_size) {
    // Small records start with room for several; large ones (scene items,
    // segments) with room for one or two, since many arrays stay that short.
    size_t grown = *capacity != 0 ? *capacity
                   : element_size == 0 || element_size >= 256 ? 1
                                                             : 256 / element_size;
    while (grown < needed) {
        if (grown > SIZE_MAX / 2) arena_exhausted(context, "out of memory");
        grown *= 2;
    }
    if (element_size != 0 && grown > SIZE_MAX / element_size)
        arena_exhausted(context, "out of memory");
    const size_t old_bytes = (*capacity * element_size + 15) & ~size_t{15};
    if (old_array != nullptr && *capacity != 0 && old_bytes > kBlockData) {
        // An array larger than a shared block has a block of its own, with
        // nothing else in it: that block grows in place (a mapped one is
        // remapped), so a growing array is neither copied nor held twice.
        auto* block = reinterpret_cast<ArenaBlock*>(static_cast<char*>(old_array) - kHeaderSize);
        const size_t bytes = (grown * element_size + 15) & ~size_t{15};
        if (bytes >= kLargestRequest) arena_exhausted(context, "out of memory");
        auto* moved = static_cast<ArenaBlock*>(
            mem_grow_zeroed(block, kHeaderSize + block->capacity, kHeaderSize + bytes));
        if (moved == nullptr) arena_exhausted(context, "out of memory");
        if (moved->prev != nullptr) moved->prev->next = moved;
        else context->arena_head = moved;
        if (moved->next != nullptr) moved->next->prev = moved;
        moved->capacity = bytes;
        moved->used = bytes;
        *capacity = grown;
        return reinterpret_cast<char*>(moved) + kHeaderSize;
    }
    void* array = arena_alloc(context, grown * element_size);
    if (old_array != nullptr && *capacity != 0) std::memcpy(array, old_array, *capacity * element_size);
    *capacity = grown;
    return array;
}

namespace {

void release_chain(ArenaBlock* block) {
    while (block != nullptr) {
        ArenaBlock* next = block->next;
        release_block(block);
        block = next;
    }
}

} // namespace

void arena_release(CompileContext* context) {
    release_chain(context->arena_head);
    context->arena_head = nullptr;
    arena_drop_scratch(context);
}

ArenaBlock* arena_begin_scratch(CompileContext* context) {
    ArenaBlock* own = context->arena_head;
    context->arena_head = context->scratch_head;
    context->scratch_head = nullptr;
    return own;
}

void arena_end_scratch(CompileContext* context, ArenaBlock* own_chain) {
    ArenaBlock* scratch = context->arena_head;
    context->arena_head = own_chain;
    if (scratch == nullptr) return;
    // The newest block is kept when it is a shared one; what it hands out
    // next is zeroed then.
    release_chain(scratch->next);
    scratch->next = nullptr;
    if (!scratch->shared) {
        release_chain(scratch);
        return;
    }
    scratch->used = 0;
    context->scratch_head = scratch;
}

void arena_drop_scratch(CompileContext* context) {
    release_chain(context->scratch_head);
    context->scratch_head = nullptr;
}

} // namespace zek
