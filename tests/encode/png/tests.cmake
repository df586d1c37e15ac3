# The PNG encoder and its tests once more with the vector paths compiled out:
# the scalar code must give the very same bytes, pinned outputs included.
file(GLOB ZEK_PNG_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/encode/png/*.cpp)
file(GLOB ZEK_PNG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(png_scalar_tests ${ZEK_PNG_SOURCES} ${PROJECT_SOURCE_DIR}/src/support/memory.cpp
               ${PROJECT_SOURCE_DIR}/src/support/byte_sink.cpp ${ZEK_PNG_TEST_SOURCES})
target_include_directories(png_scalar_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(png_scalar_tests PRIVATE ZEK_PNG_SCALAR)
target_compile_options(png_scalar_tests PRIVATE ${ZEK_WARNINGS})
target_link_libraries(png_scalar_tests PRIVATE GTest::gtest GTest::gtest_main PNG::PNG ZLIB::ZLIB)
add_test(NAME png_scalar COMMAND png_scalar_tests)
