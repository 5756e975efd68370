// Intel descriptor rings and the Intel gigabit driver.
#include "drivers/ethernet/intel.h"
#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives Intel gigabit Ethernet controllers by polling, on top of a descriptor-ring layer that
// takes its register block and descriptor format as parameters. Probe resets the controller, finds
// its station address and registers the device; open creates both rings, programs the filters and
// posts receive buffers. From then on transmit fills a descriptor and moves the tail, while poll
// reads the interrupt causes, completes sends, hands up received frames and refills the ring. Both
// directions share one scheme: prod counts descriptors given to the hardware, cons those taken
// back. The queues have to be stopped before their memory or buffers are freed.
static int intel_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, INTEL_MODULE, disc);
}

static uint32_t nic_read(ixq_nic* nic, uint32_t reg) { return ixq_readl(nic, reg); }
static void nic_write(ixq_nic* nic, uint32_t reg, uint32_t value) { ixq_writel(nic, reg, value); }

// Maps a free-running count to its 16-byte descriptor: count 33 gives slot 1, byte offset 16. The
// counts may overflow 32 bits without a jump in the slot sequence, because 2^32 is a multiple of
// the 32 slots.
static void* ixq_slot(ixq_ring* ring, uint32_t count) {
  return static_cast<uint8_t*>(ring->desc) + (count % IXQ_NUM_DESC) * 16;
}

// Descriptor formats.

void ixq_fill_tx_legacy(void* desc, uint64_t addr, size_t len) {
  // One descriptor carries a whole frame, hence EOP on each. IFCS has the hardware append the
  // checksum, and RS asks it to write the status back; without RS the done bit that
  // ixq_tx_complete waits for would not be set.
  auto* tx = static_cast<ixq_tx_desc*>(desc);
  tx->address = addr;
  tx->length = static_cast<uint16_t>(len);
  tx->cso = 0;
  tx->command = IXQ_TX_CMD_EOP | IXQ_TX_CMD_IFCS | IXQ_TX_CMD_RS;
  // Clears the done bit left from the slot's previous use; otherwise the new frame would look
  // finished at once.
  tx->status = 0;
  tx->css = 0;
  tx->special = 0;
}

void ixq_fill_tx_advanced(void* desc, uint64_t addr, size_t len) {
  auto* tx = static_cast<ixq_tx_adv_desc*>(desc);
  tx->address = addr;
  tx->length = static_cast<uint16_t>(len);
  tx->type = IXQ_TX_TYPE_DATA;
  tx->command = IXQ_TX_CMD_EOP | IXQ_TX_CMD_IFCS | IXQ_TX_CMD_RS | IXQ_TX_CMD_DEXT;
  // The frame length sits from bit 14 up: 60 bytes give 0xf0000. The low byte is therefore zero,
  // which also clears the done bit that ixq_status reads at offset 12.
  tx->payload = static_cast<uint32_t>(len) << 14;
}

// The size argument is unused, as the descriptor has no field for the buffer size; it is there to
// fit the ring's describe pointer. Status has to be cleared so that a reused slot does not read as
// already filled.
void ixq_fill_rx(void* desc, uint64_t addr, size_t) {
  auto* rx = static_cast<ixq_rx_desc*>(desc);
  rx->address = addr;
  rx->length = 0;
  rx->status = 0;
  rx->errors = 0;
  rx->special = 0;
}

// Status byte of a descriptor as the hardware last wrote it.
static uint8_t ixq_status(void* desc) {
  // Offset 12 is the status byte in the legacy transmit and receive layouts, and the low byte of
  // the payload word in the advanced one, so one test serves all three. Volatile forces a fresh
  // read of memory that the device changes.
  return *reinterpret_cast<volatile uint8_t*>(static_cast<uint8_t*>(desc) + 12);
}

// Rings.

void ixq_ring_init(ixq_ring* ring, uint32_t reg, void (*describe)(void*, uint64_t, size_t)) {
  // Records only the register block and format; the descriptor memory is not allocated until
  // ixq_ring_create, so this can run before the registers are mapped.
  ring->reg = reg;
  ring->len = IXQ_RING_LEN;
  ring->describe = describe;
}

void ixq_ring_reset(ixq_nic* nic, uint32_t reg) {
  // Disables the queue and waits for the enable bit to drop, polling up to 100 times a millisecond
  // apart, before the base and length it is working from are cleared.
  nic_write(nic, reg + IXQ_CTL, 0);
  for (int i = 0; i < 100; i++) {
    if (!(nic_read(nic, reg + IXQ_CTL) & IXQ_CTL_ENABLE)) break;
    mdelay(1);
  }
  nic_write(nic, reg + IXQ_LEN, 0);
  nic_write(nic, reg + IXQ_BAH, 0);
  nic_write(nic, reg + IXQ_BAL, 0);
  nic_write(nic, reg + IXQ_HEAD, 0);
  nic_write(nic, reg + IXQ_TAIL, 0);
}

int ixq_ring_create(ixq_nic* nic, ixq_ring* ring) {
  // The ring is 32 * 16 = 512 bytes and is aligned to its own size. Zeroing it leaves no
  // descriptor marked done, and the counters restart at 0 to agree with the head and tail written
  // below.
  ring->desc = dma_alloc(nic->dma, &ring->map, ring->len, ring->len);
  if (!ring->desc) return intel_err(ZENOMEM, 1);
  memset(ring->desc, 0, ring->len);
  ring->prod = ring->cons = 0;
  uint64_t address = dma_address(&ring->map, ring->desc);
  // The bus address is split over two registers: 0x123456000 goes in as low 0x23456000 and high
  // 0x1.
  nic_write(nic, ring->reg + IXQ_BAL, static_cast<uint32_t>(address));
  nic_write(nic, ring->reg + IXQ_BAH, static_cast<uint32_t>(address >> 32));
  nic_write(nic, ring->reg + IXQ_LEN, static_cast<uint32_t>(ring->len));
  nic_write(nic, ring->reg + IXQ_HEAD, 0);
  nic_write(nic, ring->reg + IXQ_TAIL, 0);
  // Enabling comes last, once base, length, head and tail are valid, since the hardware may use
  // them from this write on. The other control bits are kept as read.
  nic_write(nic, ring->reg + IXQ_CTL, nic_read(nic, ring->reg + IXQ_CTL) | IXQ_CTL_ENABLE);
  return 0;
}

// The queue is stopped before its memory goes, or the device could still write into freed
// descriptors. Clearing desc makes a repeated call skip the free.
void ixq_ring_destroy(ixq_nic* nic, ixq_ring* ring) {
  ixq_ring_reset(nic, ring->reg);
  if (ring->desc) dma_free(&ring->map, ring->desc, ring->len);
  ring->desc = nullptr;
  ring->prod = ring->cons = 0;
}

int ixq_transmit(net_device* netdev, io_buffer* iobuf) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  ixq_ring* tx = &nic->tx;
  // Unsigned subtraction gives the frames in flight even after the counters wrap. At 31 the frame
  // is refused with the ring untouched: a 32nd would bring the tail round to the head, which reads
  // as an empty ring.
  if (tx->prod - tx->cons >= IXQ_TX_FILL) return intel_err(ZENOBUFS, 1);
  void* desc = ixq_slot(tx, tx->prod);
  tx->prod++;
  tx->describe(desc, dma_address(&iobuf->map, iobuf->data), io_buffer_length(iobuf));
  // The descriptor must reach memory before the tail write tells the device to fetch it. The tail
  // names the slot after the last one filled, so filling slot 31 writes 0.
  wmb();
  nic_write(nic, tx->reg + IXQ_TAIL, tx->prod % IXQ_NUM_DESC);
  return 0;
}

void ixq_tx_complete(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  ixq_ring* tx = &nic->tx;
  // Stops at the first unfinished descriptor, so completions are reported in the order of
  // transmission. That order is what ties them to frames, as the ring keeps no pointer to the
  // buffers sent.
  while (tx->cons != tx->prod) {
    if (!(ixq_status(ixq_slot(tx, tx->cons)) & IXQ_DESC_DONE)) break;
    net_device_transmit_complete_next_error(netdev, 0);
    tx->cons++;
  }
}

void ixq_rx_collect(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  ixq_ring* rx = &nic->rx;
  while (rx->cons != rx->prod) {
    auto* desc = static_cast<ixq_rx_desc*>(ixq_slot(rx, rx->cons));
    if (!(ixq_status(desc) & IXQ_DESC_DONE)) break;
    // Length and errors may be read only after the done bit has been seen; without the barrier
    // they could be stale values from before the write-back.
    rmb();
    uint32_t slot = rx->cons % IXQ_NUM_DESC;
    // The slot is counted as taken back before any of the early continues, so an empty slot or a
    // bad frame cannot stall the loop. Clearing the pointer gives up the ring's hold on the
    // buffer, so ixq_rx_discard will not free it too.
    rx->cons++;
    io_buffer* iobuf = nic->rx_iobuf[slot];
    nic->rx_iobuf[slot] = nullptr;
    if (!iobuf) continue;
    // The length comes from the hardware: never past the buffer it was given.
    size_t len = desc->length;
    // The buffer is passed on as an error without being extended, so no one reads beyond its end.
    if (len > IXQ_RX_BUF_LEN || len > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, intel_err(ZEIO, 2));
      continue;
    }
    io_buffer_put(iobuf, len);
    if (desc->errors & IXQ_RX_ERR) {
      net_device_receive_error(netdev, iobuf, intel_err(ZEIO, 1));
    } else {
      net_device_receive(netdev, iobuf);
    }
  }
}

void ixq_rx_refill(ixq_nic* nic) {
  ixq_ring* rx = &nic->rx;
  bool posted = false;
  // Tops the ring up to 31 posted buffers, leaving one slot free so that the tail does not meet
  // the head. On a fresh ring this fills slots 0 to 30 and sets the tail to 31.
  while (rx->prod - rx->cons < IXQ_RX_FILL) {
    io_buffer* iobuf = io_buffer_alloc_mapped(IXQ_RX_BUF_LEN, nic->dma);
    if (!iobuf) break;  // retried at the next refill
    uint32_t slot = rx->prod % IXQ_NUM_DESC;
    rx->describe(ixq_slot(rx, rx->prod), dma_address(&iobuf->map, iobuf->data), IXQ_RX_BUF_LEN);
    rx->prod++;
    nic->rx_iobuf[slot] = iobuf;
    posted = true;
  }
  // One tail write publishes the whole batch, after the barrier has made its descriptors visible.
  // If nothing was added, the register is left alone.
  if (posted) {
    wmb();
    nic_write(nic, rx->reg + IXQ_TAIL, rx->prod % IXQ_NUM_DESC);
  }
}

// Frees the buffers still posted. The receive queue must already be stopped, as the device could
// otherwise write into them. The loop variable is a reference so that the array entries themselves
// are cleared.
void ixq_rx_discard(ixq_nic* nic) {
  for (auto& iobuf : nic->rx_iobuf) {
    io_buffer_free_mapped(iobuf);
    iobuf = nullptr;
  }
}

// Gigabit driver.

int gig_reset(ixq_nic* nic) {
  // The control value is saved before the reset and reused for the later writes, which is how
  // settings not touched here survive it.
  uint32_t ctrl = nic_read(nic, GIG_CTRL);
  nic_read(nic, GIG_STATUS);
  if (nic->flags & GIG_PBSIZE_RST) {
    nic_read(nic, GIG_PBS);
    nic_read(nic, GIG_PBA);
    nic_write(nic, GIG_PBA, GIG_PBA_RESET);
    nic_write(nic, GIG_PBS, GIG_PBS_RESET);
  }
  nic_write(nic, GIG_CTRL, ctrl | GIG_CTRL_RST);
  mdelay(20);
  // Sets up speed detection and drops the forced speed and duplex bits, so that the link settles
  // by itself; SLU then brings the link up. Models flagged GIG_NO_ASDE keep the detection bit as
  // it was read.
  if (!(nic->flags & GIG_NO_ASDE)) ctrl |= GIG_CTRL_ASDE;
  ctrl &= ~(GIG_CTRL_LRST | GIG_CTRL_FRCSPD | GIG_CTRL_FRCDPLX);
  nic_write(nic, GIG_CTRL, ctrl | GIG_CTRL_SLU);
  mdelay(20);
  // The PHY is reset only when the link is still down after the wait, and not on models that
  // forbid it. The second control write releases the reset bits again.
  if (!(nic->flags & GIG_NO_PHY_RST) && !(nic_read(nic, GIG_STATUS) & GIG_STATUS_LU)) {
    nic_write(nic, GIG_CTRL, ctrl | GIG_CTRL_PHY_RST | GIG_CTRL_RST | GIG_CTRL_SLU);
    mdelay(20);
    nic_write(nic, GIG_CTRL, ctrl | GIG_CTRL_SLU);
    mdelay(20);
    nic_read(nic, GIG_STATUS);
  }
  return 0;
}

void gig_link_check(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  if (nic_read(nic, GIG_STATUS) & GIG_STATUS_LU) {
    net_device_link_error(netdev, 0);
  } else {
    net_device_link_down(netdev);
  }
}

static int gig_eeprom_read(nvs_device* nvs, uint32_t address, void* data, size_t len) {
  // The nvs device is embedded in the ixq_nic, so the nic is found from its address. The done mask
  // and address shift must have been learnt by gig_eeprom_detect first: with a zero mask the loop
  // could only time out.
  ixq_nic* nic = container_of(nvs, ixq_nic, eeprom);
  // The address shift depends on the format: word 1 is requested as 0x5 in the narrow one and
  // 0x101 in the wide one.
  nic_write(nic, GIG_EERD, address << nic->eerd_addr_shift | GIG_EERD_START);
  for (int i = 0; i < 100; i++) {
    uint32_t eerd = nic_read(nic, GIG_EERD);
    if (eerd & nic->eerd_done) {
      uint8_t word[2];
      // The word arrives in the upper half of the register and is stored low byte first:
      // 0x12340002 yields the bytes 34 12. At most two bytes are copied, whatever len asks for.
      store_le16(word, static_cast<uint16_t>(eerd >> GIG_EERD_DATA_SHIFT));
      memcpy(data, word, len < sizeof(word) ? len : sizeof(word));
      return 0;
    }
    mdelay(1);
  }
  return intel_err(ZETIMEDOUT, 1);
}

static int gig_eeprom_write(nvs_device*, uint32_t, const void*, size_t) {
  return intel_err(ZENOTSUP, 1);
}

// Learns where the EEPROM-read register puts its done bit.
static int gig_eeprom_detect(ixq_nic* nic) {
  // Starts a read of word 0, whose request is the same in both formats because a zero address is
  // unaffected by the shift. Whichever done bit appears tells the format.
  nic_write(nic, GIG_EERD, GIG_EERD_START);
  for (int i = 0; i < 100; i++) {
    uint32_t eerd = nic_read(nic, GIG_EERD);
    if (eerd & GIG_EERD_DONE_NARROW) {
      nic->eerd_done = GIG_EERD_DONE_NARROW;
      nic->eerd_addr_shift = GIG_EERD_ADDR_SHIFT_NARROW;
      return 0;
    }
    if (eerd & GIG_EERD_DONE_WIDE) {
      nic->eerd_done = GIG_EERD_DONE_WIDE;
      nic->eerd_addr_shift = GIG_EERD_ADDR_SHIFT_WIDE;
      return 0;
    }
    mdelay(1);
  }
  return intel_err(ZENOENT, 1);
}

static int gig_read_mac(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Prefers the address already in the receive-address registers, and turns to the EEPROM only if
  // that is a group address or all zero. The cast drops the upper half of the high register, where
  // the valid bit is.
  uint32_t ral = nic_read(nic, GIG_RAL0);
  uint32_t rah = nic_read(nic, GIG_RAH0);
  uint8_t mac[ETH_ALEN];
  store_le32(mac, ral);
  store_le16(mac + 4, static_cast<uint16_t>(rah));
  static constexpr uint8_t zero[ETH_ALEN] = {};
  if (!(mac[0] & 1) && memcmp(mac, zero, ETH_ALEN) != 0) {
    memcpy(netdev->hw_addr, mac, ETH_ALEN);
    return 0;
  }
  // Detection has to come before nvs_read, whose read callback depends on the format it stores.
  int rc = gig_eeprom_detect(nic);
  if (rc) return rc;
  if (nvs_read(&nic->eeprom, 0, mac, ETH_ALEN) != 0) return intel_err(ZENOENT, 2);
  // The PCI function number tells apart ports that share one EEPROM address: a last byte of 0x54
  // stays so on function 0 and becomes 0x55 on function 1.
  mac[ETH_ALEN - 1] ^= static_cast<uint8_t>(nic->port);
  memcpy(netdev->hw_addr, mac, ETH_ALEN);
  return 0;
}

static int gig_open(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  if (nic->flags & GIG_FEXTNVM_13)
    nic_write(nic, GIG_FEXTNVM, nic_read(nic, GIG_FEXTNVM) | GIG_FEXTNVM_BIT13);
  int rc = ixq_ring_create(nic, &nic->tx);
  if (rc) return rc;
  rc = ixq_ring_create(nic, &nic->rx);
  // The transmit ring is already live here, so it is taken down again to leave nothing allocated
  // after a failed open.
  if (rc) {
    ixq_ring_destroy(nic, &nic->tx);
    return rc;
  }
  const uint8_t* ll = netdev->ll_addr;
  // The address is loaded little-endian: 02:11:22:33:44:55 becomes 0x33221102 in the low register
  // and 0x80005544 in the high one, valid bit included.
  nic_write(nic, GIG_RAL0, load_le32(ll));
  nic_write(nic, GIG_RAH0, load_le16(ll + 4) | GIG_RAH_AV);
  // Both collision fields are cleared before the new values are merged in, so that old bits do not
  // mix with them.
  nic_write(nic, GIG_TCTL, (nic_read(nic, GIG_TCTL) & ~GIG_TCTL_CT_COLD_MASK) | GIG_TCTL_EN |
                               GIG_TCTL_PSP | GIG_TCTL_CT | GIG_TCTL_COLD);
  // Clearing the size bits and BSEX selects 2048-byte buffers, which must match IXQ_RX_BUF_LEN or
  // the device could write past a buffer. Reception may be enabled before the refill because head
  // and tail are still equal, so the device has no buffer to use.
  nic_write(nic, GIG_RCTL, (nic_read(nic, GIG_RCTL) & ~(GIG_RCTL_BSIZE_MASK | GIG_RCTL_BSEX)) |
                               GIG_RCTL_EN | GIG_RCTL_UPE | GIG_RCTL_MPE | GIG_RCTL_BAM |
                               GIG_RCTL_SECRC);
  ixq_rx_refill(nic);
  gig_link_check(netdev);
  if (nic->flags & GIG_FORCE_RXT0) nic->force_icr = GIG_ICR_RXT0;
  return 0;
}

static void gig_close(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Receiver and transmitter are switched off first, then each ring is stopped and freed. The
  // receive buffers are discarded only after their queue has stopped, and the final reset leaves
  // the controller idle.
  nic_write(nic, GIG_RCTL, 0);
  nic_write(nic, GIG_TCTL, 0);
  ixq_ring_destroy(nic, &nic->rx);
  ixq_rx_discard(nic);
  ixq_ring_destroy(nic, &nic->tx);
  gig_reset(nic);
}

static void gig_poll(net_device* netdev) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Reading the cause register clears it, so everything pending must be handled from this one
  // value. On models with a forced cause the value is not zero once the device has been opened,
  // and each poll looks at the receive ring.
  uint32_t icr = nic_read(nic, GIG_ICR) | nic->force_icr;
  if (!icr) return;
  if (icr & GIG_ICR_TXDW) ixq_tx_complete(netdev);
  if (icr & (GIG_ICR_RXO | GIG_ICR_RXT0)) ixq_rx_collect(netdev);
  // An overrun has no frame to hand over, so the error is reported with a null buffer, after the
  // waiting frames have been collected.
  if (icr & GIG_ICR_RXO) net_device_receive_error(netdev, nullptr, intel_err(ZENOBUFS, 2));
  if (icr & GIG_ICR_LSC) gig_link_check(netdev);
  if (icr & GIG_ICR_UNEXPECTED) net_device_transmit_finish(netdev, nullptr, intel_err(ZENOTSUP, 2));
  // Refilling comes last so that the slots just emptied by ixq_rx_collect are posted again in the
  // same poll.
  ixq_rx_refill(nic);
}

static void gig_irq(net_device* netdev, int enable) {
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Setting and clearing the mask go through separate registers, where only the bits written as 1
  // take effect, so no read of the current mask is needed.
  nic_write(nic, enable ? GIG_IMS : GIG_IMC, GIG_IRQ_CAUSES);
}

static constinit const net_device_operations gig_operations = {
    gig_open, gig_close, ixq_transmit, gig_poll, gig_irq};

int gig_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(ixq_nic));
  if (!netdev) return intel_err(ZENOMEM, 2);
  netdev->op = &gig_operations;
  netdev->rx_frames_held = IXQ_RX_FILL;
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  // Clears the private area before any field is set; the null ring pointers and zero EEPROM format
  // that later code relies on come from here.
  memset(nic, 0, sizeof(*nic));
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  nic->port = pci_func(pci->busdevfn);
  // The flags come from the matched row of gig_ids; without a matched row the model is treated as
  // having no special needs.
  nic->flags = static_cast<uint32_t>(pci->id ? pci->id->driver_data : 0);
  ixq_ring_init(&nic->tx, GIG_TD, ixq_fill_tx_legacy);
  ixq_ring_init(&nic->rx, GIG_RD, ixq_fill_rx);
  nic->eeprom = {1, 64, 1, gig_eeprom_read, gig_eeprom_write};

  pci_enable_device(pci);
  nic->regs = pci->membase ? pci_map_memory(pci, pci->membase, GIG_BAR_SIZE) : nullptr;
  if (!nic->regs) {
    net_device_release(netdev);
    return intel_err(ZENODEV, 1);
  }
  nic->dma = &pci->dma;
  dma_set_mask(nic->dma, ~static_cast<uint64_t>(0));
  netdev->dma = nic->dma;

  // The reset comes before the address is read and before registration, so the device is offered
  // to the network layer from a known state with its address filled in.
  gig_reset(nic);
  int rc = gig_read_mac(netdev);
  if (rc == 0) rc = net_device_register(netdev);
  if (rc) {
    gig_reset(nic);
    net_device_release(netdev);
    return rc;
  }
  gig_link_check(netdev);
  return 0;
}

// Unregistering comes first, while the registers and private data can still be used. The nic lies
// in the netdev's private area, so the release has to be last.
void gig_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  auto* nic = static_cast<ixq_nic*>(netdev->priv);
  net_device_unregister(netdev);
  gig_reset(nic);
  net_device_release(netdev);
}

// Each row gives a name, vendor id, device id and the model flags that gig_probe copies to
// nic->flags. The device id tells the rows apart, as names repeat. A flag word of GIG_NO_PHY_RST |
// GIG_FEXTNVM_13 is 0x14: gig_reset skips the PHY reset and gig_open sets the extra register bit.
static const pci_device_id gig_ids[] = {
    {"dh8900cc", 0x8086, 0x0438, 0},
    {"dh8900cc-f", 0x8086, 0x043a, 0},
    {"dh8900cc-b", 0x8086, 0x043c, 0},
    {"dh8900cc-s", 0x8086, 0x0440, 0},
    {"i219lm-11", 0x8086, 0x0d4c, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-11", 0x8086, 0x0d4d, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-10", 0x8086, 0x0d4e, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-10", 0x8086, 0x0d4f, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-12", 0x8086, 0x0d53, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-12", 0x8086, 0x0d55, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"82542-f", 0x8086, 0x1000, 0},
    {"82543gc-f", 0x8086, 0x1001, 0},
    {"82543gc", 0x8086, 0x1004, 0},
    {"82544ei", 0x8086, 0x1008, 0},
    {"82544ei-f", 0x8086, 0x1009, 0},
    {"82544gc", 0x8086, 0x100c, 0},
    {"82544gc-l", 0x8086, 0x100d, 0},
    {"82540em", 0x8086, 0x100e, 0},
    {"82545em", 0x8086, 0x100f, GIG_FORCE_RXT0},
    {"82546eb", 0x8086, 0x1010, 0},
    {"82545em-f", 0x8086, 0x1011, 0},
    {"82546eb-f", 0x8086, 0x1012, 0},
    {"82541ei", 0x8086, 0x1013, 0},
    {"82541er", 0x8086, 0x1014, 0},
    {"82540em-l", 0x8086, 0x1015, 0},
    {"82540ep-m", 0x8086, 0x1016, 0},
    {"82540ep", 0x8086, 0x1017, 0},
    {"82541ei", 0x8086, 0x1018, 0},
    {"82547ei", 0x8086, 0x1019, 0},
    {"82547ei-m", 0x8086, 0x101a, 0},
    {"82546eb", 0x8086, 0x101d, 0},
    {"82540ep-m", 0x8086, 0x101e, 0},
    {"82545gm", 0x8086, 0x1026, 0},
    {"82545gm-1", 0x8086, 0x1027, 0},
    {"82545gm-2", 0x8086, 0x1028, 0},
    {"82566mm", 0x8086, 0x1049, GIG_PBSIZE_RST},
    {"82566dm", 0x8086, 0x104a, GIG_PBSIZE_RST},
    {"82566dc", 0x8086, 0x104b, GIG_PBSIZE_RST},
    {"82562v", 0x8086, 0x104c, GIG_PBSIZE_RST},
    {"82566mc", 0x8086, 0x104d, GIG_PBSIZE_RST},
    {"82571eb", 0x8086, 0x105e, 0},
    {"82571eb-1", 0x8086, 0x105f, 0},
    {"82571eb-2", 0x8086, 0x1060, 0},
    {"82547gi", 0x8086, 0x1075, 0},
    {"82541gi", 0x8086, 0x1076, 0},
    {"82541gi-1", 0x8086, 0x1077, 0},
    {"82541er", 0x8086, 0x1078, 0},
    {"82546gb", 0x8086, 0x1079, 0},
    {"82546gb-1", 0x8086, 0x107a, 0},
    {"82546gb-2", 0x8086, 0x107b, 0},
    {"82541pi", 0x8086, 0x107c, 0},
    {"82572ei", 0x8086, 0x107d, 0},
    {"82572ei-f", 0x8086, 0x107e, 0},
    {"82572ei", 0x8086, 0x107f, 0},
    {"82546gb-3", 0x8086, 0x108a, 0},
    {"82573v", 0x8086, 0x108b, 0},
    {"82573e", 0x8086, 0x108c, 0},
    {"80003es2lan", 0x8086, 0x1096, 0},
    {"80003es2lan-s", 0x8086, 0x1098, 0},
    {"82546gb-4", 0x8086, 0x1099, 0},
    {"82573l", 0x8086, 0x109a, 0},
    {"82571eb", 0x8086, 0x10a4, 0},
    {"82571eb", 0x8086, 0x10a5, 0},
    {"82575eb", 0x8086, 0x10a7, 0},
    {"82575eb", 0x8086, 0x10a9, 0},
    {"82546gb", 0x8086, 0x10b5, 0},
    {"82572ei", 0x8086, 0x10b9, 0},
    {"80003es2lan", 0x8086, 0x10ba, 0},
    {"80003es2lan", 0x8086, 0x10bb, 0},
    {"82571eb", 0x8086, 0x10bc, 0},
    {"82566dm-2", 0x8086, 0x10bd, 0},
    {"82567lf", 0x8086, 0x10bf, 0},
    {"82562v-2", 0x8086, 0x10c0, 0},
    {"82562g-2", 0x8086, 0x10c2, 0},
    {"82562gt-2", 0x8086, 0x10c3, 0},
    {"82562gt", 0x8086, 0x10c4, GIG_PBSIZE_RST},
    {"82562g", 0x8086, 0x10c5, GIG_PBSIZE_RST},
    {"82576", 0x8086, 0x10c9, 0},
    {"82567v", 0x8086, 0x10cb, 0},
    {"82567lm-2", 0x8086, 0x10cc, 0},
    {"82567lf-2", 0x8086, 0x10cd, 0},
    {"82567v-2", 0x8086, 0x10ce, 0},
    {"82574l", 0x8086, 0x10d3, 0},
    {"82571pt", 0x8086, 0x10d5, 0},
    {"82575gb", 0x8086, 0x10d6, 0},
    {"82571eb-d", 0x8086, 0x10d9, 0},
    {"82571eb-q", 0x8086, 0x10da, 0},
    {"82567lm-3", 0x8086, 0x10de, 0},
    {"82567lf-3", 0x8086, 0x10df, 0},
    {"82567lm-4", 0x8086, 0x10e5, 0},
    {"82576", 0x8086, 0x10e6, 0},
    {"82576-2", 0x8086, 0x10e7, 0},
    {"82576-3", 0x8086, 0x10e8, 0},
    {"82577lm", 0x8086, 0x10ea, 0},
    {"82577lc", 0x8086, 0x10eb, 0},
    {"82578dm", 0x8086, 0x10ef, 0},
    {"82578dc", 0x8086, 0x10f0, 0},
    {"82567lm", 0x8086, 0x10f5, 0},
    {"82574l", 0x8086, 0x10f6, 0},
    {"82567v-3", 0x8086, 0x1501, GIG_PBSIZE_RST},
    {"82579lm", 0x8086, 0x1502, GIG_NO_PHY_RST},
    {"82579v", 0x8086, 0x1503, 0},
    {"82576ns", 0x8086, 0x150a, 0},
    {"82583v", 0x8086, 0x150c, 0},
    {"82576-4", 0x8086, 0x150d, 0},
    {"82580", 0x8086, 0x150e, 0},
    {"82580-f", 0x8086, 0x150f, 0},
    {"82580-b", 0x8086, 0x1510, 0},
    {"82580-s", 0x8086, 0x1511, 0},
    {"82580-2", 0x8086, 0x1516, 0},
    {"82576ns", 0x8086, 0x1518, 0},
    {"i350", 0x8086, 0x1521, 0},
    {"i350-f", 0x8086, 0x1522, 0},
    {"i350-b", 0x8086, 0x1523, GIG_NO_ASDE},
    {"i350-2", 0x8086, 0x1524, 0},
    {"82567v-4", 0x8086, 0x1525, 0},
    {"82576-5", 0x8086, 0x1526, 0},
    {"82580-f2", 0x8086, 0x1527, 0},
    {"i210", 0x8086, 0x1533, 0},
    {"i211", 0x8086, 0x1539, 0},
    {"i217lm", 0x8086, 0x153a, GIG_NO_PHY_RST},
    {"i217v", 0x8086, 0x153b, 0},
    {"i218v", 0x8086, 0x1559, GIG_NO_PHY_RST},
    {"i218lm", 0x8086, 0x155a, GIG_NO_PHY_RST},
    {"i219lm", 0x8086, 0x156f, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v", 0x8086, 0x1570, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i210-2", 0x8086, 0x157b, 0},
    {"i218lm-2", 0x8086, 0x15a0, GIG_NO_PHY_RST},
    {"i218v-2", 0x8086, 0x15a1, 0},
    {"i218lm-3", 0x8086, 0x15a2, GIG_NO_PHY_RST},
    {"i218v-3", 0x8086, 0x15a3, GIG_NO_PHY_RST},
    {"i219lm-2", 0x8086, 0x15b7, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-2", 0x8086, 0x15b8, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-3", 0x8086, 0x15b9, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-7", 0x8086, 0x15bb, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-7", 0x8086, 0x15bc, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-6", 0x8086, 0x15bd, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-6", 0x8086, 0x15be, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-5", 0x8086, 0x15d6, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-4", 0x8086, 0x15d7, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-4", 0x8086, 0x15d8, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-8", 0x8086, 0x15df, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-8", 0x8086, 0x15e0, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-9", 0x8086, 0x15e1, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-9", 0x8086, 0x15e2, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-5", 0x8086, 0x15e3, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-15", 0x8086, 0x15f4, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-15", 0x8086, 0x15f5, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-14", 0x8086, 0x15f9, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-14", 0x8086, 0x15fa, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219lm-13", 0x8086, 0x15fb, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i219v-13", 0x8086, 0x15fc, GIG_NO_PHY_RST | GIG_FEXTNVM_13},
    {"i354", 0x8086, 0x1f41, GIG_NO_ASDE},
    {"82566dc-2", 0x8086, 0x294c, 0},
    {"cemedia", 0x8086, 0x2e6e, 0},
};

static constinit pci_driver gig_driver = {gig_ids, array_size(gig_ids), 0, 0, gig_probe, gig_remove};
PCI_DRIVER(gig_driver, ZT_PCI_INTEL_GIG);

}  // namespace zuvo
