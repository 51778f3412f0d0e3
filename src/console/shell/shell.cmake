# The console's window shell pieces: the application icon and the build's
# single-instance key (both platforms); on Linux the GTK 3 + WebKit2GTK 4.1 +
# Ayatana AppIndicator shell (GTK and WebKit headers stay inside
# shell_posix.cpp), on Windows the WebView2 + tray shell (shell_win.cpp) with the
# icon as a resource; either is linked into the console program.

# The single-instance key: every copy of one build carries it; a second launch
# seals its message to the running console under it.
set(CORVANE_INSTANCE_KEY "cvn1-7Kq2VwZr9Lx4Tb8Hd3Mf6Pj0Ys5"
    CACHE STRING "Single-instance key of the console build (32 printable ASCII characters)")
string(LENGTH "${CORVANE_INSTANCE_KEY}" _corvane_key_length)
if(NOT _corvane_key_length EQUAL 32 OR NOT CORVANE_INSTANCE_KEY MATCHES "^[ -~]+$")
  message(FATAL_ERROR "CORVANE_INSTANCE_KEY must be exactly 32 printable ASCII characters "
                      "(it has ${_corvane_key_length} characters)")
endif()

set(_corvane_shell_gen ${CMAKE_BINARY_DIR}/generated/console)
file(MAKE_DIRECTORY ${_corvane_shell_gen})

# The key as a C++ string literal.
string(REPLACE "\\" "\\\\" CORVANE_INSTANCE_KEY_LITERAL "${CORVANE_INSTANCE_KEY}")
string(REPLACE "\"" "\\\"" CORVANE_INSTANCE_KEY_LITERAL "${CORVANE_INSTANCE_KEY_LITERAL}")
file(CONFIGURE OUTPUT ${_corvane_shell_gen}/instance_key.cpp CONTENT
"// Generated from the CORVANE_INSTANCE_KEY build setting. Do not edit.
#include \"console/shell/instance_message.hpp\"

namespace corvane::console {
std::string_view BuildInstanceKey() { return \"@CORVANE_INSTANCE_KEY_LITERAL@\"; }
}  // namespace corvane::console
" @ONLY)

# The icon, embedded at configure time (it changes only with its artwork).
set(_corvane_icon ${CMAKE_CURRENT_LIST_DIR}/icon/corvane.ico)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_corvane_icon})
execute_process(
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_corvane_shell_gen}/icon_files.cpp -DINPUTS=${_corvane_icon}
          -DHEADER=console/shell/app_icon.hpp -DNAMESPACE=corvane::console -DFUNCTION=FindIconFile
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  RESULT_VARIABLE _corvane_icon_result)
if(NOT _corvane_icon_result EQUAL 0)
  message(FATAL_ERROR "embedding the console icon failed")
endif()

target_sources(corvane_console_core PRIVATE ${_corvane_shell_gen}/instance_key.cpp
                                            ${_corvane_shell_gen}/icon_files.cpp)

if(CORVANE_WINDOWS)
  add_library(corvane_shell_win STATIC ${CMAKE_CURRENT_LIST_DIR}/shell_win.cpp)
  target_link_libraries(corvane_shell_win PUBLIC corvane_console_core ole32 shlwapi shell32 user32)
  if(TARGET console)
    target_sources(console PRIVATE ${CMAKE_CURRENT_LIST_DIR}/console.rc)
    # A window program: started from Explorer or the Start menu it opens no
    # console window beside its own (it joins its starter's console to print).
    target_link_options(console PRIVATE -mwindows)
    corvane_version_resource(console "Corvane console")
    target_link_libraries(console PRIVATE corvane_shell_win)
    target_compile_definitions(console PRIVATE CORVANE_NATIVE_SHELL=1)
  endif()
  return()
endif()

option(CORVANE_NATIVE_SHELL "Build the console's GTK window shell on Linux" ON)
if(NOT CORVANE_NATIVE_SHELL)
  return()
endif()

pkg_check_modules(CORVANE_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1
                  ayatana-appindicator3-0.1)
add_library(corvane_shell_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/shell_posix.cpp)
target_link_libraries(corvane_shell_gtk PUBLIC corvane_console_core PRIVATE PkgConfig::CORVANE_GTK)

if(TARGET console)
  target_link_libraries(console PRIVATE corvane_shell_gtk)
  target_compile_definitions(console PRIVATE CORVANE_NATIVE_SHELL=1)

  # A notification-area host's watcher for the test's private session bus.
  add_executable(tray_watcher ${PROJECT_SOURCE_DIR}/tests/shell/tray_watcher_posix.cpp)
  target_link_libraries(tray_watcher PRIVATE PkgConfig::CORVANE_GTK)
  add_dependencies(console tray_watcher)

  # The shell as a person sees it: a virtual screen with a window manager, a
  # private session bus with and without a tray host, the real program
  # (tests/shell/native_shell_linux.sh).
  add_test(NAME console_native_shell
           COMMAND ${PROJECT_SOURCE_DIR}/tests/shell/native_shell_linux.sh $<TARGET_FILE:console>
                   ${CMAKE_BINARY_DIR}/screenshots $<TARGET_FILE:tray_watcher>)
  # GTK and WebKit keep caches for the life of the process; leaks at exit are theirs.
  set_tests_properties(console_native_shell PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
