# The docs' Python client example runs inside embedded_python, a program that embeds the
# interpreter and can therefore be signed as a client. It is a fixture, not code under test:
# built without the sanitizers, whose leak check would report the interpreter's own
# allocations that it keeps until the process ends.
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python3-embed)
add_executable(embedded_python ${CMAKE_SOURCE_DIR}/tests/support/clients/embedded_python.cc)
set_target_properties(embedded_python PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_link_libraries(embedded_python PRIVATE PkgConfig::PYTHON_EMBED)
if(TARGET docs_ipc_example_test)
  add_dependencies(docs_ipc_example_test embedded_python)
  target_compile_definitions(docs_ipc_example_test PRIVATE
      EMBEDDED_PYTHON_PATH="$<TARGET_FILE:embedded_python>"
      QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}")
endif()
