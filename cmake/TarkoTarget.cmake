# Common settings for every target of the project: language level, warnings
# as errors and the optional sanitizer / fuzzer instrumentation.

set(TARKO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  -Werror)

set(TARKO_INSTRUMENT_FLAGS "")
if(TARKO_SANITIZE)
  list(APPEND TARKO_INSTRUMENT_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()
if(TARKO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARKO_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(TARKO_FUZZ_SANITIZE)
    list(APPEND TARKO_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  else()
    # Coverage hooks only: the sanitizers slow every input by a few times,
    # so a slow input is judged here.
    list(APPEND TARKO_INSTRUMENT_FLAGS -fsanitize=fuzzer-no-link)
  endif()
endif()

function(tarko_target_settings target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE ${TARKO_WARNINGS} ${TARKO_INSTRUMENT_FLAGS})
  target_link_options(${target} PRIVATE ${TARKO_INSTRUMENT_FLAGS})
endfunction()

# tarko_add_library(<name> SOURCES ... [DEPS ...])
# A static library of one subsystem; its folder's parent is the include root,
# so headers are included as "ser/value.hpp", "enet/peer.hpp", ...
function(tarko_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tarko_target_settings(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  # Sanitizer runtimes must reach every consumer of an instrumented library.
  target_link_options(${name} INTERFACE ${TARKO_INSTRUMENT_FLAGS})
endfunction()

# tarko_add_test(<name> SOURCES ... LIBS ... [TIMEOUT s] [SERIAL])
# SERIAL: each of its tests runs with no other test beside it.
function(tarko_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tarko_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${ARG_SERIAL}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tarko_add_bench(<name> SOURCES ... LIBS ...)
function(tarko_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tarko_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# tarko_add_fuzzer(<name> SOURCES ... LIBS ...)
function(tarko_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tarko_target_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
