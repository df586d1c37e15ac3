// The compile arena: a chain of zeroed, 16-byte aligned blocks, newest first.
//
// Blocks of 64 KiB keep the number of C-runtime allocations small; nothing is
// freed piecemeal, so a failure unwinding to the driver leaks nothing.
#include "compiler/frame/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/memory.h"

namespace zek {

namespace {

constexpr size_t kBlockData = 65536;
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

} // namespace

void* arena_alloc(CompileContext* context, size_t n) {
    if (n >= kLargestRequest) arena_exhausted(context, "out of memory");
    n = (n + 15) & ~size_t{15};
    ArenaBlock* head = context->arena_head;
    if (head == nullptr || head->capacity - head->used < n) {
        size_t capacity = n > kBlockData ? n : kBlockData;
        // Zeroed once, by the C runtime or the system (for free when fresh
        // pages come from the system); an arena never hands out the same
        // bytes twice.
        auto* block = static_cast<ArenaBlock*>(mem_alloc_zeroed(kHeaderSize + capacity));
        if (block == nullptr) arena_exhausted(context, "out of memory");
        block->next = head;
        block->prev = nullptr;
        if (head != nullptr) head->prev = block;
        block->used = 0;
        block->capacity = capacity;
        context->arena_head = block;
        head = block;
    }
    char* data = reinterpret_cast<char*>(head) + kHeaderSize + head->used;
    head->used += n;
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
        mem_release_zeroed(block, kHeaderSize + block->capacity);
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
    // The newest block is kept when it is a shared one, zeroed again over
    // what was handed out: the arena's blocks are zero where unused.
    release_chain(scratch->next);
    scratch->next = nullptr;
    if (scratch->capacity != kBlockData) {
        release_chain(scratch);
        return;
    }
    std::memset(reinterpret_cast<char*>(scratch) + kHeaderSize, 0, scratch->used);
    scratch->used = 0;
    context->scratch_head = scratch;
}

void arena_drop_scratch(CompileContext* context) {
    release_chain(context->scratch_head);
    context->scratch_head = nullptr;
}

} // namespace zek
