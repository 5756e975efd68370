// SiS 900/7016 driver.
#include "drivers/ethernet/sis900.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/mii.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Drives SiS 900 and 7016 Ethernet controllers through I/O ports for the legacy_nic interface,
// polling descriptors in memory to see what the chip has done. sis900_probe obtains the station
// address, finds a known PHY, allocates one DMA area for descriptors and buffers, and has
// sis900_init reset the chip and start reception. sis900_poll then copies frames out of a ring of
// receive buffers, while sis900_transmit sends one frame at a time from a single buffer and waits
// for it. They share the globals sis, area and area_map, which describe one adapter;
// sis900_disable stops the chip before freeing the area.
struct sis900_area {
  uint8_t tx_desc[SIS900_DESC_LEN];
  uint8_t rx_desc[SIS900_NUM_RX][SIS900_DESC_LEN];
  uint8_t tx_buf[SIS900_BUF_LEN];
  uint8_t rx_buf[SIS900_NUM_RX][SIS900_BUF_LEN];
};

struct sis900_state {
  uint16_t ioaddr;
  uint8_t revision;
  // Next receive descriptor to examine, from 0 to SIS900_NUM_RX - 1; it has to stay in step with
  // the chip's own position in the ring.
  unsigned int rx_index;
  // Points into sis900_phy_table; null until the scan in sis900_probe finds a match, and
  // sis900_init calls through it without a test.
  const sis900_phy* phy;
  unsigned int phy_addr;
};

constinit sis900_state sis = {};
// Non-null just while the DMA area is allocated; sis900_disable and free_area test it for that.
constinit sis900_area* area = nullptr;
constinit dma_mapping area_map = {};

constexpr unsigned int RESET_POLLS = 1000;
constexpr uint64_t TX_TICKS = 4096;
constexpr unsigned int GRANT_POLLS = 2000;
// The ownership bit has opposite senses in the two directions: a receive descriptor is handed over
// with SIS900_OWN clear and comes back with it set, while a transmit descriptor is handed over
// with it set and comes back clear.
constexpr uint32_t RX_ARMED = SIS900_BUF_LEN;  // the chip's, room for a whole frame

uint16_t port(uint32_t reg) { return static_cast<uint16_t>(sis.ioaddr + reg); }
uint32_t reg_read(uint32_t reg) { return inl(port(reg)); }
void reg_write(uint32_t reg, uint32_t v) { outl(v, port(reg)); }
void reg_set(uint32_t reg, uint32_t bits) { reg_write(reg, reg_read(reg) | bits); }

// The pointer must lie inside the mapped area. Narrowing to 32 bits loses nothing because the area
// comes from dma_alloc32.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }

// The chip changes descriptors behind the compiler's back, so the barrier comes before the load
// and makes repeated polls look at memory again.
uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

// Every write to the access register is followed by a read of it, which
// also lets the lines settle.
uint32_t mear_out(uint32_t v) {
  reg_write(SIS900_MEAR, v);
  return reg_read(SIS900_MEAR);
}

// --- Serial EEPROM: 64 words, read command 110 and a 6-bit address ---

uint16_t sis900_read_eeprom(unsigned int address) {
  // Dropping chip select and raising it again starts a new command, whatever state the EEPROM was
  // left in.
  mear_out(0);
  mear_out(SIS900_MEAR_EECS);
  // Nine bits go out, highest first: 110 and then the address. Word 8 gives 0x188, or 110 001000.
  uint32_t command = 0x180 | (address & 0x3f);
  for (int bit = 8; bit >= 0; bit--) {
    uint32_t v = SIS900_MEAR_EECS | ((command >> bit) & 1 ? SIS900_MEAR_EEDI : 0);
    // The data bit is set up while the clock is low and held through the rising edge, where the
    // EEPROM takes it.
    mear_out(v);
    mear_out(v | SIS900_MEAR_EECLK);
  }
  mear_out(SIS900_MEAR_EECS);
  uint16_t value = 0;
  for (int bit = 0; bit < 16; bit++) {
    mear_out(SIS900_MEAR_EECS);
    // The value returned by mear_out was read while the clock was high, so that one call both
    // clocks the EEPROM and samples its output bit. The first bit to arrive ends up as bit 15.
    uint32_t v = mear_out(SIS900_MEAR_EECS | SIS900_MEAR_EECLK);
    value = static_cast<uint16_t>(value << 1 | ((v & SIS900_MEAR_EEDO) ? 1 : 0));
  }
  mear_out(0);
  return value;
}

// --- MII management: reads only ---

uint16_t sis900_mdio_read(unsigned int phy, unsigned int reg) {
  // The MII management protocol wants a preamble of at least 32 one bits before a command, so that
  // the PHYs can synchronise.
  for (int i = 0; i < 33; i++) {
    mear_out(SIS900_MEAR_MDIO | SIS900_MEAR_MDDIR);
    mear_out(SIS900_MEAR_MDIO | SIS900_MEAR_MDDIR | SIS900_MEAR_MDC);
  }
  // 0x6000 holds the start bits 01 and the read opcode 10, followed by five bits of PHY address,
  // five of register number and two for the turnaround. PHY 1, register 1 gives 0x6084.
  uint32_t command = (phy & 31) << 7 | (reg & 31) << 2 | 0x6000;
  for (int bit = 15; bit >= 0; bit--) {
    uint32_t v = SIS900_MEAR_MDDIR | ((command >> bit) & 1 ? SIS900_MEAR_MDIO : 0);
    mear_out(v);
    mear_out(v | SIS900_MEAR_MDC);
  }
  uint16_t value = 0;
  for (int bit = 0; bit < 16; bit++) {
    // Writing zero clears the direction bit, so the PHY can drive the data line. The bit is
    // sampled with the clock low, before the pulse that moves on to the next one.
    uint32_t v = mear_out(0);
    value = static_cast<uint16_t>(value << 1 | ((v & SIS900_MEAR_MDIO) ? 1 : 0));
    mear_out(SIS900_MEAR_MDC);
  }
  mear_out(0);
  return value;
}

// --- Link modes, one routine per kind of PHY ---

const char* speed_text(int speed) { return speed == 100 ? "100mbps" : "10mbps"; }
const char* duplex_text(int duplex) { return duplex == 2 ? "full" : "half"; }

void sis900_read_mode(legacy_nic*, unsigned int phy, int* speed, int* duplex) {
  uint16_t status = 0;
  // The last of the three readings is the one used.
  for (int i = 0; i < 3; i++) status = sis900_mdio_read(phy, 0x12);
  *speed = 10;
  *duplex = 1;
  // Bit 0x100 is in both masks and means 100 Mb/s with full duplex. Alone, 0x080 gives 100 half
  // and 0x040 gives 10 full.
  if (status & 0x180) *speed = 100;
  if (status & 0x140) *duplex = 2;
  if (sis900_mdio_read(phy, MII_PHYSID1) == 0 && (sis900_mdio_read(phy, 3) & 0xfff0) == 0x8200) {
    if (sis900_mdio_read(phy, MII_BMCR) & 0x100) *duplex = 2;
    if (sis900_mdio_read(phy, 0x19) & 1) *speed = 100;
  }
  // This bit is set when the link is down, the reverse of the link bits tested in the other
  // routines. Speed and duplex are returned either way.
  if (status & 0x4000)
    printf("sis900_read_mode: Media Link Off\n");
  else
    printf("sis900_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed),
           duplex_text(*duplex));
}

void amd79c901_read_mode(legacy_nic*, unsigned int phy, int* speed, int* duplex) {
  uint16_t status = 0;
  // The link bit in BMSR latches a loss of link until it is read, so the second read gives the
  // present state.
  for (int i = 0; i < 2; i++) status = sis900_mdio_read(phy, MII_BMSR);
  // Two table rows share this routine. The auto-negotiation ability bit tells the 10BASE-T PHY,
  // which has it, from the home-network PHY.
  if (status & 0x0008) {
    uint16_t mode = 0;
    for (int i = 0; i < 2; i++) mode = sis900_mdio_read(phy, 0x18);
    *speed = (mode & 1) ? 100 : 10;
    *duplex = (mode & 4) ? 2 : 1;
    if (mode & 8)
      printf("amd79c901_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed),
             duplex_text(*duplex));
    else
      printf("amd79c901_read_mode: Media Link Off\n");
  } else {
    // The home-network PHY: 1 Mb/s, half duplex.
    *speed = 1;
    *duplex = 1;
    if (status & BMSR_LSTATUS)
      printf("amd79c901_read_mode:Media Link On 1mbps half-duplex \n");
    else
      printf("amd79c901_read_mode: Media Link Off\n");
  }
}

// Speed and duplex from the abilities in BMSR, best first; a PHY showing
// none of them is taken as 10 Mb/s half duplex, which every 10/100 link
// partner can carry.
void mode_from_bmsr(uint16_t status, int* speed, int* duplex) {
  *speed = 10;
  *duplex = 1;
  // These are the standard BMSR ability bits for 100 full, 100 half and 10 full. For example,
  // 0x2800 fails the first test and passes the second, giving 100 half.
  if (status & 0x4000) {
    *speed = 100;
    *duplex = 2;
  } else if (status & 0x2000) {
    *speed = 100;
  } else if (status & 0x1000) {
    *duplex = 2;
  }
}

void vt6103_read_mode(legacy_nic*, unsigned int phy, int* speed, int* duplex) {
  uint16_t status = sis900_mdio_read(phy, MII_BMSR);
  mode_from_bmsr(status, speed, duplex);
  // The link bit affects only the message; the mode has already been set from the abilities.
  if (status & BMSR_LSTATUS)
    printf("vt6103_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed),
           duplex_text(*duplex));
  else
    printf("vt6103_read_config_mode: Media Link Off\n");
}

void rtl8201_read_mode(legacy_nic*, unsigned int phy, int* speed, int* duplex) {
  uint16_t status = sis900_mdio_read(phy, MII_BMSR);
  mode_from_bmsr(status, speed, duplex);
  if (status & BMSR_LSTATUS)
    printf("rtl8201_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed),
           duplex_text(*duplex));
  else
    printf("rtl8201_read_config_mode: Media Link Off\n");
}

void ics1893_read_mode(legacy_nic*, unsigned int phy, int* speed, int* duplex) {
  uint16_t status = 0;
  // One register holds everything: bit 15 for speed, bit 14 for duplex and bit 0 for link. A value
  // of 0x8001 means 100 Mb/s, half duplex, link up.
  for (int i = 0; i < 2; i++) status = sis900_mdio_read(phy, 0x11);
  *speed = (status & 0x8000) ? 100 : 10;
  *duplex = (status & 0x4000) ? 2 : 1;
  if (status & 1)
    printf("ics1893_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed),
           duplex_text(*duplex));
  else
    printf("ics1893_read_mode: Media Link Off\n");
}

// Each row gives a name, the two identifier words and the mode routine. The second word is stored
// with its low four bits zero because the probe masks them off before comparing. The search ends
// at the row whose second word is zero; a zero first word is valid, as in the AMD rows.
constinit const sis900_phy sis900_phy_table[] = {
    {"SiS 900 Internal MII PHY", 0x001d, 0x8000, sis900_read_mode},
    {"SiS 7014 Physical Layer Solution", 0x0016, 0xf830, sis900_read_mode},
    {"SiS 900 on Foxconn 661 7MI", 0x0143, 0xbc70, sis900_read_mode},
    {"AMD 79C901 10BASE-T PHY", 0x0000, 0x6b70, amd79c901_read_mode},
    {"AMD 79C901 HomePNA PHY", 0x0000, 0x6b90, amd79c901_read_mode},
    {"ICS 1893 Integrated PHYceiver", 0x0015, 0xf440, ics1893_read_mode},
    {"RTL 8201 10/100Mbps Phyceiver", 0x0000, 0x8200, rtl8201_read_mode},
    {"VIA 6103 10/100Mbps Phyceiver", 0x0101, 0x8f20, vt6103_read_mode},
    {nullptr, 0, 0, nullptr},
};

// --- Receive filter ---

void filter_write(unsigned int word, uint16_t value) {
  // The write replaces the whole control register with the word's address, so callers must write
  // the enable or accept bits back once they have finished with the filter.
  reg_write(SIS900_RFCR, word << SIS900_RFCR_ADDR_SHIFT);
  reg_write(SIS900_RFDR, value);
}

uint16_t filter_read(unsigned int word) {
  reg_write(SIS900_RFCR, word << SIS900_RFCR_ADDR_SHIFT);
  return static_cast<uint16_t>(reg_read(SIS900_RFDR));
}

// --- Initialisation ---

void sis900_init(legacy_nic* nic) {
  // Interrupts and the receive filter are turned off before the reset. This routine needs sis.phy,
  // sis.revision, area and the station address to be set already, and it runs again from
  // sis900_disable.
  reg_write(SIS900_IER, 0);
  reg_write(SIS900_IMR, 0);
  reg_write(SIS900_RFCR, 0);
  reg_set(SIS900_CR, SIS900_CR_RESET | SIS900_CR_TXRESET | SIS900_CR_RXRESET);
  // Bounded: a reset that never reports completion leaves the wait after
  // as many reads as a working chip needs at most.
  uint32_t seen = 0;
  // Both completion bits are needed, but they may show up in different reads, so the loop gathers
  // them in seen.
  const uint32_t done = SIS900_ISR_TXRESET_DONE | SIS900_ISR_RXRESET_DONE;
  for (unsigned int i = 0; i < RESET_POLLS && (seen & done) != done; i++)
    seen |= reg_read(SIS900_ISR);

  reg_write(SIS900_CFG, (sis.revision > 0x8f || sis.revision == 3) ? 0x408 : 0x008);

  uint32_t saved = reg_read(SIS900_RFCR);
  reg_write(SIS900_RFCR, saved & ~SIS900_RFCR_ENABLE);
  // The filter is off while the address is changed. Words are little-endian: the first two bytes
  // 0x12, 0x34 are written as 0x3412.
  for (unsigned int i = 0; i < 3; i++) filter_write(i, load_le16(nic->node_addr + 2 * i));
  reg_write(SIS900_RFCR, saved | SIS900_RFCR_ENABLE);

  // A single transmit descriptor with no successor; zero status leaves it with the driver until
  // sis900_transmit fills it.
  store_le32(area->tx_desc + SIS900_DESC_LINK, 0);
  store_le32(area->tx_desc + SIS900_DESC_STATUS, 0);
  store_le32(area->tx_desc + SIS900_DESC_BUFFER, bus(area->tx_buf));
  for (unsigned int i = 0; i < SIS900_NUM_RX; i++) {
    uint8_t* d = area->rx_desc[i];
    // The modulo links the last descriptor back to the first, closing the ring.
    store_le32(d + SIS900_DESC_LINK, bus(area->rx_desc[(i + 1) % SIS900_NUM_RX]));
    store_le32(d + SIS900_DESC_STATUS, RX_ARMED);
    store_le32(d + SIS900_DESC_BUFFER, bus(area->rx_buf[i]));
  }
  // The descriptors must be visible in memory before the chip is told where they are.
  wmb();
  reg_write(SIS900_TXDP, bus(area->tx_desc));
  // The chip starts at descriptor 0, so polling has to start there too.
  sis.rx_index = 0;
  reg_write(SIS900_RXDP, bus(area->rx_desc[0]));

  // This test differs from the one for SIS900_CFG above: revision 0x91 gets 0x408 there but eight
  // hash words here.
  unsigned int hash_words = (sis.revision == 0x90 || sis.revision == 3) ? 16 : 8;
  // The multicast hash table starts at filter word 4; with all its bits set, no multicast frame is
  // turned away by its hash.
  for (unsigned int i = 0; i < hash_words; i++) filter_write(4 + i, 0xffff);
  reg_write(SIS900_RFCR, SIS900_RFCR_ACCEPT_ALL);

  int speed = 10, duplex = 1;
  sis.phy->read_mode(nic, sis.phy_addr, &speed, &duplex);
  // The mode read from the PHY is turned into the two configuration words. At 100 Mb/s full duplex
  // with SIS900_CFG_EDB clear, tx becomes 0xd0001030 and rx 0x10000020. They stay in force until
  // the next sis900_init.
  uint32_t tx = 0x10001000, rx = 0;
  if (reg_read(SIS900_CFG) & SIS900_CFG_EDB) {
    tx |= 0x00500000;
    rx |= 0x00500000;
  }
  if (speed == 1 || speed == 10) {
    rx |= 0x30;
    tx |= 0x10;
  } else {
    rx |= 0x20;
    tx |= 0x30;
  }
  if (duplex == 2) {
    tx |= 0xc0000000;
    rx |= 0x10000000;
  }
  reg_write(SIS900_TXCFG, tx);
  reg_write(SIS900_RXCFG, rx);
  // Reception starts last, once the ring, the filter and the configuration are in place.
  reg_set(SIS900_CR, SIS900_CR_RXE);
}

// --- Data path ---

int sis900_poll(legacy_nic* nic, int retrieve) {
  uint8_t* d = area->rx_desc[sis.rx_index];
  uint32_t status = shared32(d + SIS900_DESC_STATUS);
  // The value is discarded; the descriptor's status, read just before, decides whether a frame has
  // arrived.
  reg_read(SIS900_ISR);
  if (!(status & SIS900_OWN)) return 0;
  // With retrieve zero the descriptor is left as it is, so a later call finds the same frame.
  if (!retrieve) return 1;
  // The size comes from the chip and counts the CRC; a frame shorter than
  // a header or longer than the buffers is dropped like a corrupted one.
  uint32_t size = status & SIS900_SIZE_MASK;
  // Stays 0 for a dropped frame, whose descriptor is still re-armed and passed over below.
  int got = 0;
  if (status & SIS900_RX_ERRORS) {
    printf("sis900_poll: Corrupted packet received, buffer status = %X\n", status);
  } else if (size >= ETH_HLEN + SIS900_FCS_LEN && size - SIS900_FCS_LEN <= LEGACY_RX_BUFFER) {
    // The lower bound was tested first, so the subtraction cannot wrap. A 64-byte frame with its
    // four-byte CRC is delivered as 60 bytes.
    nic->packetlen = size - SIS900_FCS_LEN;
    memcpy(nic->packet, area->rx_buf[sis.rx_index], nic->packetlen);
    got = 1;
  }
  // The status write gives the buffer back to the chip, so it must come after the copy and the
  // buffer address; the second barrier puts it before the register write that follows.
  store_le32(d + SIS900_DESC_BUFFER, bus(area->rx_buf[sis.rx_index]));
  wmb();
  store_le32(d + SIS900_DESC_STATUS, RX_ARMED);
  wmb();
  // Advances after dropped frames too, otherwise the driver would wait on a descriptor the chip
  // has already left.
  sis.rx_index = (sis.rx_index + 1) % SIS900_NUM_RX;
  // Starts the receiver again in case it stopped for want of an armed descriptor.
  reg_set(SIS900_CR, SIS900_CR_RXE);
  return got;
}

void sis900_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                     const char* data) {
  // The old interface has no failure path: a frame larger than the
  // transmit buffer is not sent, so every length fits the 12-bit field.
  if (size > SIS900_BUF_LEN - ETH_HLEN) return;
  // The transmitter is turned off before its descriptor pointer is loaded again.
  reg_set(SIS900_CR, SIS900_CR_TXD);
  reg_write(SIS900_TXDP, bus(area->tx_desc));
  uint32_t len = static_cast<uint32_t>(legacy_nic_frame(nic, area->tx_buf, dest, type, size, data));
  uint8_t* d = area->tx_desc;
  store_le32(d + SIS900_DESC_BUFFER, bus(area->tx_buf));
  wmb();
  // Setting the ownership bit hands the frame over, so the frame and its address are written
  // first. The length shares this word, in its low bits.
  store_le32(d + SIS900_DESC_STATUS, SIS900_OWN | len);
  wmb();
  reg_set(SIS900_CR, SIS900_CR_TXE);

  uint64_t start = current_ticks();
  uint32_t status;
  // Waits until the chip clears the ownership bit or TX_TICKS have passed. The last status read is
  // kept for the messages below, which are the only report of a failure.
  while (((status = shared32(d + SIS900_DESC_STATUS)) & SIS900_OWN) &&
         current_ticks() - start < TX_TICKS)
    udelay(100);
  if (status & SIS900_OWN) printf("sis900_transmit: TX Timeout! Tx status %X.\n", status);
  if (status & SIS900_TX_ERRORS) printf("sis900_transmit: Transmit error, Tx status %X.\n", status);
  reg_write(SIS900_IMR, 0);
}

// Any action other than disable and enable is ignored.
void sis900_irq(legacy_nic*, legacy_irq_action action) {
  if (action == LEGACY_IRQ_DISABLE)
    reg_write(SIS900_IMR, 0);
  else if (action == LEGACY_IRQ_ENABLE)
    reg_write(SIS900_IMR, SIS900_IMR_ENABLED);
}

constinit legacy_nic_operations sis900_operations = {legacy_nic_connect_dummy, sis900_poll,
                                                     sis900_transmit, sis900_irq};

void free_area() {
  // The pointer is cleared afterwards, so a second call does nothing. The chip must have stopped
  // using the area by then.
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

// The station address from the EEPROM's words 8 to 10.
void eeprom_address(legacy_nic* nic) {
  // The low byte of a word comes first in the address: 0x3412 is stored as 0x12, 0x34.
  for (unsigned int i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, sis900_read_eeprom(8 + i));
}

// Picks the source of the address by chip revision, so sis.revision must be read beforehand. A
// false return makes the probe give up.
bool station_address(legacy_nic* nic) {
  if (sis.revision == 0x81) {
    printf("sis900_probe: Error MAC address not found\n");
    return false;
  }
  if (sis.revision >= 0x82 && sis.revision <= 0x90) {
    // The chip reloads its address from the EEPROM into the filter.
    uint32_t saved = reg_read(SIS900_RFCR);
    reg_write(SIS900_CR, saved | SIS900_CR_RELOAD);
    reg_write(SIS900_CR, 0);
    reg_write(SIS900_RFCR, saved & ~SIS900_RFCR_ENABLE);
    // The address is read back from filter words 0 to 2, the same words sis900_init writes, with
    // the filter turned off meanwhile.
    for (unsigned int i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, filter_read(i));
    reg_write(SIS900_RFCR, saved | SIS900_RFCR_ENABLE);
    return true;
  }
  if (sis.revision == 0x91) {
    // The EEPROM is shared with another function of the chipset: ask for it.
    printf("Alternate function\n");
    mear_out(SIS900_MEAR_EEREQ);
    bool granted = false;
    // Up to 2000 reads a microsecond apart, so the wait is about 2 ms plus the time of the reads.
    for (unsigned int i = 0; i < GRANT_POLLS && !granted; i++) {
      granted = reg_read(SIS900_MEAR) & SIS900_MEAR_EEGNT;
      if (!granted) udelay(1);
    }
    if (granted) eeprom_address(nic);
    // Written whether or not access was granted, so the request does not stay pending after a
    // timeout.
    mear_out(SIS900_MEAR_EEDONE);
    if (!granted) printf("sis900_probe: Error MAC address not found\n");
    return granted;
  }
  uint16_t signature = sis900_read_eeprom(0);
  // All zeros or all ones is what a data line stuck at one level would give, so neither counts as
  // a working EEPROM.
  if (signature == 0 || signature == 0xffff) {
    printf("sis900_probe: Error EERPOM read %hX\n", signature);
    printf("sis900_probe: Error MAC address not found\n");
    return false;
  }
  eeprom_address(nic);
  return true;
}

}  // namespace

// Returns 1 on success and 0 on failure. The area is allocated as the last step that can fail, so
// no earlier return has memory to release.
int sis900_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  // Clears sis.phy as well, which the test after the PHY scan relies on.
  memset(&sis, 0, sizeof(sis));
  sis.ioaddr = static_cast<uint16_t>(pci->ioaddr);
  nic->ioaddr = sis.ioaddr;
  nic->irqno = 0;
  pci_write_config_dword(pci, 0x40, 0);
  pci_enable_device(pci);
  // Offset 8 in PCI configuration space is the revision ID; the address lookup and sis900_init
  // both branch on it.
  pci_read_config_byte(pci, 0x08, &sis.revision);

  if (!station_address(nic)) return 0;
  if (sis.revision == 0x84) reg_set(SIS900_CR, SIS900_CR_REV84);

  for (unsigned int addr = 0; addr < MII_MAX_PHY; addr++) {
    uint16_t status = sis900_mdio_read(addr, MII_BMSR);
    // All zeros or all ones means no PHY answers at this address.
    if (status == 0 || status == 0xffff) continue;
    uint16_t id2 = sis900_mdio_read(addr, MII_PHYSID1);
    // The low four bits hold the PHY's revision and are dropped, so 0x8201 matches the 0x8200 row.
    uint16_t id3 = static_cast<uint16_t>(sis900_mdio_read(addr, 3) & 0xfff0);
    for (const sis900_phy* row = sis900_phy_table; row->id3; row++) {
      if (row->id2 == id2 && row->id3 == id3) {
        printf("sis900_probe: %s transceiver found at address %d.\n", row->name, addr);
        sis.phy = row;
        sis.phy_addr = addr;
        // Leaves only the table search; the scan goes on, so with known PHYs at addresses 1 and 3
        // the one at 3 is used.
        break;
      }
    }
  }
  if (!sis.phy) {
    printf("sis900_probe: No MII transceivers found!\n");
    return 0;
  }
  printf("sis900_probe: Using %s as default\n", sis.phy->name);

  // The descriptors carry 32-bit bus addresses.
  area = static_cast<sis900_area*>(dma_alloc32(&pci->dma, &area_map, sizeof(sis900_area), 16));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));
  sis900_init(nic);
  nic->nic_op = &sis900_operations;
  nic->rx_frames = SIS900_NUM_RX;
  return 1;
}

void sis900_disable(legacy_nic* nic, void*) {
  // Resets the chip and its rings while the area still exists. It also turns the receiver back on,
  // so the writes below must follow it and come before the area is freed.
  if (area) sis900_init(nic);
  reg_write(SIS900_IMR, 0);
  reg_write(SIS900_IER, 0);
  reg_set(SIS900_CR, SIS900_CR_TXD | SIS900_CR_RXD);
  free_area();
}

// --- PCI binding ---

static constexpr auto sis900_set_drvdata = legacy_pci_set_drvdata;
static constexpr auto sis900_get_drvdata = legacy_pci_get_drvdata;

static int sis900_pci_probe(pci_device* pci) {
  // sis900_disable is handed over together with the probe routine, and removal below uses the same
  // one.
  return legacy_nic_probe(pci, sis900_set_drvdata, &pci->dev, sis900_probe, sis900_disable);
}

static void sis900_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, sis900_get_drvdata, sis900_disable);
}

// Both devices take the same path; differences are handled at run time by chip revision and PHY
// identifier.
static const pci_device_id sis900_ids[] = {
    {"sis900", 0x1039, 0x0900, 0},
    {"sis7016", 0x1039, 0x7016, 0},
};

static constinit pci_driver sis900_driver = {sis900_ids, array_size(sis900_ids), 0, 0,
                                             sis900_pci_probe, sis900_pci_remove};
PCI_DRIVER(sis900_driver, ZT_PCI_SIS900);

}  // namespace zuvo
