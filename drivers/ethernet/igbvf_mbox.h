// The mailbox between an Intel 82576 or I350 virtual function and its
// physical function: a control register and sixteen shared words. Seven
// operations lock the buffer, copy words in and out, poll for the physical
// function's acknowledgement or message, and notice its resets; the
// messages themselves are the driver's.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zuvo {

struct vfgig_hwrec;

enum : uint32_t {
  IGBVF_MAILBOX = 0x0c40,
  IGBVF_MBMEM = 0x0800,
  IGBVF_MBOX_SIZE = 16,
  IGBVF_MBOX_DELAY_US = 500,
};

// Control register bits; PFSTS, PFACK and RSTD clear when read.
enum : uint32_t {
  IGBVF_MBOX_REQ = 0x01,
  IGBVF_MBOX_ACK = 0x02,
  IGBVF_MBOX_LOCK = 0x04,
  IGBVF_MBOX_PFSTS = 0x10,
  IGBVF_MBOX_PFACK = 0x20,
  IGBVF_MBOX_RSTI = 0x40,
  IGBVF_MBOX_RSTD = 0x80,
  IGBVF_MBOX_STICKY = IGBVF_MBOX_PFSTS | IGBVF_MBOX_PFACK | IGBVF_MBOX_RSTD,
  IGBVF_MBOX_RESET = IGBVF_MBOX_RSTI | IGBVF_MBOX_RSTD,
};

// The mailbox's own failure value, passed on by the driver.
constexpr int32_t IGBVF_MBOX_ERR = -15;

using igbvf_mbox_xfer = int32_t (*)(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id);
using igbvf_mbox_test = int32_t (*)(vfgig_hwrec* hw, uint16_t id);

struct igbvf_mbox_ops {
  igbvf_mbox_xfer receive;
  igbvf_mbox_xfer send;
  igbvf_mbox_xfer wait_receive;
  igbvf_mbox_xfer send_wait;
  igbvf_mbox_test test_message;
  igbvf_mbox_test test_ack;
  igbvf_mbox_test test_reset;
};

struct igbvf_mbox_stats {
  uint32_t sent;
  uint32_t received;
  uint32_t acks;
  uint32_t messages;
  uint32_t resets;
};

struct igbvf_mbox {
  int32_t (*setup)(vfgig_hwrec* hw);
  igbvf_mbox_ops ops;
  igbvf_mbox_stats stats;
  uint32_t timeout;  // polls a waiting operation makes; 0 disables them
  uint32_t delay_us;
  uint16_t size;
};

int32_t igbvf_mbox_setup(vfgig_hwrec* hw);
int32_t igbvf_mbox_receive(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id);
int32_t igbvf_mbox_send(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id);
int32_t igbvf_mbox_wait_receive(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id);
int32_t igbvf_mbox_send_wait(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id);
int32_t igbvf_mbox_test_message(vfgig_hwrec* hw, uint16_t id);
int32_t igbvf_mbox_test_ack(vfgig_hwrec* hw, uint16_t id);
int32_t igbvf_mbox_test_reset(vfgig_hwrec* hw, uint16_t id);

}  // namespace zuvo
