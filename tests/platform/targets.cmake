# Code-signing tests: the tests' raw client (tests/client/targets.cmake), copied, signed and run
# as a peer.
if(TARGET platform_codesign_check_test)
  add_dependencies(platform_codesign_check_test raw_client)
  target_compile_definitions(platform_codesign_check_test PRIVATE
      CODESIGN_TEST_CLIENT="$<TARGET_FILE:raw_client>"
      QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}")
endif()
