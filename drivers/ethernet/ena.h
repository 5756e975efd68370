// Elastic network adapter of cloud guests: a device managed through a
// two-entry admin submission and completion queue in host memory, with one
// transmit and one receive queue pair (submission and completion queue each)
// created by admin commands. Every queue entry's ownership is a phase bit
// that flips at each lap of its ring.
#pragma once

#include "core/dma.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t ENA_MODULE = 0xc9;

constexpr size_t ENA_BAR_SIZE = 16 * 1024;

// Failure sites.
enum : uint32_t {
  ENA_AT_ALLOC = 1,
  ENA_AT_RESET = 2,
  ENA_AT_ADMIN = 3,  // admin command: timeout, id, status
  ENA_AT_QUEUE = 4,  // what the device granted for a queue
  ENA_AT_ATTRIBUTES = 5,
  ENA_AT_TX = 6,
  ENA_AT_RX = 7,
};

// Registers.
enum : uint32_t {
  ENA_AQ_BASE_LO = 0x10,
  ENA_AQ_BASE_HI = 0x14,
  ENA_AQ_CAPS = 0x18,
  ENA_ACQ_BASE_LO = 0x20,
  ENA_ACQ_BASE_HI = 0x24,
  ENA_ACQ_CAPS = 0x28,
  ENA_AQ_DB = 0x2c,
  ENA_CTRL = 0x54,
  ENA_STAT = 0x58,
};
constexpr uint32_t ENA_CTRL_RESET = 1;
constexpr uint32_t ENA_STAT_RESET = 0x08;  // reset in progress
constexpr uint32_t ENA_ADMIN_COUNT = 2;
constexpr size_t ENA_ADMIN_ENTRY_LEN = 64;
constexpr uint32_t ENA_ADMIN_CAPS = 0x400002;  // 64-byte entries, depth 2
constexpr size_t ENA_ADMIN_ALIGN = 128;
constexpr unsigned int ENA_RESET_WAIT = 1000;  // polls, 1 ms apart
constexpr unsigned int ENA_ADMIN_WAIT = 5000;  // polls, 1 ms apart

// Admin request and response fields.
enum : uint32_t { ENA_AQ_ID = 0, ENA_AQ_OPCODE = 2, ENA_AQ_FLAGS = 3, ENA_AQ_FIELDS = 4 };
enum : uint32_t { ENA_ACQ_ID = 0, ENA_ACQ_STATUS = 2, ENA_ACQ_FLAGS = 3 };
constexpr uint8_t ENA_PHASE = 0x01;

enum : uint8_t {
  ENA_CREATE_SQ = 1,
  ENA_DESTROY_SQ = 2,
  ENA_CREATE_CQ = 3,
  ENA_DESTROY_CQ = 4,
  ENA_GET_FEATURE = 8,
};
constexpr uint8_t ENA_FEATURE_DEVICE_ATTRIBUTES = 1;
constexpr uint16_t ENA_SQ_POLICY = 0x101;

// Request fields (offsets into the 64-byte request).
enum : uint32_t {
  ENA_CREATE_SQ_DIRECTION = 4,
  ENA_CREATE_SQ_POLICY = 6,
  ENA_CREATE_SQ_CQ_ID = 8,
  ENA_CREATE_SQ_COUNT = 0xa,
  ENA_CREATE_SQ_ADDRESS = 0xc,
  ENA_DESTROY_SQ_ID = 4,
  ENA_DESTROY_SQ_DIRECTION = 6,
  ENA_CREATE_CQ_ENTRY_WORDS = 5,
  ENA_CREATE_CQ_COUNT = 6,
  ENA_CREATE_CQ_ADDRESS = 0xc,
  ENA_DESTROY_CQ_ID = 4,
  ENA_GET_FEATURE_ID = 0x11,
};
// Response fields.
enum : uint32_t {
  ENA_CREATE_SQ_RSP_ID = 8,
  ENA_CREATE_SQ_RSP_DOORBELL = 0xc,
  ENA_CREATE_CQ_RSP_ID = 8,
  ENA_CREATE_CQ_RSP_COUNT = 0xa,
  ENA_CREATE_CQ_RSP_VALUE = 0x10,
  ENA_FEATURE_RSP_MAC = 0x20,
  ENA_FEATURE_RSP_MAX_FRAME = 0x28,
};

constexpr uint8_t ENA_SQ_TX = 0x20;
constexpr uint8_t ENA_SQ_RX = 0x40;
constexpr uint8_t ENA_CQ_TX_WORDS = 2;  // 8-byte completions
constexpr uint8_t ENA_CQ_RX_WORDS = 4;  // 16-byte completions

constexpr uint16_t ENA_QUEUE_COUNT = 16;
constexpr size_t ENA_SQ_LEN = 256;     // 16 descriptors of 16 bytes
constexpr size_t ENA_TX_CQ_LEN = 128;  // 16 completions of 8 bytes
constexpr size_t ENA_RX_CQ_LEN = 256;  // 16 completions of 16 bytes
constexpr size_t ENA_QUEUE_ALIGN = 4096;

// Transmit and receive descriptors (16 bytes).
enum : uint32_t {
  ENA_DESC_LEN = 0,
  ENA_DESC_FLAGS = 3,
  ENA_RX_DESC_ID = 4,
  ENA_TX_DESC_REQ_ID = 7,
  ENA_DESC_ADDRESS = 8,
};
constexpr size_t ENA_DESC_SIZE = 16;
constexpr uint8_t ENA_DESC_FIRST_LAST_COMP = 0x1c;
// Completions: flags at +3, the received length at +4.
enum : uint32_t { ENA_CQE_FLAGS = 3, ENA_RX_CQE_LEN = 4 };

// Limits on what the device may report.
constexpr uint32_t ENA_MIN_FRAME = 60;
constexpr uint32_t ENA_MAX_FRAME = 0xffff;  // the descriptors' length field

struct ena_queue {
  uint8_t* entries;
  uint32_t doorbell;  // register offset (submission queues)
  size_t len;         // bytes
  uint32_t index;     // producer (submission) or consumer (completion)
  uint32_t phase;
  uint16_t id;
  uint8_t type;  // submission: direction; completion: entry size in words
  uint16_t requested;
  uint16_t granted;  // completion queues
  uint16_t mask;
  dma_mapping map;
};

struct ena_qp {
  ena_queue sq;
  ena_queue cq;
};

struct ena_nic {
  void* regs;
  dma_device* dma;
  uint8_t* aq;  // two 64-byte requests
  dma_mapping aq_map;
  uint32_t aq_prod;
  uint8_t* acq;  // two 64-byte responses
  dma_mapping acq_map;
  uint32_t acq_cons;
  uint32_t acq_phase;
  bool admin_lost;  // a command went unanswered or was answered out of step
  ena_qp tx;
  ena_qp rx;
  io_buffer* rx_iobuf[ENA_QUEUE_COUNT];
  size_t max_frame;
};

int ena_probe(pci_device* pci);
void ena_remove(pci_device* pci);

}  // namespace zuvo
