# Tests of what ships beside the binaries: the Wireshark dissector against the
# real server, the systemd unit, the deployment manifests and the metrics
# against Prometheus.

set(ms_tools_tests ${CMAKE_CURRENT_LIST_DIR})

# The capture runs the real server; under the sanitizers it would only be slower.
if(NOT MS_SANITIZE AND TARGET matchserver)
  add_test(NAME tools.wireshark_dissector
           COMMAND ${ms_tools_tests}/dissector_test.sh $<TARGET_FILE:matchserver>)
  # Captures on the loopback interface with a port filter of its own; runs
  # alone so other tests' traffic does not crowd the capture.
  set_tests_properties(tools.wireshark_dissector PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endif()

add_test(NAME tools.systemd_unit
         COMMAND ${ms_tools_tests}/systemd_unit_test.sh ${PROJECT_SOURCE_DIR}/deploy/matchserver.service)
set_tests_properties(tools.systemd_unit PROPERTIES TIMEOUT 60)

add_test(NAME tools.deploy_manifests
         COMMAND python3 ${ms_tools_tests}/manifests_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(tools.deploy_manifests PROPERTIES TIMEOUT 60)

# Alert rules, the exposition of a real server and a real Prometheus scraping
# it. Skipped (77) where the tools are missing, except under CI.
if(TARGET matchserver)
  add_test(NAME tools.prometheus
           COMMAND python3 ${ms_tools_tests}/prometheus_test.py $<TARGET_FILE:matchserver> ${PROJECT_SOURCE_DIR})
  set_tests_properties(tools.prometheus PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# The counting behind make test's closing line.
add_test(NAME tools.stage_counts COMMAND python3 ${ms_tools_tests}/stage_test.py)
set_tests_properties(tools.stage_counts PROPERTIES TIMEOUT 60)
