# Installs the build tree into WORK_DIR/prefix, then configures, builds and runs the
# consumer in SOURCE_DIR against it, once through find_package(ztk) and once through
# pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})
foreach(lib ztkutil ztkcom ztktran)
  file(GLOB so ${prefix}/lib*/lib${lib}.so.1)
  if(NOT so)
    message(FATAL_ERROR "lib${lib}.so.1 (SONAME version 1) is not installed")
  endif()
endforeach()

# The format service stand-in and the sample transactions' descriptors.
foreach(lib ztkpgf ztkfmt)
  file(GLOB so ${prefix}/lib*/lib${lib}.so.1)
  if(NOT so)
    message(FATAL_ERROR "lib${lib}.so.1 is not installed")
  endif()
endforeach()
foreach(desc partinq ordlist acctcnv status partupd)
  if(NOT EXISTS ${prefix}/share/ztk/descriptors/${desc}.desc)
    message(FATAL_ERROR "share/ztk/descriptors/${desc}.desc is not installed")
  endif()
endforeach()

# The host simulator and its sample transactions.  The installed program reads the installed
# definitions by default: it gets as far as the bind with them, and a line spoilt in the
# installed copy stops it with that file named.
set(hostsim ${prefix}/bin/ztk-hostsim)
set(hostsim_defs ${prefix}/share/ztk/sample-transactions.defs)
foreach(f ${hostsim} ${hostsim_defs})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is not installed")
  endif()
endforeach()
execute_process(COMMAND ${hostsim} --bind not-an-address RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "not an IPv4 or IPv6 address")
  message(FATAL_ERROR "installed ztk-hostsim (${rc}): ${err}")
endif()
file(APPEND ${hostsim_defs} "frobnicate\n")
execute_process(COMMAND ${hostsim} --bind not-an-address RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "sample-transactions.defs:.*frobnicate")
  message(FATAL_ERROR "installed ztk-hostsim does not read ${hostsim_defs} (${rc}): ${err}")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib:${prefix}/lib64 ${WORK_DIR}/build/consumer)
if(NOT last_output MATCHES "consumer ok")
  message(FATAL_ERROR "consumer printed: ${last_output}")
endif()

# pkg-config: compile the same program from the .pc files alone.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pcdir LIST_DIRECTORIES true ${prefix}/lib*/pkgconfig)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
                  ${PKG_CONFIG} --cflags --libs ztktran
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ztktran")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(c++ -std=c++20 ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${flags} -lztkcom -lztkutil)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib:${prefix}/lib64 ${WORK_DIR}/consumer-pc)
endif()
