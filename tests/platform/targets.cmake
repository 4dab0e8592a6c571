# Code-signing tests: the tests' raw client (tests/client/targets.cmake), copied and signed (and
# run as a peer by the check test).
foreach(target platform_codesign_check_test platform_codesign_size_test)
  if(TARGET ${target})
    add_dependencies(${target} raw_client)
    target_compile_definitions(${target} PRIVATE
        CODESIGN_TEST_CLIENT="$<TARGET_FILE:raw_client>"
        QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}")
  endif()
endforeach()
