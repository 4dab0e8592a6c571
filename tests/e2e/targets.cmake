# End-to-end tests: the daemon, OpenVPN and the DNS tool together, each test in namespaces of its
# own (see sandbox_main.cc; needs root). Not named *_test.cc because they bring their own main.
set(e2e_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(e2e_tunnel ${e2e_dir}/sandbox_main.cc ${e2e_dir}/tunnel_fixture.cc ${e2e_dir}/tunnel_e2e.cc)
target_compile_definitions(e2e_tunnel PRIVATE ${QUILLON_TEST_DEFINITIONS}
    QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}"
    # The tests' client (tests/client/targets.cmake): requests from its standard input,
    # callbacks to its standard output.
    E2E_CLIENT_PATH="$<TARGET_FILE:test_client>")
target_link_libraries(e2e_tunnel PRIVATE test_support)
add_dependencies(e2e_tunnel test_client ResolverHook com.quillon.Quillon.Helper)
gtest_discover_tests(e2e_tunnel DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 600 LABELS e2e_tunnel ${QUILLON_GTEST_PROPERTIES})
