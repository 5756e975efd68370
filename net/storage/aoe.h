// ATA over Ethernet initiator (protocol version 1, Ethertype 0x88a2): the
// "aoe" URI opener discovers the target with a configuration query and puts
// an ATA device on top; ATA commands travel as AoE frames, retransmitted on
// timeout. The aBFT model announces AoE disks to a booted system.
#pragma once

#include "core/interface.h"

namespace zuvo {

struct uri;
struct io_buffer;
struct net_device;

constexpr uint32_t AOE_MODULE = 0;
constexpr uint16_t AOE_ETHERTYPE = 0x88a2;
constexpr uint32_t AOE_TAG_MAGIC = 0x18ae0000;

constexpr size_t AOE_HEADER_LEN = 10;
constexpr size_t AOE_ATA_LEN = 12;
constexpr size_t AOE_CFG_LEN = 8;

// Header flags (high nibble of byte 0 is the version).
enum : uint8_t {
  AOE_VERSION = 0x10,
  AOE_VERSION_MASK = 0xf0,
  AOE_FL_RESPONSE = 0x08,
  AOE_FL_ERROR = 0x04,
};

enum : uint8_t {
  AOE_CMD_ATA = 0,
  AOE_CMD_CONFIG = 1,
};

// ATA payload flags.
enum : uint8_t {
  AOE_ATA_EXTENDED = 0x40,
  AOE_ATA_DEVICE = 0x10,
  AOE_ATA_WRITE = 0x01,
};

// The URI opener: "aoe:e<shelf>.<slot>" on the net device opened last.
int aoe_open(interface* block, uri* u);
// The "AoE" net protocol's receive routine.
int aoe_rx(io_buffer* iobuf, net_device* netdev, const void* ll_dest, const void* ll_source,
           uint32_t flags);

// Test support: forgets the tag counter.
void aoe_reset_for_test(uint16_t next_index = 0);

}  // namespace zuvo
