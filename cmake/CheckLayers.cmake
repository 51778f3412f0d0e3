# Fails when a source file includes a header of a layer above its own.
#
#   cmake -DROOT=<src folder> -P CheckLayers.cmake
#
# The layers, lowest first: base, platform, common, then the two programs
# (agent, console, server), which may include everything below them but not
# each other. Only quoted includes of the form "layer/..." are looked at; system
# and library headers are not ours to rank.
#
# Inside the server the parts rank the same way: store and accounts at the
# bottom (the store knows nothing of requests), relay above them, api and
# admin above those, and the files at server/'s top (the run's wiring) above
# every part.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<src folder> -P CheckLayers.cmake")
endif()

get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(rank_base 0)
set(rank_platform 1)
set(rank_common 2)
set(rank_agent 3)
set(rank_console 3)
set(rank_server 3)
set(layers base platform common agent console server)

set(server_rank_store 0)
set(server_rank_accounts 0)
set(server_rank_relay 1)
set(server_rank_api 2)
set(server_rank_admin 2)
set(server_rank_top 3)

# The server part a path below src/ belongs to ("top" for server/'s own files).
function(server_part path out)
  if(path MATCHES "^server/([a-z_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} top PARENT_SCOPE)
  endif()
endfunction()

set(violations "")
set(checked 0)
foreach(layer ${layers})
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.hpp
       ${ROOT}/${layer}/*.h)
  foreach(file ${files})
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*$" "\\1" target "${line}")
      if(NOT DEFINED rank_${target})
        continue()
      endif()
      if(rank_${target} GREATER rank_${layer}
         OR (rank_${target} EQUAL rank_${layer} AND NOT target STREQUAL layer))
        string(STRIP "${line}" line)
        list(APPEND violations "${file} (${layer}) includes ${line}")
      elseif(layer STREQUAL "server" AND target STREQUAL "server")
        server_part("${file}" from)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]*)\".*$" "\\1" header "${line}")
        server_part("${header}" to)
        if(DEFINED server_rank_${from} AND DEFINED server_rank_${to}
           AND (server_rank_${to} GREATER server_rank_${from}
                OR (server_rank_${to} EQUAL server_rank_${from} AND NOT to STREQUAL from)))
          string(STRIP "${line}" line)
          list(APPEND violations "${file} (server/${from}) includes ${line}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source files under ${ROOT}")
endif()
if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n  " text "${violations}")
  message(FATAL_ERROR "${count} include(s) reach a layer above their own:\n  ${text}")
endif()
message(STATUS "layers: ${checked} files, every include points down or sideways within its layer")
