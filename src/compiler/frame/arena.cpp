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
        auto* block = static_cast<ArenaBlock*>(mem_alloc(kHeaderSize + capacity));
        if (block == nullptr) arena_exhausted(context, "out of memory");
        block->next = head;
        block->used = 0;
        block->capacity = capacity;
        context->arena_head = block;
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
    size_t grown = *capacity == 0 ? 8 : *capacity;
    while (grown < needed) {
        if (grown > SIZE_MAX / 2) arena_exhausted(context, "out of memory");
        grown *= 2;
    }
    if (element_size != 0 && grown > SIZE_MAX / element_size)
        arena_exhausted(context, "out of memory");
    void* array = arena_alloc(context, grown * element_size);
    if (old_array != nullptr && *capacity != 0)
        std::memcpy(array, old_array, *capacity * element_size);
    *capacity = grown;
    return array;
}

void arena_release(CompileContext* context) {
    ArenaBlock* block = context->arena_head;
    while (block != nullptr) {
        ArenaBlock* next = block->next;
        mem_free(block);
        block = next;
    }
    context->arena_head = nullptr;
}

} // namespace zek
