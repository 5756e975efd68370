// ATA devices: turn an ATA transport (AoE) into a block device with READ and
// WRITE SECTORS (28-bit or 48-bit LBA) and IDENTIFY DEVICE for the capacity.
#pragma once

#include "core/interface.h"

namespace zuvo {

constexpr uint32_t ATA_MODULE = 116;
constexpr size_t ATA_SECTOR_SIZE = 512;

// Device register values.
enum : uint8_t {
  ATA_DEV_MASTER = 0x00,
  ATA_DEV_SLAVE = 0x10,
  ATA_DEV_OBSOLETE = 0xa0,  // bits that are always set
  ATA_DEV_LBA = 0x40,
};

enum : uint8_t {
  ATA_STAT_ERR = 0x01,
};

// The command block registers.
struct ata_cb {
  uint64_t lba;
  uint16_t count;
  uint16_t err_feat;
  uint8_t device;
  uint8_t cmd_stat;
  uint32_t lba48;  // 48-bit addressing
};

// A command as handed to the transport (which copies it).
struct ata_cmd {
  ata_cb cb;
  void* data_out;
  size_t data_out_len;
  void* data_in;
  size_t data_in_len;
};

// Hands `command` to the transport behind `control`, which plugs its command
// to `data`; returns the tag (0 or more) or an error (EOPNOTSUPP by default).
int ata_command(interface* control, interface* data, ata_cmd* command);

// Creates an ATA device between the block user `block` and the transport
// `ata`; `device` is ATA_DEV_MASTER or ATA_DEV_SLAVE.
int ata_open(interface* block, interface* ata, uint8_t device, uint32_t max_count);

}  // namespace zuvo
