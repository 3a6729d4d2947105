# ztk_library(NAME <name> DESCRIPTION <text> SOURCES <files>... [TESTS <files>...]
#             [DEPS <ztk libraries>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the shared library <name> from SOURCES (paths relative to the calling folder, the
# library's folder, which is also its private include folder), gives it SONAME version 1,
# the alias ztk::<name>, install rules and a pkg-config file.  DEPS are the ztk libraries
# its public headers use.
#
# The objects are compiled once (<name>_objects) and linked twice: into the shared
# library, which exports only what the public headers declare, and into the static
# <name>_testkit, which the tests link.  Internal functions the tests reach (fault seams,
# replaceable file systems) are hidden in the shared library and linkable in the testkit.
# When tests are on, TESTS become the GoogleTest program <name>_tests, registered with
# CTest.
function(ztk_library)
  cmake_parse_arguments(ARG "" "NAME;DESCRIPTION" "SOURCES;TESTS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "ztk_library(${ARG_NAME}): name its SOURCES")
  endif()
  set(objects ${ARG_NAME}_objects)
  add_library(${objects} OBJECT ${ARG_SOURCES})
  string(TOUPPER ${ARG_NAME} up)
  target_compile_definitions(${objects} PRIVATE ${up}_BUILD ZTK_BUILDING_LIBRARY)
  target_include_directories(${objects}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/util)
  target_compile_features(${objects} PUBLIC cxx_std_20)
  ztk_warnings(${objects})
  set(dep_objects)
  set(dep_testkits)
  foreach(dep ${ARG_DEPS})
    list(APPEND dep_objects ${dep}_objects)
    list(APPEND dep_testkits ${dep}_testkit)
  endforeach()
  # Usage requirements (include folders, definitions) of what the objects use.
  target_link_libraries(${objects} PUBLIC ${dep_objects} PRIVATE ${ARG_PRIVATE_DEPS})

  add_library(${ARG_NAME} SHARED $<TARGET_OBJECTS:${objects}>)
  add_library(ztk::${ARG_NAME} ALIAS ${ARG_NAME})
  target_include_directories(${ARG_NAME}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The public headers use C++20 (std::span, designated initialisers): a consumer
  # configured for an older standard is raised to it.
  target_compile_features(${ARG_NAME} PUBLIC cxx_std_20)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # An installed library finds the ztk libraries it needs beside itself, wherever the
  # tree was put.
  set_target_properties(${ARG_NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARG_NAME} EXPORT ztkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  add_library(${ARG_NAME}_testkit STATIC $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${ARG_NAME}_testkit PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_features(${ARG_NAME}_testkit PUBLIC cxx_std_20)
  target_link_libraries(${ARG_NAME}_testkit PUBLIC ${dep_testkits} ${ARG_PRIVATE_DEPS})
  if(NOT ZTK_BUILD_TESTS)
    set_target_properties(${ARG_NAME}_testkit PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()

  # The .pc file finds its prefix from its own place, so an installed tree can move.  The
  # ztk libraries it needs are Requires (not Requires.private): a program linked with
  # `pkg-config --libs ztktran` alone gets every library whose headers it includes.
  file(RELATIVE_PATH ZTK_PC_RELPREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  set(ZTK_PC_NAME ${ARG_NAME})
  set(ZTK_PC_DESC "${ARG_DESCRIPTION}")
  string(JOIN " " ZTK_PC_REQUIRES ${ARG_DEPS})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ztk.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  if(ZTK_BUILD_TESTS)
    if(ARG_TESTS)
      add_executable(${ARG_NAME}_tests ${ARG_TESTS})
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME}_testkit ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      target_include_directories(${ARG_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/util
                                 ${PROJECT_SOURCE_DIR}/tests/support)
      target_compile_definitions(${ARG_NAME}_tests PRIVATE
        ZTK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZTK_BINARY_DIR="${PROJECT_BINARY_DIR}")
      ztk_warnings(${ARG_NAME}_tests)
      gtest_discover_tests(${ARG_NAME}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "ZTK_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZTK_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()

# Installed programs find the installed libraries from wherever the tree was put.
function(ztk_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

function(ztk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wconversion -Wsign-conversion -Wswitch-enum)
  # clang (the fuzz build) knows only the plain form of the shadowing warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(ZTK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 at -O3 (Release) reports -Wrestrict and -Warray-bounds inside libstdc++'s own
    # string and vector code (GCC bugs 105329 and 107852) for plain std::string operator+
    # and vector::insert calls; they stay warnings there instead of stopping the build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target}
                             PRIVATE "$<$<CONFIG:Release>:-Wno-error=restrict;-Wno-error=array-bounds>")
    endif()
  endif()
endfunction()

# ztk_subdirectories(<folder>...): adds each named sub-folder of the calling folder; each
# must exist.  A sub-folder that holds a CMakeLists.txt but is not named stops the
# configuration, so that a new component is never silently left out of the build.
function(ztk_subdirectories)
  foreach(d ${ARGN})
    add_subdirectory(${d})
  endforeach()
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(e ${entries})
    get_filename_component(name ${e} NAME)
    if(IS_DIRECTORY ${e} AND EXISTS ${e}/CMakeLists.txt AND NOT name IN_LIST ARGN)
      message(FATAL_ERROR "${e} has a CMakeLists.txt but is not named in "
                          "${CMAKE_CURRENT_LIST_FILE}: add it to the ztk_subdirectories() list")
    endif()
  endforeach()
endfunction()
