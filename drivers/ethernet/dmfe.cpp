// Davicom DM910x driver, the second of the two.
#include "drivers/ethernet/dmfe.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Each transmit descriptor has a buffer of its own, so frames in flight
// never share bytes; the setup frame uses the buffer of its descriptor.
struct dmfe_area {
  // The transmit ring opens the block, so it takes on the 32-byte alignment requested in
  // dmfe_probe.
  uint8_t tx_ring[DMFE_NUM_TX * DMFE_DESC_LEN];
  uint8_t rx_ring[DMFE_NUM_RX * DMFE_DESC_LEN];
  uint8_t tx_buf[DMFE_NUM_TX][DMFE_TX_BUF];
  uint8_t rx_buf[DMFE_NUM_RX][DMFE_RX_SLOT];
};

struct dmfe_state {
  uint16_t ioaddr;
  uint16_t vendor, device;
  // Holds the whole configuration dword, not just the revision byte.
  uint32_t revision;
  // Register values chosen by dmfe_probe and dmfe_media, then written by dmfe_reset_chip and
  // dmfe_rings.
  uint32_t csr0, csr6, csr15;
  int check_mode;
  uint8_t media_mode;
  // The next descriptor to examine and the next to fill; both wrap at the size of their ring.
  unsigned int rx_index, tx_index;
  uint16_t srom[DMFE_SROM_WORDS];
};

constinit dmfe_state dm = {};
constinit dmfe_area* area = nullptr;
constinit dma_mapping area_map = {};

// Compared with the full dword, where PCI puts the class code above the revision: 0x02000030 is
// Ethernet class 0x020000, revision 0x30.
constexpr uint32_t REVISION_NEW = 0x02000030;
constexpr uint32_t REVISION_9102A = 0x02000031;
constexpr uint64_t WAIT_US = 20000;

uint16_t port(uint32_t reg) { return static_cast<uint16_t>(dm.ioaddr + reg); }
uint32_t csr_read(uint32_t reg) { return inl(port(reg)); }
void csr_write(uint32_t reg, uint32_t v) { outl(v, port(reg)); }

uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }
uint8_t* tx_desc(unsigned int i) { return area->tx_ring + i * DMFE_DESC_LEN; }
uint8_t* rx_desc(unsigned int i) { return area->rx_ring + i * DMFE_DESC_LEN; }
// Bytes are numbered low half first: byte 34 is the low half of word 17 and byte 35 its high half.
uint8_t srom_byte(unsigned int i) { return static_cast<uint8_t>(dm.srom[i / 2] >> (8 * (i % 2))); }

uint32_t shared32(const uint8_t* p) {
  // Orders this load after earlier reads, so a polling loop takes its samples in sequence.
  rmb();
  return load_le32(p);
}

// --- Serial ROM ---

void srom_out(uint32_t v) {
  csr_write(DMFE_CSR9, v);
  // Gives each level on the ROM lines time to settle before the next change or sample.
  udelay(5);
}

// Sends 11 command bits, highest first, and then collects 16 data bits. For word 17 the command is
// 0x191, sent as 00110010001.
uint16_t srom_read_word(unsigned int word) {
  srom_out(0x4800);
  srom_out(0x4801);
  uint32_t command = word | 0x180;
  for (int bit = 10; bit >= 0; bit--) {
    uint32_t b = ((command >> bit) & 1) << 2;
    srom_out(0x4801 | b);
    srom_out(0x4803 | b);
  }
  srom_out(0x4801);
  uint16_t value = 0;
  for (int bit = 0; bit < 16; bit++) {
    srom_out(0x4803);
    // Sampled while the clock is high, after the delay in srom_out.
    uint32_t v = csr_read(DMFE_CSR9);
    value = static_cast<uint16_t>(value << 1 | ((v >> 3) & 1));
    srom_out(0x4801);
  }
  srom_out(0x4800);
  return value;
}

// --- MII management: the DM9132's port window, CSR9 on the others ---

void mii_out(uint32_t v) {
  csr_write(DMFE_CSR9, v);
  udelay(1);
}

// The data level is held across the whole clock pulse: set with the clock low, kept through high,
// and low again.
void mii_bit(uint32_t bit) {
  uint32_t b = bit ? 0x20000 : 0;
  mii_out(b);
  mii_out(b | 0x10000);
  mii_out(b);
}

// Highest bit first: the value 0x5 with a count of 4 goes out as 0, 1, 0, 1.
void mii_bits(uint32_t value, int count) {
  for (int i = count - 1; i >= 0; i--) mii_bit((value >> i) & 1);
}

void mii_header(uint32_t opcode, unsigned int reg) {
  // The run of ones lets the PHY find the start of the frame; the MII standard asks for at least
  // 32.
  for (int i = 0; i < 35; i++) mii_bit(1);
  mii_bits(opcode, 4);
  mii_bits(DMFE_PHY, 5);
  mii_bits(reg, 5);
}

// Registers lie four bytes apart: register 4 is 16 bytes into the window.
uint16_t phy_window(unsigned int reg) { return port(DMFE_PHY_WINDOW + 4 * reg); }

// A DM9132 takes the value in one port write. On the other devices it is clocked out bit by bit,
// with the turnaround bits 1 and 0 ahead of the data.
void phy_write(unsigned int reg, uint16_t value) {
  if (dm.device == 0x9132) {
    outw(value, phy_window(reg));
    return;
  }
  mii_header(0x5, reg);  // start, write
  mii_bits(0x2, 2);
  mii_bits(value, 16);
}

uint16_t phy_read(unsigned int reg) {
  if (dm.device == 0x9132) return inw(phy_window(reg));
  mii_header(0x6, reg);  // start, read
  // One clock without driven data for the turnaround; after it, each bit is read from bit 19 while
  // the clock is high.
  mii_out(0x50000);
  mii_out(0x40000);
  uint16_t value = 0;
  for (int i = 0; i < 16; i++) {
    mii_out(0x50000);
    uint32_t v = csr_read(DMFE_CSR9);
    value = static_cast<uint16_t>(value << 1 | ((v >> 19) & 1));
    mii_out(0x40000);
  }
  return value;
}

// --- Reset, media, rings ---

void dmfe_reset_chip() {
  // Writes the reset bit, waits, then restores the bus mode. dm.csr0 must be chosen before this is
  // called.
  csr_write(DMFE_CSR0, 1);
  udelay(100);
  csr_write(DMFE_CSR0, dm.csr0);
  udelay(5);
}

// Serial ROMs of layout version 0x14 name the media mode (byte 34) and
// the general-purpose line set-up (byte 35, bits 0 and 1 into CSR15 bits
// 4 and 5); any other ROM means autonegotiation and CSR15 6.
void dmfe_media() {
  dm.media_mode = DMFE_AUTO;
  dm.csr15 = 6;
  if (srom_byte(18) == 0x14) {
    uint8_t mode = srom_byte(34) & 0x0f;
    // Other values in the low four bits leave the mode at DMFE_AUTO.
    if (mode == DMFE_10MHF || mode == DMFE_100MHF || mode == DMFE_10MFD || mode == DMFE_100MFD)
      dm.media_mode = mode;
    // With byte 35 equal to 2, the shift gives 0x20 and CSR15 ends up as 0x26.
    dm.csr15 |= (srom_byte(35) & 3u) << 4;
  }
}

// Builds the value for PHY register 4. The low 1 is the 802.3 selector, and 0x20, 0x40, 0x80 and
// 0x100 offer 10 half, 10 full, 100 half and 100 full. A fixed mode offers one of them; the
// default, 0x01e1, offers all four.
uint16_t advertisement(uint8_t mode) {
  switch (mode) {
    case DMFE_10MHF: return 0x0021;
    case DMFE_10MFD: return 0x0041;
    case DMFE_100MHF: return 0x0081;
    case DMFE_100MFD: return 0x0101;
    default: return 0x01e1;
  }
}

// Prepares the PHY and starts negotiation. It needs dm.media_mode, so dmfe_media runs first.
void dmfe_phy() {
  uint16_t id = phy_read(3);
  if ((id == 0xb900 || id == 0xb901) && phy_read(31) == 0x4404) {  // a home-network PHY
    phy_write(16, id == 0xb901 ? 5 : 0x1005);
    // The addition is cut to one byte before the top bits are set: a reading of 0x00fe gives 0x01,
    // written as 0xf001.
    phy_write(25, static_cast<uint16_t>(((phy_read(24) + 3) & 0xff) | 0xf000));
  }
  if (dm.device == 0x9009) {
    csr_write(DMFE_CSR12, 0x80);
    mdelay(300);
    csr_write(DMFE_CSR12, 0);
  } else {
    csr_write(DMFE_CSR12, 0x180);
  }
  // The offer has to be in place before register 0 is written, because 0x1200 enables and restarts
  // autonegotiation with whatever register 4 holds.
  phy_write(4, advertisement(dm.media_mode));
  bool dm9102a = dm.device == 0x9102 && dm.revision == REVISION_9102A;
  phy_write(0, dm9102a ? 0x1800 : 0x1200);
}

// Builds both rings, hands over their addresses, sends the setup frame where one is used, and
// starts the controller last. The station address must already be in nic->node_addr.
void dmfe_rings(legacy_nic* nic) {
  for (unsigned int i = 0; i < DMFE_NUM_TX; i++) {
    uint8_t* d = tx_desc(i);
    store_le32(d + 0, 0);
    store_le32(d + 4, DMFE_TX_INIT);
    store_le32(d + 8, bus(area->tx_buf[i]));
    // The last descriptor links back to the first, closing the ring.
    store_le32(d + 12, bus(tx_desc((i + 1) % DMFE_NUM_TX)));
  }
  for (unsigned int i = 0; i < DMFE_NUM_RX; i++) {
    uint8_t* d = rx_desc(i);
    store_le32(d + 4, DMFE_RX_CONTROL);
    store_le32(d + 8, bus(area->rx_buf[i]));
    store_le32(d + 12, bus(rx_desc((i + 1) % DMFE_NUM_RX)));
    // Written after the other words, so a descriptor is complete by the time the controller may
    // use it.
    store_le32(d + 0, DMFE_OWN);
  }
  dm.tx_index = dm.rx_index = 0;
  // Pushes the ring contents out before the controller is given their addresses.
  wmb();
  csr_write(DMFE_CSR3, bus(rx_desc(0)));
  csr_write(DMFE_CSR4, bus(tx_desc(0)));
  csr_write(DMFE_CSR6, dm.csr6);

  // A DM9132 skips the setup frame, so its first data frame uses descriptor 0.
  if (dm.device != 0x9132) {
    uint8_t* setup = area->tx_buf[0];
    memset(setup, 0xff, DMFE_SETUP_LEN);
    for (int i = 0; i < 3; i++) {
      // Two address bytes go at the start of each four-byte group, at offsets 0, 4 and 8; the
      // bytes left at 0xff form broadcast entries.
      setup[4 * i] = nic->node_addr[2 * i];
      setup[4 * i + 1] = nic->node_addr[2 * i + 1];
    }
    uint8_t* d = tx_desc(0);
    store_le32(d + 4, DMFE_SETUP_CONTROL);
    wmb();
    store_le32(d + 0, DMFE_OWN);
    wmb();
    // Turns on the transmitter for the setup frame; the full start value follows at the end, once
    // this frame has had its time.
    csr_write(DMFE_CSR6, csr_read(DMFE_CSR6) | 0x2000);
    csr_write(DMFE_CSR1, 1);
    // Checks every 10 microseconds, up to 2000 times, then goes on either way.
    for (uint64_t t = 0; (shared32(d) & DMFE_OWN) && t < WAIT_US; t += 10) udelay(10);
    // Descriptor 0 was used by the setup frame, so data frames begin at 1.
    dm.tx_index = 1;
  }
  csr_write(DMFE_CSR7, DMFE_CSR7_MASK);
  csr_write(DMFE_CSR15, dm.csr15);
  csr_write(DMFE_CSR6, csr_read(DMFE_CSR6) | DMFE_CSR6_START);
}

// --- Operations ---

void rx_recycle() {
  // Call it after the frame has been copied, because the controller may overwrite the buffer as
  // soon as it owns the descriptor.
  wmb();
  store_le32(rx_desc(dm.rx_index), DMFE_OWN);
  wmb();
  dm.rx_index = (dm.rx_index + 1) % DMFE_NUM_RX;
}

// Returns 1 when a frame is waiting or was copied, 0 when there is none or it was dropped. With
// retrieve zero nothing is consumed, so the same frame is seen again next time.
int dmfe_poll(legacy_nic* nic, int retrieve) {
  uint8_t* d = rx_desc(dm.rx_index);
  uint32_t status = shared32(d);
  if (status & DMFE_OWN) return 0;
  if (!retrieve) return 1;
  // Both marks must be present, meaning the whole frame lies in this one buffer; a piece of a
  // longer frame is dropped.
  if ((status & (DMFE_RX_FIRST | DMFE_RX_LAST)) != (DMFE_RX_FIRST | DMFE_RX_LAST)) {
    printf("strange Packet\n");
    rx_recycle();
    return 0;
  }
  if (status & DMFE_RX_ERROR) {
    // Handed back too, so the ring goes on past an errored frame.
    printf("Error\n");
    rx_recycle();
    return 0;
  }
  if (dm.check_mode == 1) printf("Silly check mode\n");
  // The length comes from the controller: a frame that cannot hold a
  // header and CRC, or overruns the wrapper's buffer, is dropped.
  uint32_t len = (status >> 16) & 0x3fff;
  int got = 0;
  // The lower bound is tested first, so subtracting the CRC cannot wrap below zero. A reported
  // length of 64 hands 60 bytes to the wrapper.
  if (len >= ETH_HLEN + DMFE_FCS_LEN && len - DMFE_FCS_LEN <= LEGACY_RX_BUFFER) {
    nic->packetlen = len - DMFE_FCS_LEN;
    memcpy(nic->packet, area->rx_buf[dm.rx_index], nic->packetlen);
    got = 1;
  }
  rx_recycle();
  return got;
}

// Queues the frame and returns without waiting for it to leave, which works because each
// descriptor has its own buffer.
void dmfe_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                   const char* data) {
  // The old interface has no failure path: a frame too large for its
  // buffer, or for a descriptor the controller still holds, is not sent.
  if (size > DMFE_TX_BUF - ETH_HLEN) return;
  uint8_t* d = tx_desc(dm.tx_index);
  if (shared32(d) & DMFE_OWN) return;
  // Interrupts are masked while the frame is queued. Both early returns come before this line, so
  // neither leaves them masked.
  csr_write(DMFE_CSR7, 0);
  uint8_t* buf = area->tx_buf[dm.tx_index];
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, data, size);
  uint32_t len = size + ETH_HLEN;
  if (len < LEGACY_MIN_FRAME) {
    // Short frames are filled with zeros, which also keeps bytes of an earlier frame in this
    // buffer from going out.
    memset(buf + len, 0, LEGACY_MIN_FRAME - len);
    len = LEGACY_MIN_FRAME;
  }
  // Replaces the whole control word, so nothing of the setup frame's value remains when descriptor
  // 0 is used again.
  store_le32(d + 4, len | DMFE_TX_CONTROL);
  // Length and data must be visible before ownership passes, and ownership before the poll demand
  // below.
  wmb();
  store_le32(d + 0, DMFE_OWN);
  wmb();
  csr_write(DMFE_CSR1, 1);
  csr_write(DMFE_CSR7, DMFE_CSR7_MASK);
  dm.tx_index = (dm.tx_index + 1) % DMFE_NUM_TX;
}

constinit legacy_nic_operations dmfe_operations = {legacy_nic_connect_dummy, dmfe_poll,
                                                   dmfe_transmit, legacy_nic_irq_dummy};

}  // namespace

// Returns 1 with the adapter running, or 0 without an I/O address or DMA memory. State is cleared
// first, and the port base is set before the ROM is read.
int dmfe_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  memset(&dm, 0, sizeof(dm));
  dm.ioaddr = static_cast<uint16_t>(pci->ioaddr);
  dm.vendor = pci->vendor;
  dm.device = pci->device;
  nic->ioaddr = dm.ioaddr;
  nic->irqno = 0;
  printf("dmfe.c: Found %s Vendor=0x%hX Device=0x%hX\n", pci->id ? pci->id->name : "",
         dm.vendor, dm.device);
  pci_read_config_dword(pci, PCI_REVISION, &dm.revision);
  uint32_t unused;
  pci_read_config_dword(pci, 0x50, &unused);
  for (unsigned int i = 0; i < DMFE_SROM_WORDS; i++) dm.srom[i] = srom_read_word(i);
  // ROM words 10 to 12 give the six address bytes, low byte of each word first.
  for (unsigned int i = 0; i < ETH_ALEN / 2; i++) store_le16(nic->node_addr + 2 * i, dm.srom[10 + i]);
  pci_enable_device(pci);

  area = static_cast<dmfe_area*>(dma_alloc(&pci->dma, &area_map, sizeof(dmfe_area), 32));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));

  if (dm.device == 0x9132 || dm.revision >= REVISION_NEW) {
    dm.csr0 = 0x00e00000;
    dm.csr6 = 0x00084000;
    dm.check_mode = 4;
  } else {
    dm.csr0 = 0;
    dm.csr6 = 0x00280000;
    dm.check_mode = 1;
  }
  // The order matters: the reset uses csr0, dmfe_media decodes the ROM copy, dmfe_phy uses the
  // chosen mode, and dmfe_rings uses csr6, csr15 and the station address.
  dmfe_reset_chip();
  dmfe_media();
  dmfe_phy();
  dmfe_rings(nic);
  nic->nic_op = &dmfe_operations;
  nic->rx_frames = DMFE_NUM_RX;
  return 1;
}

void dmfe_disable(legacy_nic*, void*) {
  // The chip is reset before the DMA block is freed, so that it no longer works on the rings. The
  // write of 0x8000 then resets the PHY through its control register.
  csr_write(DMFE_CSR0, 1);
  udelay(5);
  phy_write(0, 0x8000);
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

// --- PCI binding ---

static void dmfe_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* dmfe_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

// Hands the wrapper the probe and disable callbacks; dmfe_pci_remove passes the same disable
// callback for teardown.
static int dmfe_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, dmfe_set_drvdata, &pci->dev, dmfe_probe, dmfe_disable);
}

static void dmfe_pci_remove(pci_device* pci) { legacy_nic_remove(pci, dmfe_get_drvdata, dmfe_disable); }

// The same vendor and device pairs appear in davicom.cpp, so the two drivers cover the same
// hardware.
static const pci_device_id dmfe_ids[] = {
    {"dmfe9100", 0x1282, 0x9100, 0},
    {"dmfe9102", 0x1282, 0x9102, 0},
    {"dmfe9009", 0x1282, 0x9009, 0},
    {"dmfe9132", 0x1282, 0x9132, 0},
};

constinit pci_driver dmfe_driver = {dmfe_ids, array_size(dmfe_ids), 0, 0, dmfe_pci_probe,
                                    dmfe_pci_remove};
PCI_DRIVER(dmfe_driver, ZT_PCI_DAVICOM_DMFE);

}  // namespace zuvo
