// Solarflare SFC9120/SFC9140/SFC9220/SFC9250 10-gigabit controllers, run
// through their management controller (MC): commands go through a shared
// host buffer and a doorbell; the MC allocates one virtual interface with
// one event, one receive and one transmit queue over host rings, which the
// datapath (sfc_dp.cpp) fills and drains.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t SFC_MODULE = 0xc4;     // MC command interface and driver
constexpr uint32_t SFC_DP_MODULE = 0xc5;  // datapath

// Registers (32-bit, window offsets).
enum : uint32_t {
  SFC_REG_INT_STATUS = 0x090,  // read to acknowledge
  SFC_REG_MC_DB_HI = 0x200,
  SFC_REG_MC_DB_LO = 0x204,
  SFC_REG_EVQ_RPTR = 0x400,
  SFC_REG_EVQ_TIMER = 0x420,
  SFC_REG_RX_PROD = 0x830,
  SFC_REG_TX_PROD = 0xa18,  // also the event read pointer in halves (workaround 2)
};
constexpr uint32_t SFC_EVQ_RPTR_HI = 0x800;
constexpr uint32_t SFC_EVQ_RPTR_LO = 0x900;

// MC command buffer: an 8-byte header, then the payload.
constexpr size_t SFC_MC_BUF_LEN = 1032;
constexpr size_t SFC_MC_HDR_LEN = 8;
constexpr size_t SFC_MC_MAX_PAYLOAD = SFC_MC_BUF_LEN - SFC_MC_HDR_LEN;
constexpr uint32_t SFC_MC_HDR_MARK = 0xff;
constexpr uint32_t SFC_MC_ERROR = 1u << 22;
constexpr uint32_t SFC_MC_READY = 1u << 23;
constexpr uint64_t SFC_MC_TIMEOUT_TICKS = 5120;

// MC commands.
enum : uint16_t {
  SFC_CMD_ATTACH = 0x1c,
  SFC_CMD_ENTITY_RESET = 0x20,
  SFC_CMD_PHY_CFG = 0x24,
  SFC_CMD_LINK = 0x29,
  SFC_CMD_MAC_SETUP = 0x2c,
  SFC_CMD_WORKAROUND = 0x4a,
  SFC_CMD_MAC_ADDRESSES = 0x55,
  SFC_CMD_WORKAROUNDS = 0x59,
  SFC_CMD_INIT_EVQ = 0x80,
  SFC_CMD_INIT_RXQ = 0x81,
  SFC_CMD_INIT_TXQ = 0x82,
  SFC_CMD_FINI_EVQ = 0x83,
  SFC_CMD_FINI_RXQ = 0x84,
  SFC_CMD_FINI_TXQ = 0x85,
  SFC_CMD_FILTER = 0x8a,
  SFC_CMD_ALLOC_VIS = 0x8b,
  SFC_CMD_FREE_VIS = 0x8c,
  SFC_CMD_PORT_QUERY = 0xb8,
  SFC_CMD_EARLY_WORKAROUND = 0x117,
};

// Request and minimum response lengths.
constexpr size_t SFC_EVQ_REQ_LEN = 44, SFC_QUEUE_REQ_LEN = 36, SFC_FILTER_REQ_LEN = 108;
constexpr size_t SFC_MAC_SETUP_REQ_LEN = 28, SFC_EARLY_WA_REQ_LEN = 68;
constexpr size_t SFC_MAC_ADDR_RESP_LEN = 16, SFC_PHY_CFG_RESP_LEN = 72, SFC_LINK_RESP_LEN = 28;
constexpr size_t SFC_FILTER_RESP_LEN = 12;

// Attach function flags.
constexpr uint32_t SFC_FUNC_PRIMARY = 1u << 0;
constexpr uint32_t SFC_FUNC_NO_ACTIVE_PORT = 1u << 3;
constexpr uint32_t SFC_PHY_CAP_AN = 1u << 10;
constexpr uint32_t SFC_WORKAROUND_2 = 1u << 2;

// Filter operations.
enum : uint32_t { SFC_FILTER_INSERT = 0, SFC_FILTER_REMOVE = 1, SFC_FILTER_SUBSCRIBE = 2,
                  SFC_FILTER_UNSUBSCRIBE = 3 };

// Rings: 512 entries of 8 bytes, one 4 KiB page each.
constexpr unsigned int SFC_RING_SIZE = 512;
constexpr uint32_t SFC_RING_MASK = SFC_RING_SIZE - 1;
constexpr size_t SFC_RING_BYTES = 4096;
constexpr unsigned int SFC_RX_SLOTS = 64;
constexpr uint32_t SFC_RX_SLOT_MASK = SFC_RX_SLOTS - 1;
constexpr uint32_t SFC_RX_FILL = SFC_RX_SLOTS - 1;
constexpr uint32_t SFC_TX_FILL = SFC_RING_SIZE - 1;
constexpr size_t SFC_RX_BUF_LEN = 1600;
constexpr uint32_t SFC_RX_PREFIX_LEN = 14;
constexpr unsigned int SFC_RX_BUDGET = 10;

// Events: code in bits 60-63.
enum : uint32_t { SFC_EV_RX = 0, SFC_EV_TX = 2 };
constexpr uint32_t SFC_EV_RX_BYTES = 0x3fff;
constexpr uint32_t SFC_EV_RX_CONT = 1u << 14;
constexpr uint32_t SFC_EV_TX_INDEX = 0xffff;

struct sfc_nic {
  net_device* netdev;
  uint32_t type;
  void* regs;
  uint64_t bar_start, bar_size;
  // Datapath.
  uint8_t* rx_ring;
  uint64_t rx_ring_bus;
  io_buffer* rx_buf[SFC_RX_SLOTS];
  uint32_t rx_prod, rx_cons;
  uint32_t rx_cont;
  uint8_t* tx_ring;
  uint64_t tx_ring_bus;
  io_buffer* tx_buf[SFC_RING_SIZE];
  uint32_t tx_prod, tx_cons;
  uint8_t* ev_ring;
  uint64_t ev_ring_bus;
  uint32_t ev_rptr;
  uint32_t rx_prefix_len;
  uint32_t irq_enabled;
  // Driver.
  uint32_t in_poll;
  uint64_t link_checked;
  bool workaround_2;
  uint32_t phy_caps;
  uint64_t uc_filter, mc_filter;
  uint8_t mac[6];
  uint32_t mc_seq;
  size_t mc_resp_len, mc_resp_off;
  io_buffer* mc_buf;
  uint64_t mc_buf_bus;
  sfc_nic* primary;
  sfc_nic* next_primary;
  uint32_t func_flags;
};

// MC command interface and driver (sfc.cpp).
int sfc_mc_command(sfc_nic* n, uint16_t cmd, const void* req, size_t req_len, void* resp,
                   size_t resp_buf_len, size_t* resp_len);
int sfc_mc_error(uint32_t mc_errno);
int sfc_probe(pci_device* pci);
void sfc_remove(pci_device* pci);
int sfc_check_link(sfc_nic* n);

// Registers and datapath (sfc_dp.cpp).
void sfc_map_registers(net_device* netdev);
void sfc_unmap_registers(net_device* netdev);
void sfc_write_reg(sfc_nic* n, uint32_t value, uint32_t reg);
uint32_t sfc_read_reg(sfc_nic* n, uint32_t reg);
int sfc_alloc_event_ring(net_device* netdev, uint64_t* bus);
int sfc_alloc_rx_ring(net_device* netdev, uint64_t* bus);
int sfc_alloc_tx_ring(net_device* netdev, uint64_t* bus);
void sfc_free_ring(uint8_t** ring, size_t size);
int sfc_dp_start(net_device* netdev);
void sfc_dp_stop(net_device* netdev);
int sfc_transmit(net_device* netdev, io_buffer* iobuf);
void sfc_process_events(net_device* netdev);
void sfc_irq(net_device* netdev, int enable);
void sfc_rx_refill(sfc_nic* n);
void sfc_prime_events(sfc_nic* n);

}  // namespace zuvo
