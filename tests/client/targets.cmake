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

# The admission tests run signed and unsigned copies of this raw-protocol client against the
# daemon.
add_executable(admission_probe ${CMAKE_CURRENT_LIST_DIR}/../helper/admission_probe.cc)
target_link_libraries(admission_probe PRIVATE quillon_interfaces)
if(TARGET helper_daemon_test)
  add_dependencies(helper_daemon_test admission_probe)
  target_compile_definitions(helper_daemon_test PRIVATE
      ADMISSION_PROBE_PATH="$<TARGET_FILE:admission_probe>")
endif()
