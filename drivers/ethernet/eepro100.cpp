// Intel 8255x driver.
#include "drivers/ethernet/eepro100.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the controller through I/O ports and command blocks in memory. Probe resets the chip,
// reads the station address from the EEPROM and registers the device. Open builds the transmit
// ring and the receive descriptors, runs address set-up and configuration, and starts the receive
// unit. Transmit appends at tx_tail, while poll retires finished blocks from tx_head, passes up
// frames from rx_current and refills the emptied slots. Each shared block must be complete in
// memory before the controller is pointed at it, and the chip is reset before memory it may still
// use is freed.
static int e100_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, EEPRO100_MODULE, disc);
}

static eepro100_nic* e100_of(net_device* netdev) {
  return static_cast<eepro100_nic*>(netdev->priv);
}

static uint16_t port(eepro100_nic* nic, uint32_t reg) {
  return static_cast<uint16_t>(nic->ioaddr + reg);
}
static uint16_t read_status(eepro100_nic* nic) { return inw(port(nic, EEPRO100_SCB_STATUS)); }

// A 16-bit field the controller writes in memory, read afresh.
static uint16_t shared16(const uint8_t* p) {
  rmb();
  return load_le16(p);
}

// --- EEPROM lines ---

static constexpr uint16_t e100_ee_lines[] = {EEPRO100_EE_CLOCK, EEPRO100_EE_DATA_OUT,
                                              EEPRO100_EE_DATA_IN, EEPRO100_EE_SELECT};

// The bit basher is embedded in the nic, so the nic is recovered from the member's address; this
// holds only for the basher inside eepro100_nic.
static eepro100_nic* e100_of_basher(bit_basher* basher) {
  return container_of(basher, eepro100_nic, spibit.basher);
}

// Changes one line and keeps the other bits of the register. The value is masked, not tested for
// non-zero: all ones raises every bit of a line, such as the three bits of 0x4802 for select,
// whereas a plain 1 would reach only the clock bit.
static void e100_ee_write(bit_basher* basher, unsigned int line, unsigned long value) {
  if (line >= array_size(e100_ee_lines)) return;
  eepro100_nic* nic = e100_of_basher(basher);
  uint16_t mask = e100_ee_lines[line];
  uint16_t reg = inw(port(nic, EEPRO100_EEPROM_CTL));
  reg = static_cast<uint16_t>((reg & ~mask) | (value & mask));
  outw(reg, port(nic, EEPRO100_EEPROM_CTL));
}

static int e100_ee_read(bit_basher* basher, unsigned int line) {
  if (line >= array_size(e100_ee_lines)) return 0;
  eepro100_nic* nic = e100_of_basher(basher);
  return (inw(port(nic, EEPRO100_EEPROM_CTL)) & e100_ee_lines[line]) != 0;
}

static constinit const bit_basher_operations e100_basher_operations = {nullptr, nullptr,
                                                                       e100_ee_write, e100_ee_read};

// --- Commands ---

void eepro100_reset(net_device* netdev) {
  eepro100_nic* nic = e100_of(netdev);
  // The selective reset comes first to idle both units, so that the full reset does not hit them
  // in the middle of a bus transfer. Each status read follows its write to the chip before the 20
  // microsecond wait begins.
  outl(EEPRO100_PORT_SELECTIVE_RESET, port(nic, EEPRO100_PORT));
  read_status(nic);
  udelay(20);
  outl(EEPRO100_PORT_SOFTWARE_RESET, port(nic, EEPRO100_PORT));
  read_status(nic);
  udelay(20);
  // The software reset leaves interrupts unmasked, so the mask is written last. The low byte of
  // this 16-bit write is the command byte; 0 there issues no command.
  outw(EEPRO100_IRQ_MASK_ALL, port(nic, EEPRO100_SCB_COMMAND));
}

// The command byte reads 0 once the controller has taken the last command;
// returns what it last read.
static uint8_t eepro100_wait_command(eepro100_nic* nic) {
  uint8_t cmd = 0;
  // Gives up after 1000 reads, a little over a millisecond, so a dead controller cannot hang the
  // caller; a non-zero result then means it is still busy.
  for (int i = 0; i < 1000; i++) {
    cmd = inb(port(nic, EEPRO100_SCB_COMMAND));
    if (!cmd) break;
    udelay(1);
  }
  return cmd;
}

// Issues a command with its pointer; a controller still busy with the
// previous one is left alone and the busy value returned.
static uint8_t eepro100_command(eepro100_nic* nic, uint32_t pointer, uint8_t command) {
  uint8_t busy = eepro100_wait_command(nic);
  if (busy) return busy;
  // The pointer has to be in place before the command byte, because writing that byte is what
  // makes the controller act on it.
  outl(pointer, port(nic, EEPRO100_SCB_POINTER));
  outb(command, port(nic, EEPRO100_SCB_COMMAND));
  return 0;
}

// Starts the receive unit again only if it has stopped for want of descriptors. A status of 0x0008
// gives state 2 and goes on; 0x0010 gives state 4, a running unit, and returns. An idle unit
// (state 0) is also left alone, so the first start is made by eepro100_open.
static void eepro100_restart_receive(eepro100_nic* nic, uint16_t status) {
  switch ((status & EEPRO100_RU_STATUS_MASK) >> EEPRO100_RU_STATUS_SHIFT) {
    case 1: case 2: case 9: case 10: case 12:  // suspended or out of resources
      break;
    default:
      return;
  }
  // Only onto a descriptor not yet written: a filled one is the driver's
  // to pass up, and the unit would write the next frame over it.
  uint8_t* rfd = nic->rfd[nic->rx_current];
  if (!rfd || shared16(rfd + EEPRO100_BLK_STATUS)) return;
  eepro100_command(nic, bus_address(rfd), EEPRO100_RU_START);
  eepro100_wait_command(nic);
}

// --- Receive ring ---

static void e100_refill(eepro100_nic* nic) {
  // Walks the ring from rx_current, the oldest slot, so new descriptors are linked in the order in
  // which poll will look at them. Slots that are still filled are skipped.
  for (unsigned int i = 0; i < EEPRO100_NUM_RX; i++) {
    unsigned int slot = (static_cast<unsigned int>(nic->rx_current) + i) % EEPRO100_NUM_RX;
    if (nic->rfd[slot] || nic->rx_iobuf[slot]) continue;
    io_buffer* iobuf = io_buffer_alloc(EEPRO100_RX_BUF_LEN);
    if (!iobuf) continue;  // tried again at the next poll
    uint8_t* rfd = iobuf->data;
    if (!bus_address(rfd)) {
      io_buffer_free(iobuf);
      continue;
    }
    store_le16(rfd + EEPRO100_BLK_STATUS, 0);
    // Each new descriptor is posted as the end of the list; the mark is lifted only once a
    // successor is linked behind it.
    store_le16(rfd + EEPRO100_BLK_COMMAND, EEPRO100_RFD_POSTED);
    store_le32(rfd + EEPRO100_BLK_LINK, 0);
    store_le32(rfd + EEPRO100_RFD_RBD, EEPRO100_NO_RBD);
    store_le16(rfd + EEPRO100_RFD_COUNT, 0);
    store_le16(rfd + EEPRO100_RFD_SIZE_FIELD, EEPRO100_RFD_SIZE);
    // Descriptor and frame share one buffer: the first 16 bytes are the descriptor, and the frame
    // lands right behind it. Reserving them makes the buffer's data start at the frame. 16 + 1518
    // = 1534 bytes fit in the 1536 allocated.
    io_buffer_reserve(iobuf, EEPRO100_RFD_LEN);
    nic->rfd[slot] = rfd;
    nic->rx_iobuf[slot] = iobuf;
    unsigned int prev = (slot + EEPRO100_NUM_RX - 1) % EEPRO100_NUM_RX;
    // At i = 0 the previous slot is the far end of the ring, so linking there would close the list
    // into a loop without an end. With rx_current = 1, slot 0 is reached at i = 3 and is linked
    // behind slot 3.
    if (i > 0 && nic->rfd[prev]) {
      // Link the new descriptor behind the previous one, then lift the
      // previous one's end of list.
      store_le32(nic->rfd[prev] + EEPRO100_BLK_LINK, bus_address(rfd));
      // The link must be visible before the end-of-list mark goes, or the controller could follow
      // the old link of 0.
      wmb();
      store_le16(nic->rfd[prev] + EEPRO100_BLK_COMMAND, 0);
    }
  }
  wmb();
  eepro100_restart_receive(nic, read_status(nic));
}

// Frees the buffers and forgets the descriptors, which lie inside them and need no free of their
// own. The receive unit must be stopped by then.
static void e100_discard_rx(eepro100_nic* nic) {
  for (unsigned int i = 0; i < EEPRO100_NUM_RX; i++) {
    io_buffer_free(nic->rx_iobuf[i]);
    nic->rx_iobuf[i] = nullptr;
    nic->rfd[i] = nullptr;
  }
}

// --- PHY ---

static uint32_t e100_mdi(eepro100_nic* nic, uint32_t value) {
  outl(value, port(nic, EEPRO100_MDI_CTL));
  uint32_t reg = 0;
  // Polls for up to 257 rounds of 16 microseconds, about 4 ms. If the ready bit never appears, the
  // last value read is returned as it is.
  for (int i = 0; i < 257; i++) {
    reg = inl(port(nic, EEPRO100_MDI_CTL));
    if (reg & EEPRO100_MDI_READY) break;
    udelay(16);
  }
  return reg;
}

// Some PHY types need bits set in their register 23.
static void e100_setup_phy(eepro100_nic* nic) {
  unsigned int type = (nic->eeprom_phy >> 8) & 0x3f;
  if (type != 4 && type != 10) return;
  // The PHY address goes into bits 21 to 25 of the MDI word. An EEPROM word of 0x0401 means type 4
  // at address 1, so phy is 0x00200000 and the read request becomes 0x08370000.
  uint32_t phy = static_cast<uint32_t>(nic->eeprom_phy & 0x1f) << 21;
  uint32_t value = e100_mdi(nic, phy | EEPRO100_MDI_READ_REG23);
  // Only the low 16 bits of the read are register data; the opcode and ready bits above them must
  // not leak into the write request.
  e100_mdi(nic, (value & 0xffff) | phy | EEPRO100_MDI_WRITE_REG23 | EEPRO100_PHY_REG23_SET);
}

// --- Net device operations ---

// Configuration bytes of the configure command (byte 19: full duplex).
static constexpr uint8_t e100_config[22] = {0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03,
                                            0x01, 0x00, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x48,
                                            0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d};

// The mask sits in the high byte of the 16-bit command register. Both values have a zero low byte,
// so switching interrupts never issues a command.
static void eepro100_irq(net_device* netdev, int enable) {
  outw(enable ? EEPRO100_IRQ_ENABLE : EEPRO100_IRQ_MASK_ALL,
       port(e100_of(netdev), EEPRO100_SCB_COMMAND));
}

static int eepro100_open(net_device* netdev) {
  eepro100_nic* nic = e100_of(netdev);
  eepro100_irq(netdev, 0);
  // Both units get a base of 0, so every link and pointer given to them later is a full bus
  // address rather than an offset.
  eepro100_command(nic, 0, EEPRO100_RU_ADDR_LOAD);
  eepro100_command(nic, bus_address(nic->stats), EEPRO100_CU_DUMPSTATS_ADDR);
  eepro100_command(nic, 0, EEPRO100_CU_ADDR_LOAD);

  nic->rx_current = 0;
  e100_discard_rx(nic);
  e100_refill(nic);

  // Out of memory is the assumed result until all the allocations have succeeded; each failure
  // then falls through to the shared clean-up at the end.
  int rc = e100_err(ZENOMEM, 1);
  uint8_t* ia = nullptr;
  uint8_t* cfg = nullptr;
  nic->tcbs = static_cast<eepro100_tcb*>(heap_zalloc(EEPRO100_NUM_TX * sizeof(eepro100_tcb)));
  if (nic->tcbs) {
    for (unsigned int i = 0; i < EEPRO100_NUM_TX; i++) {
      eepro100_tcb* tcb = &nic->tcbs[i];
      eepro100_tcb* next = &nic->tcbs[(i + 1) % EEPRO100_NUM_TX];
      store_le32(tcb->hw + EEPRO100_BLK_LINK, bus_address(next));
      // Each block carries its own single buffer descriptor: the array pointer leads to offset 16
      // of the same block, where transmit stores the buffer's address and size.
      store_le32(tcb->hw + EEPRO100_TCB_TBD_ARRAY, bus_address(tcb->hw + EEPRO100_TCB_BUF_ADDR));
      store_le32(tcb->hw + EEPRO100_TCB_TBD_WORD, EEPRO100_TX_TBD_WORD);
      tcb->next = next;
    }
    // An empty ring has tx_tail one block behind tx_head. Transmit takes tx_tail->next, so the
    // first frame goes into block 0, where e100_collect_tx looks first.
    nic->tx_tail = &nic->tcbs[EEPRO100_NUM_TX - 1];
    nic->tx_head = &nic->tcbs[0];

    e100_setup_phy(nic);

    ia = static_cast<uint8_t*>(heap_zalloc(EEPRO100_IA_LEN));
    cfg = static_cast<uint8_t*>(heap_zalloc(EEPRO100_CFG_LEN));
  }
  if (ia && cfg) {
    store_le16(cfg + EEPRO100_BLK_COMMAND, EEPRO100_CMD_CONFIGURE);
    // The blocks form a chain from address set-up to configure to transmit block 0. The suspend
    // bit in the configure command stops the unit before it runs into the still empty transmit
    // ring.
    store_le32(cfg + EEPRO100_BLK_LINK, bus_address(&nic->tcbs[0]));
    memcpy(cfg + EEPRO100_CFG_BYTES, e100_config, sizeof(e100_config));
    store_le16(ia + EEPRO100_BLK_COMMAND, EEPRO100_CMD_IA_SETUP);
    store_le32(ia + EEPRO100_BLK_LINK, bus_address(cfg));
    memcpy(ia + EEPRO100_IA_ADDRESS, netdev->ll_addr, ETH_ALEN);
    wmb();
    eepro100_command(nic, bus_address(ia), EEPRO100_CU_START);
    eepro100_wait_command(nic);
    // The unit is now suspended on the configure block, which is freed below, so the first frame
    // must start it at a new block instead of resuming it.
    nic->cu_start = 1;

    // Address set-up runs first, then configure, which suspends the unit.
    rc = e100_err(ZETIMEDOUT, 1);
    for (int i = 0; i < 10; i++) {
      // Configure is last in the chain, so its status turning non-zero shows that both blocks are
      // done and may be freed. The wait is about 10 ms at most.
      if (shared16(cfg + EEPRO100_BLK_STATUS)) {
        rc = 0;
        break;
      }
      mdelay(1);
    }
  }
  if (rc == 0) {
    heap_free(ia);
    heap_free(cfg);
    if (nic->rfd[0]) {
      eepro100_command(nic, bus_address(nic->rfd[0]), EEPRO100_RU_START);
      eepro100_wait_command(nic);
    }
    return 0;
  }
  // Stop the controller before its blocks and buffers go back to the heap.
  eepro100_reset(netdev);
  heap_free(ia);
  heap_free(cfg);
  e100_discard_rx(nic);
  heap_free(nic->tcbs);
  nic->tcbs = nullptr;
  return rc;
}

static void eepro100_close(net_device* netdev) {
  eepro100_nic* nic = e100_of(netdev);
  eepro100_irq(netdev, 0);
  // Writing the status back acknowledges the causes still pending.
  outw(read_status(nic), port(nic, EEPRO100_SCB_STATUS));
  read_status(nic);
  // The reset has to come before the frees: until then the controller may still write into receive
  // buffers or read the transmit ring.
  eepro100_reset(netdev);
  e100_discard_rx(nic);
  heap_free(nic->tcbs);
  nic->tcbs = nullptr;
  nic->tx_head = nic->tx_tail = nullptr;
}

// Gives back every block the command unit has finished, oldest first.
static void e100_collect_tx(net_device* netdev) {
  eepro100_nic* nic = e100_of(netdev);
  while (nic->tx_head) {
    eepro100_tcb* tcb = nic->tx_head;
    uint16_t tx_status = shared16(tcb->hw + EEPRO100_BLK_STATUS);
    // The ring can be wholly full or wholly empty with tx_head at the same place; the buffer
    // pointer tells the two apart, as an empty block has none.
    if (!tx_status || !tcb->iobuf) break;
    io_buffer* iobuf = tcb->iobuf;
    tcb->iobuf = nullptr;
    // A cleared status is what marks the block as free for eepro100_transmit. Block and tx_head
    // are both updated before the completion call, so the ring is already consistent while that
    // runs.
    store_le16(tcb->hw + EEPRO100_BLK_STATUS, 0);
    nic->tx_head = tcb->next;
    net_device_transmit_complete_error(
        netdev, iobuf, (tx_status & EEPRO100_TX_UNDERRUN) ? e100_err(ZEINVAL, 3) : 0);
  }
}

static int eepro100_transmit(net_device* netdev, io_buffer* iobuf) {
  eepro100_nic* nic = e100_of(netdev);
  eepro100_tcb* tcb = nic->tx_tail->next;
  // A busy next block first gives back what was sent since the last poll.
  if (shared16(tcb->hw + EEPRO100_BLK_STATUS) || tcb->iobuf) e100_collect_tx(netdev);
  if (shared16(tcb->hw + EEPRO100_BLK_STATUS) || tcb->iobuf) return e100_err(ZENOBUFS, 1);
  uint32_t data = bus_address(iobuf->data);
  if (!data) return e100_err(ZEINVAL, 2);
  // A frame is handed over only when the controller takes commands: one
  // that never accepts this one's would leave it queued and never sent.
  if (eepro100_wait_command(nic)) return e100_err(ZETIMEDOUT, 2);

  // The command is written anew for every frame, because the suspend bit of a used block was
  // cleared when its successor was queued.
  store_le16(tcb->hw + EEPRO100_BLK_COMMAND, EEPRO100_CMD_TRANSMIT);
  store_le32(tcb->hw + EEPRO100_TCB_TBD_WORD, EEPRO100_TX_TBD_WORD);
  store_le32(tcb->hw + EEPRO100_TCB_BUF_ADDR, data);
  store_le32(tcb->hw + EEPRO100_TCB_BUF_SIZE,
             static_cast<uint32_t>(io_buffer_length(iobuf)) & 0x3fff);
  tcb->iobuf = iobuf;
  // The previous block already links to this one, so all its fields must be in memory before the
  // unit is started or let run on.
  wmb();

  if (nic->cu_start) {
    nic->cu_start = 0;
    eepro100_command(nic, bus_address(tcb), EEPRO100_CU_START);
  } else if (read_status(nic) & EEPRO100_CU_STATUS_MASK) {
    // Suspended (or still running): let it run on past the previous block.
    eepro100_wait_command(nic);
    outl(0, port(nic, EEPRO100_SCB_POINTER));
    // tx_tail is still the previous block here. Clearing its suspend bit turns 0x400c into 0x000c,
    // so the unit goes on to the new block, which carries the suspend bit in its turn.
    uint8_t* cmd = nic->tx_tail->hw + EEPRO100_BLK_COMMAND;
    store_le16(cmd, static_cast<uint16_t>(load_le16(cmd) & ~EEPRO100_CMD_SUSPEND));
    wmb();
    outb(EEPRO100_CU_RESUME, port(nic, EEPRO100_SCB_COMMAND));
  } else {
    eepro100_command(nic, bus_address(tcb), EEPRO100_CU_START);
  }
  eepro100_wait_command(nic);
  // Moved only now, since the resume path above needs tx_tail to name the previous block.
  nic->tx_tail = tcb;
  return 0;
}

static void eepro100_poll(net_device* netdev) {
  eepro100_nic* nic = e100_of(netdev);
  uint16_t status = read_status(nic);
  // Writing back the causes just read acknowledges exactly those; one raised after the read stays
  // pending for the next poll.
  outw(status, port(nic, EEPRO100_SCB_STATUS));
  read_status(nic);
  // The mask also covers the state bits of both units. A status of 0x0050, command unit suspended
  // and receive unit running, therefore still gets past this test with no cause set.
  if (!(status & EEPRO100_POLL_MASK)) return;

  e100_collect_tx(netdev);

  for (;;) {
    unsigned int slot = static_cast<unsigned int>(nic->rx_current);
    uint8_t* rfd = nic->rfd[slot];
    io_buffer* iobuf = nic->rx_iobuf[slot];
    if (!rfd || !iobuf) break;
    uint16_t rx_status = shared16(rfd + EEPRO100_BLK_STATUS);
    if (!rx_status) break;
    // The status may reach memory before the count and the frame do: a
    // register read brings every write the controller made before it.
    read_status(nic);
    rmb();
    // The count comes from the controller: never past the room it was told.
    size_t count = load_le16(rfd + EEPRO100_RFD_COUNT) & EEPRO100_RFD_COUNT_MASK;
    // The OK bit must be set and the other tested bits clear: 0xa000 masks to 0x2000 and passes,
    // while 0xa800 masks to 0x2800 and is reported as an error.
    if ((rx_status & EEPRO100_RFD_STATUS_TEST) != EEPRO100_RFD_OK) {
      net_device_receive_error(netdev, iobuf, e100_err(ZEINVAL, 4));
    } else if (count > EEPRO100_RFD_SIZE || count > io_buffer_tailroom(iobuf)) {
      net_device_receive_error(netdev, iobuf, e100_err(ZEINVAL, 5));
    } else {
      io_buffer_put(iobuf, count);
      net_device_receive(netdev, iobuf);
    }
    // The buffer has been handed to the network layer on every path, so the slot is emptied for
    // the refill. Emptied slots also end this loop after at most one lap of the ring.
    nic->rfd[slot] = nullptr;
    nic->rx_iobuf[slot] = nullptr;
    nic->rx_current = static_cast<int32_t>((slot + 1) % EEPRO100_NUM_RX);
  }

  // The refill restarts the receive unit from the status as it is now; one
  // read before the frames were taken could start a unit already running.
  e100_refill(nic);
}

static constinit const net_device_operations eepro100_operations = {
    eepro100_open, eepro100_close, eepro100_transmit, eepro100_poll, eepro100_irq};

// --- Probe and remove ---

static void e100_init_eeprom(eepro100_nic* nic) {
  spi_bit_basher_init(&nic->spibit);
  // Three-wire EEPROMs are selected by a high line, hence the inverted select polarity.
  nic->spibit.bus.mode = SPI_MODE_SSPOL;
  nic->spibit.basher.op = &e100_basher_operations;
  nic->spibit.endianness = SPI_BIT_BIG_ENDIAN;
  nic->eeprom.nvs = {1, 64, 1, threewire_read, threewire_write};
  nic->eeprom.bus = &nic->spibit.bus;
  nic->eeprom.command_len = 3;
  // Starts from the small part, 6 address bits for 64 words; if detection finds 8 address bits,
  // the size grows to 256 words.
  nic->eeprom.address_len = 6;
  threewire_detect_address_len(&nic->eeprom);
  if (nic->eeprom.address_len == 8) nic->eeprom.nvs.size = 256;
}

int eepro100_probe(pci_device* pci) {
  if (!pci->ioaddr) return e100_err(ZEINVAL, 1);
  net_device* netdev = ethernet_device_alloc(sizeof(eepro100_nic));
  if (!netdev) return e100_err(ZENOMEM, 2);
  netdev->op = &eepro100_operations;
  netdev->rx_frames_held = EEPRO100_NUM_RX;
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  // The device must be enabled before the reset below, which is the first access to its I/O ports.
  pci_enable_device(pci);
  eepro100_nic* nic = e100_of(netdev);
  memset(nic, 0, sizeof(*nic));
  nic->ioaddr = static_cast<uint16_t>(pci->ioaddr);

  eepro100_reset(netdev);
  e100_init_eeprom(nic);
  uint8_t word6[2] = {};
  nvs_read(&nic->eeprom.nvs, EEPRO100_EEPROM_MAC, netdev->hw_addr, ETH_ALEN);
  nvs_read(&nic->eeprom.nvs, EEPRO100_EEPROM_PHY, word6, sizeof(word6));
  nic->eeprom_phy = load_le16(word6);

  int rc = net_device_register(netdev);
  // The chip is quieted before the release, because the reset still needs the nic held in the
  // device's private area.
  if (rc) {
    eepro100_reset(netdev);
    net_device_release(netdev);
    return rc;
  }
  // The PHY is not asked for its link state; the link is simply reported as up.
  net_device_link_error(netdev, 0);
  return 0;
}

// Unregisters first, while the private area is still valid, then resets through it; the release
// comes last.
void eepro100_remove(pci_device* pci) {
  auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  eepro100_reset(netdev);
  net_device_release(netdev);
}

// Every entry leads to the same probe, with no per-device behaviour. Names need not be unique:
// "82562-3" stands for both 0x1065 and 0x1092. The driver takes the count from the array, so a new
// entry needs no other change here.
static const pci_device_id eepro100_ids[] = {
    {"id1029", 0x8086, 0x1029, 0},        {"id1030", 0x8086, 0x1030, 0},
    {"82801cam", 0x8086, 0x1031, 0},      {"eepro100-1032", 0x8086, 0x1032, 0},
    {"eepro100-1033", 0x8086, 0x1033, 0}, {"eepro100-1034", 0x8086, 0x1034, 0},
    {"eepro100-1035", 0x8086, 0x1035, 0}, {"eepro100-1036", 0x8086, 0x1036, 0},
    {"eepro100-1037", 0x8086, 0x1037, 0}, {"id1038", 0x8086, 0x1038, 0},
    {"82562et", 0x8086, 0x1039, 0},       {"id103a", 0x8086, 0x103a, 0},
    {"82562etb", 0x8086, 0x103b, 0},      {"eepro100-103c", 0x8086, 0x103c, 0},
    {"eepro100-103d", 0x8086, 0x103d, 0}, {"eepro100-103e", 0x8086, 0x103e, 0},
    {"prove", 0x8086, 0x1051, 0},         {"82551qm", 0x8086, 0x1059, 0},
    {"82559er", 0x8086, 0x1209, 0},       {"82865", 0x8086, 0x1227, 0},
    {"82556", 0x8086, 0x1228, 0},         {"eepro100", 0x8086, 0x1229, 0},
    {"82562em", 0x8086, 0x2449, 0},       {"82562-1", 0x8086, 0x2459, 0},
    {"82562-2", 0x8086, 0x245d, 0},       {"82562ez", 0x8086, 0x1050, 0},
    {"82562-3", 0x8086, 0x1065, 0},       {"eepro100-5200", 0x8086, 0x5200, 0},
    {"eepro100-5201", 0x8086, 0x5201, 0}, {"82562-3", 0x8086, 0x1092, 0},
    {"eepro100-27dc", 0x8086, 0x27dc, 0}, {"82552", 0x8086, 0x10fe, 0},
};

static constinit pci_driver eepro100_driver = {eepro100_ids, array_size(eepro100_ids), 0, 0,
                                               eepro100_probe, eepro100_remove};
PCI_DRIVER(eepro100_driver, ZT_PCI_INTEL_8255X);

}  // namespace zuvo
