// Cavium ThunderX SoC NIC: a NIC physical function (PF) owning the packet
// engine and the queue sets of its virtual NICs, and BGX blocks of up to
// four logical MACs (LMACs). Whichever of a PF and a BGX of one node is
// probed second pairs them; each LMAC then becomes a net device served by
// its own VNIC queue set (completion queue, send queue, receive-buffer
// ring). Registers are 64 bits wide.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t THUNDER_MODULE = 0xc2;
constexpr size_t THUNDER_PF_MAP_LEN = 0x40000000;  // 1 GiB
constexpr size_t THUNDER_BGX_MAP_LEN = 0x400000;   // 4 MiB
constexpr size_t THUNDER_VNIC_MAP_LEN = 0x200000;  // 2 MiB
constexpr unsigned int THUNDER_MAX_LMACS = 4;

constexpr unsigned int THUNDER_RBDR_ENTRIES = 8192;
constexpr unsigned int THUNDER_SQ_ENTRIES = 512;
constexpr unsigned int THUNDER_CQ_ENTRIES = 256;
constexpr size_t THUNDER_SQ_ENTRY_LEN = 32;
constexpr size_t THUNDER_CQ_ENTRY_LEN = 512;
constexpr size_t THUNDER_RBDR_LEN = THUNDER_RBDR_ENTRIES * 8;                 // 64 KiB
constexpr size_t THUNDER_SQ_LEN = THUNDER_SQ_ENTRIES * THUNDER_SQ_ENTRY_LEN;  // 16 KiB
constexpr size_t THUNDER_CQ_LEN = THUNDER_CQ_ENTRIES * THUNDER_CQ_ENTRY_LEN;  // 128 KiB
constexpr unsigned int THUNDER_RX_FILL = 32;
constexpr unsigned int THUNDER_TX_FILL = 32;
constexpr size_t THUNDER_RX_BUF_LEN = 1536;
constexpr size_t THUNDER_MIN_LEN = 60;

// VNIC queue-set registers.
enum : uint32_t {
  THUNDER_VNIC_CQ_CFG = 0x10400,
  THUNDER_VNIC_CQ_BASE = 0x10420,
  THUNDER_VNIC_CQ_DOOR = 0x10438,
  THUNDER_VNIC_CQ_STATUS = 0x10440,
  THUNDER_VNIC_RQ_CFG = 0x10600,
  THUNDER_VNIC_SQ_CFG = 0x10800,
  THUNDER_VNIC_SQ_BASE = 0x10820,
  THUNDER_VNIC_SQ_DOOR = 0x10838,
  THUNDER_VNIC_SQ_STATUS = 0x10840,
  THUNDER_VNIC_RBDR_CFG = 0x10c00,
  THUNDER_VNIC_RBDR_BASE = 0x10c20,
  THUNDER_VNIC_RBDR_DOOR = 0x10c38,
};
constexpr uint64_t THUNDER_CQ_RESET = 1ull << 41, THUNDER_CQ_ENABLE = 1ull << 42;
constexpr uint64_t THUNDER_RQ_ENABLE = 1ull << 1;
constexpr uint64_t THUNDER_SQ_RESET = 1ull << 17, THUNDER_SQ_ENABLE = 1ull << 19;
constexpr uint64_t THUNDER_SQ_STOPPED = 1ull << 21;
constexpr uint64_t THUNDER_RBDR_RESET = 1ull << 43;
constexpr uint64_t THUNDER_RBDR_ENABLE_1536 = 0x10000000000cull;  // enable, 12 x 128 bytes

// LMAC registers (in the LMAC block).
enum : uint32_t {
  THUNDER_LMAC_CFG = 0x0,
  THUNDER_LMAC_SPU_CTL = 0x10000,
  THUNDER_LMAC_SPU_STATUS = 0x10008,
  THUNDER_LMAC_SPU_INT = 0x10220,
};

// Completion entry types.
constexpr uint8_t THUNDER_CQE_RX = 2, THUNDER_CQE_TX = 8;

struct thunder_port_type {
  const char* name;
  uint32_t lmacs;
  uint32_t lane_map;
};

struct thunder_bgx;

struct thunder_vnic {
  void* regs;
  net_device* netdev;
  dma_device* dma;
  uint32_t sq_prod, sq_cons;
  uint8_t* sq;
  dma_mapping sq_map;
  uint32_t rb_prod, rb_cons;
  uint8_t* rb;
  dma_mapping rb_map;
  io_buffer* rx_iobuf[THUNDER_RX_FILL];
  uint32_t cq_cons;
  uint8_t* cq;
  dma_mapping cq_map;
};

struct thunder_lmac {
  void* regs;
  thunder_bgx* bgx;
  uint32_t vnic_id;
  uint64_t mac;  // low 48 bits
  thunder_vnic* vnic;
};

struct thunder_pf {
  void* regs;
  pci_device* pci;
  uint32_t node;
  uint64_t vf_start;
  uint64_t vf_size;
  list_links list;
  thunder_bgx* bgx[2];
};

struct thunder_bgx {
  void* regs;
  pci_device* pci;
  uint32_t node;
  uint32_t index;
  const thunder_port_type* type;
  uint32_t count;
  uint32_t autoneg;
  list_links list;
  thunder_pf* pf;
  thunder_lmac lmac[THUNDER_MAX_LMACS];
};

// The board vendor's NIC-configuration protocol: the member at byte 16
// reads a port property, in the firmware's calling convention, and returns
// a firmware status (bit 63 set on failure).
struct efi_thunder_config_protocol {
  void* reserved[2];
  uint64_t(__attribute__((ms_abi)) * get_property)(efi_thunder_config_protocol* self, uint32_t node,
                                                   uint32_t bgx, uint32_t lmac, uint32_t property,
                                                   uint64_t size, void* buffer);
};
constexpr uint32_t THUNDER_PROPERTY_MAC = 2;

// The protocol instance, located by the firmware layer at start-up; null
// when the firmware has none.
extern void* efi_thunder_config;

int thunder_pf_probe(pci_device* pci);
void thunder_pf_remove(pci_device* pci);
int thunder_bgx_probe(pci_device* pci);
void thunder_bgx_remove(pci_device* pci);

}  // namespace zuvo
