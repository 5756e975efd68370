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

// Infiniband protocol drivers, probed in this order.
#define ZT_IBDRV_IPOIB "01"

// Infiniband management-datagram handlers, matched in this order.
#define ZT_IBMAD_SMA_NODE_INFO "01"
#define ZT_IBMAD_SMA_NODE_DESC "02"
#define ZT_IBMAD_SMA_GUID_INFO "03"
#define ZT_IBMAD_SMA_PORT_INFO "04"
#define ZT_IBMAD_SMA_PKEY_TABLE "05"
#define ZT_IBMAD_CM_REP "06"
#define ZT_IBMAD_CM_DREQ "07"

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

// Link-layer protocols.
#define ZT_LL_ETHERNET "01"
#define ZT_LL_IPOIB "02"
#define ZT_LL_80211 "03"

// Network-layer protocols, matched by protocol number in this order.
#define ZT_NETPROTO_IP "01"
#define ZT_NETPROTO_IPV6 "02"
#define ZT_NETPROTO_ARP "03"
#define ZT_NETPROTO_EAPOL "04"
#define ZT_NETPROTO_SLOW "05"
#define ZT_NETPROTO_STP "06"
#define ZT_NETPROTO_VLAN "07"
#define ZT_NETPROTO_AOE "08"

// EAPOL packet-type handlers.
#define ZT_EAPOL_EAP "01"
#define ZT_EAPOL_KEY "02"

// ARP's network protocols.
#define ZT_ARP_NET_IPV4 "01"

// Transport protocols of the TCP/IP glue.
#define ZT_TCPIP_TCP "01"
#define ZT_TCPIP_UDP "02"
#define ZT_TCPIP_ICMPV4 "03"
#define ZT_TCPIP_ICMPV6 "04"

// Echo over each address family.
#define ZT_ICMP_ECHO_IPV4 "01"
#define ZT_ICMP_ECHO_IPV6 "02"

// ICMPv6 message receivers, matched by type in this order.
#define ZT_ICMPV6_NEIGHBOUR_SOLICITATION "01"
#define ZT_ICMPV6_NEIGHBOUR_ADVERTISEMENT "02"
#define ZT_ICMPV6_ROUTER_ADVERTISEMENT "03"
#define ZT_ICMPV6_ECHO_REPLY "04"
#define ZT_ICMPV6_ECHO_REQUEST "05"

// Network protocols that transports send through.
#define ZT_TCPIP_NET_IPV4 "01"
#define ZT_TCPIP_NET_IPV6 "02"

// Net-device watchers.
#define ZT_WATCHER_SNP "01"
#define ZT_WATCHER_IPV6 "02"
#define ZT_WATCHER_NEIGHBOUR "03"
#define ZT_WATCHER_VLAN "04"
#define ZT_WATCHER_CACHEDHCP "05"

// Net-device configurators.
#define ZT_CONFIGURATOR_IPV6 "01"
#define ZT_CONFIGURATOR_DHCP "02"

// Settings that every net device answers itself.
#define ZT_NETDEV_SETTING_MAC "01"
#define ZT_NETDEV_SETTING_HWADDR "02"
#define ZT_NETDEV_SETTING_BUSTYPE "03"
#define ZT_NETDEV_SETTING_BUSLOC "04"
#define ZT_NETDEV_SETTING_BUSID "05"
#define ZT_NETDEV_SETTING_CHIP "06"
#define ZT_NETDEV_SETTING_IFNAME "07"
// URI openers, matched by scheme.
#define ZT_URI_FILE "01"
#define ZT_URI_HTTP "02"
#define ZT_URI_ISCSI "03"
#define ZT_URI_TCP "04"
#define ZT_URI_MTFTP "05"
#define ZT_URI_TFTM "06"
#define ZT_URI_TFTP "07"
#define ZT_URI_UDP "08"
#define ZT_URI_IB_SRP "09"
#define ZT_URI_AOE "10"

// Socket openers, matched by semantics.
#define ZT_SOCKET_STREAM "01"
#define ZT_SOCKET_DATAGRAM "02"
#define ZT_SOCKET_ECHO "03"

// Name resolvers, tried in this order.
#define ZT_RESOLVER_NUMERIC "01"
#define ZT_RESOLVER_DNS "02"

// Socket-address text converters.
#define ZT_SOCKADDR_IPV4 "01"
#define ZT_SOCKADDR_IPV6 "02"

// Image types, probed in this order.
#define ZT_IMAGE_EFI "01"
#define ZT_IMAGE_SCRIPT "02"
#define ZT_IMAGE_PNG "03"

// Cache discarders, asked in this order when the heap is exhausted.
#define ZT_DISCARD_NETDEV_DEFERRED "01"  // deferred transmit buffers of net devices
#define ZT_DISCARD_TCP "02"              // TCP's queued data
#define ZT_DISCARD_IPOIB_PEERS "03"      // IPoIB peer cache
#define ZT_DISCARD_NEIGHBOURS "04"       // neighbour cache

// Timer sources: the first usable one is selected.
#define ZT_TIMER_HOST "00"    // host test builds only: fake time, ahead of every real source
#define ZT_TIMER_HYPERV "01"
#define ZT_TIMER_EFI "02"
// Setting types; name lookups take the first match.
#define ZT_TYPE_DNSSL "01"
#define ZT_TYPE_BUSDEVFN "02"
#define ZT_TYPE_GUID "03"
#define ZT_TYPE_UUID "04"
#define ZT_TYPE_BASE64 "05"
#define ZT_TYPE_HEXRAW "06"
#define ZT_TYPE_HEXHYP "07"
#define ZT_TYPE_HEX "08"
#define ZT_TYPE_UINT32 "09"
#define ZT_TYPE_UINT16 "10"
#define ZT_TYPE_UINT8 "11"
#define ZT_TYPE_INT32 "12"
#define ZT_TYPE_INT16 "13"
#define ZT_TYPE_INT8 "14"
#define ZT_TYPE_IPV6 "15"
#define ZT_TYPE_IPV4 "16"
#define ZT_TYPE_URISTRING "17"
#define ZT_TYPE_STRING "18"

// The settings table (every setting definition), in its designed order.
#define ZT_SETTING_BUSID "01"
#define ZT_SETTING_BUSLOC "02"
#define ZT_SETTING_BUSTYPE "03"
#define ZT_SETTING_CHIP "04"
#define ZT_SETTING_HWADDR "05"
#define ZT_SETTING_IFNAME "06"
#define ZT_SETTING_MAC "07"
#define ZT_SETTING_MTU "08"
#define ZT_SETTING_ACTIVE_SCAN "09"
#define ZT_SETTING_KEY "10"
#define ZT_SETTING_SSID "11"
#define ZT_SETTING_GATEWAY "12"
#define ZT_SETTING_IP "13"
#define ZT_SETTING_NETMASK "14"
#define ZT_SETTING_DNS "15"
#define ZT_SETTING_GATEWAY6 "16"
#define ZT_SETTING_IP6 "17"
#define ZT_SETTING_LEN6 "18"
#define ZT_SETTING_DNS6 "19"
#define ZT_SETTING_NDP_DNS6 "20"
#define ZT_SETTING_DNSSL "21"
#define ZT_SETTING_NDP_DNSSL "22"
#define ZT_SETTING_DHCPV6_DNSSL "23"
#define ZT_SETTING_DOMAIN "24"
#define ZT_SETTING_FILENAME "25"
#define ZT_SETTING_DHCPV6_FILENAME "26"
#define ZT_SETTING_NEXT_SERVER "27"
#define ZT_SETTING_ROOT_PATH "28"
#define ZT_SETTING_SAN_FILENAME "29"
#define ZT_SETTING_INITIATOR_IQN "30"
#define ZT_SETTING_KEEP_SAN "31"
#define ZT_SETTING_SAN_DRIVE "32"
#define ZT_SETTING_SAN_RETRIES "33"
#define ZT_SETTING_SKIP_SAN_BOOT "34"
#define ZT_SETTING_HOSTNAME "35"
#define ZT_SETTING_UUID "36"
#define ZT_SETTING_ASSET "37"
#define ZT_SETTING_BOARD_SERIAL "38"
#define ZT_SETTING_MANUFACTURER "39"
#define ZT_SETTING_PRODUCT "40"
#define ZT_SETTING_SERIAL "41"
#define ZT_SETTING_USER_CLASS "42"
#define ZT_SETTING_VENDOR_CLASS "43"
#define ZT_SETTING_PASSWORD "44"
#define ZT_SETTING_USERNAME "45"
#define ZT_SETTING_REVERSE_PASSWORD "46"
#define ZT_SETTING_REVERSE_USERNAME "47"
#define ZT_SETTING_BUILDARCH "48"
#define ZT_SETTING_DHCP_SERVER "49"
#define ZT_SETTING_ERRNO "50"
#define ZT_SETTING_KEYMAP "51"
#define ZT_SETTING_PLATFORM "52"
#define ZT_SETTING_PRIORITY "53"
#define ZT_SETTING_SCRIPTLET "54"
#define ZT_SETTING_UNIXTIME "55"
#define ZT_SETTING_VERSION "56"

// Settings applicators, run whole in this order after every change.
#define ZT_APPLICATOR_DNS "01"
#define ZT_APPLICATOR_KEYMAP "02"
#define ZT_APPLICATOR_IPV4 "03"
#define ZT_APPLICATOR_IPV6 "04"
#define ZT_APPLICATOR_NET80211 "05"
#define ZT_APPLICATOR_TFTP "06"
#define ZT_APPLICATOR_NETDEV "07"
#define ZT_APPLICATOR_SAN "08"

// Built-in settings ("builtin" block rows).
#define ZT_BUILTIN_UNIXTIME "01"
#define ZT_BUILTIN_VERSION "02"
#define ZT_BUILTIN_PLATFORM "03"
#define ZT_BUILTIN_BUILDARCH "04"
#define ZT_BUILTIN_ERRNO "05"

// Commands, in the order "help" lists them.
#define ZT_CMD_CONFIG "01"
#define ZT_CMD_CONSOLE "02"
#define ZT_CMD_COLOUR "03"
#define ZT_CMD_CPAIR "04"
#define ZT_CMD_CPUID "05"
#define ZT_CMD_DHCP "06"
#define ZT_CMD_PXEBS "07"
#define ZT_CMD_IFOPEN "08"
#define ZT_CMD_IFCLOSE "09"
#define ZT_CMD_IFSTAT "10"
#define ZT_CMD_IFCONF "11"
#define ZT_CMD_IFLINKWAIT "12"
#define ZT_CMD_IMGFETCH "13"
#define ZT_CMD_MODULE "14"
#define ZT_CMD_INITRD "15"
#define ZT_CMD_KERNEL "16"
#define ZT_CMD_CHAIN "17"
#define ZT_CMD_IMGSELECT "18"
#define ZT_CMD_IMGLOAD "19"
#define ZT_CMD_IMGARGS "20"
#define ZT_CMD_IMGEXEC "21"
#define ZT_CMD_BOOT "22"
#define ZT_CMD_IMGSTAT "23"
#define ZT_CMD_IMGFREE "24"
#define ZT_CMD_IPSTAT "25"
#define ZT_CMD_LOGIN "26"
#define ZT_CMD_MENU "27"
#define ZT_CMD_ITEM "28"
#define ZT_CMD_CHOOSE "29"
#define ZT_CMD_NSTAT "30"
#define ZT_CMD_NTP "31"
#define ZT_CMD_SHOW "32"
#define ZT_CMD_SET "33"
#define ZT_CMD_CLEAR "34"
#define ZT_CMD_READ "35"
#define ZT_CMD_INC "36"
#define ZT_CMD_PING "37"
#define ZT_CMD_POWEROFF "38"
#define ZT_CMD_REBOOT "39"
#define ZT_CMD_ROUTE "40"
#define ZT_CMD_SANHOOK "41"
#define ZT_CMD_SANBOOT "42"
#define ZT_CMD_SANUNHOOK "43"
#define ZT_CMD_PROMPT "44"
#define ZT_CMD_GOTO "45"
#define ZT_CMD_SHELL "46"
#define ZT_CMD_HELP "47"
#define ZT_CMD_SYNC "48"
#define ZT_CMD_TIME "49"
#define ZT_CMD_VCREATE "50"
#define ZT_CMD_VDESTROY "51"
#define ZT_CMD_AUTOBOOT "52"
#define ZT_CMD_SLEEP "53"
#define ZT_CMD_ISEQ "54"
#define ZT_CMD_ISSET "55"
#define ZT_CMD_EXIT "56"
#define ZT_CMD_ECHO "57"
#define ZT_CMD_IBSTAT "58"
#define ZT_CMD_IWSTAT "59"
#define ZT_CMD_IWLIST "60"
// Benchmark builds only (ZUVO_BENCH=ON).
#define ZT_CMD_MEMSTAT "61"

// Keyboard maps (the first is the default).
#define ZT_KEYMAP_US           "01"
#define ZT_KEYMAP_AL           "02"
#define ZT_KEYMAP_BY           "03"
#define ZT_KEYMAP_CF           "04"
#define ZT_KEYMAP_CZ           "05"
#define ZT_KEYMAP_DE           "06"
#define ZT_KEYMAP_DK           "07"
#define ZT_KEYMAP_ES           "08"
#define ZT_KEYMAP_ET           "09"
#define ZT_KEYMAP_FI           "10"
#define ZT_KEYMAP_FR           "11"
#define ZT_KEYMAP_GR           "12"
#define ZT_KEYMAP_HU           "13"
#define ZT_KEYMAP_IL           "14"
#define ZT_KEYMAP_IT           "15"
#define ZT_KEYMAP_LT           "16"
#define ZT_KEYMAP_MK           "17"
#define ZT_KEYMAP_MT           "18"
#define ZT_KEYMAP_NL           "19"
#define ZT_KEYMAP_NO_LATIN1    "20"
#define ZT_KEYMAP_NO           "21"
#define ZT_KEYMAP_PL           "22"
#define ZT_KEYMAP_PT           "23"
#define ZT_KEYMAP_RO           "24"
#define ZT_KEYMAP_RU           "25"
#define ZT_KEYMAP_SE           "26"
#define ZT_KEYMAP_SG           "27"
#define ZT_KEYMAP_SR_LATIN     "28"
#define ZT_KEYMAP_UA           "29"
#define ZT_KEYMAP_UK           "30"

// Cache discarders, asked in this order when the heap is exhausted.

// Timer sources: the first usable one is selected.
// PCI driver records, matched in this order (each key named after its
// driver family; a record earlier here shadows a later one listing the same
// ids).
#define ZT_PCI_3C59X "01"
#define ZT_PCI_3C905 "02"
#define ZT_PCI_AMD8111 "03"
#define ZT_PCI_MT25218 "04"
#define ZT_PCI_AR5XXX "05"
#define ZT_PCI_AR9XXX "06"
#define ZT_PCI_ATL1E "07"
#define ZT_PCI_BCM4401 "08"
#define ZT_PCI_BNX2 "09"
#define ZT_PCI_BNXT "10"
#define ZT_PCI_DAVICOM "11"
#define ZT_PCI_DAVICOM_DMFE "12"
#define ZT_PCI_INTEL_8255X "13"
#define ZT_PCI_ENA "14"
#define ZT_PCI_EPIC100 "15"
#define ZT_PCI_FALCON "16"
#define ZT_PCI_EXANIC "17"
#define ZT_PCI_NFORCE "18"
#define ZT_PCI_CONNECTX "19"
#define ZT_PCI_MT25408 "20"
#define ZT_PCI_XEN_PLATFORM "21"
#define ZT_PCI_IP1000A "22"
#define ZT_PCI_INTEL_GIG_VF "23"
#define ZT_PCI_INTEL_GIG "24"
#define ZT_PCI_INTEL_10G "25"
#define ZT_PCI_INTEL_40G "26"
#define ZT_PCI_INTEL_40G_VF "27"
#define ZT_PCI_INTEL_10G_VF "28"
#define ZT_PCI_JME "29"
#define ZT_PCI_IBA7220 "30"
#define ZT_PCI_MYRI10GE "31"
#define ZT_PCI_MTD800 "32"
#define ZT_PCI_DP83815 "33"
#define ZT_PCI_NE2K_PCI "34"
#define ZT_PCI_PCNET32 "35"
#define ZT_PCI_NX "36"
#define ZT_PCI_PNIC "37"
#define ZT_PCI_PRISM2 "38"
#define ZT_PCI_PRISM2_PLX "39"
#define ZT_PCI_IBA7322 "40"
#define ZT_PCI_R6040 "41"
#define ZT_PCI_REALTEK "42"
#define ZT_PCI_VIA_RHINE "43"
#define ZT_PCI_RTL8180 "44"
#define ZT_PCI_RTL8185 "45"
#define ZT_PCI_SFC "46"
#define ZT_PCI_SIS190 "47"
#define ZT_PCI_UNNAMED_TRIPLE "48"  // the record of three unnamed entries
#define ZT_PCI_SIS900 "49"
#define ZT_PCI_SKELETON "50"
#define ZT_PCI_3C940 "51"
#define ZT_PCI_88E80XX "52"
#define ZT_PCI_SUNDANCE "53"
#define ZT_PCI_BROADCOM_GIG "54"
#define ZT_PCI_THUNDER_BGX "55"
#define ZT_PCI_THUNDER_PF "56"
#define ZT_PCI_TLAN "57"
#define ZT_PCI_TULIP "58"
#define ZT_PCI_VT6122 "59"
#define ZT_PCI_VIRTIO_NET "60"
#define ZT_PCI_VMXNET3 "61"
#define ZT_PCI_X3100 "62"
#define ZT_PCI_W89C840 "63"

// RTL818x radio modules, matched by the EEPROM's RF chip id in this order.
#define ZT_RTL818X_RF_GRF5101 "01"
#define ZT_RTL818X_RF_MAX2820 "02"
#define ZT_RTL818X_RF_SA2400 "03"
#define ZT_RTL818X_RF_RTL8225 "04"

// Xen driver records, matched by device type in this order.
#define ZT_XEN_NETFRONT "01"

// Firmware-driver records, tried in this order.
#define ZT_EFIDRV_PCI "01"
#define ZT_EFIDRV_NII "02"
#define ZT_EFIDRV_SNP "03"

// Routing-table printers, in display order.
#define ZT_ROUTING_IPV4 "01"
#define ZT_ROUTING_IPV6 "02"

// IP statistics families, in display order.
#define ZT_IPSTATS_IPV4 "01"
#define ZT_IPSTATS_IPV6 "02"

// Features named in the banner, in display order.
#define ZT_FEATURE_DNS "01"
#define ZT_FEATURE_HTTP "02"
#define ZT_FEATURE_ISCSI "03"
#define ZT_FEATURE_TFTP "04"
#define ZT_FEATURE_SRP "05"
#define ZT_FEATURE_VLAN "06"
#define ZT_FEATURE_AOE "07"
#define ZT_FEATURE_EFI "08"
#define ZT_FEATURE_MENU "09"
// HTTP request headers, in the order they are sent when they apply.
#define ZT_HTTP_REQ_ACCEPT_ENCODING "01"
#define ZT_HTTP_REQ_CONTENT_LENGTH "02"
#define ZT_HTTP_REQ_CONTENT_TYPE "03"
#define ZT_HTTP_REQ_RANGE "04"
#define ZT_HTTP_REQ_CONNECTION "05"
#define ZT_HTTP_REQ_USER_AGENT "06"
#define ZT_HTTP_REQ_HOST "07"
#define ZT_HTTP_REQ_AUTHORIZATION "08"

// HTTP response headers, matched by name.
#define ZT_HTTP_RSP_RETRY_AFTER "01"
#define ZT_HTTP_RSP_CONTENT_ENCODING "02"
#define ZT_HTTP_RSP_CONTENT_LENGTH "03"
#define ZT_HTTP_RSP_CONNECTION "04"
#define ZT_HTTP_RSP_TRANSFER_ENCODING "05"
#define ZT_HTTP_RSP_LOCATION "06"
#define ZT_HTTP_RSP_WWW_AUTHENTICATE "07"

// HTTP transfer encodings besides the default "identity".
#define ZT_HTTP_TE_CHUNKED "01"

// HTTP authentication schemes, matched by name.
#define ZT_HTTP_AUTH_BASIC "01"
#define ZT_HTTP_AUTH_DIGEST "02"

// HTTP URI schemes of the connection layer.
#define ZT_HTTP_SCHEME_HTTP "01"

// TFTP options understood in an OACK.
#define ZT_TFTP_OPT_BLKSIZE "01"
#define ZT_TFTP_OPT_TSIZE "02"
#define ZT_TFTP_OPT_MULTICAST "03"

// ACPI boot-table models, installed in this order.
#define ZT_ACPI_MODEL_SBFT "01"
#define ZT_ACPI_MODEL_IBFT "02"
#define ZT_ACPI_MODEL_ABFT "03"

// SAN boot providers (the firmware layer's hook, describe, boot and unhook);
// the first row is used.
#define ZT_SAN_BOOT_EFI "01"

// ISA driver records, probed in this order at each of their addresses.
#define ZT_ISA_CS89X0 "01"
#define ZT_ISA_EEPRO "02"
#define ZT_ISA_NE "03"
#define ZT_ISA_SMC9000 "04"

// ISAPnP, EISA and MCA driver records, offered in this order.
#define ZT_ISAPNP_3C515 "01"
#define ZT_EISA_3C509 "01"
#define ZT_MCA_3C529 "01"

// VMBus driver records, matched against each channel offer in this order.
#define ZT_VMBUS_NETVSC "01"

// 802.11 frame ciphers and key handshakes, looked up by type.
#define ZT_CRYPT_80211_WEP "01"
#define ZT_CRYPT_80211_CCMP "02"
#define ZT_CRYPT_80211_TKIP "03"
#define ZT_HANDSHAKE_80211_TRIVIAL "01"
#define ZT_HANDSHAKE_80211_PSK "02"
