# Shared rules for the project's libraries, tests and install package.

add_compile_options(-Wall -Wextra)
if(VEK_SANITIZE)
  add_compile_options(-fsanitize=${VEK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VEK_SANITIZE})
endif()

set(VEK_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set_property(GLOBAL PROPERTY VEK_INSTALLED_TARGETS "")

# vek_add_library(NAME ROOT <External|Platform> SOURCES ... HEADERS ...)
# A shared library whose public headers are included as <NAME/Header.h>.
function(vek_add_library name)
  cmake_parse_arguments(ARG "" "ROOT" "SOURCES;HEADERS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES} ${ARG_HEADERS})
  add_library(vek::${name} ALIAS ${name})
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name} PRIVATE ${upper}_BUILDING)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${VEK_SOURCE_ROOT}/Source/${ARG_ROOT}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${name} EXPORT vekPlatformTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(header IN LISTS ARG_HEADERS)
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name}/${subdir})
  endforeach()
endfunction()

# vek_add_gtest(NAME SOURCES ... LIBS ... [TSAN] [LABELS ...])
# One test executable; every test case runs in its own process under CTest.
# TSAN marks it for the ThreadSanitizer run of the test command.
function(vek_add_gtest name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${VEK_SOURCE_ROOT}/Tests/Support)
  target_compile_definitions(${name} PRIVATE
    VEK_SHARED_DIR="${VEK_SOURCE_ROOT}/../shared"
    VEK_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(vek_tsan_tests ${name})
  endif()
  set(properties TIMEOUT 300)
  if(labels)
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

function(vek_install_package)
  include(CMakePackageConfigHelpers)
  install(EXPORT vekPlatformTargets NAMESPACE vek:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vekPlatform)
  configure_package_config_file(${VEK_SOURCE_ROOT}/cmake/vekPlatformConfig.cmake.in
    ${CMAKE_BINARY_DIR}/vekPlatformConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vekPlatform)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/vekPlatformConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/vekPlatformConfig.cmake ${CMAKE_BINARY_DIR}/vekPlatformConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vekPlatform)
endfunction()
