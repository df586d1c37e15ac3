# The installed package, used from outside the tree.  Left out under the
# sanitizers: the example programs are built without them.
if(NOT ZEK_SANITIZE)
  add_test(NAME install COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_install.py
    --build ${CMAKE_BINARY_DIR} --source ${PROJECT_SOURCE_DIR}
    --cc ${CMAKE_C_COMPILER} --cxx ${CMAKE_CXX_COMPILER} --cmake ${CMAKE_COMMAND})
endif()
