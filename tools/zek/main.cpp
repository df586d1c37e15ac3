#include "zek_full_renderer.h"

#include <cstdio>

int main() {
    std::puts(zek_renderer_version());
    return 0;
}
