/*
 * zek_full_renderer: compile ZEK picture sources into prepared scenes and
 * rasterise them into RGBA8, PNG or premultiplied float32 images.
 *
 * Plain C interface, usable from C99 and C++.  Every function runs on the
 * caller's thread; separate scenes share no state, and a scene is not changed
 * after creation, so several threads may render one scene at once.  No
 * exception ever leaves the library.
 *
 * The fallible functions return one of the ZEK_* result codes below.
 *
 * Message buffers: every fallible function except zek_renderer_capabilities
 * takes `message` and `message_size`.  When the pointer is non-null and the
 * capacity non-zero the buffer always ends up holding a NUL-terminated string:
 * empty on success, the (possibly truncated) message on failure.  A null
 * pointer or a capacity of 0 means nothing is ever written.
 */
#ifndef ZEK_FULL_RENDERER_H
#define ZEK_FULL_RENDERER_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header and of the library it came with.  The ABI
 * version changes when a record or a function changes incompatibly; it is
 * the suffix of the shared library's soname (libzek_full_renderer.so.1). */
#define ZEK_VERSION_MAJOR 1
#define ZEK_VERSION_MINOR 0
#define ZEK_VERSION_PATCH 0
#define ZEK_VERSION_STRING "1.0.0"
#define ZEK_ABI_VERSION 1

#if defined(ZEK_BUILDING_LIBRARY)
#define ZEK_API __attribute__((visibility("default")))
#else
#define ZEK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the fallible functions. */
#define ZEK_OK 0
/* A null or non-empty output record, a null pointer, an out-of-range size,
 * source length or profile. */
#define ZEK_INVALID_ARGUMENT 1
/* The input was rejected: a compile diagnostic or an unsupported
 * floating-point environment.  The one-shot functions also use it for a bad
 * size or source length and for any raster failure. */
#define ZEK_REJECTED 2
/* Resources exhausted: memory ran out, or PNG encoding failed. */
#define ZEK_OUT_OF_RESOURCES 3
/* Scene creation failed for another, unexpected reason. */
#define ZEK_CREATE_FAILED 4
/* The rasteriser failed for a reason other than memory (scene renders). */
#define ZEK_RASTER_FAILED 5

/* A prepared scene.  Opaque: callers only hold pointers to it. */
typedef struct zek_scene zek_scene;

/* Eight 32-bit words, 32 bytes in all. */
typedef struct zek_capabilities {
    uint32_t abi_version;        /* always 1 */
    uint32_t grammar_revision;   /* 4503: the revision zek_scene_create uses */
    uint32_t float_image_format; /* always 1: the format tag of zek_float_image */
    uint32_t output_kinds;       /* always 3: RGBA8, PNG and float32 */
    uint32_t max_image_size;     /* 1024; the smallest size is 8 */
    uint32_t max_source_bytes;   /* 262144; the smallest length is 1 */
    uint32_t icon_source_limit;  /* 16384: source limit of profile 1 */
    uint32_t fp_environment_ok;  /* 1 when the floating-point check passes now */
} zek_capabilities;

/* RGBA8 pixels (straight alpha, row-major) or PNG file bytes.
 * Zero the record before use; release it with zek_image_free. */
typedef struct zek_image {
    uint8_t* data;
    uint64_t size;   /* bytes at data */
    uint32_t width;
    uint32_t height;
} zek_image;

/* Premultiplied RGBA, one 32-bit float per channel, row-major.
 * Zero the record before use; release it with zek_float_image_free. */
typedef struct zek_float_image {
    float* data;
    uint64_t size;   /* width * height * 16 */
    uint64_t stride; /* bytes per row: width * 16 */
    uint32_t width;
    uint32_t height;
    uint32_t format; /* always 1 */
} zek_float_image;

/* Profiles for the `profile` arguments. */
#define ZEK_PROFILE_ART 0u
#define ZEK_PROFILE_ICON 1u

/* A constant string naming this build, valid for the life of the library. */
ZEK_API const char* zek_renderer_version(void);

/* Fills *out when size >= 32 and returns 0; returns 1 otherwise. */
ZEK_API int32_t zek_renderer_capabilities(zek_capabilities* out, size_t size);

/* Compiles `length` bytes of `source` (not NUL-terminated) under `profile`
 * and grammar `revision` (4502 or 4503).  *out_scene must be null on entry
 * and receives the new scene on success. */
ZEK_API int32_t zek_scene_create_revision(const char* source, size_t length, uint32_t profile,
                                          int32_t revision, zek_scene** out_scene,
                                          char* message, size_t message_size);

/* zek_scene_create_revision with revision 4503. */
ZEK_API int32_t zek_scene_create(const char* source, size_t length, uint32_t profile,
                                 zek_scene** out_scene, char* message, size_t message_size);

/* Frees *scene and sets it to null.  A null `scene` or null handle is fine. */
ZEK_API void zek_scene_destroy(zek_scene** scene);

/* Render a scene at size x size pixels (8..1024). */
ZEK_API int32_t zek_scene_rgba8(const zek_scene* scene, uint32_t size, zek_image* out,
                                char* message, size_t message_size);
ZEK_API int32_t zek_scene_png(const zek_scene* scene, uint32_t size, zek_image* out,
                              char* message, size_t message_size);
ZEK_API int32_t zek_scene_pre32(const zek_scene* scene, uint32_t size, zek_float_image* out,
                                char* message, size_t message_size);

/* Compile and render in one call (revision 4503). */
ZEK_API int32_t zek_render_rgba8(const char* source, size_t length, uint32_t size,
                                 uint32_t profile, zek_image* out, char* message,
                                 size_t message_size);
ZEK_API int32_t zek_render_png(const char* source, size_t length, uint32_t size,
                               uint32_t profile, zek_image* out, char* message,
                               size_t message_size);

/* Release image records; both accept null and leave the record all-zero. */
ZEK_API void zek_image_free(zek_image* image);
ZEK_API void zek_float_image_free(zek_float_image* image);

#ifdef __cplusplus
}
#endif

#endif /* ZEK_FULL_RENDERER_H */
