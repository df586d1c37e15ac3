// Heap allocation for the whole library.
//
// Every C-runtime allocation of the library goes through these wrappers so
// that tests can make the k-th allocation fail and prove that each failure
// path ends in its result code without leaking.  The countdown is per thread
// and disarmed by default; armed or not it costs one thread-local load.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zek {

void* mem_alloc(size_t bytes);                 // malloc
void* mem_calloc(size_t count, size_t size);   // calloc (zeroed, overflow-checked)
void* mem_realloc(void* block, size_t bytes);  // realloc; the old block survives a failure
void mem_free(void* block);                    // free; null is fine

// Zeroed memory for the render's own buffers, released with
// mem_release_zeroed and the same size.  From 2 MiB up it is mapped straight
// from the system, whole huge pages from a huge-page boundary: pages a
// render never touches cost nothing, no second zeroing follows the
// system's, and huge pages are asked for.  Smaller blocks come from the C
// runtime.
void* mem_alloc_zeroed(size_t bytes);
void mem_release_zeroed(void* block, size_t bytes);
// Grows a block of mem_alloc_zeroed from `old_bytes` to `bytes` (at least as
// many), keeping its contents; the added bytes are zero.  A mapped block is
// remapped, so neither a copy nor the old pages stay behind.  Null on
// failure, and the old block is then untouched.
void* mem_grow_zeroed(void* block, size_t old_bytes, size_t bytes);

// An uninitialised block for a large buffer its user writes whole, released
// with mem_free.  Blocks of a few MiB and up are aligned to 2 MiB and
// advised to use huge pages, so that touching fresh memory costs a few
// faults instead of one per 4 KiB page.
void* mem_alloc_large(size_t bytes);

// Tells the C runtime that a job works in about `bytes` of memory, so that
// it keeps that much between jobs instead of handing it back to the system
// after each one and faulting it in again (see memory.cpp).  Only a hint:
// it allocates nothing that outlives the call and cannot fail.
void mem_expect_working_set(uint64_t bytes);

// Grows a scratch array to hold `needed` entries of `entry_bytes` each,
// doubling its capacity (counted in entries) from `first`; false on overflow
// or allocation failure, and the old block is then left as it was.
bool grow_block(void** block, size_t* capacity, size_t needed, size_t entry_bytes, size_t first);

// grow_block for an array of T in which one entry is `per_entry` Ts.
template <typename T>
bool grow_scratch(T*& block, size_t& capacity, size_t needed, size_t first, size_t per_entry = 1) {
    void* raw = block;
    bool grown = per_entry <= SIZE_MAX / sizeof(T) &&
                 grow_block(&raw, &capacity, needed, per_entry * sizeof(T), first);
    block = static_cast<T*>(raw);
    return grown;
}

// Test hook: the k-th allocation request from now on (k >= 1) fails, and
// every one after it succeeds again.  k = 0 disarms.
void set_allocation_failure(uint64_t k);
// Allocation requests made on this thread since the last set_allocation_failure.
uint64_t allocation_requests();
// Counts one request and says whether it must fail.  Also used by the tests'
// replacement operator new, so `new` failures can be injected the same way.
bool allocation_should_fail();

} // namespace zek
