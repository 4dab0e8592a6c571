# The staged install: installs this build tree into a temporary folder and runs the installed
# daemon from there.
add_test(NAME install_staged
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR} ${QUILLON_SIGNING_TEAM})
set_tests_properties(install_staged PROPERTIES TIMEOUT 180 LABELS install)
