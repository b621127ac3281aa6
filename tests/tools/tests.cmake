# Tests of what ships beside the binaries: the Wireshark dissector against the
# real server, the systemd unit and the deployment manifests.

set(ms_tools_tests ${CMAKE_CURRENT_LIST_DIR})

# The capture runs the real server; under the sanitizers it would only be slower.
if(NOT MS_SANITIZE AND TARGET matchserver)
  add_test(NAME tools.wireshark_dissector
           COMMAND ${ms_tools_tests}/dissector_test.sh $<TARGET_FILE:matchserver>)
  # Captures on the loopback interface with a port filter of its own; runs
  # alone so other tests' traffic does not crowd the capture.
  set_tests_properties(tools.wireshark_dissector PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
endif()

add_test(NAME tools.systemd_unit
         COMMAND ${ms_tools_tests}/systemd_unit_test.sh ${PROJECT_SOURCE_DIR}/deploy/matchserver.service)
set_tests_properties(tools.systemd_unit PROPERTIES TIMEOUT 60)

add_test(NAME tools.deploy_manifests
         COMMAND python3 ${ms_tools_tests}/manifests_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(tools.deploy_manifests PROPERTIES TIMEOUT 60)

# The counting behind make test's closing line.
add_test(NAME tools.stage_counts COMMAND python3 ${ms_tools_tests}/stage_test.py)
set_tests_properties(tools.stage_counts PROPERTIES TIMEOUT 60)
