// The mailbox between an Intel 10-gigabit virtual function and its
// physical function: a control register and a shared message buffer in the
// function's register window. One exchange carries any request; reset, set
// MAC address and set maximum frame size are built on it.
#pragma once

#include "drivers/ethernet/intel.h"

namespace zuvo {

constexpr uint32_t INTELVF_MODULE = 0x78;

// Mailbox control register bits.
enum : uint32_t {
  INTELVF_MBOX_REQ = 0x01,    // message ready for the physical function
  INTELVF_MBOX_ACK = 0x02,    // the physical function's message was read
  INTELVF_MBOX_LOCK = 0x04,   // buffer lock, asked for and seen here
  INTELVF_MBOX_PFSTS = 0x10,  // the physical function's message is present
  INTELVF_MBOX_PFACK = 0x20,  // the physical function took ours
  INTELVF_MBOX_RSTI = 0x40,   // reset of the physical function in progress
};

// Message word 0.
enum : uint32_t {
  INTELVF_MSG_TYPE_MASK = 0xffff,
  INTELVF_MSG_ACK = 0x80000000,
  INTELVF_MSG_NACK = 0x40000000,
};

// Message types.
enum : uint32_t {
  INTELVF_MSG_RESET = 1,
  INTELVF_MSG_SET_MAC = 2,
  INTELVF_MSG_SET_MTU = 5,
  INTELVF_MSG_API = 8,
  INTELVF_MSG_GET_QUEUES = 9,
};

constexpr int INTELVF_MBOX_ATTEMPTS = 500;

struct intelvf_msg {
  uint32_t dword[5];
};

// The device is the nic's register window and mailbox offsets.
int intelvf_mbox_msg(ixq_nic* nic, intelvf_msg* msg);
int intelvf_mbox_reset(ixq_nic* nic, uint8_t* hw_addr);
int intelvf_mbox_set_mac(ixq_nic* nic, const uint8_t* ll_addr);
int intelvf_mbox_set_mtu(ixq_nic* nic, size_t mtu);
int intelvf_mbox_poll(ixq_nic* nic);

}  // namespace zuvo
