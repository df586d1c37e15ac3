// The document's random stream.  A draw hashes its draw number with the seed,
// so every `?` form in reading order gets the same value for the same source
// and host seed, on every machine.  All seed arithmetic is modulo 2^32.
#include "compiler/numbers/numbers.h"

#include <cmath>

namespace zek {

RandomStream stream_start(uint32_t host_seed) { return RandomStream{hash32(host_seed), 0}; }

void stream_reseed(RandomStream* stream, uint32_t value) {
    stream->seed = hash32(hash32(value) + stream->seed);
    stream->draws = 0;
}

RandomStream stream_derive(const RandomStream& parent, uint64_t a, uint64_t b) {
    uint32_t mixed = hash32(static_cast<uint32_t>(a)) + parent.seed +
                     static_cast<uint32_t>(b) * 2654435769u;
    return RandomStream{hash32(mixed), 0};
}

namespace {

// The draw's hash before the final shift-xor.
uint32_t draw_word(RandomStream* stream) {
    uint64_t n = ++stream->draws;
    uint32_t s = (hash32(static_cast<uint32_t>(n)) + stream->seed) * 747796405u + 2891336453u;
    return ((s >> ((s >> 28) + 4u)) ^ s) * 277803737u;
}

} // namespace

uint32_t stream_next_u32(RandomStream* stream) {
    uint32_t w = draw_word(stream);
    return (w >> 22) ^ w;
}

double stream_next_unit(RandomStream* stream) {
    uint32_t w = draw_word(stream);
    return static_cast<double>((w >> 8) ^ (w >> 30)) * 0x1p-24;
}

int64_t stream_next_int(RandomStream* stream, int64_t lo, int64_t hi) {
    double u = stream_next_unit(stream);
    double span = static_cast<double>(hi - lo + 1);
    return lo + static_cast<int64_t>(std::floor(span * u));
}

uint64_t stream_advance(RandomStream* stream) { return ++stream->draws; }

} // namespace zek
