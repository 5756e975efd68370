// Admin queue of the Intel 40-gigabit controllers and their virtual
// functions: a send queue carrying commands to the controller's firmware
// and a receive queue on which it posts events, four 32-byte descriptors
// each with a 256-byte buffer per descriptor. The physical- and
// virtual-function drivers share it and differ only in the register table
// they give it. Also the MSI-X vector both drivers point at a word nobody
// reads, since they run by polling.
#pragma once

#include "core/dma.h"
#include "core/types.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pcicap.h"

namespace zuvo {

struct fortygig_nic;
struct net_device;

constexpr uint32_t FORTYGIG_MODULE = 0xcb;

constexpr unsigned int FORTYGIG_AQ_COUNT = 4;
constexpr size_t FORTYGIG_AQ_BUF_LEN = 256;
constexpr size_t FORTYGIG_AQ_DESC_LEN = 32;
constexpr size_t FORTYGIG_AQ_DESC_OFFSET = FORTYGIG_AQ_COUNT * FORTYGIG_AQ_BUF_LEN;
constexpr size_t FORTYGIG_AQ_AREA_LEN = FORTYGIG_AQ_DESC_OFFSET + FORTYGIG_AQ_COUNT * FORTYGIG_AQ_DESC_LEN;
constexpr size_t FORTYGIG_AQ_ALIGN = 256;
constexpr unsigned int FORTYGIG_AQ_WAIT = 100;  // polls of the done bit, 1 ms apart

// Descriptor fields (byte offsets) and flags.
enum : uint32_t {
  FORTYGIG_AQ_FLAGS = 0,
  FORTYGIG_AQ_OPCODE = 2,
  FORTYGIG_AQ_DATALEN = 4,
  FORTYGIG_AQ_RETVAL = 6,
  FORTYGIG_AQ_COOKIE_HI = 8,
  FORTYGIG_AQ_COOKIE_LO = 12,
  FORTYGIG_AQ_PARAMS = 16,
  FORTYGIG_AQ_ADDR_HI = 24,
  FORTYGIG_AQ_ADDR_LO = 28,
};
constexpr uint16_t FORTYGIG_AQ_FLAG_DONE = 0x0001;
constexpr uint16_t FORTYGIG_AQ_FLAG_READ = 0x0400;  // the firmware reads the buffer
constexpr uint16_t FORTYGIG_AQ_FLAG_BUF = 0x1000;
constexpr uint32_t FORTYGIG_AQ_LEN_ENABLE = 0x80000000;

// Admin opcodes of the queue itself and of the events dispatched.
enum : uint16_t {
  FORTYGIG_AQC_GET_VERSION = 0x0001,
  FORTYGIG_AQC_DRIVER_VERSION = 0x0002,
  FORTYGIG_AQC_SHUTDOWN = 0x0003,
  FORTYGIG_AQC_LINK_STATUS = 0x0607,
  FORTYGIG_AQC_SEND_TO_PF = 0x0801,
  FORTYGIG_AQC_SEND_TO_VF = 0x0802,
};
constexpr uint32_t FORTYGIG_AQ_API_MAJOR = 1;
constexpr size_t FORTYGIG_DRIVER_NAME_LEN = 32;

// Offsets added to a queue's register base.
struct fortygig_aq_regs {
  uint32_t addr_lo, addr_hi, len, head, tail;
};

extern const fortygig_aq_regs fortygig_pf_aq_regs;
extern const fortygig_aq_regs fortygig_vf_send_regs;
extern const fortygig_aq_regs fortygig_vf_recv_regs;
constexpr uint32_t FORTYGIG_PF_SEND_BASE = 0x80000;
constexpr uint32_t FORTYGIG_PF_RECV_BASE = 0x80080;
constexpr uint32_t FORTYGIG_VF_AQ_BASE = 0x6000;

struct fortygig_admin_queue {
  uint8_t* desc;  // four descriptors at FORTYGIG_AQ_DESC_OFFSET in the area
  uint8_t* buf;   // the area: four buffers, then the descriptors
  dma_mapping map;
  uint32_t index;  // descriptors used, free-running
  uint32_t base;
  const fortygig_aq_regs* regs;
};

uint8_t* fortygig_admin_descriptor(fortygig_nic* nic);
uint8_t* fortygig_admin_buffer(fortygig_nic* nic);
int fortygig_admin_command(fortygig_nic* nic);
void fortygig_admin_poll(net_device* netdev);
int fortygig_admin_open(fortygig_nic* nic);
void fortygig_admin_close(fortygig_nic* nic);
void fortygig_admin_reinit(fortygig_nic* nic);
int fortygig_msix_enable(fortygig_nic* nic, pci_device* pci);
void fortygig_msix_disable(fortygig_nic* nic, pci_device* pci);

}  // namespace zuvo
