# ResolverHook built without its embedded information list, so it has no bundle identifier.
add_executable(resolver_hook_without_info ${CMAKE_SOURCE_DIR}/dnstool/main.cc)
target_link_libraries(resolver_hook_without_info PRIVATE quillon_dnstool)
add_dependencies(dnstool_resolver_hook_test resolver_hook_without_info)
target_compile_definitions(dnstool_resolver_hook_test PRIVATE
    RESOLVERHOOK_WITHOUT_INFO_PATH="$<TARGET_FILE:resolver_hook_without_info>")
