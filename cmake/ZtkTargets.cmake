# ztk_library(NAME <name> DESCRIPTION <text> [DEPS <targets>...] [PC_REQUIRES <pkgs>...])
#
# Builds the shared library <name> from every *.cpp of the calling folder except the
# *_test.cpp files, gives it SONAME version 1, the alias ztk::<name>, install rules and a
# pkg-config file.  When tests are on, the folder's *_test.cpp files become the GoogleTest
# program <name>_tests, registered with CTest.
function(ztk_library)
  cmake_parse_arguments(ARG "" "NAME;DESCRIPTION" "DEPS;PRIVATE_DEPS;PC_REQUIRES;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(${ARG_NAME} SHARED ${srcs})
  add_library(ztk::${ARG_NAME} ALIAS ${ARG_NAME})
  string(TOUPPER ${ARG_NAME} up)
  target_compile_definitions(${ARG_NAME} PRIVATE ${up}_BUILD ZTK_BUILDING_LIBRARY)
  target_include_directories(${ARG_NAME}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/util)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ztk_warnings(${ARG_NAME})
  set_target_properties(${ARG_NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${ARG_NAME} EXPORT ztkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # The .pc file finds its prefix from its own place, so an installed tree can move.
  file(RELATIVE_PATH ZTK_PC_RELPREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  set(ZTK_PC_NAME ${ARG_NAME})
  set(ZTK_PC_DESC "${ARG_DESCRIPTION}")
  string(JOIN " " ZTK_PC_REQUIRES ${ARG_PC_REQUIRES})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ztk.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${ARG_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  if(ZTK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${ARG_NAME}_tests ${tests})
      target_link_libraries(${ARG_NAME}_tests PRIVATE ${ARG_NAME} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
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

function(ztk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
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
