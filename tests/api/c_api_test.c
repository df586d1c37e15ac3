/* The C interface from a C99 program linked against the shared library:
 * every one of the twelve functions is called at least once. */
#include "zek_full_renderer.h"

#include <stdio.h>
#include <string.h>

/* Exercises the exported C functions in three stages run by main: result code values, scene
   lifecycle, then renders. A failed CHECK prints its text and adds to the shared failures count
   instead of stopping, so the checks after it still run, and main turns the count into the exit
   status. Order matters inside each stage: a create needs an empty handle and a render an empty
   record, so every variable is destroyed or freed before it is filled again. */
static int failures = 0;

/* The do/while (0) makes the macro a single statement that takes a semicolon. The condition is
   evaluated once, so a call with side effects can stand inside it. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static const char kSource[] = "V3 // an empty picture";
static const char kPicture[] = "V3 :w R00==0 { :r CWW8 :b CMMA }::~1+22k%0.8";


/* The named result codes keep the values callers may have written as numbers. */
static void check_result_names(void) {
    CHECK(ZEK_OK == 0 && ZEK_INVALID_ARGUMENT == 1 && ZEK_REJECTED == 2);
    CHECK(ZEK_OUT_OF_RESOURCES == 3 && ZEK_CREATE_FAILED == 4 && ZEK_RASTER_FAILED == 5);
}

static void check_lifecycle(void) {
    zek_capabilities caps;
    zek_scene* scene = NULL;
    char message[128];

    /* 28 is the length of the literal, so only this prefix is compared and the text after it may
       change. */
    CHECK(strncmp(zek_renderer_version(), "Quillmark full R45c renderer", 28) == 0);
    CHECK(zek_renderer_capabilities(&caps, sizeof caps) == 0);
    CHECK(caps.grammar_revision == 4503 && caps.max_image_size == 1024);
    CHECK(caps.max_source_bytes == 262144 && caps.icon_source_limit == 16384);
    /* One byte short of the 32 the record takes, which is refused with 1. */
    CHECK(zek_renderer_capabilities(&caps, 31) == 1);

    CHECK(zek_scene_create(kSource, 0, 0, &scene, message, sizeof message) == 1);
    CHECK(strcmp(message, "source must be 1..262144 bytes; profile 0/1; handle must be empty") == 0);
    /* The arguments are well formed here, so the unknown revision gives 2 and not 1. The handle
       stays null, which the next create depends on. */
    CHECK(zek_scene_create_revision(kSource, strlen(kSource), 0, 4501, &scene, message,
                                    sizeof message) == 2);
    CHECK(strcmp(message, "unknown grammar revision 4501") == 0);
    CHECK(zek_scene_create(kSource, strlen(kSource), 1, &scene, message, sizeof message) == 0);
    CHECK(scene != NULL && message[0] == '\0');
    zek_scene_destroy(&scene);
    CHECK(scene == NULL);
    /* The handle is already null here; the next call passes no handle address at all. Both must do
       nothing. */
    zek_scene_destroy(&scene);
    zek_scene_destroy(NULL);
}

static void check_renders(void) {
    zek_scene* scene = NULL;
    zek_image image;
    zek_float_image fimage;
    char message[128];
    int32_t r;

    CHECK(zek_scene_create(kSource, strlen(kSource), 0, &scene, message, sizeof message) == 0);
    /* Renders refuse a record that is not empty, so leftover stack bytes would make the calls
       below fail for the wrong reason. */
    memset(&image, 0, sizeof image);
    memset(&fimage, 0, sizeof fimage);

    CHECK(zek_scene_rgba8(scene, 7, &image, message, sizeof message) == 1);
    CHECK(strcmp(message, "invalid scene or size (8..1024)") == 0);
    CHECK(zek_scene_rgba8(NULL, 8, &image, message, sizeof message) == 1);
    CHECK(zek_scene_pre32(scene, 1025, &fimage, message, sizeof message) == 1);
    /* The size is valid, so the call gets as far as the output check; a null record earns the same
       message as a used one. */
    CHECK(zek_scene_png(scene, 8, NULL, message, sizeof message) == 1);
    CHECK(strcmp(message, "release image before reuse; output must be empty") == 0);

    r = zek_scene_rgba8(scene, 8, &image, message, sizeof message);
    CHECK(r == 0 && message[0] == '\0');
    CHECK(image.size == 8 * 8 * 4 && image.width == 8 && image.height == 8);
    CHECK(image.data != NULL && image.data[3] == 0); /* an empty picture is transparent */
    /* Freeing also clears the record, and that lets the PNG render below reuse it. */
    zek_image_free(&image);
    CHECK(image.data == NULL && image.size == 0 && image.width == 0);
    zek_scene_destroy(&scene);

    CHECK(zek_scene_create(kPicture, strlen(kPicture), 0, &scene, message, sizeof message) == 0);
    r = zek_scene_png(scene, 16, &image, message, sizeof message);
    CHECK(r == 0);
    /* The size is tested first so that memcmp cannot read past a short result. */
    CHECK(image.size > 8 && memcmp(image.data, "\x89PNG\r\n\x1a\n", 8) == 0);
    zek_image_free(&image);

    r = zek_scene_pre32(scene, 8, &fimage, message, sizeof message);
    CHECK(r == 0);
    /* A pixel is four 4-byte floats, 16 bytes, so a row of 8 takes 128 bytes and the image 1024. */
    CHECK(fimage.size == 8 * 8 * 16 && fimage.stride == 128 && fimage.format == 1);
    CHECK(fimage.data != NULL && fimage.data[3] == 1.0f); /* the white background */
    zek_float_image_free(&fimage);
    CHECK(fimage.data == NULL && fimage.format == 0);
    zek_scene_destroy(&scene);

    /* A one-shot render reports a bad size as 2, where a scene render reports 1. */
    CHECK(zek_render_rgba8(kSource, strlen(kSource), 7, 0, &image, message, sizeof message) == 2);
    CHECK(strcmp(message, "size must be 8..1024") == 0);
    CHECK(zek_render_png(NULL, 3, 8, 0, &image, message, sizeof message) == 1);
    CHECK(strcmp(message, "invalid source pointer or profile") == 0);
    CHECK(zek_render_png(kSource, 0, 8, 0, &image, message, sizeof message) == 2);
    CHECK(strcmp(message, "source must be 1..262144 bytes") == 0);
    r = zek_render_png(kPicture, strlen(kPicture), 8, 1, &image, message, sizeof message);
    CHECK(r == 0 && image.width == 8 && memcmp(image.data, "\x89PNG", 4) == 0);
    zek_image_free(&image);
    r = zek_render_rgba8(kPicture, strlen(kPicture), 8, 0, &image, message, sizeof message);
    CHECK(r == 0 && image.size == 8 * 8 * 4 && image.data[3] == 255);
    zek_image_free(&image);
    /* A raster failure of a one-shot render is a rejected input. */
    r = zek_render_rgba8("V3 { :r CWW8 }::~100", 20, 1024, 0, &image, message, sizeof message);
    CHECK(r == 2 && image.data == NULL);
    CHECK(strcmp(message, "filter region/radius planning failed (radius cap 4096, byte cap 536870912)") == 0);
    zek_image_free(NULL);
    zek_float_image_free(NULL);
}

int main(void) {
    check_result_names();
    check_lifecycle();
    check_renders();
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    /* The count itself is not returned, because POSIX systems keep only its low 8 bits and 256
       failures would read as success. */
    return failures ? 1 : 0;
}
