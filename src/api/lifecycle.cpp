// Library frame and scene lifecycle: version, capabilities, create, destroy.
#include <cstring>
#include <new>
#include <pthread.h>

#include "api/api.h"
#include "support/memory.h"

namespace zek {

// Turns source text into a prepared scene and frees it again, and maps compile and render outcomes
// to the ZEK_* codes. A create call checks its arguments, then create_scene allocates one zeroed
// block, copies the source into it and compiles into the context held there. The caller's handle
// is set only on COMPILE_OK; any later failure tears the block down before returning.
const char* const export_profile_names[2] = {"art-r45-f1", "icon-r45-f1"};
thread_local void (*scene_build_hook)() = nullptr;

int32_t api_result(CompileResult result) {
    switch (result) {
    case COMPILE_OK: return ZEK_OK;
    case COMPILE_REJECTED: return ZEK_REJECTED;
    case COMPILE_OUT_OF_MEMORY: return ZEK_OUT_OF_RESOURCES;
    }
    // Reached only for a value that has no case above.
    return ZEK_CREATE_FAILED;
}

int32_t api_result(RenderResult result) {
    switch (result) {
    case RENDER_OK: return ZEK_OK;
    case RENDER_OUT_OF_RESOURCES: return ZEK_OUT_OF_RESOURCES;
    case RENDER_RASTER_FAILED: return ZEK_RASTER_FAILED;
    // The C interface has no code of its own for an exceeded budget, so it shares the raster one.
    case RENDER_OVER_BUDGET: return ZEK_RASTER_FAILED;
    }
    return ZEK_RASTER_FAILED;
}

void message_write(char* message, size_t capacity, const char* text) {
    if (message == nullptr || capacity == 0) return;
    size_t n = std::strlen(text);
    // Keeps room for the terminator: with capacity 8, "allocation failed" is cut to its first 7
    // characters. Capacity 0 has already returned, so the subtraction cannot wrap.
    if (n > capacity - 1) n = capacity - 1;
    std::memcpy(message, text, n);
    message[n] = '\0';
}

namespace {
pthread_once_t init_once = PTHREAD_ONCE_INIT;
// x86 keeps a table of processor features that the vector paths consult;
// other processors have no such table (nor the builtin that fills it).
void initialise_library() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
#endif
}
} // namespace

// Threads that race on the first call wait until the one running the initialiser has finished.
void library_init_once() { pthread_once(&init_once, initialise_library); }

namespace {

void destroy_scene(zek_scene* scene) {
    // The context lives inside the block, so it must be released before the block is. The source
    // copy goes with the block and is never freed by itself.
    release_context(&scene->context);
    mem_free(scene);
}

int32_t create_scene(const char* source, size_t length, uint32_t profile, int32_t revision,
                     zek_scene** out_scene, char* message, size_t message_size) {
    library_init_once();
    // Record and source copy in one block: nothing to release separately.
    if (length > SIZE_MAX - sizeof(zek_scene) - 1) {
        message_write(message, message_size, "allocation failed");
        return ZEK_OUT_OF_RESOURCES;
    }
    // The extra byte holds the terminator. Zero filling matters because release_context runs on
    // this context even if the hook throws before compiling starts.
    auto* scene = static_cast<zek_scene*>(mem_calloc(1, sizeof(zek_scene) + length + 1));
    if (scene == nullptr) {
        message_write(message, message_size, "allocation failed");
        return ZEK_OUT_OF_RESOURCES;
    }
    try {
        scene->source = reinterpret_cast<char*>(scene + 1);
        scene->length = length;
        std::memcpy(scene->source, source, length);
        scene->source[length] = '\0';
        // Called inside the try, so a throwing hook takes the same cleanup path as a throwing
        // compile.
        if (scene_build_hook != nullptr) scene_build_hook();
        CompileRequest request;
        request.source = scene->source;
        request.length = length;
        // Indexed without a check: the exported caller has already refused a profile of 2 or more.
        request.profile_name = export_profile_names[profile];
        request.revision = revision;
        CompileResult result = compile_document(&scene->context, request);
        if (result == COMPILE_OK) {
            *out_scene = scene;
            return ZEK_OK;
        }
        const char* text = scene->context.diag.message;
        // The text lies inside the scene's context, so it must be copied out before destroy_scene.
        // An empty diagnostic gets a generic text.
        message_write(message, message_size, text[0] != '\0' ? text : "ZEK rejected");
        destroy_scene(scene);
        return api_result(result);
    } catch (const std::bad_alloc&) {
        destroy_scene(scene);
        message_write(message, message_size, "allocation failed");
        return ZEK_OUT_OF_RESOURCES;
    } catch (...) {
        // Catching everything keeps exceptions from crossing into C callers.
        destroy_scene(scene);
        message_write(message, message_size, "scene creation failed");
        return ZEK_CREATE_FAILED;
    }
}

} // namespace
} // namespace zek

using namespace zek;

extern "C" {

ZEK_API const char* zek_renderer_version(void) {
    return "Quillmark full R45c renderer 20260930 + Tamberlon optimizations; procedural trig "
           "20261112 (prepared scenes; bounded surfaces; f1 raster)";
}

ZEK_API int32_t zek_renderer_capabilities(zek_capabilities* out, size_t size) {
    // A size above 32 is accepted, but only the 32 known bytes are written.
    if (out == nullptr || size < sizeof(zek_capabilities)) return ZEK_INVALID_ARGUMENT;
    static_assert(sizeof(zek_capabilities) == 32, "eight 32-bit words");
    out->abi_version = 1;
    out->grammar_revision = kDefaultRevision;
    out->float_image_format = 1;
    out->output_kinds = 3;
    out->max_image_size = kMaxImageSize;
    out->max_source_bytes = kMaxSourceBytes;
    out->icon_source_limit = static_cast<uint32_t>(profile_table[FAMILY_ICON].source_limit);
    // Checked on each call, because the floating-point environment belongs to the calling thread
    // and can change.
    out->fp_environment_ok = check_fp_environment() ? 1 : 0;
    return ZEK_OK;
}

ZEK_API int32_t zek_scene_create_revision(const char* source, size_t length, uint32_t profile,
                                          int32_t revision, zek_scene** out_scene, char* message,
                                          size_t message_size) {
    message_begin(message, message_size);
    // The null test on out_scene must precede its dereference. Refusing a non-null handle keeps a
    // live scene from being overwritten and leaked.
    if (out_scene == nullptr || length < 1 || length > kMaxSourceBytes || source == nullptr ||
        *out_scene != nullptr || profile >= 2) {
        message_write(message, message_size,
                      "source must be 1..262144 bytes; profile 0/1; handle must be empty");
        return ZEK_INVALID_ARGUMENT;
    }
    return create_scene(source, length, profile, revision, out_scene, message, message_size);
}

ZEK_API int32_t zek_scene_create(const char* source, size_t length, uint32_t profile,
                                 zek_scene** out_scene, char* message, size_t message_size) {
    return zek_scene_create_revision(source, length, profile, kDefaultRevision, out_scene,
                                     message, message_size);
}

ZEK_API void zek_scene_destroy(zek_scene** scene) {
    if (scene == nullptr) return;
    // Clearing the handle afterwards makes a second destroy do nothing and lets the variable be
    // used for another create.
    if (*scene != nullptr) destroy_scene(*scene);
    *scene = nullptr;
}

} // extern "C"
