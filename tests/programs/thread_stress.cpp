// Several threads through the C interface at once: separate scenes compiled,
// rendered and destroyed side by side, then one scene rendered from every
// thread at the same time.  Each output (RGBA8, PNG and float32 at a few
// sizes, the one-shot render and a rejection's message) must equal the one a
// single thread made before any other thread started.  `make tsan-test` runs
// this under ThreadSanitizer, which reports any unordered access to shared
// memory even when the outputs happen to come out right.
//
// Usage: thread_stress EXAMPLES_DIR [SECONDS [THREADS]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zek_full_renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSizes[] = {16, 40, 96};
// A rejection exercises the diagnostic path, which formats its message
// from the compile context.
constexpr char kRejected[] = "V3 :w R00==0 { :r CWWK :b CMMA }::%0.5 @nowhere";

struct Reference {
    std::string name;
    std::string source;
    std::vector<Bytes> outputs; // per size: RGBA8, PNG, float32; then the one-shot PNG
};

std::atomic<bool> g_failed{false};

void fail(const std::string& what) {
    std::fprintf(stderr, "thread_stress: %s\n", what.c_str());
    g_failed = true;
}

Bytes take(zek_image* image) {
    Bytes bytes(image->data, image->data + image->size);
    zek_image_free(image);
    return bytes;
}

Bytes take(zek_float_image* image) {
    const auto* p = reinterpret_cast<const uint8_t*>(image->data);
    Bytes bytes(p, p + image->size);
    zek_float_image_free(image);
    return bytes;
}

// Every output of one scene, in the order Reference keeps them.
std::vector<Bytes> render_all(const zek_scene* scene, const std::string& source) {
    std::vector<Bytes> out;
    char message[256];
    for (uint32_t size : kSizes) {
        zek_image rgba{}, png{};
        zek_float_image pre{};
        if (zek_scene_rgba8(scene, size, &rgba, message, sizeof message) != ZEK_OK ||
            zek_scene_png(scene, size, &png, message, sizeof message) != ZEK_OK ||
            zek_scene_pre32(scene, size, &pre, message, sizeof message) != ZEK_OK)
            fail(std::string("render failed: ") + message);
        out.push_back(take(&rgba));
        out.push_back(take(&png));
        out.push_back(take(&pre));
    }
    zek_image once{};
    if (zek_render_png(source.data(), source.size(), kSizes[0], 0, &once, message,
                       sizeof message) != ZEK_OK)
        fail(std::string("one-shot render failed: ") + message);
    out.push_back(take(&once));
    return out;
}

void compare(const Reference& ref, const std::vector<Bytes>& got, const char* phase) {
    if (got != ref.outputs) fail(ref.name + ": " + phase + " output differs from the reference");
}

std::string rejection_message() {
    zek_scene* scene = nullptr;
    char message[256];
    if (zek_scene_create(kRejected, sizeof kRejected - 1, 0, &scene, message, sizeof message) !=
        ZEK_REJECTED)
        fail("the rejected source was accepted");
    zek_scene_destroy(&scene);
    return message;
}

// Each thread compiles its own scenes, starting at a different picture so
// that different pictures are in flight at once; between them the threads
// take every picture at least once, however slow the build.
void separate_scenes(const std::vector<Reference>& refs, const std::string& rejected,
                     size_t thread, size_t threads, Clock::time_point until,
                     std::atomic<long>* renders) {
    for (size_t round = 0; round * threads < refs.size() || Clock::now() < until; ++round) {
        const Reference& ref = refs[(thread + round * threads) % refs.size()];
        zek_scene* scene = nullptr;
        char message[256];
        if (zek_scene_create(ref.source.data(), ref.source.size(), 0, &scene, message,
                             sizeof message) != ZEK_OK) {
            fail(ref.name + ": compile failed: " + message);
            return;
        }
        compare(ref, render_all(scene, ref.source), "separate-scene");
        zek_scene_destroy(&scene);
        if (rejection_message() != rejected) fail("the rejection message differs");
        *renders += static_cast<long>(ref.outputs.size());
        if (g_failed) return;
    }
}

// Every thread renders the same scene in the same order, so all of them
// read one scene at the same moments; every picture is shared at least once.
void shared_scenes(const std::vector<Reference>& refs, const std::vector<zek_scene*>& scenes,
                   Clock::time_point until, std::atomic<long>* renders) {
    for (size_t round = 0; round < refs.size() || Clock::now() < until; ++round) {
        const size_t i = round % refs.size();
        compare(refs[i], render_all(scenes[i], refs[i].source), "shared-scene");
        *renders += static_cast<long>(refs[i].outputs.size());
        if (g_failed) return;
    }
}

std::vector<Reference> load(const char* dir) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".zek") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Reference> refs;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Reference ref{path.stem().string(), text.str(), {}};
        zek_scene* scene = nullptr;
        char message[256];
        // Pictures that need options the C interface has no way to pass
        // (themes, host values) are left out.
        if (zek_scene_create(ref.source.data(), ref.source.size(), 0, &scene, message,
                             sizeof message) != ZEK_OK)
            continue;
        ref.outputs = render_all(scene, ref.source);
        zek_scene_destroy(&scene);
        refs.push_back(std::move(ref));
    }
    return refs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: thread_stress EXAMPLES_DIR [SECONDS [THREADS]]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 4;

    // The references come from this thread alone, before any other starts.
    const std::vector<Reference> refs = load(argv[1]);
    if (refs.size() < 4) {
        std::fprintf(stderr, "thread_stress: only %zu pictures compile\n", refs.size());
        return 1;
    }
    const std::string rejected = rejection_message();
    const auto half = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds / 2));

    std::atomic<long> separate{0};
    {
        const Clock::time_point until = Clock::now() + half;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(separate_scenes, std::cref(refs), std::cref(rejected),
                              static_cast<size_t>(t), static_cast<size_t>(threads), until,
                              &separate);
        for (std::thread& t : pool) t.join();
    }

    std::atomic<long> shared{0};
    {
        std::vector<zek_scene*> scenes;
        for (const Reference& ref : refs) {
            zek_scene* scene = nullptr;
            char message[256];
            zek_scene_create(ref.source.data(), ref.source.size(), 0, &scene, message,
                             sizeof message);
            scenes.push_back(scene);
        }
        const Clock::time_point until = Clock::now() + half;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(shared_scenes, std::cref(refs), std::cref(scenes), until, &shared);
        for (std::thread& t : pool) t.join();
        for (zek_scene*& scene : scenes) zek_scene_destroy(&scene);
    }

    if (g_failed) return 1;
    std::printf("thread_stress: %zu pictures, %d threads: %ld outputs from separate scenes and "
                "%ld from shared scenes, all equal to the single-threaded reference\n",
                refs.size(), threads, separate.load(), shared.load());
    return 0;
}
