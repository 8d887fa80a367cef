# The bundle-shaped tree of Movaro: Movaro.app/Contents/MacOS/movaro and, in
# Contents/Resources/helper, the installer with the helper, the engine, the launch daemon
# definition, the engine's BUILD_INFO and, in geo/, App's two rule-set lists, which the installed
# helper seeds its geo directory from. The SHA-256 of each packaged file is built into Movaro
# (movaro_helper_digests) so that the installer runs only what it verified.
set(MOVARO_BUNDLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/Movaro.app)
set(MOVARO_BUNDLE_HELPER_DIR ${MOVARO_BUNDLE_DIR}/Contents/Resources/helper)
set_target_properties(movaro PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MOVARO_BUNDLE_DIR}/Contents/MacOS)
configure_file(${CMAKE_BINARY_DIR}/generated/Info.plist ${MOVARO_BUNDLE_DIR}/Contents/Info.plist COPYONLY)

if(MOVARO_RELEASE_PATHS)
  set(layout ${CMAKE_CURRENT_SOURCE_DIR}/helper/layout-release.sh)
else()
  set(layout ${CMAKE_CURRENT_SOURCE_DIR}/helper/layout-development.sh)
endif()
file(READ ${layout} MOVARO_INSTALL_LAYOUT)
configure_file(helper/install-helper.sh.in ${CMAKE_CURRENT_BINARY_DIR}/install-helper.sh @ONLY)

set(geo_lists ${PROJECT_SOURCE_DIR}/app/assets/rulesets/geoip-cn.txt
  ${PROJECT_SOURCE_DIR}/app/assets/rulesets/geosite-cn.txt)
set(digests_cpp ${CMAKE_CURRENT_BINARY_DIR}/helper_digests.cpp)
add_custom_command(
  OUTPUT ${digests_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MOVARO_BUNDLE_HELPER_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/install-helper.sh ${MOVARO_BUNDLE_HELPER_DIR}/install-helper.sh
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:movaro-helper> ${MOVARO_BUNDLE_HELPER_DIR}/movaro-helper
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:movaro-core> ${MOVARO_BUNDLE_HELPER_DIR}/movaro-core
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_DIR:movaro-core>/BUILD_INFO ${MOVARO_BUNDLE_HELPER_DIR}/BUILD_INFO
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/helper/com.movaro.mobileclient.mac.helper.plist
          ${MOVARO_BUNDLE_HELPER_DIR}/com.movaro.mobileclient.mac.helper.plist
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MOVARO_BUNDLE_HELPER_DIR}/geo
  COMMAND ${CMAKE_COMMAND} -E copy ${geo_lists} ${MOVARO_BUNDLE_HELPER_DIR}/geo/
  COMMAND ${CMAKE_COMMAND} -DHELPER_DIR=${MOVARO_BUNDLE_HELPER_DIR} -DOUTPUT=${digests_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/helper/write_digests.cmake
  DEPENDS movaro-helper movaro-core ${CMAKE_CURRENT_BINARY_DIR}/install-helper.sh
          ${CMAKE_CURRENT_SOURCE_DIR}/helper/com.movaro.mobileclient.mac.helper.plist
          ${CMAKE_CURRENT_SOURCE_DIR}/helper/write_digests.cmake ${geo_lists}
  VERBATIM)
add_library(movaro_helper_digests STATIC ${digests_cpp} helper_client/HelperDigests.h)
target_include_directories(movaro_helper_digests PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/helper_client)
target_link_libraries(movaro_helper_digests PUBLIC Qt6::Core)
movaro_warnings(movaro_helper_digests)
