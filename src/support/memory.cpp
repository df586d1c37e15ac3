#include "support/memory.h"

#include <cstdlib>
#include <limits>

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
