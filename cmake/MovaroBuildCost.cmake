# What a build costs: the linker, unity builds, debug information and optimisation of test code,
# precompiled headers. Nothing here changes what a program does, only how long it takes to build it.

include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MOVARO_HAVE_LLD)
if(MOVARO_HAVE_LLD)
  # Well over a hundred test programs link against large static module libraries.
  add_link_options(-fuse-ld=lld)
endif()

# A program that runs while building or checking (generators, linters): its speed does not matter.
function(movaro_build_tool target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1 -g0>)
  set_property(TARGET ${target} PROPERTY MOVARO_NO_PCH ON)
  set_property(TARGET ${target} PROPERTY MOVARO_BUILD_TOOL ON)
endfunction()

set(MOVARO_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

# All targets defined in dir and below.
function(_movaro_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _movaro_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets whose usage requirements reach target's own compilation: its direct links and what
# those pass on through their interfaces.
function(_movaro_usage_closure target out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  set(seen)
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    if(item MATCHES "^\\$<LINK_LIBRARY:[^,]*,(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Test code: line tables are enough for a failure's backtrace, and -Og keeps it quick to build.
function(_movaro_is_test_target target closure out)
  get_target_property(dir ${target} SOURCE_DIR)
  if(dir MATCHES "/(tests|testing)(/|$)" OR "GTest::gtest" IN_LIST closure)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# What the development build (RelWithDebInfo) compiles with, after the build type's own -O2 -g:
# production code keeps -O2 with line tables only; test code -Og with line tables.
set(MOVARO_PROD_FLAGS $<$<CONFIG:RelWithDebInfo>:-g1>)
set(MOVARO_TEST_FLAGS $<$<CONFIG:RelWithDebInfo>:-Og$<SEMICOLON>-g1>)

# One precompiled header per set of flags that GCC requires to match (-fPIC from Qt, GoogleTest's
# define, the optimisation and debug levels), built once by an empty anchor target and reused by
# every target of the same kind.
function(_movaro_pch_anchor kind out)
  set(anchor movaro_pch_${kind})
  if(NOT TARGET ${anchor})
    add_library(${anchor} OBJECT ${MOVARO_PCH_DIR}/anchor.cpp)
    set(headers ${MOVARO_PCH_DIR}/std.h)
    if(kind MATCHES "^qt")
      target_link_libraries(${anchor} PRIVATE Qt6::Core)
      list(APPEND headers ${MOVARO_PCH_DIR}/qt.h)
    endif()
    if(kind MATCHES "test$")
      target_link_libraries(${anchor} PRIVATE GTest::gtest)
      list(APPEND headers ${MOVARO_PCH_DIR}/test.h)
      target_compile_options(${anchor} PRIVATE ${MOVARO_TEST_FLAGS})
    else()
      target_compile_options(${anchor} PRIVATE ${MOVARO_PROD_FLAGS})
    endif()
    target_precompile_headers(${anchor} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
    # A precompiled header that ccache hands back from a build in another directory fails to load
    # ("PCH allocation failure"): these few are always compiled afresh.
    set_target_properties(${anchor} PROPERTIES CXX_COMPILER_LAUNCHER "")
    movaro_warnings(${anchor})
  endif()
  set(${out} ${anchor} PARENT_SCOPE)
endfunction()

# Sources of one program or library are compiled a few at a time in one unit: the headers they
# share (Qt, JSON, coroutines, GoogleTest) are read and their templates instantiated once per batch.
# Small batches keep every unit short.
set(MOVARO_UNITY_BATCH 4 CACHE STRING "Sources per unit of a unity build (0: no unity build)")

# Sources that are compiled on their own: the first ones are long to compile by themselves (a batch
# holding one would take well over 20 s), the others define a name of their own (in an anonymous
# namespace or as a static) that another source of the same target defines too.
set(_movaro_unity_alone
  app/core/runtime/connection_checker.cpp
  app/core/runtime/connection_check_line.cpp
  app/core/runtime/connection_check_proxy.cpp
  app/platform/macos/mac_tunnel_platform.cpp
  app/platform/macos/mac_tunnel_queries.cpp
  app/tests/adapters/mac_tunnel_platform_test.cpp
  app/tests/adapters/mac_tunnel_queries_test.cpp
  app/core/engine/default_movaro_engine.cpp
  app/core/engine/default_movaro_engine_actions.cpp
  app/core/engine/default_movaro_engine_start.cpp
  app/core/engine/default_movaro_engine_notifications.cpp
  app/core/update/update_center.cpp
  app/core/update/update_checker.cpp
  app/core/update/update_manifest.cpp
  app/core/subscription/subscription_repository.cpp
  app/platform/macos/url_test_config.cpp
  app/pages/subscription_flow.cpp
  app/pages/subscription_detail_sheet.cpp
  macos/Runner/tests/VpnChannelDispatchTest.cpp
  macos/Runner/tests/MenuBarControllerTest.cpp
  macos/Runner/tests/PhysicalProbeTest.cpp
  macos/Runner/tests/KeychainStoreTest.cpp
  standin/core/tests/share_links_test.cpp
  app/core/model/app_preferences.cpp
  app/core/model/connection_check.cpp
  app/core/model/failure.cpp
  app/core/model/http.cpp
  app/core/model/notification.cpp
  app/core/model/rules.cpp
  app/core/model/subscription.cpp
  app/core/model/tray.cpp
  app/core/model/tunnel.cpp
  app/core/runtime/default_clock_calibrator.cpp
  app/core/runtime/connection_control.cpp
  app/core/runtime/connection_drops.cpp
  app/core/runtime/runtime_texts.cpp
  app/core/selection/launch_auto_select.cpp
  app/core/storage/encrypted_file_state_store.cpp
  app/core/update/update_downloader.cpp
  app/platform/core_url_test_run.cpp
  app/platform/macos/tunnel_wire.cpp
  app/core/contracts/update/install_outcome.cpp
  app/tests/adapters/desktop_channels_test.cpp
  app/tests/adapters/secure_key_store_test.cpp
  app/tests/adapters/unsupported_test.cpp
  app/tests/adapters/url_test_config_test.cpp
  app/tests/config/kernel_config_text_test.cpp
  app/tests/engine/connection_check_facts_test.cpp
  app/tests/engine/held_rule_edits_test.cpp
  app/tests/engine/state_composer_test.cpp
  app/tests/l10n/catalogue_languages_test.cpp
  app/tests/parser/parser_functions_test.cpp
  app/tests/runtime/clock_math_test.cpp
  app/tests/runtime/connection_check_rules_test.cpp
  app/tests/runtime/connection_drops_test.cpp
  app/tests/runtime/notification_center_test.cpp
  app/tests/runtime/outbounds_fingerprint_test.cpp
  app/tests/storage/canonical_json_scan_test.cpp
  app/tests/subscription/status_line_parser_test.cpp
  macos/Runner/helper_client/HelperClientReport.cpp
  macos/Runner/shell/MenuBarController.cpp
  macos/Runner/probes/PhysicalProbeNet.cpp
  macos/Runner/standins/ProcessActivity.cpp
  macos/Runner/tests/ConflictRulesTest.cpp
  macos/Runner/tests/MainMenuTest.cpp
  macos/Runner/tests/MovaroDefaultsTest.cpp
  standin/core/parse_subscription_command.cpp
  standin/core/tcp_probe.cpp
  standin/macsim/ditto.cpp
  standin/macsim/ifconfig.cpp
  standin/macsim/osascript.cpp
  standin/macsim/route.cpp
  app/core/engine/metadata_backfill.cpp
  app/core/model/connection.cpp
  app/core/runtime/default_connection_service.cpp
  app/platform/macos/mac_secure_key_store.cpp
  app/tests/adapters/file_handoff_test.cpp
  app/tests/runtime/connection_control_test.cpp
  macos/Runner/shell/VpnChannel.cpp
  standin/macsim/codesign.cpp
  app/core/runtime/default_latency_service.cpp
)

# Whether moc has anything to do for target: what its automatic moc step looks at, that is its own
# sources and the headers beside them of the same name, holds a Qt meta-object macro or includes a
# moc output. Most targets, tests above all, have none, and the step costs them a scan and an empty
# source to compile. The answer is found when CMake runs: a first Q_OBJECT in such a target needs
# one more `cmake` run (else the link misses the class's vtable).
function(_movaro_needs_moc target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(pattern "Q_OBJECT|Q_GADGET|Q_NAMESPACE|#[ \t]*include[ \t]*[\"<][^\">]*(moc_[^\">]*|\\.moc)[\">]")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE file)
    if(NOT EXISTS ${file})
      # Generated while building: it cannot be read now.
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    set(files ${file})
    if(file MATCHES "^(.*)\\.(cpp|cc|cxx|c\\+\\+)$")
      foreach(ext h hh h++ hm hpp hxx in txx inl)
        foreach(base ${CMAKE_MATCH_1} ${CMAKE_MATCH_1}_p)
          if(EXISTS ${base}.${ext})
            list(APPEND files ${base}.${ext})
          endif()
        endforeach()
      endforeach()
    elseif(NOT file MATCHES "\\.(h|hh|h\\+\\+|hm|hpp|hxx|in|txx|inl)$")
      continue()
    endif()
    foreach(f IN LISTS files)
      file(STRINGS ${f} hits REGEX "${pattern}" LIMIT_COUNT 1)
      if(hits)
        set(${out} ON PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# Applied once at the end of the top-level list, to every target the project defines.
function(movaro_build_cost_finish)
  _movaro_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(use_pch OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT MOVARO_NO_PCH)
    set(use_pch ON)
  endif()
  # The clang build (fuzzing) stays as it is.
  set(use_unity OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND MOVARO_UNITY_BATCH GREATER 0)
    set(use_unity ON)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^movaro_pch_")
      continue()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      _movaro_needs_moc(${target} automoc)
      if(NOT automoc)
        set_target_properties(${target} PROPERTIES AUTOMOC OFF)
      endif()
    endif()
    if(use_unity)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MOVARO_UNITY_BATCH})
      # An included source counts as a header to GCC, which then reports every use of its own
      # anonymous namespace in a type.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
        cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE path)
        if(path IN_LIST _movaro_unity_alone)
          set_source_files_properties(${absolute} TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
    get_target_property(tool ${target} MOVARO_BUILD_TOOL)
    if(tool)
      continue()
    endif()
    _movaro_usage_closure(${target} closure)
    _movaro_is_test_target(${target} "${closure}" test)
    if(test)
      target_compile_options(${target} PRIVATE ${MOVARO_TEST_FLAGS})
    else()
      target_compile_options(${target} PRIVATE ${MOVARO_PROD_FLAGS})
    endif()

    get_target_property(no_pch ${target} MOVARO_NO_PCH)
    get_target_property(own_pch ${target} PRECOMPILE_HEADERS)
    if(NOT use_pch OR no_pch OR own_pch)
      continue()
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if("Qt6::Core" IN_LIST closure)
      set(kind qt)
    elseif(NOT pic)
      set(kind plain)
    else()
      continue()
    endif()
    if("GTest::gtest" IN_LIST closure)
      string(APPEND kind _test)
    elseif(test)
      continue()
    endif()
    _movaro_pch_anchor(${kind} anchor)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${anchor})
    # Most targets have nothing for moc, and loading the precompiled header costs an empty source
    # a few seconds; the few with moc output read their own headers.
    if(automoc)
      get_target_property(binary_dir ${target} BINARY_DIR)
      set_source_files_properties(${binary_dir}/${target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
