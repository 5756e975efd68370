// The "eepro" ISA driver: identification, EEPROM, buffer-memory layout and
// the programmed-I/O receive ring and transmit area.
#include "drivers/ethernet/eepro.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/table_order.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/legacy_pio.h"
#include "net/ethernet.h"

namespace zuvo {

// Runs an ISA Ethernet adapter whose packet memory is reached a word at a time, by writing a
// buffer address and then using one data port. The ISA probe checks the ID register and hands over
// to the NIC probe, which reads the EEPROM, divides the memory into receive and transmit areas and
// starts the receiver. Poll and transmit then walk those areas with rx_ptr and tx_ptr. All state
// is in this one global, so it describes one adapter at a time, and the runtime paths expect
// register bank 0 to be selected.
constinit eepro_state eepro = {};

namespace {

uint16_t port(uint16_t base, uint16_t offset) { return static_cast<uint16_t>(base + offset); }
// Registers in different banks share port offsets, so code that leaves bank 0 must select it again
// before poll or transmit runs.
void bank(uint16_t base, uint8_t b) { outb(b, port(base, EEPRO_CMD)); }

// One adapter's layout from its receive base and size.
void eepro_layout(eepro_state* s) {
  // The transmit area is what the receive area leaves of 32K. With a receive size of 0x6000 and
  // base 0, reception covers 0 to 0x5ffe and transmission 0x6000 up to the limit 0x7f00. With base
  // 0x2000 the end wraps to 0, giving reception 0x2000 to 0x7ffe and transmission 0 up to 0x1f00.
  uint32_t end = s->rx_base + s->rx_size;
  s->rx_start = static_cast<uint16_t>(s->rx_base & 0xff00);
  s->rx_stop_init = static_cast<uint16_t>(((s->rx_base + s->rx_size - 2) & 0xff00) | 0xfe);
  s->tx_start = static_cast<uint16_t>(end & 0x7f00);
  s->tx_limit = static_cast<uint16_t>((((end & 0x7fff) - s->rx_size + 0x7ffe) & ~0xffu) & 0xffff);
}

// The receive area's bounds, in buffer addresses: a link the adapter
// reports must lie inside it.
bool in_rx_area(uint16_t addr) {
  return addr >= eepro.rx_start && addr <= eepro.rx_stop_init && !(addr & 1);
}

// Receive ring at its start, its first event word cleared. With `engine`
// the receiver is stopped first and started again at the new start.
void eepro_rx_restart(bool engine) {
  uint16_t base = eepro.base;
  if (engine) outb(EEPRO_CMD_STOP_RCV, port(base, EEPRO_CMD));
  eepro.rx_ptr = eepro.rx_start;
  outw(eepro.rx_ptr, port(base, EEPRO_B0_RX_START));
  outw(eepro.rx_stop_init, port(base, EEPRO_B0_RX_STOP));
  outw(eepro.rx_ptr, port(base, EEPRO_B0_HOST_ADDR));
  // Poll looks for EEPRO_RX_DONE in this word, so a leftover value from earlier use could pass for
  // a received frame.
  outw(0, port(base, EEPRO_B0_DATA));
  if (engine) outb(EEPRO_CMD_RCV_ENABLE, port(base, EEPRO_CMD));
}

}  // namespace

// Clocks a read command out and 16 data bits in, most significant bit first. It depends on
// eepro.ee_reg and eepro.type being set already, and it returns with bank 0 selected whatever bank
// was active before.
uint16_t eepro_read_eeprom(uint16_t base, unsigned int word) {
  uint16_t e = port(base, eepro.ee_reg);
  // Nine bits are sent: a start bit, the read opcode 10 and a six-bit word address. Word 2 becomes
  // 0x182, or 1 10 000010.
  uint16_t command = static_cast<uint16_t>(0x180 | (word & 0x3f));
  if (eepro.type == 3) {
    bank(base, EEPRO_BANK1);
    outb(0, port(base, 1));
  }
  bank(base, EEPRO_BANK2);
  outb(EEPRO_EE_CS, e);
  for (int bit = 8; bit >= 0; bit--) {
    uint8_t v = (command >> bit) & 1 ? EEPRO_EE_CS | EEPRO_EE_DI : EEPRO_EE_CS;
    // The data line is set while the clock is low and held through the pulse, so it is stable at
    // the rising edge.
    outb(v, e);
    outb(v | EEPRO_EE_CLOCK, e);
    udelay(40);
    outb(v, e);
    udelay(40);
  }
  outb(EEPRO_EE_CS, e);
  uint16_t value = 0;
  for (int i = 0; i < 16; i++) {
    outb(EEPRO_EE_CS | EEPRO_EE_CLOCK, e);
    udelay(40);
    value = static_cast<uint16_t>(value << 1 | ((inb(e) & EEPRO_EE_DO) ? 1 : 0));
    outb(EEPRO_EE_CS, e);
    udelay(40);
  }
  outb(EEPRO_EE_CLOCK, e);
  udelay(40);
  outb(0, e);
  udelay(40);
  bank(base, EEPRO_BANK0);
  return value;
}

static int eepro_poll(legacy_nic* nic, int retrieve) {
  uint16_t base = eepro.base;
  uint16_t data = port(base, EEPRO_B0_DATA);
  // The address is set again from rx_ptr on each call, so a call without retrieve consumes nothing
  // and the next one finds the same frame.
  outw(eepro.rx_ptr, port(base, EEPRO_B0_HOST_ADDR));
  if (inw(data) != EEPRO_RX_DONE) return 0;
  if (!retrieve) return 1;
  uint16_t status = inw(data);
  uint16_t next = inw(data);
  uint16_t count = inw(data) & 0x3fff;
  uint16_t old = eepro.rx_ptr;
  // A link outside the receive area would send the ring into memory the
  // adapter does not fill: start the ring again.
  if (!in_rx_area(next)) {
    printf("eepro: bad receive link %hX\n", next);
    eepro_rx_restart(true);
    return 0;
  }
  // The block is given back to the adapter whether or not the frame is
  // taken, so one bad block does not stop the ring.
  auto release = [&] {
    // The new stop address is the last byte of the block just read. The block's own start is
    // needed for it, hence the copy in old, while rx_ptr moves on to the next block.
    outw(static_cast<uint16_t>(old + count + EEPRO_BLOCK_HEADER - 1), port(base, EEPRO_B0_RX_STOP));
    eepro.rx_ptr = next;
  };
  if ((status & EEPRO_RX_STATUS_MASK) != EEPRO_RX_STATUS_OK) {
    printf("Receive error %hX\n", status);
    release();
    return 0;
  }
  // This must precede the copy, as the count comes from the adapter and nic->packet holds no more
  // than LEGACY_RX_BUFFER bytes.
  if (count > LEGACY_RX_BUFFER) {
    printf("eepro: frame of %d bytes dropped\n", count);
    release();
    return 0;
  }
  uint8_t* p = nic->packet;
  unsigned int i = 0;
  for (; i + 1 < count; i += 2) store_le16(p + i, inw(data));
  // An odd frame has one byte left: for 61 bytes the loop copies 60, and the low byte of one more
  // word supplies the last. The padding byte is discarded rather than written past the frame.
  if (i < count) {
    uint8_t last[2];
    store_le16(last, inw(data));
    p[i] = last[0];
  }
  nic->packetlen = count;
  // Only after the copy, since releasing the block lets the adapter overwrite it.
  release();
  return 1;
}

static void eepro_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                           const char* data) {
  if (size + ETH_HLEN > ETH_FRAME_LEN) return;
  uint16_t base = eepro.base;
  uint16_t dport = port(base, EEPRO_B0_DATA);
  // The block holds an 8-byte header, the frame rounded up to an even length and two spare bytes.
  // A 45-byte or 46-byte payload both give 62 + 8 = 70.
  uint16_t block = static_cast<uint16_t>(((size + 17) & ~1u) + 8);
  uint16_t start = eepro.tx_ptr;
  // A block is not split across the end of the area: one that would reach the limit goes to the
  // start instead. The sum is taken in 32 bits so that it cannot wrap and pass the test.
  if (static_cast<uint32_t>(start) + block >= eepro.tx_limit) start = eepro.tx_start;
  outw(start, port(base, EEPRO_B0_HOST_ADDR));
  outw(EEPRO_CMD_TRANSMIT, dport);
  outw(0, dport);
  outw(static_cast<uint16_t>(start + block), dport);
  outw(static_cast<uint16_t>(size + ETH_HLEN), dport);
  // The result is the index of the first payload byte not yet written. It falls short of size when
  // a single byte is left over, which is then sent in the low half of a zero-padded word.
  unsigned int i = legacy_pio_write_frame(dport, dest, nic->node_addr, type, data, size);
  if (i < size) {
    const uint8_t last[2] = {static_cast<uint8_t>(data[i]), 0};
    outw(load_le16(last), dport);
  }
  inw(dport);
  outw(start, port(base, EEPRO_B0_TX_START));
  outb(EEPRO_CMD_TRANSMIT, port(base, EEPRO_CMD));
  // The next frame begins right behind this one, so it does not overwrite it unless the area
  // wraps.
  eepro.tx_ptr = static_cast<uint16_t>(start + block);
}

static constinit legacy_nic_operations eepro_operations = {legacy_nic_connect_dummy, eepro_poll,
                                                           eepro_transmit, legacy_nic_irq_dummy};

static int eepro_probe_nic(legacy_nic* nic, void* hwdev) {
  auto* isa = static_cast<isa_device*>(hwdev);
  uint16_t base = isa->ioaddr;
  nic->irqno = 0;
  nic->ioaddr = base;
  // The state is cleared and the EEPROM register chosen before the first read, because
  // eepro_read_eeprom takes both its register and the adapter type from here.
  eepro = {};
  eepro.base = base;
  eepro.ee_reg = EEPRO_EEPROM_REG;
  eepro.tx_lower_reg = 0x0a;
  eepro.tx_upper_reg = 0x0b;
  eepro.rx_size = EEPRO_RX_SIZE;

  uint16_t w2 = eepro_read_eeprom(base, 2);
  // All zeros or all ones means no usable answer at the first EEPROM register. The adapter is then
  // treated as type 3, with another EEPROM register, the two transmit bound registers swapped and
  // the receive area at the top of the 32K, and the word is read again.
  if (w2 == 0 || w2 == 0xffff) {
    eepro.type = 3;
    eepro.ee_reg = EEPRO_EEPROM_REG_TYPE3;
    eepro.tx_lower_reg = 0x0b;
    eepro.tx_upper_reg = 0x0a;
    eepro.rx_base = static_cast<uint16_t>(0x8000 - eepro.rx_size);
    w2 = eepro_read_eeprom(base, 2);
  }
  eepro_layout(&eepro);
  uint16_t w3 = eepro_read_eeprom(base, 3);
  uint16_t w4 = eepro_read_eeprom(base, 4);
  if (eepro.type != 3) eepro_read_eeprom(base, 7);
  // The address is stored backwards in the EEPROM: word 4 holds its first two bytes and word 2 its
  // last, each with the high byte first.
  store_be16(nic->node_addr, w4);
  store_be16(nic->node_addr + 2, w3);
  store_be16(nic->node_addr + 4, w2);

  eepro.rx_lower = eepro.rx_base & ~0xffu;
  eepro.rx_upper = eepro.rx_lower + eepro.rx_size;
  printf(", Rx mem %dK, if %s\n", static_cast<int>((eepro.rx_upper - eepro.rx_lower) >> 10),
         (eepro_read_eeprom(base, 5) & 1) ? "BNC" : "TP");

  // The EEPROM reads above end in bank 0, so bank 2 has to be selected again before the station
  // address is written.
  bank(base, EEPRO_BANK2);
  uint8_t e = inb(port(base, eepro.ee_reg));
  if (e & 0x10) outb(static_cast<uint8_t>(e & ~0x10), port(base, eepro.ee_reg));
  for (unsigned int i = 0; i < ETH_ALEN; i++)
    outb(nic->node_addr[i], port(base, static_cast<uint16_t>(EEPRO_B2_STATION + i)));
  outb(static_cast<uint8_t>(inb(port(base, 1)) | 0xe0), port(base, 1));
  outb(static_cast<uint8_t>(inb(port(base, 2)) | 0x14), port(base, 2));
  outb(static_cast<uint8_t>(inb(port(base, 3)) & 0x3f), port(base, 3));

  // The bounds are programmed as 256-byte page numbers. For base 0 and size 0x6000 they are 0x00
  // and 0x5f for receive, 0x60 and 0x7f for transmit, matching eepro_layout.
  bank(base, EEPRO_BANK1);
  outb(static_cast<uint8_t>(eepro.rx_base >> 8), port(base, EEPRO_B1_RX_LOWER));
  outb(static_cast<uint8_t>((eepro.rx_base + eepro.rx_size - 2) >> 8), port(base, EEPRO_B1_RX_UPPER));
  outb(static_cast<uint8_t>(((eepro.rx_base + eepro.rx_size) >> 8) & 0x7f), port(base, eepro.tx_lower_reg));
  outb(static_cast<uint8_t>(eepro.tx_limit >> 8), port(base, eepro.tx_upper_reg));

  bank(base, EEPRO_BANK0);
  outb(0x0f, port(base, 1));
  // The receiver is not running yet, so the ring is set up without the stop and start commands; it
  // is enabled below once both areas are programmed.
  eepro_rx_restart(false);
  outw(eepro.tx_start, port(base, EEPRO_B0_TX_START));

  outb(EEPRO_CMD_SEL_RESET, port(base, EEPRO_CMD));
  // Reads of port 0x80 serve as short delays after the reset command.
  inb(0x80);
  inb(0x80);
  eepro.tx_ptr = eepro.tx_start;
  outb(EEPRO_CMD_RCV_ENABLE, port(base, EEPRO_CMD));
  nic->nic_op = &eepro_operations;
  // Full-length frames with their headers in the receive area.
  nic->rx_frames = EEPRO_RX_SIZE / 1536;
  return 1;
}

static void eepro_disable(legacy_nic*, void*) {
  uint16_t base = eepro.base;
  // Bank 0 comes first, since the adapter may have been left in another bank. The receiver is then
  // stopped before the full reset, which is given 255 microseconds to finish.
  bank(base, EEPRO_BANK0);
  outb(EEPRO_CMD_STOP_RCV, port(base, EEPRO_CMD));
  eepro.tx_ptr = eepro.tx_start;
  outb(EEPRO_CMD_RESET, port(base, EEPRO_CMD));
  udelay(255);
}

static void eepro_set_drvdata(void* hwdev, void* priv) { isa_set_drvdata(static_cast<isa_device*>(hwdev), priv); }
static void* eepro_get_drvdata(void* hwdev) { return isa_get_drvdata(static_cast<isa_device*>(hwdev)); }

// Identification: bits 2, 3 and 5 of the ID register read 0x24, and its
// two-bit counter steps by one between two reads. Nothing is written
// before both hold.
int eepro_isa_probe(isa_device* isa) {
  uint16_t id_port = port(isa->ioaddr, EEPRO_B0_ID);
  uint8_t id = inb(id_port);
  if ((id & 0x2c) != 0x24) return error(ZENODEV, MC_DRIVER, EEPRO_MODULE, 1);
  uint8_t again = inb(id_port);
  if ((again & 0xc0) != (id & 0xc0) + 0x40) return error(ZENODEV, MC_DRIVER, EEPRO_MODULE, 2);
  // The adapter's own setup runs from here through eepro_probe_nic, so the first port writes
  // happen only after both identification checks.
  return legacy_nic_probe(isa, eepro_set_drvdata, &isa->dev, eepro_probe_nic, eepro_disable);
}

void eepro_isa_remove(isa_device* isa) { legacy_nic_remove(isa, eepro_get_drvdata, eepro_disable); }

static constexpr uint16_t eepro_addresses[] = {0x300, 0x210, 0x240, 0x280, 0x2c0,
                                               0x200, 0x320, 0x340, 0x360};
static constinit isa_driver eepro_isa_driver = {
    "eepro", eepro_addresses, array_size(eepro_addresses), 0xd041, 0x828a, eepro_isa_probe,
    eepro_isa_remove};
ISA_DRIVER(eepro_isa_driver, ZT_ISA_EEPRO);

}  // namespace zuvo
