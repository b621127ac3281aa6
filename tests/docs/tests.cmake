# docs/protocol.md against the code: its byte examples are regenerated from a
# session through the core and must match, and its constant and layout tables
# are compared with wire/wire.h and the encoders' output.
if(TARGET protocol_examples)
  add_test(NAME docs.protocol_examples_current
           COMMAND protocol_examples --check ${PROJECT_SOURCE_DIR}/docs/protocol.md)
  set_tests_properties(docs.protocol_examples_current PROPERTIES TIMEOUT 60)
endif()
if(TARGET protocol_doc)
  ms_test_program(docs protocol_doc wire)
  target_compile_definitions(docs_tests PRIVATE SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# docs/client.md against both clients: the Python tables by introspection,
# the C++ ones compiled against the installed headers (the release build
# only: the sanitizer build installs nothing).
add_test(NAME docs.client_python COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/client_doc_test.py python
                                         ${PROJECT_SOURCE_DIR})
set_tests_properties(docs.client_python PROPERTIES TIMEOUT 300)
if(TARGET matchclient AND NOT MS_SANITIZE)
  add_test(NAME docs.client_cpp COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/client_doc_test.py cpp
                                        ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(docs.client_cpp PROPERTIES TIMEOUT 300)
endif()

# The host's documents against the programs: the options of --help, the man
# page and protocol.md; the keys of /status and docs/host-view.md; README's
# sample counts.
add_test(NAME docs.readme_samples COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/docs_agree_test.py readme
                                          ${PROJECT_SOURCE_DIR})
if(TARGET matchserver)
  add_test(NAME docs.options_one_list COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/docs_agree_test.py options
                                              $<TARGET_FILE:matchserver> ${PROJECT_SOURCE_DIR})
  add_test(NAME docs.host_view_keys COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/docs_agree_test.py host-view
                                            $<TARGET_FILE:matchserver> ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs.options_one_list docs.host_view_keys PROPERTIES TIMEOUT 60)
endif()
