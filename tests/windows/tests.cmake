# The Windows programs under Wine, as one ctest test. Not in the sanitizer
# build: the cross build does not depend on it, and once per run is enough.
if(NOT MS_SANITIZE)
  add_test(NAME windows_wine COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh)
  set_tests_properties(windows_wine PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
endif()
