# Every fuzz target also built as a plain replayer of its seed corpus, with
# whatever compiler builds the tree: the release and sanitizer builds then run
# fuzz/corpus/<target>/ as regression tests, also where no fuzzing runtime is
# installed. Included from the tests.
file(GLOB ms_fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
foreach(src ${ms_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  set(target fuzz_replay_${name})
  add_executable(${target} ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay/replay_main.cpp)
  if(name MATCHES "^(request|relay_model|moderation|handover)")
    target_link_libraries(${target} PRIVATE matchcore)
  elseif(name MATCHES "^(host|admin)")
    target_link_libraries(${target} PRIVATE matchhost)
  elseif(name MATCHES "^client")
    target_link_libraries(${target} PRIVATE matchclient)
  else()
    target_link_libraries(${target} PRIVATE wire)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME fuzz_corpus.${name} COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 120)
endforeach()
