# The client examples against the real server, as a tool author runs them:
# the room browser (C++, Python, Python asyncio) sees rooms appear, change and
# end, more than a search page of them; the relay probe reports its loss and
# round trips. The quickstarts are run by the python and package folders.
if(TARGET matchserver AND TARGET matchclient_room_browser AND TARGET matchclient_relay_probe)
  set(ms_examples_test python3 ${CMAKE_CURRENT_LIST_DIR}/examples_test.py)
  set(ms_py_examples ${PROJECT_SOURCE_DIR}/clients/python/examples)
  set(ms_examples_args ${PROJECT_SOURCE_DIR} $<TARGET_FILE:matchserver> --)
  add_test(NAME examples.room_browser_cpp
           COMMAND ${ms_examples_test} browser ${ms_examples_args} $<TARGET_FILE:matchclient_room_browser>
                   --interval-ms 50 --polls 3000)
  add_test(NAME examples.room_browser_python
           COMMAND ${ms_examples_test} browser ${ms_examples_args} python3 ${ms_py_examples}/room_browser.py
                   --interval 0.05 --polls 3000)
  add_test(NAME examples.room_browser_asyncio
           COMMAND ${ms_examples_test} browser ${ms_examples_args} python3 ${ms_py_examples}/room_browser_aio.py
                   --interval 0.05 --polls 3000)
  add_test(NAME examples.relay_probe_cpp
           COMMAND ${ms_examples_test} probe ${ms_examples_args} $<TARGET_FILE:matchclient_relay_probe>
                   --interval-ms 1)
  add_test(NAME examples.relay_probe_python
           COMMAND ${ms_examples_test} probe ${ms_examples_args} python3 ${ms_py_examples}/relay_probe.py
                   --interval 0.001)
  add_test(NAME examples.relay_probe_asyncio
           COMMAND ${ms_examples_test} probe ${ms_examples_args} python3 ${ms_py_examples}/relay_probe_aio.py
                   --interval 0.001)
  set_tests_properties(examples.room_browser_cpp examples.room_browser_python examples.room_browser_asyncio
                       examples.relay_probe_cpp examples.relay_probe_python examples.relay_probe_asyncio
                       PROPERTIES TIMEOUT 180)
endif()
