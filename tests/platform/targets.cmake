# Code-signing tests: a small client program that the tests copy, sign and run as a peer.
add_executable(codesign_test_client ${CMAKE_CURRENT_LIST_DIR}/codesign_test_client.cc)
if(TARGET platform_codesign_check_test)
  add_dependencies(platform_codesign_check_test codesign_test_client)
  target_compile_definitions(platform_codesign_check_test PRIVATE
      CODESIGN_TEST_CLIENT="$<TARGET_FILE:codesign_test_client>"
      QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}")
endif()
