# vyn_engine_bench(<target> [TOOLS <tool>...] [SOURCES <file>...] [LIBRARIES <lib>...])
#
# Makes the program <target> of bench/ (already added) one that starts
# the real engine through the system tests' harness
# (tests/system/EngineProcess.cpp): it builds after the engine and gets
# its path as VYN_ENGINE_PATH. Each host program in TOOLS is built first
# too, its path given as VYN_<NAME>_PATH (vynctl: VYN_CTL_PATH, vynweb:
# VYN_WEB_PATH, ...); where one of them is not built here, the program
# is left out of the default build. SOURCES are further files of the
# harness beside EngineProcess.cpp; LIBRARIES are linked.
function(vyn_engine_bench target)
  cmake_parse_arguments(PARSE_ARGV 1 BENCH "" "" "TOOLS;SOURCES;LIBRARIES")
  if(NOT TARGET ${target})
    return()
  endif()
  set(paths VYN_ENGINE_PATH="$<TARGET_FILE:vynengine>")
  foreach(tool ${BENCH_TOOLS})
    if(NOT TARGET ${tool})
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    string(REGEX REPLACE "^vyn" "" name ${tool})
    string(TOUPPER ${name} name)
    list(APPEND paths VYN_${name}_PATH="$<TARGET_FILE:${tool}>")
  endforeach()
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/system/EngineProcess.cpp ${BENCH_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/system)
  target_compile_definitions(${target} PRIVATE ${paths})
  if(BENCH_LIBRARIES)
    target_link_libraries(${target} PRIVATE ${BENCH_LIBRARIES})
  endif()
  add_dependencies(${target} vynengine ${BENCH_TOOLS})
endfunction()
