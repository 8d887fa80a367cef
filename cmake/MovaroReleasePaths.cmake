# Release paths: the real macOS paths, with every development variable of the README's table and the
# sandbox's proxy finder compiled out. Development paths relocate them under MOVARO_DEV_ROOT; they
# are a choice a configuration makes explicitly (./dev does, for its builds and the tests').
#
# movaro_release_paths(<out> <asked> <build type> <multi-config>)
#   asked: MOVARO_RELEASE_PATHS as given. A Release or MinSizeRel build, and a generator that picks
#   its configuration only when building, take the release paths whatever they are given.
function(movaro_release_paths out asked build_type multi_config)
  string(TOUPPER "${build_type}" type)
  if(asked)
    set(${out} ON PARENT_SCOPE)
  elseif(multi_config OR type STREQUAL "RELEASE" OR type STREQUAL "MINSIZEREL")
    if(multi_config)
      set(what "a multi-configuration generator")
    else()
      set(what "a ${build_type} build")
    endif()
    message(WARNING "MOVARO_RELEASE_PATHS=OFF is ignored: ${what} takes the release paths")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()
