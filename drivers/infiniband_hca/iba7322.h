// QLogic IBA7322 dual-port Infiniband adapter: no firmware of its own, so
// the driver resets the chip, reads the GUID from an I2C EEPROM, sets up
// each port's link and receive mapping, adjusts the SerDes through the
// chip's register bus and registers one `ib_device` per present port; the
// packets move through the queue operations shared with the IBA7220.
#pragma once

#include "core/types.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband_hca/iba_link.h"
#include "drivers/infiniband_hca/iba_queues.h"
#include "infiniband/ib_device.h"

namespace zuvo {

constexpr uint32_t IBA7322_MODULE = 0x76;

// Registers of the 64-bit register window; per-port ones are given for
// port 1 and lie 0x1000 further for port 2.
enum : uint32_t {
  IBA7322_REVISION = 0x000,  // bits 32-39
  IBA7322_CONTROL = 0x008,   // bit 0 reset
  IBA7322_GPIO_IN = 0x0c0,
  IBA7322_GPIO_OE = 0x0c8,
  IBA7322_GPIO_OUT = 0x0e0,
  IBA7322_RCV_CONTROL = 0x100,
  IBA7322_PROBE_118 = 0x118,
  IBA7322_PROBE_120 = 0x120,
  IBA7322_EAGER_BASE = 0x138,
  IBA7322_LANES = 0x198,  // bits 0-2 port 1, bits 3-5 port 2
  IBA7322_SEND_CONTROL = 0x1c0,
  IBA7322_SEND_BUF_BASE = 0x1c8,  // bits 0-20 common pool, 32-52 VL 15 pools
  IBA7322_RCV_HDR_ADDR = 0x280,   // + 8 x context
  IBA7322_RCV_TAIL_ADDR = 0x340,  // + 8 x context
  IBA7322_SERDES_REQUEST = 0x460,
  IBA7322_SERDES_XACT = 0x468,
  IBA7322_PORT_INT_STATUS = 0x1088,
  IBA7322_PORT_INT_CLEAR = 0x1090,
  IBA7322_PORT_RCV_CONTROL = 0x1100,
  IBA7322_PORT_PROBE_1108 = 0x1108,
  IBA7322_PORT_QP_MAP_A = 0x1110,
  IBA7322_PORT_QP_MAP_B = 0x1118,
  IBA7322_PORT_PROBE_1170 = 0x1170,
  IBA7322_PORT_PROBE_11C0 = 0x11c0,
  IBA7322_PORT_PROBE_1280 = 0x1280,
  IBA7322_PORT_PROBE_12F8 = 0x12f8,
  IBA7322_PORT_LINK_STATUS = 0x1540,
  IBA7322_PORT_LINK_CONTROL = 0x1560,
  IBA7322_PORT_PROBE_1568 = 0x1568,
  IBA7322_PORT_PROBE_15D8 = 0x15d8,
  IBA7322_PORT_STRIDE = 0x1000,
  IBA7322_WINDOW = 0x400000,
};

constexpr uint64_t IBA7322_INT_LINK_STATE = 1ull << 58;
constexpr uint64_t IBA7322_LINK_ENABLE = 1ull << 61;
constexpr uint64_t IBA7322_LINK_CONTROL_PROBE = 0x000000ff43200503ull;
constexpr uint64_t IBA7322_XACT_READY = 1ull << 31;

constexpr unsigned int IBA7322_CONTEXTS = 6;
constexpr unsigned int IBA7322_PORTS = 2;
constexpr size_t IBA7322_SEND_AVAIL_LEN = 48;
constexpr uint16_t IBA7322_VL15_TOKEN = 0xa0;  // + port - 1

// Send-buffer pools.
enum : unsigned int { IBA7322_POOL_COMMON = 0, IBA7322_POOL_VL15_PORT1 = 1, IBA7322_POOL_VL15_PORT2 = 2 };

struct iba7322 {
  iba_hca core;  // first: what the queue operations see
  uint8_t used[IBA7322_CONTEXTS];
  iba_send_queue sendq[IBA7322_CONTEXTS];
  iba_recv_context recv[IBA7322_CONTEXTS];
  iba_send_pool pools[3];
  iba_gpio_i2c i2c;
  uint8_t guid[8];
  ib_device* ibdev[IBA7322_PORTS];  // null for an absent port
};

inline int iba7322_err(uint32_t base) { return error(base, MC_DRIVER, IBA7322_MODULE); }
inline uint32_t iba7322_port_reg(uint32_t reg, unsigned int port) {
  return reg + IBA7322_PORT_STRIDE * (port - 1);
}

// Receive contexts and queue pairs.
void iba7322_contexts_init(iba7322* hca);
int iba7322_create_qp(ib_device* ibdev, ib_queue_pair* qp);
void iba7322_destroy_qp(ib_device* ibdev, ib_queue_pair* qp);
extern const iba_chip iba7322_chip;

int iba7322_probe(pci_device* pci);
void iba7322_remove(pci_device* pci);

}  // namespace zuvo
