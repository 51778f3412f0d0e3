# The console's page and program: the files under web/ are embedded into the
# console library as byte arrays by cmake/EmbedFiles.cmake (rerun whenever a
# file changes), and the console executable is built from main.cpp.

set(CORVANE_WEB_FILES
    ${CMAKE_CURRENT_LIST_DIR}/web/index.html
    ${CMAKE_CURRENT_LIST_DIR}/web/app.js
    ${CMAKE_CURRENT_LIST_DIR}/web/style.css
    ${CMAKE_CURRENT_LIST_DIR}/web/bridge-common.js
    ${CMAKE_CURRENT_LIST_DIR}/web/bridge-http.js
    ${CMAKE_CURRENT_LIST_DIR}/web/bridge-native.js)
set(CORVANE_WEB_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/web_files.cpp)
string(REPLACE ";" "|" CORVANE_WEB_INPUTS "${CORVANE_WEB_FILES}")
add_custom_command(
  OUTPUT ${CORVANE_WEB_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CORVANE_WEB_SOURCE} -DINPUTS=${CORVANE_WEB_INPUTS}
          -DHEADER=console/web/web_assets.hpp -DNAMESPACE=corvane::console -DFUNCTION=FindWebFile
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  DEPENDS ${CORVANE_WEB_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  COMMENT "Embedding the console's page"
  VERBATIM)
target_sources(corvane_console_core PRIVATE ${CORVANE_WEB_SOURCE})

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  add_executable(console ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(console PRIVATE corvane_console_core)
endif()
