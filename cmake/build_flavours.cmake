# Compile settings for the flavours of code in this tree.
#
#   boot_stub_flags   64-bit boot stub: freestanding, position independent,
#                     no red zone, no SSE, hidden visibility (so every access
#                     is RIP-relative and the link has no dynamic relocations).
#   boot_code32_flags 32-bit freestanding code (-m32).
#   boot_code16_flags 16-bit setup code (-m16).
#   boot_host_flags   the same portable sources built into host programs and
#                     unit tests (BOOT_HOSTED=1).
#
# boot_portable_library(name SOURCES ...) builds one set of portable sources
# twice: name_stub (object library that joins the boot stub link) and
# name_host (static library for host tests and tools).
#
# boot_mode_objects(name SOURCES ...) builds portable sources that the setup
# program shares with the stub as 16-bit and 32-bit code too: name_code16 and
# name_code32 (object libraries; the setup link takes name_code16).

set(BOOT_FREESTANDING_COMMON
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-builtin
  $<$<CXX_COMPILER_ID:GNU>:-fno-tree-loop-distribute-patterns> -fno-stack-protector
  -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fcf-protection=none
  -O2 -Wall -Wextra)

add_library(boot_stub_flags INTERFACE)
target_compile_options(boot_stub_flags INTERFACE
  ${BOOT_FREESTANDING_COMMON}
  -m64 -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden
  -mno-mmx -mno-sse -mno-sse2)
target_compile_definitions(boot_stub_flags INTERFACE BOOT_HOSTED=0 BOOT_STUB=1)
target_include_directories(boot_stub_flags INTERFACE ${PROJECT_SOURCE_DIR})

add_library(boot_code32_flags INTERFACE)
target_compile_options(boot_code32_flags INTERFACE
  ${BOOT_FREESTANDING_COMMON} -m32 -mgeneral-regs-only -fno-pic
  -mregparm=3 -march=i386)
target_compile_definitions(boot_code32_flags INTERFACE BOOT_HOSTED=0 BOOT_CODE32=1)
target_include_directories(boot_code32_flags INTERFACE ${PROJECT_SOURCE_DIR})

add_library(boot_code16_flags INTERFACE)
target_compile_options(boot_code16_flags INTERFACE
  ${BOOT_FREESTANDING_COMMON} -m16 -mgeneral-regs-only -fno-pic
  -mregparm=3 -march=i386 -Os)
target_compile_definitions(boot_code16_flags INTERFACE BOOT_HOSTED=0 BOOT_CODE16=1)
target_include_directories(boot_code16_flags INTERFACE ${PROJECT_SOURCE_DIR})

add_library(boot_host_flags INTERFACE)
target_compile_definitions(boot_host_flags INTERFACE BOOT_HOSTED=1)
target_compile_options(boot_host_flags INTERFACE -Wall -Wextra)
target_include_directories(boot_host_flags INTERFACE ${PROJECT_SOURCE_DIR})
# In the fuzzing tree every host library carries coverage counters, so a
# fuzzer that links a library (not only its own sources) is guided by it.
if(BOOT_BUILD_FUZZERS)
  target_compile_options(boot_host_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(BOOT_SANITIZE)
  target_compile_options(boot_host_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(boot_host_flags INTERFACE -fsanitize=address,undefined)
endif()

function(boot_portable_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;STUB_SOURCES;HOST_SOURCES" ${ARGN})
  add_library(${name}_stub OBJECT ${ARG_SOURCES} ${ARG_STUB_SOURCES})
  target_link_libraries(${name}_stub PRIVATE boot_stub_flags)
  set_property(GLOBAL APPEND PROPERTY BOOT_STUB_OBJECT_LIBRARIES ${name}_stub)

  add_library(${name}_host STATIC ${ARG_SOURCES} ${ARG_HOST_SOURCES})
  target_link_libraries(${name}_host PUBLIC boot_host_flags)
endfunction()

function(boot_mode_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name}_code16 OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_code16 PRIVATE boot_code16_flags)
  add_library(${name}_code32 OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_code32 PRIVATE boot_code32_flags)
endfunction()

# Host unit test: one executable, registered with CTest through GoogleTest.
function(boot_host_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} boot_host_flags GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# libFuzzer target, built only in the clang tree (BOOT_BUILD_FUZZERS). CTest
# runs it briefly over its checked-in corpus directory; a crash, a sanitizer
# report or a leak fails the test.
function(boot_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT BOOT_BUILD_FUZZERS)
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} boot_host_flags)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}_short_run
    COMMAND ${CMAKE_COMMAND} -E env sh -c
      "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 '${work}' '${ARG_CORPUS}'")
endfunction()
