# The launcher program itself: a GUI-subsystem executable (no console window)
# carrying the application icon. Windows only.
if(WIN32)
  enable_language(RC)
  add_executable(launcher WIN32 ${CMAKE_CURRENT_SOURCE_DIR}/main_windows.cpp
                                ${CMAKE_CURRENT_SOURCE_DIR}/launcher.rc)
  # windres finds launcher.ico through the include path.
  target_include_directories(launcher PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(launcher PRIVATE launcher_text)
endif()
