// UEFI protocols that the system installs for the firmware and for booted
// programs: Simple Network, Network Interface Identifier with the UNDI
// "!PXE" structure, Load File, HII Config Access, Block I/O, PXE Base Code
// and the companion boot-information protocol. Method slots that the
// system only replaces are untyped here.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

// Lays out the network, setup-form, block and PXE boot tables exchanged with the firmware in both
// directions. Some slots are untyped, and the function types further down give the signatures to
// cast them to before a call. A network card is driven at one of two levels: through Simple
// Network methods, or through UNDI, where a command block names an operation and points to its
// parameter and data blocks. The size and offset assertions pin these layouts, because the other
// side reads the same bytes. The two levels number their filter bits differently, so values must
// be translated between them.
constexpr uint32_t EFI_SIMPLE_NETWORK_STOPPED = 0;

// A prefix of efi_simple_network_mode, enough to read or set the state without the whole record.
struct efi_simple_network_mode_head {
  uint32_t state;  // first field of the mode record
};

struct efi_simple_network_protocol {
  uint64_t revision;
  void* start;
  void* stop;
  void* initialize;
  void* reset;
  void* shutdown;
  void* receive_filters;
  void* station_address;
  void* statistics;
  void* mcast_ip_to_mac;
  void* nvdata;
  // Also hands back transmitted buffers, one address per call, or null when none has finished.
  void* get_status;
  // The buffer stays in use by the driver until get_status returns its address, so it must not be
  // freed or reused when this call returns.
  void* transmit;
  void* receive;
  efi_event wait_for_packet;
  // Typed as the short head; cast to efi_simple_network_mode to reach the addresses and filter
  // settings of a full record.
  efi_simple_network_mode_head* mode;
};

struct efi_nii_protocol {
  uint64_t revision;
  uint64_t id;  // address of the "!PXE" structure
  uint64_t image_addr;
  uint32_t image_size;
  // Four characters with no terminating zero, so it cannot be handled as a C string.
  char string_id[4];
  uint8_t type;
  uint8_t major_ver;
  uint8_t minor_ver;
  uint8_t ipv6_supported;
  // Picks the interface when one UNDI serves several; the same number goes into if_num of the
  // command block.
  uint16_t if_num;
};

// UNDI "!PXE" structure.
struct efi_undi_pxe {
  uint32_t signature;
  // Length of this structure in bytes, 32 here, and the range that the checksum covers.
  uint8_t len;
  // Checksum filler that brings the byte sum over len bytes to 0 modulo 256. If the other bytes
  // add up to 0x3f4, fudge is 0x0c, since 0xf4 + 0x0c = 0x100.
  uint8_t fudge;
  uint8_t rev;
  uint8_t if_cnt;
  uint8_t major_ver;
  uint8_t minor_ver;
  // High byte of the interface number range whose low byte is if_cnt.
  uint8_t if_cnt_ext;
  uint8_t reserved1;
  uint32_t implementation;
  // An absolute address when UNDI_IMP_VIRTUAL_ADDRESSING is set in implementation, otherwise an
  // offset from the start of this structure.
  uint64_t entry_point;
  uint8_t reserved2[3];
  uint8_t bus_cnt;
  uint32_t bus_type[1];
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_pxe) == 32);

// UNDI command descriptor block.
struct efi_undi_cdb {
  // Selects the command and with it the meaning of op_flags and the layout of both blocks.
  uint16_t op_code;
  uint16_t op_flags;
  // Must match the block that the command expects. A transmit, for example, passes 16 for its
  // parameter block and 0 for the data block it does not have.
  uint16_t cpb_size;
  uint16_t db_size;
  uint64_t cpb_addr;
  uint64_t db_addr;
  // The reason for a failure; read stat_flags first to learn whether the command failed at all.
  uint16_t stat_code;
  uint16_t stat_flags;
  uint16_t if_num;
  uint16_t control;
} ZUVO_PACKED;

constexpr uint16_t UNDI_STATCODE_UNSUPPORTED = 0x000c;
// One value of a two-bit field, not a flag to test alone: a completed command reports 0xc000,
// which contains this bit too. Apply UNDI_STATFLAGS_STATUS_MASK and compare.
constexpr uint16_t UNDI_STATFLAGS_COMMAND_FAILED = 0x8000;
constexpr uint32_t UNDI_IMP_VIRTUAL_ADDRESSING = 0x40000000;

// Simple Network as the firmware's own network drivers provide it: the
// full mode record and the methods' signatures, for calling the untyped
// slots above.
inline constexpr efi_guid efi_simple_network_protocol_guid = {
    0xa19832b9, 0xac25, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// The states are climbed in order: start leads from stopped to started, and initialize from there
// to initialized. Shutdown and stop undo them in reverse.
constexpr uint32_t EFI_SIMPLE_NETWORK_STARTED = 1;
constexpr uint32_t EFI_SIMPLE_NETWORK_INITIALIZED = 2;

// Receive-filter bits.
constexpr uint32_t EFI_SNP_RECEIVE_UNICAST = 0x01;
constexpr uint32_t EFI_SNP_RECEIVE_MULTICAST = 0x02;
// Broadcast is 0x04 here but 0x0002 in UNDI op flags, where 0x02 would mean multicast on this
// side. Unicast with broadcast is therefore 0x05 here and 0x8003 as an UNDI enable.
constexpr uint32_t EFI_SNP_RECEIVE_BROADCAST = 0x04;
constexpr uint32_t EFI_SNP_RECEIVE_PROMISCUOUS = 0x08;
constexpr uint32_t EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST = 0x10;

// Fixed-size slot; hw_address_size says how many leading bytes count, 6 for Ethernet.
struct efi_mac_address {
  uint8_t addr[32];
};

struct efi_simple_network_mode {
  uint32_t state;
  uint32_t hw_address_size;
  uint32_t media_header_size;
  uint32_t max_packet_size;
  uint32_t nvram_size;
  uint32_t nvram_access_size;
  // What the hardware can filter on; receive_filter_setting holds what is switched on now.
  uint32_t receive_filter_mask;
  uint32_t receive_filter_setting;
  uint32_t max_mcast_filter_count;
  uint32_t mcast_filter_count;
  // Valid up to mcast_filter_count entries; max_mcast_filter_count is the device's limit within
  // these 16 slots.
  efi_mac_address mcast_filter[16];
  efi_mac_address current_address;
  efi_mac_address broadcast_address;
  efi_mac_address permanent_address;
  uint8_t if_type;
  uint8_t mac_address_changeable;
  uint8_t multiple_tx_supported;
  uint8_t media_present_supported;
  // Means something only when media_present_supported is non-zero; otherwise a 0 here does not
  // prove that the cable is out.
  uint8_t media_present;
};
// Ten 32-bit fields (40) plus 19 addresses of 32 bytes (608) plus 5 flag bytes give 653, padded to
// 656.
static_assert(sizeof(efi_simple_network_mode) == 656);

using efi_snp_start_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self);
using efi_snp_stop_fn = efi_snp_start_fn;
using efi_snp_shutdown_fn = efi_snp_start_fn;
using efi_snp_initialize_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self,
                                                  uint64_t extra_rx, uint64_t extra_tx);
using efi_snp_receive_filters_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self,
                                                       uint32_t enable, uint32_t disable,
                                                       uint8_t reset_mcast, uint64_t mcast_count,
                                                       efi_mac_address* mcast);
using efi_snp_station_address_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self,
                                                       uint8_t reset, efi_mac_address* address);
using efi_snp_get_status_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self,
                                                  uint32_t* interrupt_status, void** tx_buffer);
using efi_snp_transmit_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self,
                                                uint64_t header_size, uint64_t buffer_size,
                                                void* buffer, efi_mac_address* source,
                                                efi_mac_address* dest, uint16_t* protocol);
using efi_snp_receive_fn = efi_status(EFIAPI*)(efi_simple_network_protocol* self,
                                               uint64_t* header_size, uint64_t* buffer_size,
                                               void* buffer, efi_mac_address* source,
                                               efi_mac_address* dest, uint16_t* protocol);

// Network Interface Identifier 3.1 and the older identifier.
inline constexpr efi_guid efi_nii31_protocol_guid = {
    0x1aced566, 0x76ed, 0x4218, {0xbc, 0x81, 0x76, 0x7f, 0x1f, 0x97, 0x7a, 0x89}};
inline constexpr efi_guid efi_nii_protocol_guid = {
    0xe18541cd, 0xf755, 0x4f73, {0x92, 0x8d, 0x64, 0x3c, 0x8a, 0x79, 0xb2, 0x29}};

// Stored little-endian, the bytes in memory are 21 50 58 45, which read "!PXE".
constexpr uint32_t UNDI_PXE_SIGNATURE = 0x45585021;  // "!PXE"
// Set when the interface is driven through hardware registers rather than by calling entry_point.
constexpr uint32_t UNDI_IMP_HW_UNDI = 0x80000000;
constexpr uint32_t UNDI_IMP_STATION_ADDR_SETTABLE = 0x00000100;
constexpr uint32_t UNDI_IMP_ALL_MULTICAST_RX = 0x00000080;
constexpr uint32_t UNDI_IMP_PROMISCUOUS_RX = 0x00000040;
constexpr uint32_t UNDI_IMP_BROADCAST_RX = 0x00000020;

// UNDI op codes.
enum : uint16_t {
  // Start comes before initialize, and shutdown before stop. The values are the interface's own
  // numbering, so the gaps must stay.
  UNDI_OP_START = 1,
  UNDI_OP_STOP = 2,
  UNDI_OP_GET_INIT_INFO = 3,
  UNDI_OP_INITIALIZE = 5,
  UNDI_OP_SHUTDOWN = 7,
  UNDI_OP_RECEIVE_FILTERS = 9,
  UNDI_OP_STATION_ADDRESS = 10,
  UNDI_OP_GET_STATUS = 14,
  UNDI_OP_TRANSMIT = 16,
  UNDI_OP_RECEIVE = 17,
};

// The normal answer of a receive with nothing queued, so a polling loop treats it as "no packet"
// rather than as a broken device.
constexpr uint16_t UNDI_STATCODE_NO_DATA = 0x0013;

// Op flags and status flags of the commands used.
constexpr uint16_t UNDI_OPFLAGS_INITIALIZE_DO_NOT_DETECT_CABLE = 0x0001;
// Combined with the filters to switch on: 0x8000 | 0x0001 | 0x0002 = 0x8003 enables unicast and
// broadcast.
constexpr uint16_t UNDI_OPFLAGS_RECEIVE_FILTER_ENABLE = 0x8000;
constexpr uint16_t UNDI_OPFLAGS_RECEIVE_FILTER_UNICAST = 0x0001;
constexpr uint16_t UNDI_OPFLAGS_RECEIVE_FILTER_BROADCAST = 0x0002;
constexpr uint16_t UNDI_OPFLAGS_RECEIVE_FILTER_PROMISCUOUS = 0x0008;
constexpr uint16_t UNDI_OPFLAGS_RECEIVE_FILTER_ALL_MULTICAST = 0x0010;
// Op flags are numbered per command, so 0x0001 here is unrelated to the 0x0001 of initialize or of
// the receive filters.
constexpr uint16_t UNDI_OPFLAGS_GET_INTERRUPT_STATUS = 0x0001;
constexpr uint16_t UNDI_OPFLAGS_GET_TRANSMITTED_BUFFERS = 0x0002;
constexpr uint16_t UNDI_OPFLAGS_GET_MEDIA_STATUS = 0x0004;
constexpr uint16_t UNDI_STATFLAGS_GET_STATUS_SUPPORTED = 0x0002;
// The get-status reply put no finished buffers in tx_buffer, so its contents must not be read as
// completions.
constexpr uint16_t UNDI_STATFLAGS_NO_TXBUFS_WRITTEN = 0x0020;
constexpr uint16_t UNDI_STATFLAGS_NO_MEDIA = 0x0040;
// Isolates the command state from the detail bits: 0xc020 & 0xc000 = 0xc000, a completed command
// that also carries UNDI_STATFLAGS_NO_TXBUFS_WRITTEN.
constexpr uint16_t UNDI_STATFLAGS_STATUS_MASK = 0xc000;

constexpr uint8_t UNDI_IFTYPE_ETHERNET = 1;

// Callback codes: register access and DMA direction.
constexpr uint8_t UNDI_IO_READ = 0;
constexpr uint8_t UNDI_IO_WRITE = 1;
constexpr uint8_t UNDI_MEM_READ = 2;
constexpr uint8_t UNDI_MEM_WRITE = 4;
// Directions for the mapping callbacks. They decide how data is copied or synchronised, so a
// receive buffer mapped as to-device could show stale bytes.
constexpr uint32_t UNDI_DMA_TO_AND_FROM_DEVICE = 0;
constexpr uint32_t UNDI_DMA_FROM_DEVICE = 1;
constexpr uint32_t UNDI_DMA_TO_DEVICE = 2;

using efi_undi_entry_fn = void(EFIAPI*)(uint64_t cdb_addr);

// Parameter and data blocks (byte-packed as the UNDI interface lays them out).
struct efi_undi_cpb_start31 {
  uint64_t delay;
  uint64_t block;
  uint64_t virt2phys;
  uint64_t mem_io;
  uint64_t map_mem;
  uint64_t unmap_mem;
  uint64_t sync_mem;
  // Opaque to the UNDI, which hands it back to the callbacks so that they can find their own
  // device.
  uint64_t unique_id;
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_cpb_start31) == 64);

struct efi_undi_db_get_init_info {
  // The least memory that initialize must be given through memory_addr and memory_length.
  uint32_t memory_required;
  uint32_t frame_data_len;
  uint32_t link_speeds[4];
  uint32_t nv_count;
  uint16_t nv_width;
  uint16_t media_header_len;
  uint16_t hw_addr_len;
  uint16_t mcast_filter_cnt;
  uint16_t tx_buf_cnt;
  uint16_t tx_buf_size;
  uint16_t rx_buf_cnt;
  uint16_t rx_buf_size;
  uint8_t if_type;
  uint8_t supported_duplex_modes;
  uint8_t supported_loopback_modes;
} ZUVO_PACKED;
// Packing matters here: the fields end at byte 47, and natural alignment would round the size up
// to 48, which no longer matches the db_size the command expects.
static_assert(sizeof(efi_undi_db_get_init_info) == 47);

struct efi_undi_cpb_initialize {
  // The UNDI keeps working in this memory after the command returns, so it stays allocated until
  // shutdown.
  uint64_t memory_addr;
  uint32_t memory_length;
  // Zero leaves the speed to automatic detection.
  uint32_t link_speed;
  uint16_t tx_buf_cnt;
  uint16_t tx_buf_size;
  uint16_t rx_buf_cnt;
  uint16_t rx_buf_size;
  uint8_t duplex_mode;
  uint8_t loopback_mode;
} ZUVO_PACKED;
// Without packing, the 8-byte alignment of memory_addr would round these 26 bytes up to 32.
static_assert(sizeof(efi_undi_cpb_initialize) == 26);

struct efi_undi_db_initialize {
  uint32_t memory_used;
  // The buffer counts and sizes actually adopted, which may differ from those requested.
  uint16_t tx_buf_cnt;
  uint16_t tx_buf_size;
  uint16_t rx_buf_cnt;
  uint16_t rx_buf_size;
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_db_initialize) == 12);

struct efi_undi_cpb_station_address {
  uint8_t station_addr[32];
} ZUVO_PACKED;

struct efi_undi_db_station_address {
  uint8_t station_addr[32];
  uint8_t broadcast_addr[32];
  uint8_t permanent_addr[32];
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_db_station_address) == 96);

struct efi_undi_db_get_status {
  uint32_t rx_frame_len;
  uint32_t reserved;
  // Addresses of frames whose transmission has finished, matching the frame_addr given to
  // transmit. The block has room for (264 - 8) / 8 = 32 of them.
  uint64_t tx_buffer[32];
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_db_get_status) == 264);

struct efi_undi_cpb_transmit {
  // The frame must stay untouched until this address comes back through get-status.
  uint64_t frame_addr;
  uint32_t data_len;
  uint16_t media_header_len;
  uint16_t reserved;
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_cpb_transmit) == 16);

struct efi_undi_cpb_receive {
  uint64_t buffer_addr;
  uint32_t buffer_len;
  uint32_t reserved;
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_cpb_receive) == 16);

struct efi_undi_db_receive {
  uint8_t src_addr[32];
  uint8_t dest_addr[32];
  uint32_t frame_len;
  uint16_t protocol;
  uint16_t media_header_len;
  uint8_t type;
  uint8_t reserved[7];
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_db_receive) == 80);

struct efi_load_file_protocol {
  void* load_file;
};

struct efi_hii_config_access_protocol {
  void* extract_config;
  void* route_config;
  void* callback;
};

inline constexpr efi_guid efi_hii_config_access_protocol_guid = {
    0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};

using efi_hii_extract_config_fn = efi_status(EFIAPI*)(const efi_hii_config_access_protocol* self,
                                                      const char16_t* request,
                                                      const char16_t** progress,
                                                      char16_t** results);
using efi_hii_route_config_fn = efi_status(EFIAPI*)(const efi_hii_config_access_protocol* self,
                                                    const char16_t* configuration,
                                                    const char16_t** progress);

// HII Database: only adding and removing package lists is used.
struct efi_hii_database_protocol {
  // The returned handle is needed to remove the list again, so the caller keeps it as long as the
  // list is installed.
  efi_status(EFIAPI* new_package_list)(const efi_hii_database_protocol* self,
                                       const void* package_list, efi_handle driver_handle,
                                       void** handle);
  efi_status(EFIAPI* remove_package_list)(const efi_hii_database_protocol* self, void* handle);
  void* update_package_list;
  void* list_package_lists;
  void* export_package_lists;
  void* register_package_notify;
  void* unregister_package_notify;
  void* find_keyboard_layouts;
  void* get_keyboard_layout;
  void* set_keyboard_layout;
  void* get_package_list_handle;
};

inline constexpr efi_guid efi_hii_database_protocol_guid = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

struct efi_block_io_media {
  // Changes when the medium does, which lets a request made for the old medium be refused.
  uint32_t media_id;
  uint8_t removable_media;
  uint8_t media_present;
  uint8_t logical_partition;
  uint8_t read_only;
  uint8_t write_caching;
  uint32_t block_size;
  uint32_t io_align;
  // The address of the last block, not a count: with 512-byte blocks and last_block 2047 the
  // medium holds 2048 * 512 bytes, or 1 MiB.
  uint64_t last_block;
  uint64_t lowest_aligned_lba;
  uint32_t logical_blocks_per_physical_block;
  uint32_t optimal_transfer_length_granularity;
};

struct efi_block_io_protocol {
  uint64_t revision;
  efi_block_io_media* media;
  void* reset;
  void* read_blocks;
  void* write_blocks;
  void* flush_blocks;
};

// A prefix of efi_pxe_base_code_mode; the full record is reached by casting the protocol's mode
// pointer.
struct efi_pxe_base_code_mode_head {
  uint8_t started;  // first field of the mode record
};

struct efi_pxe_base_code_protocol {
  uint64_t revision;
  void* start;
  void* stop;
  void* dhcp;
  void* discover;
  void* mtftp;
  void* udp_write;
  void* udp_read;
  void* set_ip_filter;
  void* arp;
  void* set_parameters;
  void* set_station_ip;
  void* set_packets;
  efi_pxe_base_code_mode_head* mode;
};

struct efi_boot_info_protocol {
  void* get_dhcp_response;
  void* get_bsdp_response;
};

// PXE Base Code as the firmware's own PXE boot leaves it on the loading
// device: the mode record with the cached packets, and the TFTP method.
inline constexpr efi_guid efi_pxe_base_code_protocol_guid = {
    0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Capacity of a cached packet. No length is stored beside it, so a reader must find the end from
// the packet's own contents and stay within this bound.
constexpr size_t EFI_PXE_PACKET_LEN = 1472;

// IPv4 uses the first four bytes and IPv6 all 16. The explicit alignment stands in for the 32-bit
// words of the firmware's type and sets the padding in the records below.
struct alignas(4) efi_ip_address {
  uint8_t addr[16];
};

constexpr uint8_t EFI_PXE_IP_FILTER_STATION_IP = 0x01;
constexpr uint8_t EFI_PXE_IP_FILTER_BROADCAST = 0x02;
constexpr uint8_t EFI_PXE_IP_FILTER_PROMISCUOUS = 0x04;
constexpr uint8_t EFI_PXE_IP_FILTER_PROMISCUOUS_MULTICAST = 0x08;
constexpr size_t EFI_PXE_IP_FILTER_MAX = 8;

struct efi_pxe_base_code_ip_filter {
  uint8_t filters;
  // Number of ip_list entries in use, at most EFI_PXE_IP_FILTER_MAX.
  uint8_t ip_cnt;
  uint16_t reserved;
  efi_ip_address ip_list[EFI_PXE_IP_FILTER_MAX];
};
static_assert(sizeof(efi_pxe_base_code_ip_filter) == 132);

struct alignas(4) efi_pxe_base_code_packet {
  uint8_t raw[EFI_PXE_PACKET_LEN];
};

struct efi_pxe_base_code_icmp_error {
  uint8_t type;
  uint8_t code;
  uint16_t checksum;
  uint32_t u;  // identifier and sequence, or the reserved or MTU word
  uint8_t data[494];
};
// The fields fill 502 bytes; alignment to 4 adds the last two.
static_assert(sizeof(efi_pxe_base_code_icmp_error) == 504);

struct efi_pxe_base_code_tftp_error {
  uint8_t error_code;
  char error_string[127];
};

struct efi_pxe_base_code_mode {
  uint8_t started;
  uint8_t ipv6_available;
  uint8_t ipv6_supported;
  // Tells which form the addresses and cached packets in this record take.
  uint8_t using_ipv6;
  uint8_t bis_supported;
  uint8_t bis_detected;
  uint8_t auto_arp;
  uint8_t send_guid;
  // These flags say which cached packets are filled in; check the matching one before parsing a
  // packet.
  uint8_t dhcp_discover_valid;
  uint8_t dhcp_ack_received;
  uint8_t proxy_offer_received;
  uint8_t pxe_discover_valid;
  uint8_t pxe_reply_received;
  uint8_t pxe_bis_reply_received;
  uint8_t icmp_error_received;
  uint8_t tftp_error_received;
  uint8_t make_callbacks;
  uint8_t ttl;
  uint8_t tos;
  // The 19 flag bytes before it are followed by one byte of padding, which puts this at offset 20.
  efi_ip_address station_ip;
  efi_ip_address subnet_mask;
  efi_pxe_base_code_packet dhcp_discover;
  efi_pxe_base_code_packet dhcp_ack;
  efi_pxe_base_code_packet proxy_offer;
  efi_pxe_base_code_packet pxe_discover;
  efi_pxe_base_code_packet pxe_reply;
  efi_pxe_base_code_packet pxe_bis_reply;
  efi_pxe_base_code_ip_filter ip_filter;
  uint32_t arp_cache_entries;
  // A row is a 16-byte IP slot and a 32-byte MAC slot. Rows from arp_cache_entries on hold nothing
  // valid.
  uint8_t arp_cache[8][48];    // IP address, MAC address
  uint32_t route_table_entries;
  uint8_t route_table[8][48];  // IP address, subnet mask, gateway
  efi_pxe_base_code_icmp_error icmp_error;
  efi_pxe_base_code_tftp_error tftp_error;
};
static_assert(offsetof(efi_pxe_base_code_mode, ip_filter) == 8884);
static_assert(sizeof(efi_pxe_base_code_mode) == 10424);
static_assert(offsetof(efi_pxe_base_code_mode, station_ip) == 20);
static_assert(offsetof(efi_pxe_base_code_mode, dhcp_ack) == 1524);
static_assert(offsetof(efi_pxe_base_code_mode, proxy_offer) == 2996);
static_assert(offsetof(efi_pxe_base_code_mode, pxe_reply) == 5940);
static_assert(offsetof(efi_pxe_base_code_mode, tftp_error) == 10296);

enum efi_pxe_base_code_tftp_opcode : uint32_t {
  // Returns the length through the size argument without transferring the file, so a caller can
  // allocate the buffer before reading.
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE = 1,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE = 2,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE = 3,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY = 4,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE = 5,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE = 6,
};

using efi_pxe_mtftp_fn = efi_status(EFIAPI*)(efi_pxe_base_code_protocol* self,
                                             efi_pxe_base_code_tftp_opcode operation,
                                             void* buffer, uint8_t overwrite, uint64_t* size,
                                             uint64_t* block_size, efi_ip_address* server,
                                             const uint8_t* filename, void* info,
                                             uint8_t dont_use_buffer);

}  // namespace zuvo
