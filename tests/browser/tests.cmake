# The status page in headless Chromium against the real server. Skipped (77)
# where chromium is missing, except under CI. The page is the same in every
# build, so the sanitizer build leaves it out. Its screenshot is kept in
# test-artifacts/ of the build folder.

set(ms_browser_tests ${CMAKE_CURRENT_LIST_DIR})

if(NOT MS_SANITIZE AND TARGET matchserver)
  add_test(NAME browser.status_page
           COMMAND python3 ${ms_browser_tests}/status_page_test.py $<TARGET_FILE:matchserver>
                   ${CMAKE_BINARY_DIR}/test-artifacts)
  set_tests_properties(browser.status_page PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  add_test(NAME browser.moderation_page
           COMMAND python3 ${ms_browser_tests}/moderation_page_test.py $<TARGET_FILE:matchserver>
                   ${CMAKE_BINARY_DIR}/test-artifacts)
  set_tests_properties(browser.moderation_page PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
