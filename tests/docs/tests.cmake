# The language guide in docs/guide/: every source compiles (or fails with the
# diagnostic it shows), every picture is what the tool renders, every section
# number a diagnostic can cite has an entry in the index, every link resolves.
add_test(NAME docs_guide COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_LIST_DIR}/check_guide.py --zek $<TARGET_FILE:zek> --root ${PROJECT_SOURCE_DIR})
# The checker itself must report every fault planted in its fixture.
add_test(NAME docs_guide_checker COMMAND ${Python3_EXECUTABLE}
  ${CMAKE_CURRENT_LIST_DIR}/test_check_guide.py $<TARGET_FILE:zek>)
