# Host unit tests: the portable sources, a small host platform layer under
# tests/host and the tests, sanitised, one process per test and all in one.
enable_testing()
find_package(GTest REQUIRED)
# The test access point's cryptography (never linked into the system).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
include(GoogleTest)

set(HOST_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
set(HOST_FLAGS -g -O1 -fstack-protector-strong ${HOST_SAN})

add_library(zuvo_core OBJECT ${ZUVO_PORTABLE_SOURCES})
target_include_directories(zuvo_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zuvo_core PRIVATE ${HOST_FLAGS} ${ZUVO_WARNINGS} -fno-exceptions -fno-rtti)
target_compile_definitions(zuvo_core PUBLIC ${ZUVO_DEFINES} ZUVO_HOST=1)
set_source_files_properties(${ZUVO_LIB_SOURCES} PROPERTIES COMPILE_OPTIONS -fno-builtin)

# Firmware-side sources that are also tested on the host against fake
# firmware tables (they use only the firmware's calling convention).
set(ZUVO_UEFI_HOST_SOURCES
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_init.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_timer.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_watchdog.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_time.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_reboot.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_smbios.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_entropy.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_thunder_config.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_driver.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_pci.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_path.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_strings.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_console.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_null.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_block.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/consumed/efi_snpnet.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/consumed/efi_nii.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_image.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_snp.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_undi.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_snp_hii.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_ifr.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_file.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_download.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/provided/efi_pxe.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_local.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_autoexec.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_cachedhcp.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_autoboot.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_umalloc.cpp
    ${CMAKE_SOURCE_DIR}/platform/uefi/efi_execmem.cpp
)

file(GLOB_RECURSE HOST_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*.cpp)
file(GLOB_RECURSE UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)

add_executable(zuvo_tests ${UNIT_SOURCES} ${HOST_PLATFORM_SOURCES} ${ZUVO_UEFI_HOST_SOURCES}
               $<TARGET_OBJECTS:zuvo_core>)
target_include_directories(zuvo_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(zuvo_tests PRIVATE ${ZUVO_DEFINES} ZUVO_HOST=1)
target_compile_options(zuvo_tests PRIVATE ${HOST_FLAGS} -Wall -Werror -Wno-unused-parameter)
target_link_options(zuvo_tests PRIVATE ${HOST_SAN} -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/ztab.ld)
target_link_libraries(zuvo_tests PRIVATE GTest::gtest GTest::gtest_main OpenSSL::Crypto)
gtest_discover_tests(zuvo_tests DISCOVERY_TIMEOUT 60)
# The same tests once more, all in one process: every fixture restores the
# global state it changed. Tests that need a network namespace skip here.
add_test(NAME UnitTests.OneProcess COMMAND zuvo_tests)
set_tests_properties(UnitTests.OneProcess PROPERTIES TIMEOUT 300)

# No room of the source tree includes a header from a room above it.
add_test(NAME Layering.NoUpwardIncludes
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/layering/check.py)

# The network stack against the Linux kernel over a tap interface, in a
# network namespace of its own (skipped when not root).
add_test(NAME TapPeer.netns
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_peer.sh $<TARGET_FILE:zuvo_tests>)
set_tests_properties(TapPeer.netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL TRUE)

# TCP and DNS against socat and dnsmasq in a namespace of their own.
add_test(NAME TapTcp.netns
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_tcp.sh $<TARGET_FILE:zuvo_tests>)
set_tests_properties(TapTcp.netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL TRUE)

# The DHCP and TFTP clients against real servers (dnsmasq, dhcpd, atftpd),
# one scenario per namespace pair, so they may run in parallel.
foreach(scenario dhcp proxydhcp nak priority tftp tftm loss lossresend)
  add_test(NAME TapServers.${scenario}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_servers.sh ${scenario}
                   $<TARGET_FILE:zuvo_tests>)
  set_tests_properties(TapServers.${scenario} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()

# Ping both ways with the kernel, and NTP against chronyd, in a namespace.
add_test(NAME TapIcmp.netns
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_icmp.sh $<TARGET_FILE:zuvo_tests>)
set_tests_properties(TapIcmp.netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL TRUE)

# IPv6 against radvd, dnsmasq (DHCPv6, DNS), socat and ping.
add_test(NAME TapIpv6.netns
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_ipv6.sh $<TARGET_FILE:zuvo_tests>)
set_tests_properties(TapIpv6.netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 150 RUN_SERIAL TRUE)

# AoE against vblade in a namespace of its own.
add_test(NAME TapAoe.vblade
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_aoe.sh $<TARGET_FILE:zuvo_tests>)
set_tests_properties(TapAoe.vblade PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# iSCSI against tgtd (mutual CHAP) in a namespace of its own.
add_test(NAME TapIscsi.tgtd
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_iscsi.sh $<TARGET_FILE:zuvo_tests>)
set_tests_properties(TapIscsi.tgtd PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

# The HTTP client against real servers (nginx, lighttpd, a chunked-body
# script, dnsmasq for names), one namespace per scenario, in parallel; "nic"
# runs the stack over each NIC driver bound to its fake device, the fake's
# wire joined to the tap (DHCP from dnsmasq, a download from nginx); its
# suites are split into shards, each in a namespace of its own.
foreach(scenario big range chunked auth names loss)
  add_test(NAME TapHttp.${scenario}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_http.sh ${scenario}
                   $<TARGET_FILE:zuvo_tests>)
  set_tests_properties(TapHttp.${scenario} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)
endforeach()
set(ZUVO_NIC_SHARDS 6)
math(EXPR last_nic_shard "${ZUVO_NIC_SHARDS} - 1")
foreach(shard RANGE ${last_nic_shard})
  add_test(NAME TapHttp.nic${shard}
           COMMAND ${CMAKE_COMMAND} -E env GTEST_TOTAL_SHARDS=${ZUVO_NIC_SHARDS}
                   GTEST_SHARD_INDEX=${shard}
                   bash ${CMAKE_SOURCE_DIR}/tests/netns/tap_http.sh nic $<TARGET_FILE:zuvo_tests>)
  set_tests_properties(TapHttp.nic${shard} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 360)
endforeach()
