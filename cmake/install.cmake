# Install rules and the Debian package. Included by the root CMakeLists.txt
# after every target is defined.
#   cmake --install build --prefix /usr/local     install by hand
#   make package                                  build/matchserver_<version>_<arch>.deb
# Components: server (programs, unit, man pages, docs) and client (the client
# library for C++ programs: headers, static libraries, CMake and pkg-config).
include(GNUInstallDirs)

foreach(program matchserver matchctl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/security.md ${PROJECT_SOURCE_DIR}/deploy/scaling.md
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/matchserver.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/matchserver/wireshark COMPONENT server)

if(WIN32)
  return()
endif()

# ---------------------------------------------------------------- client library
# Headers, static libraries, a CMake package (find_package(matchclient)) and a
# pkg-config file, for programs of their own that speak the protocol. The
# headers keep their tree paths under include/matchclient, so that
# "client/client.h" finds "wire/wire.h" as it does in the tree.
if(TARGET matchclient AND NOT MS_FUZZ AND NOT MS_SANITIZE)
  include(CMakePackageConfigHelpers)
  set(MS_CLIENT_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/matchclient)
  set(ms_client_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/matchclient)
  # libwire.a would be too generic a name beside other libraries.
  set_target_properties(wire PROPERTIES OUTPUT_NAME matchwire)

  install(TARGETS matchclient wire ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/client/client.h ${PROJECT_SOURCE_DIR}/client/wire_fields.h
          DESTINATION ${MS_CLIENT_INCLUDEDIR}/client COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/wire/wire.h ${PROJECT_SOURCE_DIR}/wire/stream.h
                ${PROJECT_SOURCE_DIR}/wire/messages.h
          DESTINATION ${MS_CLIENT_INCLUDEDIR}/wire COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/client.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)
  file(GLOB ms_client_examples ${PROJECT_SOURCE_DIR}/client/examples/*.cpp ${PROJECT_SOURCE_DIR}/client/examples/*.h)
  install(FILES ${ms_client_examples} ${PROJECT_SOURCE_DIR}/client/examples/CMakeLists.txt
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT client)

  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/matchclient/matchclient-config.cmake.in
                                ${CMAKE_BINARY_DIR}/matchclient/matchclient-config.cmake
                                INSTALL_DESTINATION ${ms_client_cmakedir}
                                PATH_VARS CMAKE_INSTALL_LIBDIR MS_CLIENT_INCLUDEDIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/matchclient/matchclient-config-version.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/matchclient/matchclient-config.cmake
                ${CMAKE_BINARY_DIR}/matchclient/matchclient-config-version.cmake
          DESTINATION ${ms_client_cmakedir} COMPONENT client)

  # The pkg-config file names the prefix, which is known only at install time.
  install(CODE "
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(MS_CLIENT_INCLUDEDIR \"${MS_CLIENT_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/matchclient.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/matchclient/matchclient.pc.in\" \"\${pc}\" @ONLY)
  " COMPONENT client)
endif()

# Man pages, compressed as Debian expects when gzip is at hand.
find_program(MS_GZIP gzip)
set(ms_man_pages)
foreach(page matchserver.1 matchctl.1)
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  if(MS_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND ${MS_GZIP} -9n -c ${source} > ${out}
                       DEPENDS ${source} VERBATIM)
    list(APPEND ms_man_pages ${out})
  else()
    list(APPEND ms_man_pages ${source})
  endif()
endforeach()
if(MS_GZIP)
  add_custom_target(man_pages ALL DEPENDS ${ms_man_pages})
endif()
install(FILES ${ms_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)

# The systemd unit names the installed binary, so it is written at install
# time, when the prefix is known (cpack installs with its own prefix).
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/deploy/matchserver.service\" unit)
  string(REPLACE \"/usr/bin/matchserver\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/matchserver\"
         unit \"\${unit}\")
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  message(STATUS \"Installing: \${dir}/matchserver.service\")
  file(WRITE \"\${dir}/matchserver.service\" \"\${unit}\")
" COMPONENT server)

# ---------------------------------------------------------------- Debian package

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME matchserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "matchserver developers")
set(CPACK_PACKAGE_CONTACT "matchserver developers <dev@matchserver.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multiplayer lobby and UDP relay server for Vantrel")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "matchserver developers <dev@matchserver.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "matchserver is the back end that Vantrel game clients reach on one port,\n"
       "by TCP for the lobby (rooms, search, attributes, events, room data) and by\n"
       "UDP for a relay of game datagrams between players. It keeps everything in\n"
       "memory. The package runs it as a hardened systemd service on port 7788 and\n"
       "ships matchctl, a health check and inspection tool, and the client\n"
       "library for C++ programs (headers, static libraries, CMake package and\n"
       "pkg-config file).")
# The maintainer scripts create the user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
find_program(MS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
