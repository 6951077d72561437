# Shared rules for the project's libraries, tests and install package.

option(VEK_WERROR "Treat compiler warnings as errors (CI turns this on)" OFF)

if(VEK_SANITIZE)
  add_compile_options(-fsanitize=${VEK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VEK_SANITIZE})
endif()

set(VEK_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set_property(GLOBAL PROPERTY VEK_INSTALLED_TARGETS "")

# Installed programs find the installed libraries beside them, from whatever prefix.
file(RELATIVE_PATH _vek_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/${_vek_bin_to_lib}")
unset(_vek_bin_to_lib)

# The project's warnings, on one target. vek_add_library and vek_add_gtest call it;
# vek_apply_warnings gives them to every other target of the build.
function(vek_target_warnings target)
  get_target_property(done ${target} VEK_WARNINGS)
  if(done)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VEK_WERROR}>:-Werror>)
  set_property(TARGET ${target} PROPERTY VEK_WARNINGS ON)
endfunction()

# vek_apply_warnings(DIRECTORY): every compiled target made in DIRECTORY or below it.
function(vek_apply_warnings directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      vek_target_warnings(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vek_apply_warnings(${subdirectory})
  endforeach()
endfunction()

# vek_add_library(NAME ROOT <External|Platform> [LINK_ONLY] SOURCES ... HEADERS ...)
# A shared library whose public headers are included as <NAME/Header.h>. Each one is a
# component of the installed package (find_package(vekPlatform COMPONENTS NAME)).
# LINK_ONLY: installed for the libraries that link it, but no host includes its headers, so
# they are not installed and the installed target names no include folder.
function(vek_add_library name)
  cmake_parse_arguments(ARG "LINK_ONLY" "ROOT" "SOURCES;HEADERS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES} ${ARG_HEADERS})
  add_library(vek::${name} ALIAS ${name})
  vek_target_warnings(${name})
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name} PRIVATE ${upper}_BUILDING)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${VEK_SOURCE_ROOT}/Source/${ARG_ROOT}>)
  if(NOT ARG_LINK_ONLY)
    target_include_directories(${name} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
  # Installed, each library finds the others in its own folder.
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} EXPORT vekPlatform-${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT ARG_LINK_ONLY)
    foreach(header IN LISTS ARG_HEADERS)
      get_filename_component(subdir ${header} DIRECTORY)
      install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name}/${subdir})
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY VEK_INSTALLED_TARGETS ${name})
endfunction()

# Writes the C++ block of README.md marked <!-- test: name --> to output, so that the build compiles
# the README's own text; the project is configured again when the README changes.
function(vek_readme_cpp_block name output)
  set(readme ${VEK_SOURCE_ROOT}/README.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
  file(READ ${readme} text)
  set(marker "<!-- test: ${name} -->\n```cpp\n")
  string(FIND "${text}" "${marker}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no block marked ${name}")
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR start "${start} + ${length}")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n```" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" 0 ${end} code)
  file(CONFIGURE OUTPUT ${output} CONTENT "${code}" @ONLY)
endfunction()

# vek_add_header_library(NAME HEADERS ...)
# A header-only library whose headers sit in include/NAME/ of its folder and are included
# as <NAME/Header.h>; that include root holds nothing else, so a target linking it sees no
# other library's headers. It is a component of the installed package like the others.
function(vek_add_header_library name)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  add_library(${name} INTERFACE)
  add_library(vek::${name} ALIAS ${name})
  target_include_directories(${name} INTERFACE
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${name} EXPORT vekPlatform-${name}Targets)
  list(TRANSFORM ARG_HEADERS PREPEND include/${name}/)
  install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})
  set_property(GLOBAL APPEND PROPERTY VEK_INSTALLED_TARGETS ${name})
endfunction()

# vek_add_gtest(NAME SOURCES ... LIBS ... [TSAN] [LABELS ...])
# One test executable; every test case runs in its own process under CTest.
# TSAN marks it for the ThreadSanitizer run of the test command.
function(vek_add_gtest name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vek_target_warnings(${name})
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

# How the package config finds an outside package that a library's link names as
# <Package>::<target>; a package not listed here is found by its name alone.
set(VEK_PACKAGE_VERSION_Boost 1.81)
set(VEK_PACKAGE_VERSION_OpenSSL 3)
# Boost's targets are its components (Boost::system -> COMPONENTS system).
set(VEK_PACKAGE_TARGETS_ARE_COMPONENTS_Boost ON)

# Appends `library` to the list named by `out`, after the libraries it links.
function(_vek_order_libraries library out)
  set(result ${${out}})
  if(library IN_LIST result)
    return()
  endif()
  foreach(dependency IN LISTS _vek_requires_${library})
    _vek_order_libraries(${dependency} result)
  endforeach()
  list(APPEND result ${library})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Writes vekPlatformComponents.cmake: the libraries in link order, the libraries each one
# needs, and the outside packages its headers and link need.
function(_vek_write_component_table file)
  get_property(libraries GLOBAL PROPERTY VEK_INSTALLED_TARGETS)
  set(packages "")
  foreach(library IN LISTS libraries)
    get_target_property(links ${library} LINK_LIBRARIES)
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    set(_vek_requires_${library} "")
    set(_vek_packages_${library} "")
    foreach(item IN LISTS links interface)
      if(NOT item OR item MATCHES "-NOTFOUND$")
        continue()
      endif()
      if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(item MATCHES "^vek::(.+)$")
        set(item ${CMAKE_MATCH_1})
      endif()
      if(item IN_LIST libraries)
        list(APPEND _vek_requires_${library} ${item})
      elseif(item MATCHES "^([A-Za-z0-9_]+)::(.+)$")
        set(package ${CMAKE_MATCH_1})
        list(APPEND _vek_packages_${library} ${package})
        list(APPEND packages ${package})
        if(VEK_PACKAGE_TARGETS_ARE_COMPONENTS_${package} AND NOT CMAKE_MATCH_2 STREQUAL "headers")
          list(APPEND _vek_components_${package} ${CMAKE_MATCH_2})
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _vek_requires_${library})
    list(REMOVE_DUPLICATES _vek_packages_${library})
  endforeach()

  set(order "")
  foreach(library IN LISTS libraries)
    _vek_order_libraries(${library} order)
  endforeach()

  set(text "# Generated by the build: the package's components and what each needs.\n")
  string(APPEND text "set(_vekPlatform_libraries ${order})\n")
  foreach(library IN LISTS order)
    string(APPEND text "set(_vekPlatform_${library}_requires ${_vek_requires_${library}})\n")
    string(APPEND text "set(_vekPlatform_${library}_packages ${_vek_packages_${library}})\n")
  endforeach()
  list(REMOVE_DUPLICATES packages)
  foreach(package IN LISTS packages)
    set(arguments ${package} ${VEK_PACKAGE_VERSION_${package}})
    if(_vek_components_${package})
      list(REMOVE_DUPLICATES _vek_components_${package})
      list(APPEND arguments COMPONENTS ${_vek_components_${package}})
    endif()
    string(REPLACE ";" " " arguments "${arguments}")
    string(APPEND text "set(_vekPlatform_package_${package} ${arguments})\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

function(vek_install_package)
  include(CMakePackageConfigHelpers)
  set(destination ${CMAKE_INSTALL_LIBDIR}/cmake/vekPlatform)
  get_property(libraries GLOBAL PROPERTY VEK_INSTALLED_TARGETS)
  foreach(library IN LISTS libraries)
    install(EXPORT vekPlatform-${library}Targets NAMESPACE vek:: DESTINATION ${destination})
  endforeach()
  _vek_write_component_table(${CMAKE_BINARY_DIR}/vekPlatformComponents.cmake)
  configure_package_config_file(${VEK_SOURCE_ROOT}/cmake/vekPlatformConfig.cmake.in
    ${CMAKE_BINARY_DIR}/vekPlatformConfig.cmake
    INSTALL_DESTINATION ${destination})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/vekPlatformConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES
    ${CMAKE_BINARY_DIR}/vekPlatformConfig.cmake
    ${CMAKE_BINARY_DIR}/vekPlatformConfigVersion.cmake
    ${CMAKE_BINARY_DIR}/vekPlatformComponents.cmake
    DESTINATION ${destination})
endfunction()
