# The IPC tests talk to the daemon through the client library; the daemon test also runs the
# command-line client, signed with a throw-away identity.
foreach(ipc_test helper_connection_delegate_test helper_daemon_test)
  if(TARGET ${ipc_test})
    target_link_libraries(${ipc_test} PRIVATE quillon_client)
  endif()
endforeach()
foreach(ipc_test helper_connection_delegate_test helper_daemon_test)
  if(TARGET ${ipc_test})
    add_dependencies(${ipc_test} quillon-client)
    target_compile_definitions(${ipc_test} PRIVATE
        QUILLON_CLIENT_PATH="$<TARGET_FILE:quillon-client>"
        QUILLON_SIGNING_TEAM="${QUILLON_SIGNING_TEAM}")
  endif()
endforeach()


# The tests' two clients (tests/support/clients/): test_client on the client library, driven
# through pipes (daemon callback and end-to-end tests); raw_client speaking the wire format
# itself (admission and code-signing tests), run signed and unsigned.
add_executable(test_client ${CMAKE_SOURCE_DIR}/tests/support/clients/test_client.cc)
target_link_libraries(test_client PRIVATE quillon_client)
add_executable(raw_client ${CMAKE_SOURCE_DIR}/tests/support/clients/raw_client.cc)
target_link_libraries(raw_client PRIVATE quillon_interfaces)
if(TARGET helper_daemon_test)
  add_dependencies(helper_daemon_test raw_client)
  target_compile_definitions(helper_daemon_test PRIVATE RAW_CLIENT_PATH="$<TARGET_FILE:raw_client>")
endif()
