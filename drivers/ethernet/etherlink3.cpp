// EtherLink III core for the ISA-family adapters: EEPROM access, disable,
// probe with connector detection, and the programmed-I/O FIFO data path.
#include "drivers/ethernet/etherlink3.h"

#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/legacy_pio.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the adapter through port I/O alone, with the base address and connector kept in this one
// shared state. The probe checks the product id, picks the connector, loads the station address
// and enables both directions; etherlink3_transmit and etherlink3_poll then move frames through
// the FIFOs. Register offsets mean different things in different windows, so the selected window
// is hidden state between calls: EEPROM reads and etherlink3_disable leave window 0, while the
// data path relies on window 1, which the probe selects before it returns.
constinit etherlink3_state etherlink3 = {};

namespace {

uint16_t port(uint16_t offset) { return static_cast<uint16_t>(etherlink3.ioaddr + offset); }
// Commands and status share one port: a write issues a command, a read returns the status word.
void cmd(uint16_t c) { outw(c, port(EL3_CMD)); }
void window(unsigned int w) { cmd(static_cast<uint16_t>(EL3_SELECT_WINDOW + w)); }

// Bounded wait for the command in progress; false when it never ends.
bool wait_command() {
  for (unsigned int i = 0; i < EL3_COMMAND_POLLS; i++) {
    if (!(inw(port(EL3_CMD)) & EL3_ST_IN_PROGRESS)) return true;
    udelay(1);
  }
  return false;
}

bool wait_eeprom(uint16_t ioaddr) {
  for (unsigned int i = 0; i < EL3_EEPROM_POLLS; i++) {
    if (!(inw(static_cast<uint16_t>(ioaddr + EL3_W0_EEPROM_CMD)) & EL3_EEPROM_BUSY)) return true;
    udelay(1);
  }
  return false;
}

}  // namespace

// Takes the I/O address as an argument, so it works before the shared state is set. Returns 0xffff
// when the EEPROM stays busy, either before the command or after it.
uint16_t etherlink3_eeprom_read(uint16_t ioaddr, unsigned int word) {
  outw(static_cast<uint16_t>(EL3_SELECT_WINDOW + 0), static_cast<uint16_t>(ioaddr + EL3_CMD));
  if (!wait_eeprom(ioaddr)) return 0xffff;
  outw(static_cast<uint16_t>(0x80 + word), static_cast<uint16_t>(ioaddr + EL3_W0_EEPROM_CMD));
  if (!wait_eeprom(ioaddr)) return 0xffff;
  return inw(static_cast<uint16_t>(ioaddr + EL3_W0_EEPROM_DATA));
}

void etherlink3_disable(legacy_nic*) {
  cmd(EL3_RX_DISABLE);
  cmd(EL3_RX_DISCARD);
  wait_command();
  cmd(EL3_TX_DISABLE);
  cmd(EL3_STOP_COAX);
  mdelay(1);
  cmd(EL3_RX_RESET);
  cmd(EL3_TX_RESET);
  cmd(EL3_ACK_INTR | 0x01);
  // With no bits added, this and the next two commands clear the status, interrupt and receive
  // filter masks.
  cmd(EL3_SET_STATUS_ENB);
  cmd(EL3_SET_INTR_ENB);
  cmd(EL3_SET_RX_FILTER);
  // The resets and mask changes must finish before the window is switched.
  wait_command();
  window(0);
  outw(0, port(EL3_W0_CONFIG_CTRL));
  outw(0x0f00, port(EL3_W0_RESOURCE_CFG));
}

static constinit legacy_nic_operations etherlink3_operations = {
    legacy_nic_connect_dummy, etherlink3_poll, etherlink3_transmit, legacy_nic_irq_dummy};

int etherlink3_probe(legacy_nic* nic, uint16_t product, uint16_t mask) {
  etherlink3.ioaddr = static_cast<uint16_t>(nic->ioaddr);
  uint16_t id = etherlink3_eeprom_read(etherlink3.ioaddr, EL3_EE_PRODUCT);
  // The mask lets one product value cover a family: with mask 0xf0ff, ids 0x9050 and 0x9150 both
  // match 0x9050.
  if ((id & mask) != product) {
    printf("EEPROM Product ID is incorrect (%hx & %hx != %hx)\n", id, mask, product);
    return 0;
  }

  window(0);
  uint16_t config = inw(port(EL3_W0_CONFIG_CTRL));
  uint16_t addr = inw(port(EL3_W0_ADDR_CONFIG));
  uint8_t connector;
  // The top two bits hold the configured connector, so 0xc010 gives 3. It is accepted only if the
  // configuration register also reports that connector as present; the value 2 is refused.
  switch (addr >> 14) {
    case 0:
      if (!(config & EL3_AVAIL_TP)) {
        printf("10baseT not present\n");
        return 0;
      }
      printf("10baseT\n");
      connector = EL3_CONN_TP;
      break;
    case 1:
      if (!(config & EL3_AVAIL_AUI)) {
        printf("10base5 not present\n");
        return 0;
      }
      printf("10base5\n");
      connector = EL3_CONN_AUI;
      break;
    case 3:
      if (!(config & EL3_AVAIL_BNC)) {
        printf("10base2 not present\n");
        return 0;
      }
      printf("10base2\n");
      connector = EL3_CONN_BNC;
      break;
    default:
      printf("unknown connector\n");
      return 0;
  }
  etherlink3.connector = connector;

  for (unsigned int i = 0; i < 3; i++) {
    uint16_t word = etherlink3_eeprom_read(etherlink3.ioaddr, i);
    // EEPROM words hold the address high byte first: 0x1234 is stored as 12, 34. Reloading it
    // little-endian puts byte 12 at the lower port.
    store_be16(nic->node_addr + 2 * i, word);
    // Needed on every pass, because the EEPROM read has just selected window 0.
    window(2);
    outw(load_le16(nic->node_addr + 2 * i), port(static_cast<uint16_t>(2 * i)));
  }

  etherlink3_disable(nic);

  window(0);
  // Undoes the zero that etherlink3_disable wrote to this register.
  outw(1, port(EL3_W0_CONFIG_CTRL));
  window(2);
  for (unsigned int i = 0; i < ETH_ALEN; i++) outb(nic->node_addr[i], port(static_cast<uint16_t>(i)));

  cmd(EL3_RX_RESET);
  cmd(EL3_TX_RESET);
  window(1);
  for (unsigned int i = 0; i < 31; i++) inb(port(EL3_W1_TX_STATUS));

  cmd(EL3_ACK_INTR | 0xff);
  // Status bits are enabled so that polling can see them, while the next command leaves all
  // interrupts masked.
  cmd(EL3_SET_STATUS_ENB | 0x3e);
  cmd(EL3_SET_INTR_ENB);
  cmd(EL3_SET_RX_FILTER | 7);

  if (connector == EL3_CONN_BNC) {
    cmd(EL3_START_COAX);
    mdelay(1);
  } else if (connector == EL3_CONN_TP) {
    window(4);
    outw(EL3_MEDIA_LINK_BEAT, port(EL3_W4_MEDIA));
    mdelay(2000);
    // Back to window 1 for the data path; the other connectors never left it.
    window(1);
  }

  cmd(EL3_RX_ENABLE);
  cmd(EL3_TX_ENABLE);
  cmd(0x883c);  // receive early threshold
  cmd(0x9810);  // transmit start threshold
  nic->nic_op = &etherlink3_operations;
  // The receive FIFO is sure to hold one full-length frame.
  nic->rx_frames = 1;
  return 1;
}

void etherlink3_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                         const char* data) {
  // The padding only aligns the FIFO and never reaches the wire: a frame of
  // the largest size is sent, only a longer one is dropped.
  unsigned int len = size + ETH_HLEN;
  // Rounds the frame up to a multiple of four: a length of 61 gives 3, a length of 60 gives 0.
  unsigned int pad = (4 - (len & 3)) & 3;
  if (len > ETH_FRAME_LEN) return;

  // A transmit error stops the transmitter: reset it and go on. The status
  // stack is at most 31 deep.
  for (unsigned int i = 0; i < 32; i++) {
    uint8_t st = inb(port(EL3_W1_TX_STATUS));
    if (!(st & EL3_TX_COMPLETE)) break;
    if (st & EL3_TX_ERRORS) {
      cmd(EL3_TX_RESET);
      cmd(EL3_TX_ENABLE);
    }
    // The write pops the entry just read, so the next pass sees the one below it.
    outb(0, port(EL3_W1_TX_STATUS));
  }

  // A FIFO that never drains loses the frame rather than the machine.
  unsigned int polls = 0;
  // Room is needed for the padded frame plus the two 16-bit header words. A length of 61 with 3
  // bytes of padding waits for at least 68 free bytes.
  while (inw(port(EL3_W1_TX_FREE)) <= len + pad + 3) {
    if (++polls > EL3_TX_ROOM_POLLS) return;
    udelay(10);
  }

  uint16_t fifo = port(EL3_W1_FIFO);
  // The header carries the length without the padding.
  outw(static_cast<uint16_t>(len), fifo);
  outw(0, fifo);
  legacy_pio_write_frame(fifo, dest, nic->node_addr, type, data, size);
  // An odd payload ends with a single byte write: for a size of 47 that is data[46].
  if (size & 1) outb(static_cast<uint8_t>(data[size - 1]), fifo);
  for (unsigned int i = 0; i < pad; i++) outb(0, fifo);
  wait_command();
}

int etherlink3_poll(legacy_nic* nic, int retrieve) {
  uint16_t status = inw(port(EL3_CMD));
  if (!(status & EL3_ST_RX_COMPLETE)) {
    // With no frame waiting, the other pending status bits are acknowledged so that they do not
    // pile up.
    cmd(static_cast<uint16_t>(EL3_ACK_INTR | (status & 0x3e)));
    cmd(EL3_ACK_INTR | 0x01);
    return 0;
  }
  uint16_t rx = inw(port(EL3_W1_RX_STATUS));
  if (rx & EL3_RX_ERROR) {
    cmd(EL3_RX_DISCARD);
    return 0;
  }
  unsigned int len = rx & EL3_RX_LENGTH;
  if (!len) return 0;
  // A mere check leaves the frame in the FIFO for the next retrieving call.
  if (!retrieve) return 1;

  bool ok = el3_read_fifo_frame(nic, port(0), rx, EL3_RX_WAIT_MS);
  // Discards what is left of the frame whether or not the read succeeded, so that the next one
  // moves to the front; the wait keeps a later poll from seeing the old frame.
  cmd(EL3_RX_DISCARD);
  wait_command();
  return ok ? 1 : 0;
}

}  // namespace zuvo
