# Stand-ins for OpenVPN and a host for the service object, used by the helper tests.
add_executable(fake_openvpn ${CMAKE_CURRENT_LIST_DIR}/fake_openvpn.cc)
add_executable(fake_dns_tool ${CMAKE_CURRENT_LIST_DIR}/fake_dns_tool.cc)
add_executable(helper_host ${CMAKE_CURRENT_LIST_DIR}/helper_host.cc)
target_link_libraries(helper_host PRIVATE quillon_helper quillon_platform)
foreach(test_target helper_openvpn_driver_management_test helper_helper_management_test
        helper_openvpn_driver_test helper_helper_test)
  if(TARGET ${test_target})
    add_dependencies(${test_target} fake_openvpn fake_dns_tool helper_host)
    target_compile_definitions(${test_target} PRIVATE
        FAKE_OPENVPN_PATH="$<TARGET_FILE:fake_openvpn>" HELPER_HOST_PATH="$<TARGET_FILE:helper_host>"
        FAKE_DNS_TOOL_PATH="$<TARGET_FILE:fake_dns_tool>")
  endif()
endforeach()

# The daemon callback tests drive signed copies of the tests' client (tests/client/targets.cmake)
# through pipes.
if(TARGET helper_daemon_callbacks_test)
  add_dependencies(helper_daemon_callbacks_test test_client fake_openvpn fake_dns_tool)
  target_compile_definitions(helper_daemon_callbacks_test PRIVATE
      CALLBACKS_CLIENT_PATH="$<TARGET_FILE:test_client>"
      FAKE_OPENVPN_PATH="$<TARGET_FILE:fake_openvpn>"
      FAKE_DNS_TOOL_PATH="$<TARGET_FILE:fake_dns_tool>"
      QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}")
endif()

# The daemon test runs the fakes as payloads a client or an attacker would plant, and as OpenVPN.
if(TARGET helper_daemon_test)
  add_dependencies(helper_daemon_test fake_openvpn fake_dns_tool)
  target_compile_definitions(helper_daemon_test PRIVATE FAKE_OPENVPN_PATH="$<TARGET_FILE:fake_openvpn>"
                             FAKE_DNS_TOOL_PATH="$<TARGET_FILE:fake_dns_tool>")
endif()
