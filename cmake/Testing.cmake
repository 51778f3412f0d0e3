# GoogleTest: Debian's prebuilt libraries on Linux, built from Debian's sources
# for the Windows cross build.
if(CORVANE_WINDOWS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(CORVANE_GTEST gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(CORVANE_GTEST GTest::gtest GTest::gmock)
endif()

# corvane_test(name SOURCES a.cpp b.cpp LIBS lib... [ARGS arg...])
# One executable per package; ctest runs each through wine in the Windows build.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${CORVANE_GTEST} corvane_gtest_main)
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
