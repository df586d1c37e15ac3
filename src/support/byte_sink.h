// A growable output buffer in C-runtime memory, with a bit writer for
// formats that pack codes least significant bit first (DEFLATE).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zek {

// The first failed allocation sets `failed`; from then on every write is
// dropped and the owner reports the failure once, at the end.
struct ByteSink {
    uint8_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    uint64_t bit_buffer = 0; // pending bits, oldest in bit 0
    unsigned bit_count = 0;  // always below 8 between writes
    bool failed = false;
};

// Makes room for `extra` more bytes; false once the sink has failed.
bool sink_reserve(ByteSink& sink, size_t extra);
void sink_write(ByteSink& sink, const void* bytes, size_t n);
// A NUL-terminated text, without its NUL.
void sink_put(ByteSink& sink, const char* text);
void sink_write_u32be(ByteSink& sink, uint32_t value);
// Appends the low `count` bits of `value` (count <= 32).
void sink_put_bits(ByteSink& sink, uint32_t value, unsigned count);
// Pads the pending bits with zeros to a whole byte.
void sink_align(ByteSink& sink);
// Frees the buffer and resets the record.
void sink_release(ByteSink& sink);

} // namespace zek
