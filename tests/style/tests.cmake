# The sources stay formatted by the repository's .clang-format.
if(NOT MS_SANITIZE)
  add_test(NAME format_check COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/style/format_check.sh)
endif()
