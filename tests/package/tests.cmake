# The client library as other programs use it: the example built by the tree,
# the installed CMake package and pkg-config file, and the Debian package.
# The release build only: the sanitizer build installs nothing.
if(NOT MS_SANITIZE AND TARGET matchclient_quickstart AND TARGET matchserver)
  set(ms_package_test ${CMAKE_CURRENT_LIST_DIR}/client_package_test.py)
  set(ms_package_args ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR} $<TARGET_FILE:matchserver>)
  add_test(NAME package.client_example
           COMMAND python3 ${ms_package_test} example ${ms_package_args} $<TARGET_FILE:matchclient_quickstart>)
  foreach(mode cmake pkgconfig deb)
    add_test(NAME package.client_${mode} COMMAND python3 ${ms_package_test} ${mode} ${ms_package_args})
  endforeach()
  set_tests_properties(package.client_example package.client_cmake package.client_pkgconfig
                       package.client_deb PROPERTIES TIMEOUT 300)
endif()
