# Faults of real networks (silent link cuts, loss, NAT) against the real
# server, across network namespaces that the test makes and removes. Needs
# root, iproute2 and nftables; without them it reports Skipped (under CI it
# fails instead). Runs in the sanitizer build too: a dropped connection's
# buffers must be freed.

set(ms_netns_tests ${CMAKE_CURRENT_LIST_DIR})

if(TARGET matchserver)
  add_test(NAME netns.faults COMMAND python3 ${ms_netns_tests}/faults_test.py $<TARGET_FILE:matchserver>)
  set_tests_properties(netns.faults PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)
endif()

# The host's view against a known load: a player behind a link of known delay
# (a user-space delay line over TAP devices) and a sender's wrong datagrams,
# read back from /status and /metrics.
if(TARGET matchserver)
  add_test(NAME netns.host_view COMMAND python3 ${ms_netns_tests}/host_view_test.py $<TARGET_FILE:matchserver>)
  set_tests_properties(netns.host_view PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# A server open to the internet against its own defences: a router reboot
# behind one NAT (all players back at once past the cap), a host with many
# own addresses, and readers that never read a large /status.
if(TARGET matchserver)
  add_test(NAME netns.exposure COMMAND python3 ${ms_netns_tests}/exposure_test.py $<TARGET_FILE:matchserver>)
  set_tests_properties(netns.exposure PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
