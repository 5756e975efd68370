// The Intel 10-gigabit virtual function's mailbox.
#include "drivers/ethernet/intelvf.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "net/ethernet.h"

namespace zuvo {

static int intelvf_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, INTELVF_MODULE, disc);
}

static uint32_t mbox_ctrl(ixq_nic* nic) { return ixq_readl(nic, nic->mbox.ctrl); }
static void mbox_set(ixq_nic* nic, uint32_t value) { ixq_writel(nic, nic->mbox.ctrl, value); }

static void mbox_copy_in(ixq_nic* nic, const intelvf_msg* msg) {
  for (uint32_t i = 0; i < array_size(msg->dword); i++)
    ixq_writel(nic, nic->mbox.mem + 4 * i, msg->dword[i]);
}

static void mbox_copy_out(ixq_nic* nic, intelvf_msg* msg) {
  for (uint32_t i = 0; i < array_size(msg->dword); i++)
    msg->dword[i] = ixq_readl(nic, nic->mbox.mem + 4 * i);
}

// Asks for the lock, writes the request whenever the lock is held, takes
// the reply once the physical function has acknowledged the request and
// posted its message, and acknowledges every message it sees. The reply
// overwrites the request.
int intelvf_mbox_msg(ixq_nic* nic, intelvf_msg* msg) {
  uint32_t seen = 0;
  for (int attempt = 0; attempt < INTELVF_MBOX_ATTEMPTS; attempt++) {
    if (!(seen & INTELVF_MBOX_LOCK)) mbox_set(nic, INTELVF_MBOX_LOCK);
    uint32_t ctrl = mbox_ctrl(nic);
    seen |= ctrl;
    if (ctrl & INTELVF_MBOX_RSTI) {
      mbox_set(nic, 0);
      return intelvf_err(ZEPIPE, 1);
    }
    if (ctrl & INTELVF_MBOX_LOCK) mbox_copy_in(nic, msg);
    if ((seen & INTELVF_MBOX_LOCK) && (seen & INTELVF_MBOX_PFACK) && (ctrl & INTELVF_MBOX_PFSTS))
      mbox_copy_out(nic, msg);
    mbox_set(nic, ((ctrl & INTELVF_MBOX_LOCK) ? INTELVF_MBOX_REQ : 0) |
                      ((ctrl & INTELVF_MBOX_PFSTS) ? INTELVF_MBOX_ACK : 0));
    if (msg->dword[0] & (INTELVF_MSG_ACK | INTELVF_MSG_NACK)) return 0;
    mdelay(1);
  }
  return intelvf_err(ZETIMEDOUT, 1);
}

static uint32_t msg_type(const intelvf_msg* msg) { return msg->dword[0] & INTELVF_MSG_TYPE_MASK; }

int intelvf_mbox_reset(ixq_nic* nic, uint8_t* hw_addr) {
  intelvf_msg msg = {{INTELVF_MSG_RESET, 0, 0, 0, 0}};
  int rc = intelvf_mbox_msg(nic, &msg);
  if (rc) return rc;
  if (msg_type(&msg) != INTELVF_MSG_RESET) return intelvf_err(ZEPROTO, 1);
  if (!hw_addr) return 0;
  uint8_t mac[ETH_ALEN];
  store_le32(mac, msg.dword[1]);
  store_le16(mac + 4, static_cast<uint16_t>(msg.dword[2]));
  // An address the station cannot own is treated as none given.
  if ((msg.dword[0] & INTELVF_MSG_ACK) && intel_unicast_address(mac)) {
    memcpy(hw_addr, mac, ETH_ALEN);
  } else {
    ethernet_random_address(hw_addr);
  }
  return 0;
}

// A set request: its reply must be of the same type and acknowledged.
static int intelvf_mbox_set(ixq_nic* nic, intelvf_msg* msg) {
  uint32_t type = msg_type(msg);
  int rc = intelvf_mbox_msg(nic, msg);
  if (rc) return rc;
  if (msg_type(msg) != type) return intelvf_err(ZEPROTO, 2);
  if (!(msg->dword[0] & INTELVF_MSG_ACK)) return intelvf_err(ZEPERM, 1);
  return 0;
}

int intelvf_mbox_set_mac(ixq_nic* nic, const uint8_t* ll_addr) {
  intelvf_msg msg = {{INTELVF_MSG_SET_MAC, load_le32(ll_addr), load_le16(ll_addr + 4), 0, 0}};
  return intelvf_mbox_set(nic, &msg);
}

int intelvf_mbox_set_mtu(ixq_nic* nic, size_t mtu) {
  intelvf_msg msg = {{INTELVF_MSG_SET_MTU, static_cast<uint32_t>(mtu), 0, 0, 0}};
  return intelvf_mbox_set(nic, &msg);
}

int intelvf_mbox_poll(ixq_nic* nic) {
  uint32_t ctrl = mbox_ctrl(nic);
  if (ctrl & INTELVF_MBOX_RSTI) return intelvf_err(ZEPIPE, 2);
  if (ctrl & INTELVF_MBOX_PFSTS) {
    intelvf_msg msg;
    mbox_copy_out(nic, &msg);  // unsolicited: read and let go
    mbox_set(nic, INTELVF_MBOX_ACK);
  }
  return 0;
}

}  // namespace zuvo
