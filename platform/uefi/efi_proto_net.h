// UEFI protocols that the system installs for the firmware and for booted
// programs: Simple Network, Network Interface Identifier with the UNDI
// "!PXE" structure, Load File, HII Config Access, Block I/O, PXE Base Code
// and the companion boot-information protocol. Method slots that the
// system only replaces are untyped here.
#pragma once

#include "platform/uefi/efi.h"

namespace zuvo {

constexpr uint32_t EFI_SIMPLE_NETWORK_STOPPED = 0;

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
  void* get_status;
  void* transmit;
  void* receive;
  efi_event wait_for_packet;
  efi_simple_network_mode_head* mode;
};

struct efi_nii_protocol {
  uint64_t revision;
  uint64_t id;  // address of the "!PXE" structure
  uint64_t image_addr;
  uint32_t image_size;
  char string_id[4];
  uint8_t type;
  uint8_t major_ver;
  uint8_t minor_ver;
  uint8_t ipv6_supported;
  uint16_t if_num;
};

// UNDI "!PXE" structure.
struct efi_undi_pxe {
  uint32_t signature;
  uint8_t len;
  uint8_t fudge;
  uint8_t rev;
  uint8_t if_cnt;
  uint8_t major_ver;
  uint8_t minor_ver;
  uint8_t if_cnt_ext;
  uint8_t reserved1;
  uint32_t implementation;
  uint64_t entry_point;
  uint8_t reserved2[3];
  uint8_t bus_cnt;
  uint32_t bus_type[1];
} ZUVO_PACKED;
static_assert(sizeof(efi_undi_pxe) == 32);

// UNDI command descriptor block.
struct efi_undi_cdb {
  uint16_t op_code;
  uint16_t op_flags;
  uint16_t cpb_size;
  uint16_t db_size;
  uint64_t cpb_addr;
  uint64_t db_addr;
  uint16_t stat_code;
  uint16_t stat_flags;
  uint16_t if_num;
  uint16_t control;
} ZUVO_PACKED;

constexpr uint16_t UNDI_STATCODE_UNSUPPORTED = 0x000c;
constexpr uint16_t UNDI_STATFLAGS_COMMAND_FAILED = 0x8000;
constexpr uint32_t UNDI_IMP_VIRTUAL_ADDRESSING = 0x40000000;

struct efi_load_file_protocol {
  void* load_file;
};

struct efi_hii_config_access_protocol {
  void* extract_config;
  void* route_config;
  void* callback;
};

struct efi_block_io_media {
  uint32_t media_id;
  uint8_t removable_media;
  uint8_t media_present;
  uint8_t logical_partition;
  uint8_t read_only;
  uint8_t write_caching;
  uint32_t block_size;
  uint32_t io_align;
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

}  // namespace zuvo
