// 3c590/3c595/3c900 PCI adapters on the legacy interface: EEPROM station
// address, reset, transceiver selection through the internal configuration,
// and the FIFO data path.
#include "drivers/ethernet/t595.h"

#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/legacy_pio.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs one PCI adapter by programmed I/O, with its port base, media bits and transceiver number
// held in the global t595. The probe resets the chip, reads the media and the station address, and
// calls t595_reset, which programs the address, picks the transceiver and starts both directions.
// Registers sit in windows that share the same offsets, so each access depends on the window
// selected last. t595_reset ends in window 1, and t595_poll and t595_transmit rely on that without
// selecting it themselves.
constinit t595_state t595 = {};

namespace {

struct connector {
  uint16_t mask;
  const char* name;
};
// Indexed by the transceiver number from the internal configuration; the mask is the matching bit
// of the media register. Entries 2 and 7 have mask 0, so they fail every availability test.
constexpr connector connectors[8] = {{0x08, "utp"}, {0x20, "aui"}, {0, "???"}, {0x10, "bnc"},
                                     {0x02, "tx"},  {0x04, "fx"},  {0x40, "mii"}, {0, "???"}};

uint16_t port(uint16_t offset) { return static_cast<uint16_t>(t595.ioaddr + offset); }
void cmd(uint16_t c) { outw(c, port(EL3_CMD)); }
// The window number is the argument in the low bits of the command: window 3 is sent as 0x0803.
void window(unsigned int w) { cmd(static_cast<uint16_t>(EL3_SELECT_WINDOW + w)); }

// Bounded wait for the command in progress; false when it never ends.
bool wait_command() {
  for (unsigned int i = 0; i < T595_COMMAND_POLLS; i++) {
    if (!(inw(port(EL3_CMD)) & EL3_ST_IN_PROGRESS)) return true;
    udelay(1);
  }
  return false;
}

// Gives up after about a second. Window 0 must be selected, or the offset reads another register.
bool wait_eeprom() {
  for (unsigned int i = 0; i < 1000; i++) {
    if (!(inw(port(EL3_W0_EEPROM_CMD)) & EL3_EEPROM_BUSY)) return true;
    mdelay(1);
  }
  printf("3c595: eeprom is busy.\n");
  return false;
}

// Leaves window 0 selected, so a caller has to select its own window again afterwards. A timeout
// yields 0xffff.
uint16_t eeprom_read(unsigned int word) {
  window(0);
  if (!wait_eeprom()) return 0xffff;
  outw(static_cast<uint16_t>(0x80 + word), port(EL3_W0_EEPROM_CMD));
  if (!wait_eeprom()) return 0xffff;
  return inw(port(EL3_W0_EEPROM_DATA));
}

}  // namespace

// Needs nic->node_addr, t595.media and t595.transceiver filled in beforehand. It serves both the
// probe and the disable path.
void t595_reset(legacy_nic* nic) {
  cmd(EL3_RX_DISABLE);
  cmd(EL3_RX_DISCARD);
  wait_command();
  cmd(EL3_TX_DISABLE);
  cmd(EL3_STOP_COAX);
  mdelay(8);

  cmd(EL3_RX_RESET);
  wait_command();
  cmd(EL3_TX_RESET);
  wait_command();
  cmd(EL3_ACK_INTR | 0x01);
  // With no argument bits these three commands turn off status, interrupts and reception while the
  // chip is being set up.
  cmd(EL3_SET_STATUS_ENB);
  cmd(EL3_SET_INTR_ENB);
  cmd(EL3_SET_RX_FILTER);
  wait_command();

  window(0);
  window(2);
  for (unsigned int i = 0; i < ETH_ALEN; i++) outb(nic->node_addr[i], port(static_cast<uint16_t>(i)));

  cmd(EL3_RX_RESET);
  wait_command();
  cmd(EL3_TX_RESET);
  wait_command();
  window(1);
  for (unsigned int i = 0; i < 31; i++) inb(port(EL3_W1_TX_STATUS));

  // The enabled bits include 0x10, the receive-complete bit that t595_poll tests; with the bit
  // disabled the status would not show arriving frames.
  cmd(EL3_SET_STATUS_ENB | 0x1e);
  cmd(EL3_SET_INTR_ENB | 0x1e);
  cmd(EL3_ACK_INTR | 0xff);
  cmd(EL3_SET_RX_FILTER | 7);

  uint16_t xcvr = t595.transceiver & 7;
  const char* how = "default";
  // The configured transceiver must be among the connectors the adapter reports. Number 4 needs
  // bit 0x02, so with media 0x08 it is replaced by 0, the twisted-pair port. Media 0 leads to the
  // same fallback.
  if (!(connectors[xcvr].mask & t595.media)) {
    printf("warning: %s\n", "strange connector type in EEPROM.");
    xcvr = 0;
    how = "forced";
  }
  printf("selected %s. (%s)\n", connectors[xcvr].name, how);

  window(3);
  uint32_t config = inl(port(EL3_W3_CONFIG));
  // The mask clears the transceiver field in bits 20 to 22 and also bit 24, the auto-select bit
  // the probe warns about. Transceiver 4 goes in as 0x400000.
  outl((config & 0xfe8fffff) | static_cast<uint32_t>(xcvr) << 20, port(EL3_W3_CONFIG));
  cmd(EL3_STOP_COAX);
  mdelay(8);
  window(4);
  outw(0, port(EL3_W4_MEDIA));

  // The media register was just zeroed and coax stopped, so each case turns on just what its
  // connector needs. Coax gets 8 ms for its supply to settle.
  switch (xcvr) {
    case 0:
      window(4);
      outw(0xc0, port(EL3_W4_MEDIA));
      break;
    case 3:
      cmd(EL3_START_COAX);
      mdelay(8);
      break;
    case 4:
    case 5:
      window(4);
      outw(0x80, port(EL3_W4_MEDIA));
      break;
    default:
      break;
  }

  window(1);
  cmd(EL3_RX_ENABLE);
  cmd(EL3_TX_ENABLE);
}

void t595_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* data) {
  unsigned int len = size + ETH_HLEN;
  // Frames in the FIFO end on a four-byte boundary: a payload of 47 gives a length of 61 and 3 pad
  // bytes. The length word written below leaves the padding out.
  unsigned int pad = (4 - (len & 3)) & 3;
  if (len + pad > ETH_FRAME_LEN) return;

  // Transmit errors stop the transmitter: reset it and go on.
  for (unsigned int i = 0; i < 32; i++) {
    uint8_t st = inb(port(EL3_W1_TX_STATUS));
    if (!(st & EL3_TX_COMPLETE)) break;
    if (st & EL3_TX_ERRORS) {
      cmd(EL3_TX_RESET);
      wait_command();
      cmd(EL3_TX_ENABLE);
    }
    // Writing the register removes the top entry of the status stack, so that the next read sees
    // the one below.
    outb(0, port(EL3_W1_TX_STATUS));
  }

  // A FIFO that never drains loses the frame rather than the machine.
  unsigned int polls = 0;
  // The extra 4 bytes are the two header words written ahead of the frame. The wait lasts about 10
  // ms, after which the frame is dropped without telling the caller.
  while (inw(port(EL3_W1_TX_FREE)) < len + pad + 4) {
    if (++polls > T595_TX_ROOM_POLLS) return;
    udelay(10);
  }

  uint16_t fifo = port(EL3_W1_FIFO);
  outw(static_cast<uint16_t>(len), fifo);
  outw(0, fifo);
  legacy_pio_write_frame(fifo, dest, nic->node_addr, type, data, size);
  if (size & 1) outb(static_cast<uint8_t>(data[size - 1]), fifo);
  for (unsigned int i = 0; i < pad; i++) outb(0, fifo);
  wait_command();
}

// Works in rounds: copy the bytes the status reports, read the status again, and stop once the
// incomplete bit is clear. Window 1 must be selected, and discarding the frame is left to the
// caller.
bool el3_read_fifo_frame(legacy_nic* nic, uint16_t ioaddr, uint16_t rx, unsigned int wait_ms) {
  uint16_t fifo = static_cast<uint16_t>(ioaddr + EL3_W1_FIFO);
  unsigned int len = rx & EL3_RX_LENGTH;
  unsigned int got = 0;
  unsigned int waited = 0;
  bool ok = true;
  for (;;) {
    // Checked before each copy, so a frame arriving in pieces cannot run past the packet buffer.
    if (got + len > LEGACY_RX_BUFFER) {
      ok = false;
      break;
    }
    uint8_t* p = nic->packet + got;
    // Five bytes are read as words at 0 and 2 and a single byte at 4.
    for (unsigned int i = 0; i + 1 < len; i += 2) store_le16(p + i, inw(fifo));
    if (len & 1) p[len - 1] = inb(fifo);
    got += len;
    rx = inw(static_cast<uint16_t>(ioaddr + EL3_W1_RX_STATUS));
    if (!(rx & EL3_RX_INCOMPLETE)) break;
    len = rx & EL3_RX_LENGTH;
    if (!len) {
      // The count covers the whole frame and is not restarted when more bytes arrive.
      if (++waited > wait_ms) {
        ok = false;
        break;
      }
      mdelay(1);
    }
  }
  nic->packetlen = got;
  return ok;
}

// Returns 1 when a frame is ready. With retrieve zero the frame stays in the FIFO for a later call
// to fetch.
int t595_poll(legacy_nic* nic, int retrieve) {
  uint16_t status = inw(port(EL3_CMD));
  if (!(status & EL3_ST_RX_COMPLETE)) {
    // The mask keeps to the 11 argument bits, below the command number.
    cmd(static_cast<uint16_t>(EL3_ACK_INTR | (status & 0x7ff)));
    cmd(EL3_ACK_INTR | 0x01);
    return 0;
  }
  uint16_t rx = inw(port(EL3_W1_RX_STATUS));
  if (rx & EL3_RX_ERROR) {
    cmd(EL3_RX_DISCARD);
    wait_command();
    return 0;
  }
  unsigned int len = rx & EL3_RX_LENGTH;
  if (!len) return 0;
  if (!retrieve) return 1;

  bool ok = el3_read_fifo_frame(nic, port(0), rx, T595_RX_WAIT_MS);
  // Needed after a failed read as well, because the next frame is not reachable until this one is
  // discarded.
  cmd(EL3_RX_DISCARD);
  wait_command();
  return ok ? 1 : 0;
}

// --- Probe and disable ---

static constinit legacy_nic_operations t595_operations = {legacy_nic_connect_dummy, t595_poll,
                                                         t595_transmit, legacy_nic_irq_dummy};

static int t595_old_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  t595.ioaddr = static_cast<uint16_t>(pci->ioaddr);
  nic->ioaddr = t595.ioaddr;
  nic->irqno = 0;

  window(0);
  cmd(EL3_GLOBAL_RESET);
  // An adapter whose reset never finishes is not bound.
  if (!wait_command()) {
    printf("3c595: reset does not complete\n");
    return 0;
  }

  window(3);
  t595.media = inw(port(EL3_W3_MEDIA)) & 0x7f;
  const char* sep = "";
  for (const connector& c : connectors) {
    if (c.mask & t595.media) {
      printf("%s%s", sep, c.name);
      sep = "/";
    }
  }
  if (!t595.media) {
    printf("no connectors!");
  } else {
    window(3);
    uint32_t config = inl(port(EL3_W3_CONFIG));
    // Bits 20 to 22 hold the number: a configuration of 0x00400000 gives 4, shown as tx.
    t595.transceiver = static_cast<uint16_t>((config >> 20) & 7);
    printf("[*%s*]", connectors[t595.transceiver].name);
    if (config & 0x1000000) printf(": disable 'auto select' with DOS util!");
  }
  printf("\n");

  for (unsigned int i = 0; i < 3; i++) {
    uint16_t word = eeprom_read(10 + i);
    store_be16(nic->node_addr + 2 * i, word);
    // eeprom_read has switched to window 0, so window 2 is selected in each round. The word 0x0010
    // is stored as bytes 00 10 and loaded back as 0x1000, which puts the first address byte at the
    // lower port.
    window(2);
    outw(load_le16(nic->node_addr + 2 * i), port(static_cast<uint16_t>(2 * i)));
  }

  t595_reset(nic);
  nic->nic_op = &t595_operations;
  // The receive FIFO is sure to hold one full-length frame.
  nic->rx_frames = 1;
  return 1;
}

static void t595_old_disable(legacy_nic* nic, void*) {
  t595_reset(nic);
  // t595_reset selects a transceiver again and may start coax, so both are switched off after it,
  // not before.
  cmd(EL3_STOP_COAX);
  mdelay(8);
  window(4);
  outw(0, port(EL3_W4_MEDIA));
  window(1);
}

static void t595_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* t595_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

static int t595_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, t595_set_drvdata, &pci->dev, t595_old_probe, t595_old_disable);
}

static void t595_pci_remove(pci_device* pci) { legacy_nic_remove(pci, t595_get_drvdata, t595_old_disable); }

static const pci_device_id t595_ids[] = {
    {"3c590", 0x10b7, 0x5900, 0},           {"3c595", 0x10b7, 0x5950, 0},
    {"3c595-1", 0x10b7, 0x5951, 0},         {"3c595-2", 0x10b7, 0x5952, 0},
    {"3c900-tpo", 0x10b7, 0x9000, 0},       {"3c900-t4", 0x10b7, 0x9001, 0},
    {"3c900b-tpo", 0x10b7, 0x9004, 0},      {"3c900b-combo", 0x10b7, 0x9005, 0},
    {"3c900b-tpb2", 0x10b7, 0x9006, 0},     {"3c900b-fl", 0x10b7, 0x900a, 0},
    {"3c980-cyclone-1", 0x10b7, 0x9800, 0}, {"3c9805-1", 0x10b7, 0x9805, 0},
    {"3csoho100-tx-1", 0x10b7, 0x7646, 0},  {"3c450-1", 0x10b7, 0x4500, 0},
};

static constinit pci_driver t595_driver = {t595_ids,       array_size(t595_ids), 0, 0,
                                           t595_pci_probe, t595_pci_remove};
PCI_DRIVER(t595_driver, ZT_PCI_3C59X);

}  // namespace zuvo
