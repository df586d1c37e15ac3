# Rendered pixels must have the same bits under g++ and clang++, at -O0 and
# -O2: a program prints every pixel of a few items and of scenes of groups
# with blur, shadows, clips and masks, built four ways.
add_test(NAME raster_cross_build
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/determinism/cross_build.py
          --root ${PROJECT_SOURCE_DIR}
          --out ${CMAKE_BINARY_DIR}/cross_build/raster
          --program tests/programs/raster_table.cpp
          "src/raster/*.cpp" "src/effects/*.cpp" "src/render/*.cpp" "src/kernel/*.cpp"
          "src/encode/png/*.cpp" "src/support/*.cpp" src/scene/field.cpp)
set_tests_properties(raster_cross_build PROPERTIES TIMEOUT 1200)
