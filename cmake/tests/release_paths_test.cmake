# cmake -P: which configurations take the release paths.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../MovaroReleasePaths.cmake)

set(failures 0)
# asked | build type | multi-config | expected
foreach(row
    "ON|Debug|OFF|ON"
    "ON||OFF|ON"
    "OFF|RelWithDebInfo|OFF|OFF"
    "OFF|Debug|OFF|OFF"
    "OFF||OFF|OFF"
    "OFF|Release|OFF|ON"
    "OFF|release|OFF|ON"
    "OFF|MinSizeRel|OFF|ON"
    "|Release|OFF|ON"
    "OFF||ON|ON")
  string(REPLACE "|" ";" cells "${row}")
  list(GET cells 0 asked)
  list(GET cells 1 type)
  list(GET cells 2 multi)
  list(GET cells 3 expected)
  movaro_release_paths(got "${asked}" "${type}" "${multi}")
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "asked '${asked}', build type '${type}', multi-config ${multi}: ${got}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} configuration(s) took the wrong paths")
endif()
