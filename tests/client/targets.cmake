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
