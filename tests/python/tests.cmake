# The Python client in clients/python against the real server: its own tests,
# the quickstart round from the source tree and from a pip install, the wheel's
# metadata and files, and the type hints under mypy --strict.
if(TARGET matchserver)
  set(ms_python_client ${PROJECT_SOURCE_DIR}/clients/python)
  add_test(NAME python.client
           COMMAND python3 -m unittest discover -s ${ms_python_client}/tests -t ${ms_python_client}/tests)
  set_tests_properties(python.client PROPERTIES ENVIRONMENT MATCHSERVER_BIN=$<TARGET_FILE:matchserver>
                                                TIMEOUT 180)
  foreach(mode source pip)
    add_test(NAME python.quickstart_${mode}
             COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/quickstart_test.py ${mode} ${PROJECT_SOURCE_DIR}
                     $<TARGET_FILE:matchserver>)
    set_tests_properties(python.quickstart_${mode} PROPERTIES TIMEOUT 180)
  endforeach()
endif()
add_test(NAME python.wheel COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/wheel_test.py ${PROJECT_SOURCE_DIR})
set_tests_properties(python.wheel PROPERTIES TIMEOUT 180)
add_test(NAME python.typecheck COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/typecheck.py ${PROJECT_SOURCE_DIR}
                                       ${CMAKE_BINARY_DIR}/mypy-cache)
set_tests_properties(python.typecheck PROPERTIES TIMEOUT 300)
