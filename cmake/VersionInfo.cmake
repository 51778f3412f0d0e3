# The product's version in one place: the project's VERSION, which must be
# the version the programs report (meta::kVersion); and on Windows a version
# resource per program, so Explorer shows product, version and description.

file(STRINGS ${PROJECT_SOURCE_DIR}/src/common/meta/meta.hpp _corvane_meta_version
     REGEX "kVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _corvane_meta_version "${_corvane_meta_version}")
if(NOT _corvane_meta_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "meta::kVersion (${_corvane_meta_version}) and the project's VERSION "
                      "(${PROJECT_VERSION}) differ")
endif()

# corvane_version_resource(target "description"): the target's file
# properties on Windows; nothing elsewhere.
function(corvane_version_resource target description)
  if(NOT CORVANE_WINDOWS)
    return()
  endif()
  set(CORVANE_VI_NAME ${target})
  set(CORVANE_VI_FILE ${target}.exe)
  set(CORVANE_VI_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/generated/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
