// Multi-function 10-gigabit adapter: one port per PCI function, registers in
// a "CRB" address space behind a sliding window in BAR 0, receive and
// transmit contexts that the card's firmware creates over rings in host
// memory, and the card's command-line-protocol configuration items as a
// "clp" settings block under the net device.
#pragma once

#include "core/iobuf.h"
#include "core/settings/settings.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t NX_MODULE = 0x4b;

// CRB addresses.
enum : uint32_t {
  NX_CRB_CMD = 0x2202218,        // command / response
  NX_CRB_ARG1 = 0x220221c,
  NX_CRB_ARG2 = 0x2202220,
  NX_CRB_ARG3 = 0x2202224,
  NX_CRB_SIGNATURE = 0x2202228,
  NX_CRB_CMDPEG_STATE = 0x2202250,
  NX_CRB_RCVPEG_STATE = 0x220233c,
  NX_CRB_BOOT_LOADER = 0x22021fc,
  NX_CRB_DMA_SHIFT = 0x2202198,
  NX_CRB_BOOT_0 = 0x2202240,
  NX_CRB_BOOT_1 = 0x220223c,
  NX_CRB_BOOT_2 = 0x22022fc,
  NX_CRB_PEG_START = 0x330005c,
  NX_CRB_ROM_STATUS = 0x3300008,
  NX_CRB_MAC_BASE = 0x22021c0,
  NX_CRB_PORTS_ENABLED = 0x22020fc,
  NX_CRB_LINK_STATE = 0x2202298,
  NX_CRB_INT_VECTOR = 0x110100,
  NX_CRB_INT_STATE = 0x11206c,
  NX_CRB_CLP_COMMAND = 0x22020c0,
  NX_CRB_CLP_DATA_LOW = 0x22020c4,
  NX_CRB_CLP_DATA_HIGH = 0x22020c8,
  NX_CRB_CLP_CONTROL = 0x22020cc,
  NX_CRB_FW_REG_BASE = 0x2202000,  // base of the register offsets the firmware reports
};

constexpr uint32_t NX_SIGNATURE = 0xcafe0100;
constexpr uint32_t NX_CMD_BUSY = 0x80000000;
constexpr uint32_t NX_PEG_READY = 0xff01;
constexpr uint32_t NX_PEG_INITIALISED = 0xf00f;
constexpr uint32_t NX_BOOT_LOADER_COLD = 0x55555555;
constexpr uint32_t NX_ROM_DONE = 0x80000f;
constexpr uint32_t NX_PEG_START_VALUE = 0x31;
constexpr uint32_t NX_DMA_SHIFT_VALUE = 5;
constexpr uint32_t NX_CONFIG_FUNC_REG = 0xc8;
constexpr uint32_t NX_CONFIG_FUNC_VALUE = 0xf1000;
constexpr uint32_t NX_INT_STATE_MASK = 0x300, NX_INT_STATE_PENDING = 0x200;
constexpr uint32_t NX_INT_MASK_VALUE = 0xfbff;
constexpr uint32_t NX_CLP_READY = 0x2;

constexpr uint32_t NX_WINDOW_32M = 0x110210;
constexpr uint32_t NX_WINDOW_128M = 0x6110210;
constexpr uint32_t NX_WINDOW_2M = 0x130060;
constexpr uint32_t NX_OFFSET_2M = 0x1e0000;
constexpr uint32_t NX_OFFSET_128M = 0x6000000;

// Firmware status of a finished command.
enum : uint32_t { NX_RSP_OK = 1, NX_RSP_FAILED = 2, NX_RSP_TIMEOUT = 3 };
// Firmware commands.
enum : uint32_t {
  NX_CMD_CREATE_RX_CTX = 7,
  NX_CMD_DESTROY_RX_CTX = 8,
  NX_CMD_CREATE_TX_CTX = 9,
  NX_CMD_DESTROY_TX_CTX = 10,
};

constexpr unsigned int NX_FW_CMD_WAIT = 2000;  // 1 ms polls
constexpr unsigned int NX_CMDPEG_WAIT = 50;    // 1 s polls
constexpr unsigned int NX_RCVPEG_WAIT = 2;     // 1 s polls
constexpr unsigned int NX_CLP_WAIT = 500;      // 1 ms polls
constexpr unsigned int NX_LINK_POLLS = 4096;

// Rings in the descriptor area.
constexpr unsigned int NX_RX_RING = 32, NX_RX_BUFS = 16, NX_STATUS_RING = 32, NX_TX_RING = 8;
constexpr size_t NX_RX_DESC_LEN = 16, NX_STATUS_DESC_LEN = 16, NX_CMD_DESC_LEN = 64;
constexpr size_t NX_AREA_RX = 0x000, NX_AREA_STATUS = 0x200, NX_AREA_CMD = 0x400,
                 NX_AREA_TX_CONSUMER = 0x600, NX_AREA_LEN = 0x608, NX_AREA_ALIGN = 16;
constexpr size_t NX_RX_BUF_LEN = 1546;   // 0x60a, as the receive context tells the firmware
constexpr size_t NX_MAX_OFFSET = 31;

// Status entry fields (64-bit word 0).
constexpr unsigned int NX_STS_LEN_SHIFT = 12, NX_STS_HANDLE_SHIFT = 28, NX_STS_OFFSET_SHIFT = 48,
                       NX_STS_OWNER_SHIFT = 56, NX_STS_OPCODE_SHIFT = 58;
enum : uint32_t { NX_STS_OPCODE_RX = 3, NX_STS_OPCODE_RX_ALT = 4 };

// Command descriptors.
constexpr uint64_t NX_TX_OPCODE = 0x100800000ull;
constexpr uint64_t NX_MAC_REQUEST = 0xa000000ull;
enum : uint64_t { NX_MAC_ADD = 1, NX_MAC_REMOVE = 2 };

// Context requests (offsets from the start of each request block).
constexpr size_t NX_RX_REQ_LEN = 400, NX_RX_RSP_OFFSET = 0xe0;
constexpr size_t NX_RX_REQ_RING = 0xb0, NX_RX_REQ_BUF_SIZE = 0xb8, NX_RX_REQ_RING_SIZE = 0xc0,
                 NX_RX_REQ_STATUS_RING = 0xc8, NX_RX_REQ_STATUS_SIZE = 0xd0;
constexpr size_t NX_RX_RSP_ID = 0xf4, NX_RX_RSP_PRODUCER = 0x178, NX_RX_RSP_STATUS = 0x180,
                 NX_RX_RSP_INT = 0x184;
constexpr size_t NX_TX_REQ_LEN = 352, NX_TX_RSP_OFFSET = 0xd0;
constexpr size_t NX_TX_REQ_CONSUMER = 0x08, NX_TX_REQ_RING = 0x38, NX_TX_REQ_RING_SIZE = 0x40;
constexpr size_t NX_TX_RSP_ID = 0xd4, NX_TX_RSP_PRODUCER = 0xd8;

extern const uint32_t nx_int_target_status[8];
extern const uint32_t nx_int_target_mask[8];

struct nx_nic;
using nx_window_routine = uint32_t (*)(nx_nic* nic, uint32_t address);

struct nx_nic {
  void* regs;
  uint32_t window;
  nx_window_routine window_routine;
  uint32_t port;
  uint16_t rx_id;
  uint32_t rx_producer_reg, status_consumer_reg, rx_int_reg;
  bool irq_enabled;
  uint32_t rx_producer, rx_consumer, status_consumer;
  io_buffer* rx_iobuf[NX_RX_BUFS];
  uint16_t tx_id;
  uint32_t tx_producer_reg;
  uint32_t tx_producer, tx_consumer;
  io_buffer* tx_iobuf[NX_TX_RING];
  uint8_t* area;
  dma_mapping area_map;
  dma_device* dma;
  bool have_rx_ctx, have_tx_ctx;
  uint32_t link_states;
  uint32_t link_countdown;
  settings_block clp;
};

extern const settings_scope nx_clp_scope;

// The window routine for a BAR 0 of `len` bytes, none when unsupported.
nx_window_routine nx_window_for(uint64_t len);
uint32_t nx_readl(nx_nic* nic, uint32_t address);
void nx_writel(nx_nic* nic, uint32_t address, uint32_t value);
int nx_fw_command(nx_nic* nic, uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3);
// One CLP transaction; the length the card reports, or a negative status.
int nx_clp_rw(nx_nic* nic, uint32_t opcode, const uint8_t* out, uint8_t* in, size_t offset,
              size_t total);

}  // namespace zuvo
