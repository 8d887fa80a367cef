# Shared build conventions: warnings, module libraries of App, test executables.

function(movaro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(MOVARO_SANITIZE)
    # GCC's flow analysis reports false "maybe uninitialized" inside the standard library once the
    # sanitizers instrument it.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# Adds every child directory that has its own CMakeLists.txt, so a new module
# directory needs no edit of its parent.
function(movaro_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# One module of App: a static, position-independent library that the shared
# library movaro_app links and that tests link directly. Modules name the modules
# they use in DEPS, plainly.
# movaro_app_module(<target> SOURCES ... [DEPS ...])
function(movaro_app_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON AUTOMOC ON)
  # generated/: the version header made from the build settings.
  target_include_directories(${name} PUBLIC ${MOVARO_APP_ROOT} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  movaro_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY MOVARO_APP_MODULES ${name})
endfunction()

# A GoogleTest executable registered with CTest.
# movaro_test(<target> SOURCES ... [DEPS ...] LABELS ... [GUI|PLAIN])
#   default: a QCoreApplication exists while the tests run
#   GUI:     a QApplication on the offscreen platform
#   PLAIN:   no Qt at all (helper, stand-ins)
function(movaro_test name)
  if(NOT MOVARO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "GUI;PLAIN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  if(T_GUI)
    set(main movaro_test_main_gui)
  elseif(T_PLAIN)
    set(main GTest::gtest_main)
  else()
    set(main movaro_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} ${main} GTest::gtest GTest::gmock)
  movaro_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MOVARO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# A Google Benchmark program, built by the `bench` target only.
# movaro_bench(<target> SOURCES ... [DEPS ...])
function(movaro_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  movaro_warnings(${name})
  add_dependencies(bench ${name})
  set_property(GLOBAL APPEND PROPERTY MOVARO_BENCHMARKS ${name})
endfunction()
