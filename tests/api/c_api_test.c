#include "zek_full_renderer.h"

#include <stdio.h>

int main(void) {
    return zek_renderer_version()[0] ? 0 : 1;
}
