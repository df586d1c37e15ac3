/*
 * Gives C callers a fixed description string in static storage, never to be freed.
 */
#include "zek_full_renderer.h"

extern "C" ZEK_API const char* zek_renderer_version(void) {
    return "Quillmark full R45c renderer 20260930 + Tamberlon optimizations; procedural trig "
           "20261112 (prepared scenes; bounded surfaces; f1 raster)";
}
