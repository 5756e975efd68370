// The hfa384x chip: commands, events, the buffer access path, records, and
// the probe, receive and transmit shared by both bus drivers.
#include "drivers/wireless/hfa384x.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"

namespace zuvo {

// Memory-mapped chips have their registers at twice the port offset, so register 0x30 is reached
// at 0x60. A set membase takes precedence over the I/O ports, and hfa384x_write must choose the
// same way.
uint16_t hfa384x_read(const hfa384x* hw, uint16_t reg) {
  if (hw->membase) return readw(hw->membase + 2 * reg);
  return inw(static_cast<uint16_t>(hw->iobase + reg));
}

void hfa384x_write(hfa384x* hw, uint16_t reg, uint16_t value) {
  if (hw->membase)
    writew(value, hw->membase + 2 * reg);
  else
    outw(value, static_cast<uint16_t>(hw->iobase + reg));
}

// Returns 0 on success, the chip's result code from 1 to 0x7f when the command failed, or an error
// value when the chip did not answer. Callers need only test for nonzero. The wait for an earlier
// command is about 90 microseconds, the wait for completion about one second.
int hfa384x_cmd_access(hfa384x* hw, uint16_t cmd, uint16_t param0) {
  uint16_t reg = hfa384x_read(hw, HFA384X_CMD);
  for (int i = 1; (reg & HFA384X_CMD_BUSY) && i < 10; i++) {
    udelay(10);
    reg = hfa384x_read(hw, HFA384X_CMD);
  }
  if (reg & HFA384X_CMD_BUSY) {
    printf("hfa384x_cmd timeout(1), reg=0x%0hx.\n", reg);
    return error(ZETIMEDOUT, MC_DRIVER, hw->module, 1);
  }
  // The parameters go in first, because writing the command register starts the command.
  hfa384x_write(hw, HFA384X_PARAM0, param0);
  hfa384x_write(hw, HFA384X_PARAM1, 0);
  hfa384x_write(hw, HFA384X_PARAM2, 0);
  hfa384x_write(hw, HFA384X_CMD, cmd);
  reg = hfa384x_read(hw, HFA384X_EVSTAT);
  for (int i = 1; !(reg & HFA384X_EV_CMD) && i < 5000; i++) {
    udelay(200);
    reg = hfa384x_read(hw, HFA384X_EVSTAT);
  }
  if (!(reg & HFA384X_EV_CMD)) {
    printf("hfa384x_cmd timeout(2), reg=0x%0hx.\n", reg);
    return error(ZETIMEDOUT, MC_DRIVER, hw->module, 2);
  }
  hw->status = hfa384x_read(hw, HFA384X_STATUS);
  hw->resp0 = hfa384x_read(hw, HFA384X_RESP0);
  hw->resp1 = hfa384x_read(hw, HFA384X_RESP1);
  hw->resp2 = hfa384x_read(hw, HFA384X_RESP2);
  // Status and responses are saved before this. The event has to be cleared, or the next command
  // would take it for its own completion and stop waiting at once.
  hfa384x_write(hw, HFA384X_EVACK, HFA384X_EV_CMD);
  // The result sits in bits 8 to 14: a status of 0x0521 gives 5.
  return (hw->status >> 8) & 0x7f;
}

// Returns the whole event register, so a caller that waits for several events can tell which one
// came, or 0 on timeout. The first read has no delay before it; 2000 tries of 1000 microseconds
// thus last about two seconds.
uint16_t hfa384x_wait_for_event(hfa384x* hw, uint16_t mask, uint16_t ack, unsigned int delay_us,
                                unsigned int tries, const char* what) {
  for (unsigned int i = 0; i < tries; i++) {
    if (i) udelay(delay_us);
    uint16_t reg = hfa384x_read(hw, HFA384X_EVSTAT);
    if (reg & mask) {
      // Acknowledges only requested bits that were actually set. Other pending events, such as a
      // received frame, stay for whoever handles them.
      hfa384x_write(hw, HFA384X_EVACK, static_cast<uint16_t>((mask | ack) & reg));
      return reg;
    }
  }
  printf("hfa384x: Timed out waiting for %s\n", what);
  return 0;
}

// Points buffer access path 0 at (fid, offset): 0, or the offset register
// value (or -1 for a bad offset) on failure.
static int prepare_bap(hfa384x* hw, uint16_t fid, uint16_t offset) {
  // The chip is addressed in 16-bit words, so an odd offset is refused before any register is
  // touched.
  if ((offset & 1) || offset > HFA384X_BAP_MAX_OFFSET) return error(ZEINVAL, MC_DRIVER, hw->module, 3);
  hfa384x_write(hw, HFA384X_SELECT0, fid);
  udelay(10);
  hfa384x_write(hw, HFA384X_OFFSET0, offset);
  uint16_t reg = hfa384x_read(hw, HFA384X_OFFSET0);
  // The offset write starts the positioning, and data may be moved only after the busy bit clears.
  // The wait is limited to about 10 milliseconds.
  for (int i = 1; (reg & HFA384X_OFFSET_BUSY) && i < 5000; i++) {
    udelay(2);
    reg = hfa384x_read(hw, HFA384X_OFFSET0);
  }
  if (reg & (HFA384X_OFFSET_BUSY | HFA384X_OFFSET_ERR)) return reg;
  return 0;
}

int hfa384x_copy_from_bap(hfa384x* hw, uint16_t fid, uint16_t offset, void* buf, size_t len) {
  int rc = prepare_bap(hw, fid, offset);
  if (rc) {
    printf("copy_from_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, offset, static_cast<int>(len),
           static_cast<uint16_t>(rc));
    return rc;
  }
  auto* p = static_cast<uint8_t*>(buf);
  // Each read of the data register yields the next word. Storing it little-endian keeps the chip's
  // byte order in `buf` on any host.
  for (size_t i = 0; i + 1 < len; i += 2) store_le16(p + i, hfa384x_read(hw, HFA384X_DATA0));
  // An odd length takes the low byte of one more word, so nothing is written past `buf`: 5 bytes
  // are two words and one byte.
  if (len & 1) p[len - 1] = static_cast<uint8_t>(hfa384x_read(hw, HFA384X_DATA0));
  return 0;
}

int hfa384x_copy_to_bap(hfa384x* hw, uint16_t fid, uint16_t offset, const void* buf, size_t len) {
  int rc = prepare_bap(hw, fid, offset);
  if (rc) {
    printf("copy_to_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, offset, static_cast<int>(len),
           static_cast<uint16_t>(rc));
    return rc;
  }
  auto* p = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i + 1 < len; i += 2) hfa384x_write(hw, HFA384X_DATA0, load_le16(p + i));
  if (len & 1) {
    // Keep the chip's high byte of the last word.
    uint16_t word = hfa384x_read(hw, HFA384X_DATA0);
    uint16_t at = static_cast<uint16_t>(offset + (len & ~size_t(1)));
    // Reading the last word moved the access path past it, so it is pointed back before the merged
    // word is written. With offset 0x10 and length 5 that is 0x14.
    rc = prepare_bap(hw, fid, at);
    if (rc) {
      printf("copy_to_bap(%#hx, %#hx, %d) failed, result=%#hx\n", fid, at, 1, static_cast<uint16_t>(rc));
      return rc;
    }
    hfa384x_write(hw, HFA384X_DATA0, static_cast<uint16_t>((word & 0xff00) | p[len - 1]));
  }
  return 0;
}

// Reads records of exactly six bytes, such as a MAC address. Returns 0 or -1, and `buf6` is
// untouched unless the command succeeded and the header matched.
int hfa384x_get_rid(hfa384x* hw, uint16_t rid, uint8_t* buf6) {
  // This command makes the chip load the record, which can then be read under its own number.
  if (hfa384x_cmd_access(hw, HFA384X_CMDCODE_ACCESS, rid) != 0) {
    printf("Call to hfa384x_cmd_access failed\n");
    return -1;
  }
  uint8_t header[4];
  if (hfa384x_copy_from_bap(hw, rid, 0, header, sizeof(header))) return -1;
  uint16_t hlen = load_le16(header);
  // The header's length counts 16-bit words, including the record number but not itself, so six
  // bytes need 3 + 1 = 4. A value of 5 would be reported as 8 bytes.
  if (hlen != 6 / 2 + 1) {
    printf("RID len mismatch, rid=%#hx hlen=%d fwlen=%d\n", rid, 6, (hlen - 1) * 2);
    return -1;
  }
  return hfa384x_copy_from_bap(hw, rid, 4, buf6, 6) ? -1 : 0;
}

// Header and data are placed in the record's buffer first, and the final command makes the chip
// take them over. Returns -1 if a copy failed, otherwise the command's result.
int hfa384x_set_rid(hfa384x* hw, uint16_t rid, const void* data, size_t len) {
  uint8_t header[4];
  // The length is in words, so `len` should be even: 2 bytes give 2, 34 bytes give 18.
  store_le16(header, static_cast<uint16_t>(len / 2 + 1));
  store_le16(header + 2, rid);
  if (hfa384x_copy_to_bap(hw, rid, 0, header, sizeof(header))) {
    printf("Failure writing record header\n");
    return -1;
  }
  if (hfa384x_copy_to_bap(hw, rid, 4, data, len)) {
    printf("Failure writing record data\n");
    return -1;
  }
  return hfa384x_cmd_access(hw, HFA384X_CMDCODE_ACCESS_WRITE, rid);
}

// Stores the value little-endian, as hfa384x_set_rid passes bytes through unchanged.
static int set_word(hfa384x* hw, uint16_t rid, uint16_t value) {
  uint8_t data[2];
  store_le16(data, value);
  return hfa384x_set_rid(hw, rid, data, sizeof(data));
}

static constinit legacy_nic_operations prism2_operations = {legacy_nic_connect_dummy, prism2_poll,
                                                            prism2_transmit, legacy_nic_irq_dummy};

// Returns 1 once the chip reports a connection and 0 otherwise. A failed setup command is only
// printed; whether the link comes up decides the result. The settings are written before the
// enable command, and the join is awaited after it.
int prism2_probe(legacy_nic* nic, hfa384x* hw) {
  nic->priv_data = hw;
  int rc = hfa384x_cmd_access(hw, HFA384X_CMDCODE_INIT, 0);
  if (rc) printf("Initialize command returned %#hx\n", static_cast<uint16_t>(rc));
  // The driver polls the event register, so interrupts stay off. Acknowledging all events next
  // keeps leftovers from satisfying a later wait.
  hfa384x_write(hw, HFA384X_INTEN, 0);
  hfa384x_write(hw, HFA384X_EVACK, 0xffff);

  hfa384x_get_rid(hw, HFA384X_RID_OWNMACADDR, nic->node_addr);

  if ((rc = set_word(hw, HFA384X_RID_MAXDATALEN, 0x908)))
    printf("Set Max Data Length command returned %#hx\n", static_cast<uint16_t>(rc));
  if ((rc = set_word(hw, HFA384X_RID_TXRATECNTL, 0x000f)))
    printf("Set Transmit Rate command returned %#hx\n", static_cast<uint16_t>(rc));
  if ((rc = set_word(hw, HFA384X_RID_AUTHTYPE, 1)))
    printf("Set Authentication Type command returned %#hx\n", static_cast<uint16_t>(rc));
  static const uint8_t any_ssid[34] = {};
  if ((rc = hfa384x_set_rid(hw, HFA384X_RID_DESIREDSSID, any_ssid, sizeof(any_ssid))))
    printf("Set SSID command returned %#hx\n", static_cast<uint16_t>(rc));
  if ((rc = set_word(hw, HFA384X_RID_PORTTYPE, 1)))
    printf("Set port type command returned %#hx\n", static_cast<uint16_t>(rc));
  if ((rc = hfa384x_cmd_access(hw, HFA384X_CMDCODE_ENABLE, 0)))
    printf("Enable command returned %#hx\n", static_cast<uint16_t>(rc));

  // Only a report of a link that is not connected leads to a second attempt. A timeout, a failed
  // copy or another type of information frame ends the probe at once.
  for (int attempt = 1;; attempt++) {
    printf("Attempting to autojoin to any available access point (attempt %d)...", attempt);
    if (!hfa384x_wait_for_event(hw, HFA384X_EV_INFO, 0, 1000, 2000, "Info event")) return 0;
    printf("done\n");
    uint16_t fid = hfa384x_read(hw, HFA384X_INFOFID);
    uint8_t info[6];  // length word, type, link status
    if (hfa384x_copy_from_bap(hw, fid, 0, info, sizeof(info))) return 0;
    uint16_t type = load_le16(info + 2);
    if (type != HFA384X_INFO_LINKSTATUS) {
      printf("Unexpected info frame type %#hx (not LinkStatus type)\n", type);
      return 0;
    }
    uint16_t link = load_le16(info + 4);
    if (link == HFA384X_LINK_CONNECTED) break;
    printf("Link not connected (status %#hx)\n", link);
    if (attempt >= 2) {
      printf("Too many failed attempts - aborting\n");
      return 0;
    }
  }

  // Read only now that a connection exists; prism2_transmit uses it as the receiver address of
  // each frame.
  hfa384x_get_rid(hw, HFA384X_RID_CURRENTBSSID, hw->bssid);
  // Installed last, so a probe that fails leaves the card without these operations.
  nic->nic_op = &prism2_operations;
  return 1;
}

// With `retrieve` zero this only tells whether a frame is waiting and leaves the event pending, so
// a later call can fetch it.
int prism2_poll(legacy_nic* nic, int retrieve) {
  auto* hw = static_cast<hfa384x*>(nic->priv_data);
  uint16_t ev = hfa384x_read(hw, HFA384X_EVSTAT);
  if (!(ev & HFA384X_EV_RX)) return 0;
  if (!retrieve) return 1;
  hfa384x_write(hw, HFA384X_EVACK, HFA384X_EV_RX);
  uint16_t fid = hfa384x_read(hw, HFA384X_RXFID);
  uint8_t desc[HFA384X_FRM_DESC_LEN];
  // The event is already acknowledged, so a frame that cannot be read is lost and not tried again.
  if (hfa384x_copy_from_bap(hw, fid, 0, desc, sizeof(desc))) return 0;
  uint16_t len = load_le16(desc + HFA384X_FRM_DATA_LEN);
  // The data lands 4 bytes in, so the encapsulation's type sits where an
  // Ethernet header has it; a length short of the header or past the
  // buffer is dropped.
  if (len < HFA384X_ENCAP_LEN || len > LEGACY_RX_BUFFER - 4) {
    printf("hfa384x: Rx frame length %d out of range, dropped\n", len);
    return 0;
  }
  if (hfa384x_copy_from_bap(hw, fid, HFA384X_FRM_DESC_LEN, nic->packet + 4, len)) return 0;
  // The destination and source come from the descriptor over the first
  // 8 header bytes, and the length covers all the frame the buffer holds,
  // so the stack sees a whole Ethernet frame.
  memcpy(nic->packet, desc + HFA384X_FRM_DEST, 6);
  memcpy(nic->packet + 6, desc + HFA384X_FRM_SOURCE, 6);
  nic->packetlen = len + 4u;
  return 1;
}

// Sends one frame and waits for its outcome. There is no return value: each failure is printed,
// here or in a called function, and the frame is dropped without a retry.
void prism2_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                     const char* packet) {
  auto* hw = static_cast<hfa384x*>(nic->priv_data);
  // Descriptor, encapsulation and payload together must fit in the buffer allocated below.
  if (size > HFA384X_TX_BUFFER - HFA384X_FRM_DESC_LEN - HFA384X_ENCAP_LEN) {
    printf("hfa384x: Tx frame of %d bytes too long, dropped\n", size);
    return;
  }
  // The chip only accepts the request here. The buffer exists once the allocation event arrives,
  // and its number is read after that.
  if (hfa384x_cmd_access(hw, HFA384X_CMDCODE_ALLOC, HFA384X_TX_BUFFER)) {
    printf("hfa384x: Tx FID allocate command failed: Aborting transmit..\n");
    return;
  }
  if (!hfa384x_wait_for_event(hw, HFA384X_EV_ALLOC, 0, 10, 50, "Tx FID to be allocated\n")) return;
  uint16_t fid = hfa384x_read(hw, HFA384X_ALLOCFID);

  // Fields not set below are sent as zero.
  uint8_t desc[HFA384X_FRM_DESC_LEN] = {};
  store_le16(desc + HFA384X_FRM_TX_CONTROL, 0x000e);
  store_le16(desc + HFA384X_FRM_FRAME_CONTROL, 0x0108);
  // The access point is the receiver, this card the sender and the final destination the third
  // address, the 802.11 order for frames that go through an access point.
  memcpy(desc + HFA384X_FRM_ADDRESS1, hw->bssid, 6);
  memcpy(desc + HFA384X_FRM_ADDRESS2, nic->node_addr, 6);
  memcpy(desc + HFA384X_FRM_ADDRESS3, dest, 6);
  store_le16(desc + HFA384X_FRM_DATA_LEN, static_cast<uint16_t>(size + 70));
  uint8_t encap[HFA384X_ENCAP_LEN] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0, 0};
  // The protocol type is in network byte order, unlike the little-endian descriptor fields.
  store_be16(encap + 8, static_cast<uint16_t>(type));
  // The three parts lie one behind the other, and the first failure stops the rest. Only the
  // payload, which comes last, may have an odd length, because prepare_bap refuses odd offsets.
  if (hfa384x_copy_to_bap(hw, fid, 0, desc, sizeof(desc)) ||
      hfa384x_copy_to_bap(hw, fid, HFA384X_FRM_DESC_LEN, encap, sizeof(encap)) ||
      hfa384x_copy_to_bap(hw, fid, HFA384X_FRM_DESC_LEN + HFA384X_ENCAP_LEN, packet, size))
    return;

  int rc = hfa384x_cmd_access(hw, HFA384X_CMDCODE_TX, fid);
  if (rc) {
    printf("hfa384x: Transmit failed with result %#hx.\n", static_cast<uint16_t>(rc));
    return;
  }
  // Waits up to about 100 milliseconds. A timeout returns 0, which has no exception bit and so
  // ends the function below like a success, with only the timeout message printed.
  uint16_t ev = hfa384x_wait_for_event(hw, HFA384X_EV_TX | HFA384X_EV_TXEXC, 0, 200, 500,
                                       "Tx to complete\n");
  if (!(ev & HFA384X_EV_TXEXC)) return;
  uint16_t cfid = hfa384x_read(hw, HFA384X_TXCOMPLFID);
  printf("Tx exception occurred with fid %#hx\n", cfid);
  // Zeroed so that a failed read prints status 0 and not stack contents.
  uint8_t st[2] = {};
  hfa384x_copy_from_bap(hw, cfid, 0, st, sizeof(st));
  uint16_t status = load_le16(st);
  printf("hfa384x: Tx error occurred (status %#hx):\n", status);
  // The bits are independent and several can be set: 0x21 prints both the acknowledgement and the
  // retry error.
  if (status & 0x20) printf(" ...acknowledgement error\n");
  if (status & 0x08) printf(" ...format error\n");
  if (status & 0x04) printf(" ...disconnected error\n");
  if (status & 0x02) printf(" ...AGED error\n");
  if (status & 0x01) printf(" ...retry error\n");
}

}  // namespace zuvo
