// ThunderLAN driver.
#include "drivers/ethernet/tlan.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Brings up one adapter and moves frames through lists in memory shared with the chip. tlan_probe
// matches the PCI id against this table, reads the station address, builds the lists, resets the
// chip and runs the PHY stages phy_start, finish_autoneg and finish_reset, which block with
// delays. finish_reset starts the receive channel and sets phy_online; until then tlan_transmit
// refuses frames. tlan_poll and tlan_transmit then keep their place with ring indices in the
// global tlan. Internal registers share one address port, so the serial byte must be selected
// again after other register access.
const tlan_board tlan_boards[] = {
    {"Compaq Netelligent 10 T PCI UTP", 0, 0xae340e11, 0x08, 0x83},
    {"Compaq Netelligent 10/100 TX PCI UTP", 1, 0xae320e11, 0x08, 0x83},
    {"Compaq Integrated NetFlex-3/P", 2, 0xae350e11, 0x00, 0x83},
    {"Compaq NetFlex-3/P", 3, 0xf1300e11, 0x03, 0x83},
    {"Compaq NetFlex-3/P", 4, 0xf1500e11, 0x00, 0x83},
    {"Compaq Netelligent Integrated 10/100 TX UTP", 5, 0xae430e11, 0x08, 0x83},
    {"Compaq Netelligent Dual 10/100 TX PCI UTP", 6, 0xae400e11, 0x00, 0x83},
    {"Compaq Netelligent 10/100 TX Embedded UTP", 7, 0xb0110e11, 0x00, 0x83},
    {"Olicom OC-2183/2185", 8, 0x0013108d, 0x04, 0x83},
    {"Olicom OC-2325", 9, 0x0012108d, 0x01, 0xf8},
    {"Olicom OC-2326", 10, 0x0014108d, 0x04, 0xf8},
    {"Compaq Netelligent 10/100 TX UTP", 11, 0xb0300e11, 0x08, 0x83},
    {"Compaq Netelligent 10 T/2 PCI UTP/Coax", 12, 0xb0120e11, 0x00, 0x83},
    {nullptr, 0, 0, 0, 0},
};

namespace {

// One DMA allocation holds the lists and their buffers, 10128 bytes in all. A list length of 88 is
// a multiple of 8, so with the area aligned to 16 the lists begin on 8-byte boundaries.
struct tlan_area {
  uint8_t tx_lists[TLAN_TX_LISTS][TLAN_LIST_LEN];
  uint8_t tx_buf[TLAN_TX_LISTS][TLAN_BUF_LEN];
  uint8_t rx_lists[TLAN_RX_LISTS][TLAN_LIST_LEN];
  uint8_t rx_buf[TLAN_RX_LISTS][TLAN_BUF_LEN];
};

// One past the highest 5-bit PHY address, so it cannot equal a real one. mii_begin would mask it
// to address 0, so test for it before any MII access.
constexpr uint16_t PHY_NONE = 0x20;
// A value for phy_num, not an address: it lies outside phy[], so phy_in_use() must not be called
// while it is set.
constexpr uint16_t PHY_UNMANAGED = 0xffff;
constexpr uint16_t INTERNAL_PHY = 0x1f;
constexpr uint16_t TLAN_PHY_STATUS = 1;
constexpr uint64_t TX_WAIT_TICKS = 600;
constexpr unsigned int MAX_TX_ACK = 255;
// Waits the adapter leaves open, bounded here: PHY reset reads, further
// autonegotiation periods, and link checks after the first.
constexpr unsigned int PHY_RESET_READS = 1000;
// Gives four status checks with three 8-second waits between them before finish_autoneg goes on
// without a result.
constexpr unsigned int AUTONEG_WAITS = 3;
// Gives three link checks with two 10-second waits between them; after the third failure the
// adapter stays offline.
constexpr unsigned int LINK_WAITS = 2;

struct tlan_state {
  uint32_t id;
  const char* name;
  const tlan_board* board;
  // rx_head is the next list to read and rx_refill the next to hand back; between polls they are
  // equal, which means the adapter has been given the whole ring.
  unsigned int rx_head, rx_refill;
  unsigned int tx_head, tx_tail;
  // True while the transmit channel is taken to be running: a new frame is then chained to the
  // previous list instead of starting the channel.
  bool tx_in_progress;
  uint8_t* tx_lists;
  bool phy_online;
  uint16_t phy[2];  // internal, external
  uint16_t phy_num;
  uint8_t revision;
  bool full_duplex;
  // Cleared by the probe alone, so a restart on the internal PHY goes on with what is left of the
  // same allowance.
  uint8_t autoneg_waits;
  unsigned int link_waits;
  uint16_t ioaddr;
  uint8_t station[6];
};

constinit tlan_state tlan = {};
constinit tlan_area* area = nullptr;
constinit dma_mapping area_map = {};

uint16_t io(uint32_t off) { return static_cast<uint16_t>(tlan.ioaddr + off); }

// The address port selects a register and the low address bits pick the byte in the data window:
// register 0x03 is read at port offset 12 + 3 = 15. Nothing else may move the address between the
// two accesses.
uint8_t dio_read8(uint16_t addr) {
  outw(addr, io(TLAN_DIO_ADR));
  return inb(io(TLAN_DIO_DATA + (addr & 3)));
}
void dio_write8(uint16_t addr, uint8_t v) {
  outw(addr, io(TLAN_DIO_ADR));
  outb(v, io(TLAN_DIO_DATA + (addr & 3)));
}
void dio_write16(uint16_t addr, uint16_t v) {
  outw(addr, io(TLAN_DIO_ADR));
  outw(v, io(TLAN_DIO_DATA + (addr & 2)));
}
void dio_write32(uint16_t addr, uint32_t v) {
  outw(addr, io(TLAN_DIO_ADR));
  outl(v, io(TLAN_DIO_DATA + (addr & 2)));
}

// The cast loses nothing because the probe refuses an area that reaches past 32 bits.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }

// --- The serial I/O byte: every access followed by a bus delay ---

uint16_t sio_port() { return io(TLAN_DIO_DATA + (TLAN_NET_SIO & 3)); }
// sio_get and sio_put use the data port alone and rely on this selection. A dio_ call moves the
// window, so select again after one.
void sio_select() { outw(TLAN_NET_SIO, io(TLAN_DIO_ADR)); }
uint8_t sio_get() {
  uint8_t v = inb(sio_port());
  outb(v, 0x80);
  return v;
}
void sio_put(uint8_t v) {
  outb(v, sio_port());
  outb(v, 0x80);
}
// Read, change, write back: the MII, the EEPROM and the interrupt enable share this byte, and the
// other bits must survive.
void sio_set(uint8_t bit) { sio_put(sio_get() | bit); }
void sio_clear(uint8_t bit) { sio_put(sio_get() & ~bit); }
void sio_to(uint8_t bit, bool on) { on ? sio_set(bit) : sio_clear(bit); }
bool sio_test(uint8_t bit) { return sio_get() & bit; }

// --- Two-wire EEPROM ---

void ee_start() {
  sio_select();
  sio_set(TLAN_SIO_ECLOK);
  sio_set(TLAN_SIO_EDATA);
  sio_set(TLAN_SIO_ETXEN);
  // Data falling while the clock is high is the start condition. The clock then goes low so that
  // the first data bit may change.
  sio_clear(TLAN_SIO_EDATA);
  sio_clear(TLAN_SIO_ECLOK);
}

// True when the EEPROM did not acknowledge.
bool ee_send_byte(uint8_t byte) {
  for (int bit = 7; bit >= 0; bit--) {
    sio_to(TLAN_SIO_EDATA, (byte >> bit) & 1);
    sio_set(TLAN_SIO_ECLOK);
    sio_clear(TLAN_SIO_ECLOK);
  }
  // Ninth clock: the host lets go of the data line so that the EEPROM can pull it low to
  // acknowledge.
  sio_clear(TLAN_SIO_ETXEN);
  sio_set(TLAN_SIO_ECLOK);
  bool nack = sio_test(TLAN_SIO_EDATA);
  sio_clear(TLAN_SIO_ECLOK);
  sio_set(TLAN_SIO_ETXEN);
  return nack;
}

uint8_t ee_receive_byte() {
  uint8_t byte = 0;
  sio_clear(TLAN_SIO_ETXEN);
  for (int bit = 7; bit >= 0; bit--) {
    sio_set(TLAN_SIO_ECLOK);
    if (sio_test(TLAN_SIO_EDATA)) byte |= static_cast<uint8_t>(1 << bit);
    sio_clear(TLAN_SIO_ECLOK);
  }
  sio_set(TLAN_SIO_ETXEN);
  sio_set(TLAN_SIO_EDATA);  // no acknowledge: the last byte
  sio_set(TLAN_SIO_ECLOK);
  sio_clear(TLAN_SIO_ECLOK);
  // Data rising while the clock is high is the stop condition, which ends the transfer.
  sio_clear(TLAN_SIO_EDATA);
  sio_set(TLAN_SIO_ECLOK);
  sio_set(TLAN_SIO_EDATA);
  return byte;
}

// One byte at `addr`, or the error bits of where it failed.
int ee_read_byte(uint8_t addr, uint8_t* out) {
  // A random read: the write address 0xa0 carries the byte address, then a second start and the
  // read address 0xa1 turn the transfer round. On failure *out is left untouched.
  ee_start();
  if (ee_send_byte(0xa0)) return 1;
  if (ee_send_byte(addr)) return 2;
  ee_start();
  if (ee_send_byte(0xa1)) return 3;
  *out = ee_receive_byte();
  return 0;
}

// --- Bit-banged MII ---

void mii_sync() {
  // The data line is not driven during the 32 preamble clocks.
  sio_clear(TLAN_SIO_MTXEN);
  for (int i = 0; i < 32; i++) {
    sio_clear(TLAN_SIO_MCLK);
    sio_set(TLAN_SIO_MCLK);
  }
}

// Highest bit first, changed while the clock is low and taken by the PHY on the rising edge:
// mii_send(0x2, 2) sends 1, then 0. The transmit enable stays set afterwards.
void mii_send(uint32_t data, int bits) {
  sio_set(TLAN_SIO_MTXEN);
  for (int bit = bits - 1; bit >= 0; bit--) {
    sio_clear(TLAN_SIO_MCLK);
    sio_to(TLAN_SIO_MDATA, (data >> bit) & 1);
    sio_set(TLAN_SIO_MCLK);
  }
}

void mii_pulse() {
  sio_clear(TLAN_SIO_MCLK);
  sio_set(TLAN_SIO_MCLK);
}

void mii_sync_all() {
  sio_select();
  mii_sync();
}

void delay_ms(uint64_t ms) { mdelay(ms); }

uint16_t phy_in_use() { return tlan.phy[tlan.phy_num]; }

constexpr uint32_t MII_OP_READ = 0x2, MII_OP_WRITE = 0x1;

// Sync, the interrupt enable bit put aside, then start, opcode, PHY and
// register; whether the interrupt enable bit was set.
bool mii_begin(uint32_t op, uint16_t phy, uint16_t reg) {
  sio_select();
  mii_sync();
  bool irq = sio_test(TLAN_SIO_MINTEN);
  if (irq) sio_clear(TLAN_SIO_MINTEN);
  // Start bits 01. A read of register 1 on PHY 0x1f goes out as 01 10 11111 00001.
  mii_send(0x1, 2);
  mii_send(op, 2);
  mii_send(phy & 0x1f, 5);
  mii_send(reg & 0x1f, 5);
  return irq;
}

void finish_reset();
void phy_start();

}  // namespace

// After the header the host releases the line and a PHY that is present pulls it low. Without
// that, 16 clocks are still given so the frame keeps its length, and the value becomes 0xffff.
int tlan_mii_read(uint16_t phy, uint16_t reg, uint16_t* value) {
  bool irq = mii_begin(MII_OP_READ, phy, reg);
  sio_clear(TLAN_SIO_MTXEN);
  sio_clear(TLAN_SIO_MCLK);
  sio_set(TLAN_SIO_MCLK);
  sio_clear(TLAN_SIO_MCLK);
  bool nack = sio_test(TLAN_SIO_MDATA);
  sio_set(TLAN_SIO_MCLK);
  int rc = 0;
  uint16_t v = 0;
  if (nack) {
    for (int i = 0; i < 16; i++) mii_pulse();
    v = 0xffff;
    rc = 1;
  } else {
    for (int i = 0; i < 16; i++) {
      sio_clear(TLAN_SIO_MCLK);
      v = static_cast<uint16_t>(v << 1 | (sio_test(TLAN_SIO_MDATA) ? 1 : 0));
      sio_set(TLAN_SIO_MCLK);
    }
  }
  mii_pulse();
  if (irq) sio_set(TLAN_SIO_MINTEN);
  *value = v;
  return rc;
}

void tlan_mii_write(uint16_t phy, uint16_t reg, uint16_t value) {
  bool irq = mii_begin(MII_OP_WRITE, phy, reg);
  // The host drives the turnaround bits 10 itself on a write, so there is no acknowledge to test
  // and a missing PHY goes unnoticed.
  mii_send(0x2, 2);
  mii_send(value, 16);
  mii_pulse();
  if (irq) sio_set(TLAN_SIO_MINTEN);
}

namespace {

// The return code is dropped: a PHY that does not answer reads as 0xffff, so a test of any single
// bit finds it set.
uint16_t mii_get(uint16_t phy, uint16_t reg) {
  uint16_t v;
  tlan_mii_read(phy, reg, &v);
  return v;
}

// Link status latches low: the second read is the current state.
uint16_t phy_status_twice(unsigned int gap_ms) {
  mii_get(phy_in_use(), TLAN_PHY_STATUS);
  if (gap_ms) delay_ms(gap_ms);
  return mii_get(phy_in_use(), TLAN_PHY_STATUS);
}

}  // namespace

namespace {

// Last stage of the bring-up. It programs the chip, looks for link and either starts receiving or
// waits and does it all again; an unmanaged PHY counts as linked at once.
void finish_reset() {
  bool unmanaged = tlan.board->flags & TLAN_ADAPTER_UNMANAGED_PHY;
  for (;;) {
    dio_write8(TLAN_NET_CMD, tlan.full_duplex ? 0xc4 : 0xc0);
    dio_write8(TLAN_NET_MASK, tlan.phy_num == 0 ? 0xb0 : 0x30);
    // 0x0600 is 1536 bytes, below the 1600 bytes of a receive buffer.
    dio_write16(TLAN_MAX_RX, 0x0600);
    bool link = unmanaged;
    if (!unmanaged) {
      if (phy_status_twice(1) & 0x0004) {
        link = true;
        dio_write8(TLAN_LED, 1);
      }
      if (tlan.phy_num == 0) {
        uint16_t ctl = mii_get(phy_in_use(), 0x11);
        tlan_mii_write(phy_in_use(), 0x11, ctl | 2);
        sio_select();
        sio_set(TLAN_SIO_MINTEN);
      }
    }
    // adapter_reset cleared the address registers, so the station address is written here before
    // the receiver starts. The list address must also be in TLAN_CH_PARM before the go command.
    if (link) {
      for (unsigned int i = 0; i < 6; i++)
        dio_write8(static_cast<uint16_t>(TLAN_AREG_0 + i), tlan.station[i]);
      tlan.phy_online = true;
      outb(0x04, io(TLAN_HOST_CMD + 1));
      outl(bus(area->rx_lists[0]), io(TLAN_CH_PARM));
      outl(TLAN_HC_GO | TLAN_HC_RT, io(TLAN_HOST_CMD));
      return;
    }
    if (++tlan.link_waits > LINK_WAITS) return;  // left offline
    delay_ms(10000);
  }
}

void finish_autoneg() {
  for (;;) {
    mii_get(phy_in_use(), TLAN_PHY_STATUS);
    delay_ms(1);
    uint16_t status = mii_get(phy_in_use(), TLAN_PHY_STATUS);
    if (status & 0x0020) break;
    if (tlan.autoneg_waits == 0) {
      printf("TLAN:  Giving autonegotiation more time.\n");
      printf("TLAN:  Please check that your adapter has\n");
      printf("TLAN:  been properly connected to a HUB or Switch.\n");
      printf("TLAN:  Trying to establish link in the background...\n");
    }
    // Out of patience: finish_reset still looks for link, so a PHY that came up without
    // negotiating can go online.
    if (tlan.autoneg_waits++ >= AUTONEG_WAITS) {
      finish_reset();
      return;
    }
    delay_ms(8000);
  }
  uint16_t common = mii_get(phy_in_use(), 4) & mii_get(phy_in_use(), 5);
  // 100 full duplex wins outright; 10 full duplex counts only when 100 half is absent, since that
  // ranks higher. A common value of 0x40 gives full duplex, 0xc0 does not.
  if ((common & 0x100) || (common & 0xc0) == 0x40) {
    tlan.full_duplex = true;
    printf("Full Duplex\n");
  }
  // No 100 Mb/s mode in common on the external PHY: boards with the flag start over on the
  // internal one. phy_num is then 0, so this branch cannot be taken twice.
  if (!(common & 0x180) && (tlan.board->flags & TLAN_ADAPTER_USE_INTERN_10) && tlan.phy_num == 1) {
    tlan.phy_num = 0;
    dio_write16(TLAN_NET_CONFIG, 0x0680);
    delay_ms(400);
    phy_start();
    return;
  }
  if (tlan.phy_num == 0) tlan_mii_write(phy_in_use(), 0, (common & 0x40) ? 0x1100 : 0x1000);
  delay_ms(100);
  finish_reset();
}

void phy_start() {
  uint16_t phy = phy_in_use();
  mii_sync_all();
  // Loopback, power-down and isolate together; 0x4000 below powers the PHY up again still in
  // loopback, and 0xc000 adds the reset bit.
  tlan_mii_write(phy, 0, 0x4c00);
  if (tlan.phy_num == 0 && tlan.phy[1] != PHY_NONE &&
      !(tlan.board->flags & TLAN_ADAPTER_USE_INTERN_10)) {
    mii_sync_all();
    tlan_mii_write(tlan.phy[1], 0, 0x4c00);
  }
  delay_ms(50);
  tlan_mii_write(phy, 0, 0x4000);
  delay_ms(500);
  tlan_mii_write(phy, 0, 0xc000);
  // The reset bit clears itself when the PHY is done. After 1000 reads the start goes on
  // regardless, so a dead PHY cannot hang the probe.
  for (unsigned int i = 0; i < PHY_RESET_READS && (mii_get(phy, 0) & 0x8000); i++) {
  }
  delay_ms(50);
  mii_get(phy, TLAN_PHY_STATUS);
  uint16_t status = mii_get(phy, TLAN_PHY_STATUS);
  if (status & 0x0008) {
    // Moves the ability bits 11-15 of the status register to bits 5-9 of the advertisement and
    // adds selector 1: status 0x7809 gives 0xf << 5 | 1 = 0x1e1.
    tlan_mii_write(phy, 4, static_cast<uint16_t>(((status >> 11) << 5) | 1));
    tlan_mii_write(phy, 0, 0x1000);
    tlan_mii_write(phy, 0, 0x1200);
    delay_ms(4000);
    finish_autoneg();
    return;
  }
  if (tlan.phy_num == 0) {
    uint16_t ctl = mii_get(phy, 0x11);
    tlan_mii_write(phy, 0x11, ctl & ~0x2000);
    tlan_mii_write(phy, 0, 0);
    tlan_mii_write(phy, 0x11, ctl);
  }
  delay_ms(2000);
  finish_reset();
}

// Must run before the PHY stages: it clears full_duplex and phy_online, which they set. Receive
// lists form a ring, 0 to 3 and back to 0, while transmit lists get just a buffer address and the
// rest per frame.
void build_lists() {
  memset(area, 0, sizeof(*area));
  for (unsigned int n = 0; n < TLAN_RX_LISTS; n++) {
    uint8_t* l = area->rx_lists[n];
    store_le32(l + TLAN_L_FORWARD, bus(area->rx_lists[(n + 1) % TLAN_RX_LISTS]));
    store_le16(l + TLAN_L_STATUS, TLAN_CSTAT_READY);
    store_le16(l + TLAN_L_SIZE, TLAN_RX_FRAME_SIZE);
    store_le32(l + TLAN_L_BUFFER, TLAN_LAST_BUFFER | TLAN_RX_FRAME_SIZE);
    store_le32(l + TLAN_L_BUFFER + 4, bus(area->rx_buf[n]));
  }
  for (unsigned int n = 0; n < TLAN_TX_LISTS; n++) {
    uint8_t* l = area->tx_lists[n];
    store_le32(l + TLAN_L_BUFFER + 4, bus(area->tx_buf[n]));
    store_le16(l + TLAN_L_STATUS, TLAN_CSTAT_UNUSED);
  }
  tlan.tx_lists = area->tx_lists[0];
  tlan.rx_head = tlan.rx_refill = tlan.tx_head = tlan.tx_tail = 0;
  tlan.full_duplex = tlan.phy_online = false;
}

void adapter_reset() {
  outl(inl(io(TLAN_HOST_CMD)) | TLAN_HC_AD_RST, io(TLAN_HOST_CMD));
  udelay(1000);
  outl(inl(io(TLAN_HOST_CMD)) | TLAN_HC_INT_OFF, io(TLAN_HOST_CMD));
  // Clears eight 32-bit registers, 0x10 to 0x2c: the address slots and both hash words.
  for (uint16_t a = TLAN_AREG_0; a <= TLAN_HASH_2; a += 4) dio_write32(a, 0);
  dio_write16(TLAN_NET_CONFIG, 0x0680);
  outl(0x0000403f, io(TLAN_HOST_CMD));
  outl(0x00002000, io(TLAN_HOST_CMD));
  sio_select();
  sio_set(TLAN_SIO_NMRST);
  if (tlan.revision > 0x2f) dio_write8(TLAN_INT_DIS, 5);
}

void find_phys() {
  tlan.phy[0] = mii_get(INTERNAL_PHY, 2) == 0xffff ? PHY_NONE : INTERNAL_PHY;
  tlan.phy[1] = PHY_NONE;
  for (uint16_t addr = 0; addr < 32; addr++) {
    uint16_t control = mii_get(addr, 0), id1 = mii_get(addr, 2), id2 = mii_get(addr, 3);
    // An address is empty only if all three registers read as all ones.
    if ((control & id1 & id2) == 0xffff) continue;
    printf("PHY found at %hX %hX %hX %hX\n", addr, control, id1, id2);
    if (addr != INTERNAL_PHY && tlan.phy[1] == PHY_NONE) tlan.phy[1] = addr;
  }
  // An external PHY is preferred. With none at all phy_num stays 0 and phy[0] is PHY_NONE, which
  // makes the probe skip phy_start and leaves the adapter offline.
  if (tlan.phy[1] != PHY_NONE)
    tlan.phy_num = 1;
  else if (tlan.phy[0] != PHY_NONE)
    tlan.phy_num = 0;
  else
    printf("TLAN:  Cannot initialize device, no PHY was found!\n");
}

uint16_t list_status(const uint8_t* l) {
  rmb();
  return load_le16(l + TLAN_L_STATUS);
}
// The status hands the list over, so the barrier makes the other fields and the buffer visible
// first.
void set_status(uint8_t* l, uint16_t status) {
  wmb();
  store_le16(l + TLAN_L_STATUS, status);
}
bool ready(uint16_t status) { return (status & TLAN_CSTAT_READY) == TLAN_CSTAT_READY; }

int tlan_poll(legacy_nic* nic, int retrieve) {
  uint16_t host_int = inw(io(TLAN_HOST_INT));
  uint8_t* head = area->rx_lists[tlan.rx_head];
  uint16_t status = list_status(head);
  // A mere check returns before the interrupt is acknowledged and leaves the list as it is for the
  // call that retrieves.
  if ((status & TLAN_CSTAT_FRM_CMP) && !retrieve) return 1;
  outw(host_int, io(TLAN_HOST_INT));
  if (!(status & TLAN_CSTAT_FRM_CMP)) return 0;

  // The size comes from the adapter: never past the list's buffer nor the
  // wrapper's; a frame that does not fit is dropped and its list reused.
  uint16_t size = load_le16(head + TLAN_L_SIZE);
  bool fits = size <= TLAN_BUF_LEN && size <= LEGACY_RX_BUFFER;
  if (fits) {
    memcpy(nic->packet, area->rx_buf[tlan.rx_head], size);
    nic->packetlen = size;
  }
  set_status(head, 0);
  tlan.rx_head = (tlan.rx_head + 1) % TLAN_RX_LISTS;
  // End of channel: the receiver has stopped and is restarted if the next list is ready. The first
  // command is acknowledge plus go, the second acknowledge alone.
  if (status & TLAN_CSTAT_EOC) {
    if (ready(list_status(area->rx_lists[tlan.rx_head]))) outl(0xa01c0001, io(TLAN_HOST_CMD));
  } else {
    outl(0x200c0001, io(TLAN_HOST_CMD));
  }
  while (tlan.rx_refill != tlan.rx_head) {
    uint8_t* l = area->rx_lists[tlan.rx_refill];
    // The size field held the received length, so the full buffer size goes back in before the
    // list is ready again.
    store_le16(l + TLAN_L_SIZE, TLAN_RX_FRAME_SIZE);
    set_status(l, TLAN_CSTAT_READY);
    tlan.rx_refill = (tlan.rx_refill + 1) % TLAN_RX_LISTS;
  }
  return fits ? 1 : 0;
}

void tlan_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* payload) {
  if (!tlan.phy_online) {
    printf("TRANSMIT:  %s PHY is not ready\n", tlan.name);
    return;
  }
  uint8_t* tail = area->tx_lists[tlan.tx_tail];
  if (list_status(tail) != TLAN_CSTAT_UNUSED) {
    printf("TRANSMIT: %s is busy (Head=%p Tail=%x)\n", tlan.name, tlan.tx_lists, tlan.tx_tail);
    // The channel is taken as stopped: every list free and the next frame
    // starting it afresh, or no frame would ever be sent again.
    for (unsigned int n = 0; n < TLAN_TX_LISTS; n++) set_status(area->tx_lists[n], TLAN_CSTAT_UNUSED);
    tlan.tx_head = tlan.tx_tail;
    tlan.tx_in_progress = false;
    return;
  }
  // The old interface has no failure path: a frame larger than the
  // buffer is not sent.
  if (size > TLAN_BUF_LEN - ETH_HLEN) return;
  uint8_t* buf = area->tx_buf[tlan.tx_tail];
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, payload, size);
  // The mask cuts nothing: the check above keeps the total at 1600 or less. Short frames are
  // padded with zeros so that old buffer contents do not go out.
  uint32_t len = (size + ETH_HLEN) & 0xfff;
  if (len < LEGACY_MIN_FRAME) {
    memset(buf + len, 0, LEGACY_MIN_FRAME - len);
    len = LEGACY_MIN_FRAME;
  }
  // A zero forward address ends the chain here until a later frame is linked on.
  store_le32(tail + TLAN_L_FORWARD, 0);
  store_le16(tail + TLAN_L_SIZE, static_cast<uint16_t>(len));
  store_le32(tail + TLAN_L_BUFFER, len | TLAN_LAST_BUFFER);
  store_le32(tail + TLAN_L_BUFFER + 8, 0);
  store_le32(tail + TLAN_L_BUFFER + 12, 0);
  set_status(tail, TLAN_CSTAT_READY);
  wmb();
  if (!tlan.tx_in_progress) {
    tlan.tx_in_progress = true;
    outl(bus(tail), io(TLAN_CH_PARM));
    outl(TLAN_HC_GO, io(TLAN_HOST_CMD));
  } else {
    uint8_t* previous = area->tx_lists[(tlan.tx_tail + TLAN_TX_LISTS - 1) % TLAN_TX_LISTS];
    store_le32(previous + TLAN_L_FORWARD, bus(tail));
  }
  tlan.tx_tail = (tlan.tx_tail + 1) % TLAN_TX_LISTS;

  uint64_t start = current_ticks();
  bool timed_out;
  // The status is tested before the clock, so timed_out is true only if the list was still ready
  // at the last look.
  while ((timed_out = list_status(tail) == TLAN_CSTAT_READY) && current_ticks() - start < TX_WAIT_TICKS)
    udelay(10);

  unsigned int count = 0;
  bool eoc = false;
  uint8_t* head = area->tx_lists[tlan.tx_head];
  // Takes back finished lists in order and counts them; the count goes into the low bits of the
  // acknowledge command.
  while ((list_status(head) & TLAN_CSTAT_FRM_CMP) && count < MAX_TX_ACK) {
    count++;
    eoc |= list_status(head) & TLAN_CSTAT_EOC;
    set_status(head, TLAN_CSTAT_UNUSED);
    tlan.tx_head = (tlan.tx_head + 1) % TLAN_TX_LISTS;
    head = area->tx_lists[tlan.tx_head];
  }
  if (!count) printf("Incomplete TX Frame\n");
  uint32_t ack = TLAN_HC_ACK | count;
  // The channel stopped after the last finished list. If another is ready its address is loaded
  // and go joins the acknowledge; otherwise the next frame starts the channel.
  if (eoc) {
    if (ready(list_status(head))) {
      outl(bus(head), io(TLAN_CH_PARM));
      ack |= TLAN_HC_GO;
    } else {
      tlan.tx_in_progress = false;
    }
  }
  if (count) outl(ack, io(TLAN_HOST_CMD));
  if (tlan.revision <= 0x2f) {
    if (ready(list_status(head))) {
      outl(bus(head), io(TLAN_CH_PARM));
      outl(0xa0140001, io(TLAN_HOST_CMD));
    } else {
      tlan.tx_in_progress = false;
      outl(0x20140001, io(TLAN_HOST_CMD));
    }
  }
  if (timed_out) printf("TX Time Out");
}

void tlan_irq(legacy_nic*, legacy_irq_action) {}

constinit legacy_nic_operations tlan_operations = {legacy_nic_connect_dummy, tlan_poll,
                                                   tlan_transmit, tlan_irq};

}  // namespace

int tlan_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  memset(&tlan, 0, sizeof(tlan));
  nic->ioaddr = static_cast<uint32_t>(pci->ioaddr);
  nic->irqno = 0;
  tlan.ioaddr = static_cast<uint16_t>(pci->ioaddr);
  pci_enable_device(pci);
  // Same layout as the table: device 0xae34 of vendor 0x0e11 becomes 0xae340e11.
  tlan.id = static_cast<uint32_t>(pci->device) << 16 | pci->vendor;
  tlan.name = pci->id ? pci->id->name : "";
  for (const tlan_board* b = tlan_boards; b->name; b++)
    if (b->id == tlan.id) tlan.board = b;
  if (!tlan.board) return 0;
  area = static_cast<tlan_area*>(dma_alloc(&pci->dma, &area_map, sizeof(tlan_area), 16));
  if (!area) return 0;
  // The adapter takes 32-bit list and buffer addresses.
  if ((dma_address(&area_map, area) + sizeof(tlan_area)) >> 32) {
    dma_free(&area_map, area, sizeof(tlan_area));
    area = nullptr;
    return 0;
  }

  int err = 0;
  // A byte that cannot be read keeps its old value in node_addr; the failure is printed and the
  // probe goes on.
  for (unsigned int i = 0; i < ETH_ALEN; i++) {
    uint8_t byte;
    int rc = ee_read_byte(static_cast<uint8_t>(tlan.board->ee_addr + i), &byte);
    if (rc)
      err |= rc;
    else
      nic->node_addr[i] = byte;
  }
  if (err) printf("TLAN: %s: Error reading MAC from eeprom: %d\n", tlan.name, err);
  memcpy(tlan.station, nic->node_addr, ETH_ALEN);

  tlan.revision = dio_read8(TLAN_DEF_REVISION);
  printf("revision: 0x%hX\n", static_cast<unsigned short>(tlan.revision));
  build_lists();
  adapter_reset();

  bool unmanaged = tlan.board->flags & TLAN_ADAPTER_UNMANAGED_PHY;
  if (unmanaged) {
    tlan.phy_num = PHY_UNMANAGED;
    tlan.phy[0] = tlan.phy[1] = PHY_NONE;
  } else {
    find_phys();
  }
  uint16_t config = 0x0600;
  if (tlan.board->flags & TLAN_ADAPTER_BIT_RATE_PHY) {
    dio_write8(TLAN_BSIZE, 0x08);
    config = 0x2600;
  }
  // Bit 0x80 goes with the internal PHY, so 0x0600 becomes 0x0680, the value finish_autoneg writes
  // when it changes over.
  if (tlan.phy_num == 0) config |= 0x80;
  dio_write16(TLAN_NET_CONFIG, config);

  if (unmanaged)
    finish_reset();
  else if (tlan.phy_num <= 1 && phy_in_use() != PHY_NONE)
    phy_start();

  outw(static_cast<uint16_t>(inw(io(TLAN_HOST_CMD)) | TLAN_HC_INT_OFF), io(TLAN_HOST_CMD));
  dio_write8(TLAN_NET_CMD, dio_read8(TLAN_NET_CMD) & ~0x10);
  // Clears the three six-byte address slots after the first, which holds the station address.
  for (uint16_t a = TLAN_AREG_0 + 6; a < TLAN_AREG_0 + 24; a++) dio_write8(a, 0);
  dio_write32(TLAN_HASH_1, 0xffffffff);
  dio_write32(TLAN_HASH_2, 0xffffffff);
  udelay(100);
  nic->nic_op = &tlan_operations;
  nic->rx_frames = TLAN_RX_LISTS;
  return 1;
}

void tlan_disable(legacy_nic*, void*) {
  // The reset stops the adapter's use of the lists before their memory is freed.
  outl(TLAN_HC_AD_RST, io(TLAN_HOST_CMD));
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

// --- PCI binding ---

static void tlan_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* tlan_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

static int tlan_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, tlan_set_drvdata, &pci->dev, tlan_probe, tlan_disable);
}

static void tlan_pci_remove(pci_device* pci) { legacy_nic_remove(pci, tlan_get_drvdata, tlan_disable); }

// Each id here needs a row in tlan_boards, or the probe turns the adapter down.
static const pci_device_id tlan_ids[] = {
    {"netel10", 0x0e11, 0xae34, 0},
    {"netel100", 0x0e11, 0xae32, 0},
    {"netflex3i", 0x0e11, 0xae35, 0},
    {"thunder", 0x0e11, 0xf130, 0},
    {"netflex3b", 0x0e11, 0xf150, 0},
    {"netel100pi", 0x0e11, 0xae43, 0},
    {"netel100d", 0x0e11, 0xae40, 0},
    {"netel100i", 0x0e11, 0xb011, 0},
    {"oc2183", 0x108d, 0x0013, 0},
    {"oc2325", 0x108d, 0x0012, 0},
    {"oc2326", 0x108d, 0x0014, 0},
    {"netelligent_10_100_ws_5100", 0x0e11, 0xb030, 0},
    {"netelligent_10_t2", 0x0e11, 0xb012, 0},
};

static constinit pci_driver tlan_driver = {tlan_ids, array_size(tlan_ids), 0, 0, tlan_pci_probe,
                                           tlan_pci_remove};
PCI_DRIVER(tlan_driver, ZT_PCI_TLAN);

}  // namespace zuvo
