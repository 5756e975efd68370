// Intel 40-gigabit virtual-function driver.
#include "drivers/ethernet/fortygigvf.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives a virtual function that has its VSI, hardware address, queue setup and interrupt mapping
// arranged by the physical function, through messages on the admin queue. One request is
// outstanding at a time: vf_pending holds its opcode until the message handler, run from the admin
// poll, sees the matching reply and stores its status and body in the nic. Probe resets the
// function, opens the admin queue, resets once more by message and reads the resources before
// registering the device. Opening creates the rings before sending their addresses, and closing
// frees them only after the physical function confirms the queues are stopped.
static int vf_err(uint32_t base) { return error(base, MC_DRIVER, FORTYGIGVF_MODULE); }

static fortygig_nic* nic_of(net_device* netdev) { return static_cast<fortygig_nic*>(netdev->priv); }

// --- Virtual channel ---

// The current send descriptor made into a message to the physical function.
static uint8_t* message(fortygig_nic* nic, uint32_t opcode) {
  uint8_t* desc = fortygig_admin_descriptor(nic);
  store_le16(desc + FORTYGIG_AQ_OPCODE, FORTYGIG_AQC_SEND_TO_PF);
  // The high cookie carries the message opcode. Being nonzero, it is left alone by
  // fortygig_admin_command, and the reply is matched against it.
  store_le32(desc + FORTYGIG_AQ_COOKIE_HI, opcode);
  return desc;
}

// As message(), with a request buffer of `len` bytes for the PF to read.
static uint8_t* message_buffer(fortygig_nic* nic, uint32_t opcode, size_t len) {
  uint8_t* desc = message(nic, opcode);
  uint8_t* buf = fortygig_admin_buffer(nic);
  // These fields must be set after message(), which clears the whole descriptor. The buffer
  // belongs to the same slot because the index has not moved yet.
  store_le16(desc + FORTYGIG_AQ_FLAGS, FORTYGIG_AQ_FLAG_BUF | FORTYGIG_AQ_FLAG_READ);
  store_le16(desc + FORTYGIG_AQ_DATALEN, static_cast<uint16_t>(len));
  return buf;
}

// Sends the message already built in the current slot and waits for its reply; on success the
// reply body is in vf_reply.
int fortygigvf_request(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  // The slot is worked out here because fortygig_admin_descriptor would clear the message.
  uint8_t* desc = nic->send.desc + (nic->send.index % FORTYGIG_AQ_COUNT) * FORTYGIG_AQ_DESC_LEN;
  store_le16(desc + FORTYGIG_AQ_OPCODE, FORTYGIG_AQC_SEND_TO_PF);
  nic->vf_pending = load_le32(desc + FORTYGIG_AQ_COOKIE_HI);
  int rc = fortygig_admin_command(nic);
  if (rc) {
    nic->vf_pending = 0;
    return rc;
  }
  // A completed command only means that the firmware took the message. The physical function's
  // answer arrives later as an event, which the poll passes to fortygigvf_message.
  for (unsigned int i = 0; i < FORTYGIGVF_REPLY_WAIT; i++) {
    fortygig_admin_poll(netdev);
    // The handler clears vf_pending; a nonzero status means the physical function refused the
    // request.
    if (!nic->vf_pending) return nic->vf_status ? vf_err(ZEIO) : 0;
    mdelay(1);
  }
  // With nothing pending, a late reply is not stored as an answer.
  nic->vf_pending = 0;
  return vf_err(ZETIMEDOUT);
}

void fortygigvf_message(net_device* netdev, const uint8_t* desc, const uint8_t* buf) {
  fortygig_nic* nic = nic_of(netdev);
  uint32_t opcode = load_le32(desc + FORTYGIG_AQ_COOKIE_HI);
  if (nic->vf_pending && opcode == nic->vf_pending) {
    // The whole buffer is copied because its slot goes back to the firmware as soon as this
    // handler returns, while the requester reads the reply later.
    memcpy(nic->vf_reply, buf, sizeof(nic->vf_reply));
    nic->vf_pending = 0;
    nic->vf_status = load_le32(desc + FORTYGIG_AQ_COOKIE_LO);
  } else if (opcode == FORTYGIGVF_MSG_EVENT && load_le32(buf) == FORTYGIGVF_EVENT_LINK) {
    // Byte 8 of a link event is the link state, nonzero for up.
    if (buf[8])
      net_device_link_error(netdev, 0);
    else
      net_device_link_down(netdev);
  }
}

int fortygigvf_queues(net_device* netdev, bool enable) {
  fortygig_nic* nic = nic_of(netdev);
  uint8_t* buf = message_buffer(
      nic, enable ? FORTYGIGVF_MSG_ENABLE_QUEUES : FORTYGIGVF_MSG_DISABLE_QUEUES, FORTYGIGVF_QUEUES_LEN);
  store_le16(buf, static_cast<uint16_t>(nic->vsi));
  // Both queue fields are bit masks, so the value 1 selects queue 0.
  store_le32(buf + 4, 1);  // receive queue 0
  store_le32(buf + 8, 1);  // transmit queue 0
  return fortygigvf_request(netdev);
}

// The message is an eight-byte header, a transmit entry at offset 8 and a receive entry at 32,
// each naming the VSI. Fields not written, such as the queue numbers, stay zero from the buffer
// clearing. Both rings must exist already, as their bus addresses are sent.
static int fortygigvf_config_queues(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  uint8_t* buf = message_buffer(nic, FORTYGIGVF_MSG_CONFIG_QUEUES, FORTYGIGVF_CONFIG_QUEUES_LEN);
  uint16_t vsi = static_cast<uint16_t>(nic->vsi);
  store_le16(buf, vsi);
  store_le16(buf + 2, 1);  // queue pairs
  store_le16(buf + 8, vsi);
  store_le16(buf + 12, FORTYGIG_NUM_TX);
  store_le64(buf + 16, dma_address(&nic->tx.map, nic->tx.desc));
  store_le16(buf + 32, vsi);
  store_le32(buf + 36, FORTYGIG_NUM_RX);
  // The buffer size and the largest frame are the same, so a received frame fits in one
  // descriptor's buffer.
  store_le32(buf + 44, static_cast<uint32_t>(nic->rx_buf_len));
  store_le32(buf + 48, static_cast<uint32_t>(nic->rx_buf_len));
  store_le64(buf + 56, dma_address(&nic->rx.map, nic->rx.desc));
  return fortygigvf_request(netdev);
}

static int fortygigvf_irq_map(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  uint8_t* buf = message_buffer(nic, FORTYGIGVF_MSG_IRQ_MAP, FORTYGIGVF_IRQ_MAP_LEN);
  store_le16(buf, 1);  // vectors
  store_le16(buf + 2, static_cast<uint16_t>(nic->vsi));
  store_le16(buf + 4, 0);  // vector 0
  store_le16(buf + 6, 1);  // receive queue 0
  store_le16(buf + 8, 1);  // transmit queue 0
  return fortygigvf_request(netdev);
}

static int fortygigvf_promisc(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  uint8_t* buf = message_buffer(nic, FORTYGIGVF_MSG_PROMISC, FORTYGIGVF_PROMISC_LEN);
  store_le16(buf, static_cast<uint16_t>(nic->vsi));
  store_le16(buf + 2, 3);  // unicast and multicast promiscuous
  return fortygigvf_request(netdev);
}

static int fortygigvf_get_resources(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  message(nic, FORTYGIGVF_MSG_GET_RESOURCES);
  int rc = fortygigvf_request(netdev);
  if (rc) return rc;
  // Read before any other request, whose reply would overwrite vf_reply. The other messages name
  // this VSI, so they can be sent only after this step.
  nic->vsi = load_le16(nic->vf_reply + 20);
  memcpy(netdev->hw_addr, nic->vf_reply + 30, 6);
  return 0;
}

// --- Resets ---

void fortygigvf_flr(uint32_t exp, pci_device* pci) {
  // Read first so that setting the reset bit keeps the other control bits.
  uint16_t control = 0;
  pci_read_config_word(pci, exp + FORTYGIGVF_EXP_DEVCTL, &control);
  pci_write_config_word(pci, exp + FORTYGIGVF_EXP_DEVCTL,
                        static_cast<uint16_t>(control | FORTYGIGVF_EXP_DEVCTL_FLR));
  // The function gets time to finish its reset before anything touches it again.
  mdelay(FORTYGIGVF_FLR_DELAY_MS);
}

int fortygigvf_reset(fortygig_nic* nic) {
  message(nic, FORTYGIGVF_MSG_RESET);
  // Sent without waiting for a reply message, because the reset takes away the queue it would
  // arrive on. Completion is read from registers instead.
  int rc = fortygig_admin_command(nic);
  if (rc) return rc;
  mdelay(100);
  // Each wait starts out as a timeout and turns to success only when the register shows the
  // expected state.
  rc = vf_err(ZETIMEDOUT);
  // The physical function first takes the admin queue away, then reports
  // the function active again.
  for (unsigned int i = 0; i < FORTYGIGVF_RESET_WAIT; i++) {
    if (!(fortygig_read(nic, FORTYGIGVF_ARQLEN) & FORTYGIG_AQ_LEN_ENABLE)) {
      rc = 0;
      break;
    }
    mdelay(1);
  }
  if (rc == 0) {
    rc = vf_err(ZETIMEDOUT);
    for (unsigned int i = 0; i < FORTYGIGVF_RESET_WAIT; i++) {
      if ((fortygig_read(nic, FORTYGIGVF_RSTAT) & FORTYGIGVF_RSTAT_MASK) == FORTYGIGVF_RSTAT_ACTIVE) {
        rc = 0;
        break;
      }
      mdelay(1);
    }
  }
  // The reset dropped the queue setup, so the rings are programmed again. This is done after a
  // timeout too, since callers still send the shutdown command through them.
  fortygig_admin_reinit(nic);
  return rc;
}

// --- Net device operations ---

static void free_rings(fortygig_nic* nic) {
  fortygig_ring_free(nic, &nic->rx);
  fortygig_ring_free(nic, &nic->tx);
}

static int fortygigvf_open(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  // Adds 18 bytes of framing and rounds up to a multiple of 256: an MTU of 1500 gives 1518, then
  // 1536.
  nic->rx_buf_len = (netdev->mtu + 18 + 255) & ~size_t{255};
  int rc = fortygig_ring_create(nic, &nic->tx);
  if (rc) return rc;
  rc = fortygig_ring_create(nic, &nic->rx);
  if (rc) {
    fortygig_ring_free(nic, &nic->tx);
    return rc;
  }
  // Each step runs only if the one before succeeded, and the queues are enabled only once their
  // rings and interrupt vector are known to the physical function.
  rc = fortygigvf_config_queues(netdev);
  if (rc == 0) rc = fortygigvf_irq_map(netdev);
  if (rc == 0) rc = fortygigvf_queues(netdev, true);
  if (rc == 0) {
    rc = fortygigvf_promisc(netdev);
    if (rc) fortygigvf_queues(netdev, false);
  }
  if (rc) free_rings(nic);
  return rc;
}

// When the queues cannot be stopped, nic->tx.desc stays set, which fortygigvf_remove tests to find
// rings still to be freed.
static void fortygigvf_close(net_device* netdev) {
  fortygig_nic* nic = nic_of(netdev);
  // Queues the physical function did not stop may still be written by
  // the device: their memory stays allocated.
  if (fortygigvf_queues(netdev, false)) return;
  free_rings(nic);
  fortygig_empty_rx(nic);
}

static constinit const net_device_operations fortygigvf_operations = {
    fortygigvf_open, fortygigvf_close, fortygig_transmit, fortygig_poll, nullptr};

// --- Probe and remove ---

int fortygigvf_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(FORTYGIG_PRIV_LEN);
  if (!netdev) return vf_err(ZENOMEM);
  netdev->op = &fortygigvf_operations;
  netdev->rx_frames_held = FORTYGIG_RX_FILL;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  fortygig_nic* nic = nic_of(netdev);
  // Zeroing leaves no request pending and no ring allocated, which the request code and
  // fortygigvf_remove depend on.
  memset(nic, 0, sizeof(*nic));
  nic->intr = FORTYGIGVF_INT_DYN_CTL0;
  nic->send.base = nic->recv.base = FORTYGIG_VF_AQ_BASE;
  nic->send.regs = &fortygig_vf_send_regs;
  nic->recv.regs = &fortygig_vf_recv_regs;
  nic->tx.len = nic->rx.len = FORTYGIG_RING_LEN;
  nic->tx.tail_reg = FORTYGIGVF_QTX_TAIL;
  nic->rx.tail_reg = FORTYGIGVF_QRX_TAIL;
  nic->message = fortygigvf_message;

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, FORTYGIGVF_BAR_SIZE) : nullptr;
  if (!nic->regs) {
    net_device_release(netdev);
    return vf_err(ZENODEV);
  }
  nic->dma = &pci->dma;
  dma_set_mask(nic->dma, ~0ull);
  netdev->dma = nic->dma;

  // The function-level reset is triggered through this capability, so a device without it is
  // refused.
  nic->exp = pci_find_capability(pci, FORTYGIGVF_CAP_EXP);
  if (!nic->exp) {
    net_device_release(netdev);
    return vf_err(ZENXIO);
  }
  // Clears whatever state an earlier user left in the function before its queues are programmed.
  fortygigvf_flr(nic->exp, pci);

  int rc = fortygig_msix_enable(nic, pci);
  if (rc == 0) {
    rc = fortygig_admin_open(nic);
    if (rc == 0) {
      // The reset message needs the open admin queue, and the resources are read after the reset
      // so that they describe the function as it will be used.
      rc = fortygigvf_reset(nic);
      if (rc == 0) rc = fortygigvf_get_resources(netdev);
      // Registration is last, so an open finds the VSI and hardware address filled in. A failure
      // undoes the earlier steps in reverse order.
      if (rc == 0) rc = net_device_register(netdev);
      if (rc == 0) return 0;
      fortygig_admin_close(nic);
    }
    fortygig_msix_disable(nic, pci);
  }
  fortygigvf_flr(nic->exp, pci);
  net_device_release(netdev);
  return rc;
}

void fortygigvf_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  fortygig_nic* nic = nic_of(netdev);
  net_device_unregister(netdev);
  // Rings a failed close kept are let go once the reset has stopped the queues.
  if (fortygigvf_reset(nic) == 0 && nic->tx.desc) {
    // If the reset fails this is skipped and the memory is kept, as the device may still write to
    // it.
    free_rings(nic);
    fortygig_empty_rx(nic);
  }
  // The admin queue has to stay open until here, because the reset above is sent through it.
  fortygig_admin_close(nic);
  fortygig_msix_disable(nic, pci);
  fortygigvf_flr(nic->exp, pci);
  net_device_release(netdev);
}

// The driver entry takes its count from this table, so a further device needs only a new row.
static const pci_device_id fortygigvf_ids[] = {
    {"xl710-vf", 0x8086, 0x154c, 0},    {"xl710-vf-hv", 0x8086, 0x1571, 0},
    {"xl710-vf-ad", 0x8086, 0x1889, 0}, {"x722-vf", 0x8086, 0x37cd, 0},
    {"x722-vf-hv", 0x8086, 0x37d9, 0},
};

static constinit pci_driver fortygigvf_driver = {fortygigvf_ids, array_size(fortygigvf_ids), 0, 0,
                                                 fortygigvf_probe, fortygigvf_remove};
PCI_DRIVER(fortygigvf_driver, ZT_PCI_INTEL_40G_VF);

}  // namespace zuvo
