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
