# Installs the build tree into a prefix under a fresh temporary folder, moves the whole
# prefix elsewhere (an installed tree must work wherever it is put), then checks it: the
# libraries and their exported symbols, the programs started without LD_LIBRARY_PATH, and
# a consumer in SOURCE_DIR built once through find_package(ztk) with C++17 asked for and
# once through `pkg-config --cflags --libs ztktran` alone.
execute_process(COMMAND mktemp -d -t ztk-install-XXXXXX OUTPUT_VARIABLE tmp
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot make a temporary folder")
endif()
set(prefix ${tmp}/moved)
function(fail text)
  file(REMOVE_RECURSE ${tmp})
  message(FATAL_ERROR "${text}")
endfunction()
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${tmp}/installed)
file(RENAME ${tmp}/installed ${prefix})
file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib ${prefix}/lib64)
foreach(lib ztkutil ztkpdata ztkcom ztkpgf ztkfmt ztktran)
  if(NOT EXISTS ${libdir}/lib${lib}.so.1)
    fail("lib${lib}.so.1 (SONAME version 1) is not installed in ${libdir}")
  endif()
endforeach()
foreach(desc partinq ordlist acctcnv status partupd)
  if(NOT EXISTS ${prefix}/share/ztk/descriptors/${desc}.desc)
    fail("share/ztk/descriptors/${desc}.desc is not installed")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/share/ztk/tables/ctbldan.tbl)
  fail("share/ztk/tables is not installed")
endif()

# The exported symbols are the documented interface, and nothing of the test seams.
run(bash ${TOP_DIR}/tools/abi-symbols.sh check ${libdir})

# The installed programs start with no help from the environment.
set(env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
run(${env} ${prefix}/bin/ztk-txr --help)
if(NOT last_output MATCHES "usage: ztk-txr")
  fail("installed ztk-txr --help printed: ${last_output}")
endif()

# The host simulator reads the installed definitions by default: it gets as far as the
# bind with them, and a line spoilt in the installed copy stops it with that file named.
set(hostsim ${prefix}/bin/ztk-hostsim)
set(hostsim_defs ${prefix}/share/ztk/sample-transactions.defs)
foreach(f ${hostsim} ${hostsim_defs})
  if(NOT EXISTS ${f})
    fail("${f} is not installed")
  endif()
endforeach()
execute_process(COMMAND ${hostsim} --bind not-an-address RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "not an IPv4 or IPv6 address")
  fail("installed ztk-hostsim (${rc}): ${err}")
endif()
file(APPEND ${hostsim_defs} "frobnicate\n")
execute_process(COMMAND ${hostsim} --bind not-an-address RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "sample-transactions.defs:.*frobnicate")
  fail("installed ztk-hostsim does not read ${hostsim_defs} (${rc}): ${err}")
endif()

# find_package, with the consumer asking for C++17.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tmp}/build -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${tmp}/build)
run(${env} ${tmp}/build/consumer)
if(NOT last_output MATCHES "consumer ok")
  fail("consumer printed: ${last_output}")
endif()

# pkg-config: the flags of ztktran alone compile, link and run the same program.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
                  ${PKG_CONFIG} --cflags --libs ztktran
                  OUTPUT_VARIABLE flags ERROR_VARIABLE err RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    fail("pkg-config --cflags --libs ztktran: ${err}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(c++ ${SOURCE_DIR}/main.cpp -o ${tmp}/consumer-pc ${flags})
  run(${env} ${tmp}/consumer-pc)
  if(NOT last_output MATCHES "consumer ok")
    fail("pkg-config consumer printed: ${last_output}")
  endif()
endif()
file(REMOVE_RECURSE ${tmp})
