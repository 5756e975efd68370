// Order keys of every collected table, in one place. Rows sort by key text,
// so keys are fixed-width numbers; a table's rows appear in the order given
// here whatever the link order of their objects.
#pragma once

// Init functions, run once in this order.
#define ZT_INIT_CONSOLE "01"        // firmware console set-up
#define ZT_INIT_HEAP "02"           // heap_init
#define ZT_INIT_TIMER "03"          // timer_select
#define ZT_INIT_LOADING_DEVICE "04" // loading-device start-up work
#define ZT_INIT_PCI_SETTINGS "05"   // "pci" settings block
#define ZT_INIT_PROCESSES "06"      // process_start_permanent
#define ZT_INIT_BUILTIN "07"        // "builtin" settings block
#define ZT_INIT_SMBIOS "08"         // "smbios" settings block
#define ZT_INIT_EMBEDDED "09"       // embedded image registration
#define ZT_INIT_NETX "10"           // "netX" settings block

// Start-up records: started in this order, shut down in reverse.
#define ZT_STARTUP_EFI_WATCHDOG "01"
#define ZT_STARTUP_HEAP "02"
#define ZT_STARTUP_EFI_TICK "03"
#define ZT_STARTUP_DEVICES "04"
#define ZT_STARTUP_EFI_AUTOEXEC "05"
#define ZT_STARTUP_RBG "06"
#define ZT_STARTUP_TCP "07"
#define ZT_STARTUP_CACHEDHCP "08"

// Root devices, probed in this order.
#define ZT_ROOT_3C509 "01"
#define ZT_ROOT_EFI "02"
#define ZT_ROOT_EISA "03"
#define ZT_ROOT_HYPERV "04"
#define ZT_ROOT_ISA "05"
#define ZT_ROOT_ISAPNP "06"
#define ZT_ROOT_MCA "07"
#define ZT_ROOT_PCI "08"

// Permanent processes.
#define ZT_PROCESS_IB_STEP "01"
#define ZT_PROCESS_NET_STEP "02"
#define ZT_PROCESS_RETRY_STEP "03"

// Quiescers.
#define ZT_QUIESCER_HYPERV "01"

// Error messages: specific rows first, then the generic rows.
#define ZT_ERR_HTTP_4XX "01"
#define ZT_ERR_HTTP_5XX "02"
#define ZT_ERR_IB_INITIALISING "03"
#define ZT_ERR_IB_ARMED "04"
#define ZT_ERR_IPOIB_JOINING "05"
#define ZT_ERR_80211_DECRYPT "06"
#define ZT_ERR_80211_REASON_1 "07"
#define ZT_ERR_80211_REASON_4 "08"
#define ZT_ERR_80211_REASON_15 "09"
#define ZT_ERR_80211_REASON_23 "10"
#define ZT_ERR_80211_STATUS_1 "11"
#define ZT_ERR_80211_STATUS_12 "12"
#define ZT_ERR_80211_STATUS_13 "13"
#define ZT_ERR_LINK_UNKNOWN "14"
#define ZT_ERR_LINK_DOWN "15"
#define ZT_ERR_LINK_UNUSED "16"
#define ZT_ERR_LINK_INCOMPLETE "17"
#define ZT_ERR_GENERIC "18"         // the generic rows, one block in their own order
#define ZT_ERR_DHCPV6_NOADDRS "19"
#define ZT_ERR_IFCONF_NONE "20"

// Firmware protocol requests and configuration-table requests.
#define ZT_EFIPROTO_CONSOLE_CONTROL "01"
#define ZT_EFIPROTO_HII_DATABASE "02"
#define ZT_EFIPROTO_VENDOR_NIC "03"
#define ZT_EFIPROTO_ACPI_TABLE "04"
#define ZT_EFIPROTO_RNG "05"
#define ZT_EFICONFIG_ACPI10 "01"
#define ZT_EFICONFIG_SMBIOS3 "02"
#define ZT_EFICONFIG_SMBIOS "03"

// Console drivers.
#define ZT_CONSOLE_EFI "01"
#define ZT_CONSOLE_FRAMEBUFFER "02"
#define ZT_CONSOLE_HOST "09"        // host test builds only

// Cache discarders, asked in this order when the heap is exhausted.
#define ZT_DISCARD_NETDEV_DEFERRED "01"  // deferred transmit buffers of net devices
#define ZT_DISCARD_TCP "02"              // TCP's queued data
#define ZT_DISCARD_IPOIB_PEERS "03"      // IPoIB peer cache
#define ZT_DISCARD_NEIGHBOURS "04"       // neighbour cache

// Timer sources: the first usable one is selected.
#define ZT_TIMER_HOST "00"    // host test builds only: fake time, ahead of every real source
#define ZT_TIMER_HYPERV "01"
#define ZT_TIMER_EFI "02"
