/*
 * Appends bytes, text, big-endian words and packed bits to one growing buffer. Writes pass through
 * sink_write, which reserves room before copying; bits wait in bit_buffer until a byte is full.
 * Byte writes do not flush waiting bits, so call sink_align before switching from bits to bytes.
 */
#include "support/byte_sink.h"

#include "support/memory.h"

#include <cstdint>
#include <cstring>

namespace zek {

namespace {

// First capacity: large enough that small images and most scene
// descriptions never grow the buffer, small enough not to matter next to the
// PNG matcher's tables.
constexpr size_t kInitialCapacity = 65536;

bool grow(ByteSink& sink, size_t needed) {
    // Capacity doubles from its start: needing 200000 bytes in an empty sink gives 262144.
    size_t capacity = sink.capacity != 0 ? sink.capacity : kInitialCapacity;
    while (capacity < needed) {
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
    }
    void* block = mem_realloc(sink.data, capacity);
    // A failed realloc leaves the old block valid and still owned by the sink, for sink_release to
    // free.
    if (block == nullptr) return false;
    sink.data = static_cast<uint8_t*>(block);
    sink.capacity = capacity;
    return true;
}

} // namespace

bool sink_reserve(ByteSink& sink, size_t extra) {
    if (sink.failed) return false;
    if (extra > SIZE_MAX - sink.length) {
        sink.failed = true;
        return false;
    }
    size_t needed = sink.length + extra;
    if (needed <= sink.capacity) return true;
    if (!grow(sink, needed)) sink.failed = true;
    return !sink.failed;
}

void sink_write(ByteSink& sink, const void* bytes, size_t n) {
    if (n == 0 || !sink_reserve(sink, n)) return;
    std::memcpy(sink.data + sink.length, bytes, n);
    sink.length += n;
}

void sink_put(ByteSink& sink, const char* text) { sink_write(sink, text, std::strlen(text)); }

void sink_write_u32be(ByteSink& sink, uint32_t value) {
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                              uint8_t(value)};
    sink_write(sink, bytes, 4);
}

void sink_put_bits(ByteSink& sink, uint32_t value, unsigned count) {
    // The mask is built in 64 bits because count may be 32. At most 7 waiting bits plus 32 new
    // ones fit easily.
    sink.bit_buffer |= uint64_t(value & ((uint64_t(1) << count) - 1)) << sink.bit_count;
    sink.bit_count += count;
    while (sink.bit_count >= 8) {
        uint8_t byte = uint8_t(sink.bit_buffer);
        sink_write(sink, &byte, 1);
        sink.bit_buffer >>= 8;
        sink.bit_count -= 8;
    }
}

void sink_align(ByteSink& sink) {
    if (sink.bit_count > 0) sink_put_bits(sink, 0, 8 - sink.bit_count);
}

void sink_release(ByteSink& sink) {
    mem_free(sink.data);
    // This also clears failed, so the sink can be used again.
    sink = ByteSink{};
}

} // namespace zek
