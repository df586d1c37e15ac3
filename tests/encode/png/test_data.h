// Seeded inputs for the encoder tests: byte strings of the shapes that stress
// a matcher (noise, runs, repeats) and RGBA images of the kinds a renderer
// produces.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zek_test {

// xorshift64*: the same bytes on every machine.
struct Rng {
    uint64_t state;
    uint32_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return uint32_t((state * 0x2545F4914F6CDD1Dull) >> 32);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

inline std::vector<uint8_t> noise_bytes(size_t n, uint64_t seed) {
    Rng rng{seed};
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng.next());
    return v;
}

// Runs, copies from random distances and noise, mixed.
inline std::vector<uint8_t> mixed_bytes(size_t n, uint64_t seed) {
    Rng rng{seed};
    std::vector<uint8_t> v;
    v.reserve(n);
    while (v.size() < n) {
        size_t len = 1 + rng.below(300);
        switch (rng.below(4)) {
        case 0: v.insert(v.end(), len, uint8_t(rng.next())); break;
        case 1:
            for (size_t k = 0; k < len; ++k) v.push_back(uint8_t(rng.next()));
            break;
        default:
            if (v.empty()) break;
            size_t distance = 1 + rng.below(uint32_t(v.size() < 40000 ? v.size() : 40000));
            for (size_t k = 0; k < len; ++k) v.push_back(v[v.size() - distance]);
        }
    }
    v.resize(n);
    return v;
}

enum class ImageKind { transparent, flat, gradient, noise, shapes };

// RGBA8 pixels, width × height × 4 bytes.
inline std::vector<uint8_t> make_image(ImageKind kind, uint32_t w, uint32_t h, uint64_t seed) {
    Rng rng{seed};
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            switch (kind) {
            case ImageKind::transparent: break;
            case ImageKind::flat:
                p[0] = x < w / 2 ? 200 : 30, p[1] = 90, p[2] = y < h / 3 ? 10 : 250, p[3] = 255;
                break;
            case ImageKind::gradient:
                p[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1)),
                p[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
                p[2] = uint8_t((x + y) / 3), p[3] = uint8_t(255 - x % 7);
                break;
            case ImageKind::noise:
                for (int c = 0; c < 4; ++c) p[c] = uint8_t(rng.next());
                break;
            case ImageKind::shapes: {
                // A disc with a soft edge over a translucent band.
                double dx = x - w * 0.4, dy = y - h * 0.5, r = (w < h ? w : h) * 0.3;
                double d = r - std::sqrt(dx * dx + dy * dy);
                double cover = d > 1 ? 1 : d < 0 ? 0 : d;
                uint8_t band = (y * 3 / (h > 2 ? h : 3)) == 1 ? 128 : 0;
                p[0] = uint8_t(220 * cover), p[1] = uint8_t(40 + 100 * cover), p[2] = 60;
                p[3] = uint8_t(cover * 255 > band ? cover * 255 : band);
                break;
            }
            }
        }
    return px;
}

} // namespace zek_test
