// Broadcom controllers run through their firmware's command channel: every
// resource (rings, statistics context, virtual NIC, receive filter) is
// asked of the firmware by a command, and frames move through one transmit,
// one receive and one completion ring (plus a notification queue on the
// newer chip generation, "P5") by doorbell writes. Physical and virtual
// functions; the port's boot VLAN is inserted and filtered by the driver.
#pragma once

#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t BNXT_MODULE = 0x2c;
constexpr uint32_t BNXT_VF = 0x40;  // driver data: a virtual function

constexpr size_t BNXT_CMD_BUF_LEN = 1024;
constexpr size_t BNXT_CMD_BUF_ALIGN = 256;
constexpr uint16_t BNXT_MAX_REQ_LEN = 128;  // until the firmware says otherwise
constexpr uint32_t BNXT_CMD_TIMEOUT = 500;  // ms, until the firmware says otherwise
constexpr uint16_t BNXT_CMD_TIMEOUT_STATUS = 0xffff;
constexpr uint32_t BNXT_CMD_TRIGGER = 0x100;
constexpr uint16_t BNXT_SHORT_REQ_SIGNATURE = 0x4321;
constexpr size_t BNXT_SHORT_REQ_LEN = 16;

constexpr unsigned int BNXT_TX_RING_SIZE = 16;
constexpr unsigned int BNXT_RX_RING_SIZE = 16;
constexpr unsigned int BNXT_RX_MAX_POSTED = 8;
constexpr unsigned int BNXT_CQ_RING_SIZE = 64;
constexpr size_t BNXT_DESC_LEN = 16;
constexpr size_t BNXT_RING_BYTES = 256;
constexpr size_t BNXT_RING_ALIGN = 4096;
constexpr size_t BNXT_CQ_BYTES = BNXT_CQ_RING_SIZE * BNXT_DESC_LEN;
constexpr size_t BNXT_RX_BUF_LEN = 1602;
constexpr size_t BNXT_RX_BUF_SIZE = 1536;  // as the descriptor tells the controller
constexpr uint16_t BNXT_MTU = 1536;
constexpr uint32_t BNXT_LINK_WAIT_MS = 1000;
constexpr uint16_t BNXT_P5_CHIP = 0x1750;

// Commands.
enum : uint16_t {
  BNXT_CMD_VER_GET = 0x0000,
  BNXT_CMD_FUNC_VF_CFG = 0x000f,
  BNXT_CMD_FUNC_RESET = 0x0011,
  BNXT_CMD_FUNC_QCAPS = 0x0015,
  BNXT_CMD_FUNC_QCFG = 0x0016,
  BNXT_CMD_FUNC_CFG = 0x0017,
  BNXT_CMD_FUNC_DRV_UNRGTR = 0x001a,
  BNXT_CMD_FUNC_DRV_RGTR = 0x001d,
  BNXT_CMD_PORT_PHY_CFG = 0x0020,
  BNXT_CMD_PORT_MAC_CFG = 0x0021,
  BNXT_CMD_PORT_PHY_QCFG = 0x0027,
  BNXT_CMD_QUEUE_QPORTCFG = 0x0030,
  BNXT_CMD_VNIC_ALLOC = 0x0040,
  BNXT_CMD_VNIC_FREE = 0x0041,
  BNXT_CMD_VNIC_CFG = 0x0042,
  BNXT_CMD_RING_ALLOC = 0x0050,
  BNXT_CMD_RING_FREE = 0x0051,
  BNXT_CMD_RING_GRP_ALLOC = 0x0060,
  BNXT_CMD_RING_GRP_FREE = 0x0061,
  BNXT_CMD_L2_FILTER_ALLOC = 0x0090,
  BNXT_CMD_L2_FILTER_FREE = 0x0091,
  BNXT_CMD_RX_MASK = 0x0093,
  BNXT_CMD_STAT_CTX_ALLOC = 0x00b0,
  BNXT_CMD_STAT_CTX_FREE = 0x00b1,
  BNXT_CMD_RESOURCE_QCAPS = 0x0190,
  BNXT_CMD_P5_BACKING_QCAPS = 0x0193,
  BNXT_CMD_P5_BACKING_CFG = 0x0194,
  BNXT_CMD_NVM_GET_VARIABLE = 0xfff1,
};

// Ring types.
enum : uint8_t { BNXT_RING_CQ = 0, BNXT_RING_TX = 1, BNXT_RING_RX = 2, BNXT_RING_NQ = 5 };

// Resource records.
enum : uint32_t {
  BNXT_HAS_DRIVER = 0x001,
  BNXT_HAS_STAT_CTX = 0x002,
  BNXT_HAS_CQ = 0x004,
  BNXT_HAS_TX_RING = 0x008,
  BNXT_HAS_RX_RING = 0x010,
  BNXT_HAS_RING_GRP = 0x020,
  BNXT_HAS_VNIC = 0x040,
  BNXT_HAS_RX_BUFFERS = 0x080,
  BNXT_HAS_L2_FILTER = 0x100,
  BNXT_HAS_NQ = 0x200,
};

// Link states.
enum : uint8_t { BNXT_LINK_UP = 4, BNXT_LINK_DOWN = 5 };

// Completion entry types.
enum : uint8_t {
  BNXT_CMPL_TX = 0x00,
  BNXT_CMPL_RX = 0x11,
  BNXT_CMPL_SKIP = 0x1a,
  BNXT_CMPL_EVENT = 0x2e,
  BNXT_CMPL_NOTIFY = 0x30
};

// Doorbells.
constexpr uint32_t BNXT_DB_RX = 0x10000000;
constexpr uint32_t BNXT_DB_CQ = 0x24000000;
constexpr uint32_t BNXT_DB_P5_OFFSET = 0x10000;
constexpr uint32_t BNXT_DB_P5_VF_OFFSET = 0x4000;
constexpr uint64_t BNXT_DB_P5_VALID = 1ull << 56;
enum : uint32_t {
  BNXT_DB_P5_TX = 0,
  BNXT_DB_P5_RX = 0x20000000,
  BNXT_DB_P5_CQ = 0x60000000,
  BNXT_DB_P5_NQ = 0xb0000000
};

// Requests that go through the channel in bring-up.
constexpr uint32_t BNXT_TX_FLAGS = 0x8140;
constexpr uint32_t BNXT_RX_DESC = 0x06000004;

struct bnxt_ring {
  uint8_t* mem;
  uint16_t cons;
  uint16_t size;
  uint8_t phase;
};

struct bnxt_nic {
  net_device* netdev;
  pci_device* pci;
  uint8_t* req;
  uint8_t* resp;
  uint8_t* data;
  uint64_t req_addr, resp_addr, data_addr;
  uint8_t* tx_ring;
  io_buffer* tx_buf[BNXT_TX_RING_SIZE];
  uint16_t tx_prod, tx_cons, tx_size;
  uint8_t* rx_ring;
  io_buffer* rx_buf[BNXT_RX_MAX_POSTED];
  uint16_t rx_posted, rx_max_posted, rx_size, rx_prod;
  uint32_t rx_frames, rx_accepted, rx_drop_error, rx_drop_own, rx_drop_vlan;
  bnxt_ring cq;
  bnxt_ring nq;
  uint16_t nq_id;
  uint16_t queue_id;
  bool p5;
  uint16_t last_error;
  uint16_t seq;
  uint32_t records;
  uint32_t caps;  // capability bits: BNXT_CAP_*
  uint16_t pci_command;
  bool vf;
  void* bar0;
  void* bar2;
  void* bar4;
  uint32_t timeout;
  uint16_t max_req_len;
  uint8_t mac[6];
  uint8_t port_id;
  uint16_t fid;
  uint8_t func_index;
  uint16_t mtu;
  uint16_t ring_grp_id, cq_id, tx_ring_id, rx_ring_id;
  uint8_t link;
  uint32_t link_wait_ms;
  uint64_t l2_filter_id;
  uint16_t vnic_id;
  uint16_t stat_ctx_id;
  uint16_t boot_vlan;
  uint16_t last_tx_tag;
  uint16_t supported_speeds;
  uint32_t nvm_link[4];
  uint16_t min_cq, min_tx, min_rx, min_stat, min_grp;
  uint16_t cfg_cq, cfg_tx, cfg_rx, cfg_stat, cfg_grp;
};

// Capability bits.
enum : uint32_t { BNXT_CAP_RESOURCE_QCAPS = 1, BNXT_CAP_SHARED_PORT = 2 };

// A step of a command table: 0, or 1 when it failed.
using bnxt_step = int (*)(bnxt_nic* n);

// The firmware channel and its command tables (bnxt_cmd.cpp).
void bnxt_cmd_header(bnxt_nic* n, uint8_t* req, uint16_t type, size_t len);
uint16_t bnxt_cmd_send(bnxt_nic* n, uint32_t timeout_ms, size_t len);
uint16_t bnxt_cmd_nvm_read(bnxt_nic* n, uint16_t bits, uint16_t option, uint16_t index);
int bnxt_run_steps(const bnxt_step* steps, bnxt_nic* n);
uint32_t bnxt_rx_mask_bits(uint32_t request);
extern const bnxt_step bnxt_bringup_steps[];
extern const bnxt_step bnxt_open_steps[];
extern const bnxt_step bnxt_close_steps[];
extern const bnxt_step bnxt_removal_steps[];

// Steps of the driver proper (bnxt.cpp).
int bnxt_read_boot_vlan(bnxt_nic* n);
int bnxt_setup_phy(bnxt_nic* n);
int bnxt_set_hw_address(bnxt_nic* n);
int bnxt_post_rx(bnxt_nic* n);
int bnxt_wait_link(bnxt_nic* n);
int bnxt_free_rx_buffers(bnxt_nic* n);
int bnxt_phy_query(bnxt_nic* n);

int bnxt_pci_probe(pci_device* pci);
void bnxt_pci_remove(pci_device* pci);

}  // namespace zuvo
