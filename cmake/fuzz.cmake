# libFuzzer targets: the portable sources and the host platform layer under
# tests/host, built with -fsanitize=fuzzer,address,undefined, one executable
# per tests/fuzz/<name>_fuzz.cpp (adding a target is adding that file and its
# seed corpus tests/fuzz/corpus/<name>/).
#
# The heap is the one difference from the unit-test build: tests/fuzz/fuzz_heap.cpp
# serves the heap interface from the C library so the sanitiser sees every
# block's exact bounds and every leak (the pool allocator's blocks sit side by
# side, where an overrun into a neighbour goes unseen). It keeps the pool's
# size limit, so allocation failures still happen where the firmware's would.

set(FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# The host fakes under tests/host and the fuzz support code are sanitised
# but carry no coverage: their branches say nothing about the input being
# parsed, and the fake hardware of every driver's tests would otherwise be
# most of the counters libFuzzer clears and scans on every run.
set(FUZZ_COVERAGE -fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt)
set(FUZZ_PLATFORM_FLAGS -g -O2 -fstack-protector-strong ${FUZZ_SAN})
set(FUZZ_FLAGS ${FUZZ_PLATFORM_FLAGS} ${FUZZ_COVERAGE})
# Wrappers in fuzz_support.cpp (calls between objects go through them): the
# string comparisons reach libFuzzer's comparison hooks, the random bytes
# come from a sequence each run starts again, and setting references in a
# command line expand to at most 1 KiB more than their text.
set(FUZZ_WRAPS)
foreach(sym _ZN4zuvo6strcmpEPKcS1_ _ZN4zuvo7strncmpEPKcS1_m _ZN4zuvo10strcasecmpEPKcS1_
        _ZN4zuvo11strncasecmpEPKcS1_m _ZN4zuvo12rbg_generateEPKvmiPvm
        _ZN4zuvo26settings_expand_referencesEPKc)
  list(APPEND FUZZ_WRAPS -Wl,--wrap=${sym})
endforeach()

# The firmware-side sources the host platform layer needs: the same list as
# the unit-test build, read from cmake/host.cmake so the two never drift.
file(READ ${CMAKE_SOURCE_DIR}/cmake/host.cmake host_cmake)
string(REGEX MATCH "set\\(ZUVO_UEFI_HOST_SOURCES[^)]*\\)" uefi_host_list "${host_cmake}")
if(NOT uefi_host_list)
  message(FATAL_ERROR "fuzz: no ZUVO_UEFI_HOST_SOURCES list in cmake/host.cmake")
endif()
cmake_language(EVAL CODE "${uefi_host_list}")

set(FUZZ_PORTABLE_SOURCES ${ZUVO_PORTABLE_SOURCES})
list(REMOVE_ITEM FUZZ_PORTABLE_SOURCES ${CMAKE_SOURCE_DIR}/core/malloc.cpp)
file(GLOB_RECURSE FUZZ_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*.cpp)
list(REMOVE_ITEM FUZZ_HOST_SOURCES ${CMAKE_SOURCE_DIR}/tests/host/host_heap.cpp)
# The access point's authenticators need OpenSSL, which only the unit tests link.
list(REMOVE_ITEM FUZZ_HOST_SOURCES ${CMAKE_SOURCE_DIR}/tests/host/fake_ap_wpa.cpp)

add_library(zuvo_fuzz_core OBJECT ${FUZZ_PORTABLE_SOURCES})
# The ignore list is read by the compiler: a change to it rebuilds.
set_source_files_properties(${FUZZ_PORTABLE_SOURCES} PROPERTIES OBJECT_DEPENDS
                            ${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt)
target_include_directories(zuvo_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zuvo_fuzz_core PRIVATE ${FUZZ_FLAGS} ${ZUVO_WARNINGS} -fno-exceptions -fno-rtti)
target_compile_definitions(zuvo_fuzz_core PUBLIC ${ZUVO_DEFINES} ZUVO_HOST=1 ZUVO_FUZZ=1)
set_source_files_properties(${ZUVO_LIB_SOURCES} PROPERTIES COMPILE_OPTIONS -fno-builtin)

add_library(zuvo_fuzz_platform OBJECT ${FUZZ_HOST_SOURCES} ${ZUVO_UEFI_HOST_SOURCES}
            ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_heap.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_support.cpp
            ${CMAKE_SOURCE_DIR}/tests/fuzz/wifi_peer.cpp)
target_include_directories(zuvo_fuzz_platform PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(zuvo_fuzz_platform PRIVATE ${ZUVO_DEFINES} ZUVO_HOST=1 ZUVO_FUZZ=1)
target_compile_options(zuvo_fuzz_platform PRIVATE ${FUZZ_PLATFORM_FLAGS} -Wall -Werror -Wno-unused-parameter)
# The firmware's own platform sources among them keep their coverage.
set_source_files_properties(${ZUVO_UEFI_HOST_SOURCES} PROPERTIES COMPILE_OPTIONS "${FUZZ_COVERAGE}"
                            OBJECT_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt)

# Some register-level fakes report misuse through GoogleTest assertions.
find_package(GTest REQUIRED)

file(GLOB FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
set(FUZZ_TARGET_NAMES)
foreach(src ${FUZZ_TARGET_SOURCES})
  get_filename_component(target ${src} NAME_WE)
  add_executable(${target} ${src} $<TARGET_OBJECTS:zuvo_fuzz_core>
                 $<TARGET_OBJECTS:zuvo_fuzz_platform>)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE ${ZUVO_DEFINES} ZUVO_HOST=1 ZUVO_FUZZ=1)
  target_compile_options(${target} PRIVATE ${FUZZ_FLAGS} -Wall -Werror -Wno-unused-parameter)
  target_link_options(${target} PRIVATE ${FUZZ_SAN} -fsanitize=fuzzer ${FUZZ_WRAPS}
                      -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/ztab.ld)
  target_link_libraries(${target} PRIVATE GTest::gtest)
  string(REGEX REPLACE "_fuzz$" "" name ${target})
  list(APPEND FUZZ_TARGET_NAMES ${name})
endforeach()
# The target names, one a line, for scripts/fuzz.
list(JOIN FUZZ_TARGET_NAMES "\n" fuzz_names_text)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${fuzz_names_text}\n")

# Every target's parsers keep their coverage: the build fails when the ignore
# list (or an object compiled with an older one) leaves one out.
add_custom_target(fuzz_parsers_instrumented ALL
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fuzz/check_instrumented.py
          ${CMAKE_SOURCE_DIR}/tests/fuzz/parsers.txt ${CMAKE_BINARY_DIR}/fuzz_targets.txt
          "$<TARGET_OBJECTS:zuvo_fuzz_core>"
  COMMENT "Checking that every fuzz target's parsers carry coverage"
  COMMAND_EXPAND_LISTS VERBATIM)
add_dependencies(fuzz_parsers_instrumented zuvo_fuzz_core)
