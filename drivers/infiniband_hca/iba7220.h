// QLogic IBA7220 single-port Infiniband adapter: no firmware of its own, so
// the driver programs the link and SerDes itself, reads the GUID from an
// I2C EEPROM and moves whole software-built packets through PIO send
// buffers and per-context receive header queues.
#pragma once

#include "core/dma.h"
#include "core/errors.h"
#include "core/types.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband_hca/iba_link.h"
#include "drivers/infiniband_hca/iba_queues.h"
#include "infiniband/ib_device.h"

namespace zuvo {

constexpr uint32_t IBA7220_MODULE = 0x73;

// Registers of the 64-bit register window.
enum : uint32_t {
  IBA7220_CONTROL = 0x008,
  IBA7220_STATUS = 0x070,
  IBA7220_INT_STATUS = 0x088,
  IBA7220_INT_CLEAR = 0x090,
  IBA7220_LINK_STATUS = 0x0c0,
  IBA7220_LINK_CONTROL = 0x0c8,
  IBA7220_GPIO_IN = 0x0d0,
  IBA7220_GPIO_OE = 0x0d8,
  IBA7220_GPIO_OUT = 0x0e0,
  IBA7220_RCV_CONTROL = 0x100,
  IBA7220_PROBE_108 = 0x108,
  IBA7220_PROBE_118 = 0x118,
  IBA7220_PROBE_120 = 0x120,
  IBA7220_EAGER_BASE = 0x138,
  IBA7220_PROBE_180 = 0x180,
  IBA7220_SEND_CONTROL = 0x1c0,
  IBA7220_SEND_BUF_BASE = 0x1c8,
  IBA7220_RCV_HDR_ADDR = 0x270,   // + 8 x context
  IBA7220_RCV_TAIL_ADDR = 0x300,  // + 8 x context
  IBA7220_SERDES_ACCESS = 0x3c0,
  IBA7220_SERDES_XACT = 0x3c8,
  IBA7220_PROBE_3D8 = 0x3d8,
  IBA7220_SERDES_RESET = 0x3e0,
  IBA7220_WINDOW = 0x400000,
};

constexpr uint64_t IBA7220_CONTROL_LINK_ENABLE = 1ull << 2;
constexpr uint64_t IBA7220_STATUS_SERDES_READY = 1ull << 27;
constexpr uint64_t IBA7220_INT_LINK_STATE = 1ull << 48;
constexpr uint64_t IBA7220_LINK_CONTROL_PROBE = 0x000004ff43200503ull;
constexpr uint64_t IBA7220_SERDES_GRANTED = 1ull << 8;
constexpr uint32_t IBA7220_XACT_READY = 1u << 31;
constexpr uint32_t IBA7220_XACT_FAILED = 1u << 30;
constexpr uint32_t IBA7220_XACT_READ = 1u << 24;

constexpr unsigned int IBA7220_CONTEXTS = 5;
constexpr unsigned int IBA7220_SEND_BUFS = 32;
constexpr size_t IBA7220_SEND_BUF_SIZE = 4096;
constexpr size_t IBA7220_SEND_AVAIL_LEN = 40;
constexpr size_t IBA7220_EAGER_SIZE = IBA_EAGER_SIZE;
constexpr size_t IBA7220_MICROCODE_LEN = 8192;

struct iba7220 {
  iba_hca core;  // first: what the queue operations see
  uint8_t used[IBA7220_CONTEXTS];
  iba_send_queue sendq[IBA7220_CONTEXTS];
  iba_recv_context recv[IBA7220_CONTEXTS];
  iba_send_pool send_pool;  // the 32 send buffers shared by all queue pairs
  uint32_t promised;        // send entries promised to queue pairs
  iba_gpio_i2c i2c;
};

// The SerDes microcontroller image loaded at probe (the adapter maker's
// data); empty when the build carries none, and then the probe refuses.
struct iba7220_image {
  const uint8_t* data;
  size_t len;
};
extern iba7220_image iba7220_microcode;

inline int iba7220_err(uint32_t base) { return error(base, MC_DRIVER, IBA7220_MODULE); }
inline uint64_t iba7220_read(iba7220* hca, uint32_t reg) { return iba_read(&hca->core, reg); }
inline void iba7220_write(iba7220* hca, uint32_t reg, uint64_t v) { iba_write(&hca->core, reg, v); }

// SerDes set-up: the three programming tables and the microcode.
int iba7220_serdes_init(iba7220* hca);

// Receive contexts and the send-buffer pool; the chip's queue differences.
void iba7220_contexts_init(iba7220* hca);
int iba7220_create_qp(ib_device* ibdev, ib_queue_pair* qp);
void iba7220_destroy_qp(ib_device* ibdev, ib_queue_pair* qp);
extern const iba_chip iba7220_chip;

int iba7220_probe(pci_device* pci);
void iba7220_remove(pci_device* pci);

}  // namespace zuvo
