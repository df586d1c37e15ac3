// Replacement global operator new for the test binary: it honours the same
// countdown as the library's C allocator wrappers, so an injected failure can
// hit a `new` as well.
#include <cstdlib>
#include <new>

#include "support/memory.h"

void* operator new(std::size_t size) {
    if (zek::allocation_should_fail()) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
