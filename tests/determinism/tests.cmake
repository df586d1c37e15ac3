# The numeric kernel must print the same bits under g++ and clang++, at -O0
# and -O2, and with the portable 128-bit integers that 32-bit targets use in
# place of the native ones: a table program is built eight ways and the
# outputs compared.
add_test(NAME kernel_cross_build
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/cross_build.py
          --root ${PROJECT_SOURCE_DIR}
          --out ${CMAKE_BINARY_DIR}/cross_build/kernel
          --program tests/programs/kernel_table.cpp
          --variant=-DZEK_PORTABLE_INT128
          "src/kernel/*.cpp")
set_tests_properties(kernel_cross_build PROPERTIES TIMEOUT 1200)
