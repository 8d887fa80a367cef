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

# The exit status that tells CTest a test program skipped (kSkippedExitCode in testing/test_run.h).
set(MOVARO_TEST_SKIP_CODE 77)

# Sets <var> to the TIMEOUT of a test whose limit is <seconds> in a plain build. The limit guards
# against a hung test; sanitized programs, and the scripts that start many sanitized processes, run
# several times slower when the whole suite shares the machine. Every test with a TIMEOUT takes it
# from here.
function(movaro_time_limit var seconds)
  if(MOVARO_SANITIZE)
    math(EXPR seconds "${seconds} * 3")
  endif()
  set(${var} ${seconds} PARENT_SCOPE)
endfunction()

# A GoogleTest executable registered with CTest. A run in which a test skipped and none failed
# exits with the skip code (testing/test_run.h), so that CTest reports the program as skipped.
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
    set(main movaro_test_main_plain)
  else()
    set(main movaro_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} ${main} GTest::gtest GTest::gmock)
  movaro_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  movaro_time_limit(T_TIMEOUT ${T_TIMEOUT})
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE ${MOVARO_TEST_SKIP_CODE}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MOVARO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# A Google Benchmark program, built with everything else so that it cannot rot; only the `bench`
# target (./dev bench) runs it.
# movaro_bench(<target> SOURCES ... [DEPS ...])
function(movaro_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  movaro_warnings(${name})
  add_dependencies(bench ${name})
  set_property(GLOBAL APPEND PROPERTY MOVARO_BENCHMARKS ${name})
endfunction()

# A fuzz target: an entry file that defines LLVMFuzzerTestOneInput, and folders of inputs.
# With MOVARO_FUZZ: the libFuzzer program movaro_<name>_fuzz (target `fuzz`), listed in
# fuzz-targets/ for ./dev fuzz with its corpus folders and the longest input worth trying.
# Otherwise: movaro_<name>_corpus, which runs the entry once on every input, registered with CTest.
# movaro_fuzz_target(<name> SOURCES ... [DEPS ...] CORPUS <dir>... MAX_LEN <bytes>)
function(movaro_fuzz_target name)
  cmake_parse_arguments(F "" "MAX_LEN" "SOURCES;DEPS;CORPUS" ${ARGN})
  if(MOVARO_FUZZ)
    set(target movaro_${name}_fuzz)
    add_executable(${target} EXCLUDE_FROM_ALL ${F_SOURCES})
    target_link_libraries(${target} PRIVATE ${F_DEPS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    movaro_warnings(${target})
    add_dependencies(fuzz ${target})
    list(JOIN F_CORPUS " " corpus)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name}
      CONTENT "binary=$<TARGET_FILE:${target}>\ncorpus=${corpus}\nmax_len=${F_MAX_LEN}\n")
  elseif(MOVARO_BUILD_TESTS)
    set(target movaro_${name}_corpus)
    add_executable(${target} ${F_SOURCES})
    target_link_libraries(${target} PRIVATE ${F_DEPS} movaro_fuzz_replay_main)
    movaro_warnings(${target})
    add_test(NAME ${target} COMMAND ${target} ${F_CORPUS})
    movaro_time_limit(limit 300)
    set_tests_properties(${target} PROPERTIES LABELS fuzz-corpus TIMEOUT ${limit}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
endfunction()
