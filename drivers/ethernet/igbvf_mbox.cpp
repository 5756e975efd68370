// The Intel 82576 and I350 virtual function's mailbox.
#include "drivers/ethernet/igbvf_mbox.h"

#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/ethernet/intel_gig_vf.h"

namespace zuvo {

static uint32_t mbox_ctrl(vfgig_hwrec* hw) { return readl(io_at(hw->regs, IGBVF_MAILBOX)); }
static void mbox_set(vfgig_hwrec* hw, uint32_t value) { writel(value, io_at(hw->regs, IGBVF_MAILBOX)); }

// The self-clearing bits of a read join the saved word until a test takes
// them.
static int32_t igbvf_mbox_test_bits(vfgig_hwrec* hw, uint32_t mask) {
  uint32_t v = mbox_ctrl(hw) | hw->mbox_saved;
  hw->mbox_saved = ((v & IGBVF_MBOX_STICKY) | hw->mbox_saved) & ~mask;
  return (v & mask) ? 0 : IGBVF_MBOX_ERR;
}

int32_t igbvf_mbox_test_message(vfgig_hwrec* hw, uint16_t) {
  if (igbvf_mbox_test_bits(hw, IGBVF_MBOX_PFSTS)) return IGBVF_MBOX_ERR;
  hw->mbox.stats.messages++;
  return 0;
}

int32_t igbvf_mbox_test_ack(vfgig_hwrec* hw, uint16_t) {
  if (igbvf_mbox_test_bits(hw, IGBVF_MBOX_PFACK)) return IGBVF_MBOX_ERR;
  hw->mbox.stats.acks++;
  return 0;
}

int32_t igbvf_mbox_test_reset(vfgig_hwrec* hw, uint16_t) {
  if (igbvf_mbox_test_bits(hw, IGBVF_MBOX_RESET)) return IGBVF_MBOX_ERR;
  hw->mbox.stats.resets++;
  return 0;
}

// Takes the buffer lock; the self-clearing bits read on the way are kept.
static bool igbvf_mbox_lock(vfgig_hwrec* hw) {
  mbox_set(hw, IGBVF_MBOX_LOCK);
  uint32_t v = mbox_ctrl(hw);
  hw->mbox_saved |= v & IGBVF_MBOX_STICKY;
  return v & IGBVF_MBOX_LOCK;
}

int32_t igbvf_mbox_send(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id) {
  if (count > IGBVF_MBOX_SIZE || !igbvf_mbox_lock(hw)) return IGBVF_MBOX_ERR;
  // Stale indications go before the request is posted.
  igbvf_mbox_test_message(hw, id);
  igbvf_mbox_test_ack(hw, id);
  for (uint16_t i = 0; i < count; i++) writel(msg[i], io_at(hw->regs, IGBVF_MBMEM + 4 * i));
  hw->mbox.stats.sent++;
  mbox_set(hw, IGBVF_MBOX_REQ);  // posts the request and gives up the lock
  return 0;
}

int32_t igbvf_mbox_receive(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t) {
  if (count > IGBVF_MBOX_SIZE || !igbvf_mbox_lock(hw)) return IGBVF_MBOX_ERR;
  for (uint16_t i = 0; i < count; i++) msg[i] = readl(io_at(hw->regs, IGBVF_MBMEM + 4 * i));
  mbox_set(hw, IGBVF_MBOX_ACK);  // acknowledges and gives up the lock
  hw->mbox.stats.received++;
  return 0;
}

// Polls a test up to the timeout; running out disables the waiting
// operations until the timeout is set again.
static int32_t igbvf_mbox_poll(vfgig_hwrec* hw, igbvf_mbox_test test, uint16_t id) {
  uint32_t left = hw->mbox.timeout;
  if (!left) return IGBVF_MBOX_ERR;
  if (!test) return 0;
  for (;;) {
    if (test(hw, id) == 0) return 0;
    if (--left == 0) {
      hw->mbox.timeout = 0;
      return IGBVF_MBOX_ERR;
    }
    udelay(hw->mbox.delay_us);
  }
}

int32_t igbvf_mbox_send_wait(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id) {
  if (!hw->mbox.ops.send || !hw->mbox.timeout) return IGBVF_MBOX_ERR;
  int32_t rc = hw->mbox.ops.send(hw, msg, count, id);
  if (rc) return rc;
  return igbvf_mbox_poll(hw, hw->mbox.ops.test_ack, id);
}

int32_t igbvf_mbox_wait_receive(vfgig_hwrec* hw, uint32_t* msg, uint16_t count, uint16_t id) {
  if (!hw->mbox.ops.receive || !hw->mbox.timeout) return IGBVF_MBOX_ERR;
  if (hw->mbox.ops.test_message) {
    int32_t rc = igbvf_mbox_poll(hw, hw->mbox.ops.test_message, id);
    if (rc) return rc;
  }
  return hw->mbox.ops.receive(hw, msg, count, id);
}

int32_t igbvf_mbox_setup(vfgig_hwrec* hw) {
  hw->mbox.ops = {igbvf_mbox_receive, igbvf_mbox_send, igbvf_mbox_wait_receive,
                  igbvf_mbox_send_wait, igbvf_mbox_test_message, igbvf_mbox_test_ack,
                  igbvf_mbox_test_reset};
  hw->mbox.stats = {};
  hw->mbox.timeout = 0;
  hw->mbox.delay_us = IGBVF_MBOX_DELAY_US;
  hw->mbox.size = IGBVF_MBOX_SIZE;
  return 0;
}

}  // namespace zuvo
