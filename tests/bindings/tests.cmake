# The Python binding (bindings/python) against the shared library of this tree.
# ZEK_TEST_LIBRARY is read by the test alone; the binding finds the zek tool
# beside the library (<lib>/../bin/zek), so the tool is built first.
# Left out under the sanitizers: an instrumented library cannot be loaded into
# an interpreter that was built without them.
if(NOT ZEK_SANITIZE)
  add_test(NAME python_binding COMMAND ${Python3_EXECUTABLE}
    ${CMAKE_CURRENT_LIST_DIR}/python/test_binding.py)
  set_tests_properties(python_binding PROPERTIES ENVIRONMENT
    "ZEK_TEST_LIBRARY=$<TARGET_FILE:zek_full_renderer>;PYTHONPATH=${PROJECT_SOURCE_DIR}/bindings/python;PYTHONDONTWRITEBYTECODE=1")
endif()
