// Davicom DM910x driver.
#include "drivers/ethernet/davicom.h"

#include "core/byteorder.h"
#include "core/dma.h"
#include "core/lib/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

namespace {

// Drives one DM910x controller by polling, with both descriptor rings and their buffers in a
// single DMA block. davicom_probe sets the port base, allocates the block and reads the station
// address from the serial ROM before davicom_reset, which needs all three. The reset builds the
// rings, chooses an operating mode from the PHY and sends a setup frame. After that, poll and
// transmit trade descriptors with the controller through the own bit. Transmit waits for its
// descriptor to come back because both descriptors point at one buffer, and disable stops the
// controller before the block is freed.
struct davicom_area {
  uint8_t tx_ring[DAVICOM_NUM_TX * DAVICOM_DESC_LEN];
  uint8_t rx_ring[DAVICOM_NUM_RX * DAVICOM_DESC_LEN];
  uint8_t tx_buf[DAVICOM_BUF_LEN];
  uint8_t rx_buf[DAVICOM_NUM_RX][DAVICOM_BUF_LEN];
};

struct davicom_state {
  uint16_t ioaddr;
  uint16_t vendor, device;
  unsigned int rx_index, tx_index;
  uint16_t srom[DAVICOM_SROM_WORDS];
};

constinit davicom_state dm = {};
// Null whenever no DMA block is held; davicom_disable puts it back to null.
constinit davicom_area* area = nullptr;
constinit dma_mapping area_map = {};

constexpr uint64_t RESET_TICKS = 1024;
constexpr uint64_t WAIT_TICKS = 2048;

uint16_t port(uint32_t reg) { return static_cast<uint16_t>(dm.ioaddr + reg); }
uint32_t csr_read(uint32_t reg) { return inl(port(reg)); }
void csr_write(uint32_t reg, uint32_t v) { outl(v, port(reg)); }

// Valid for addresses inside the mapped block. The result is cut to 32 bits, the width of the
// descriptor words and ring registers.
uint32_t bus(const void* p) { return static_cast<uint32_t>(dma_address(&area_map, p)); }
uint8_t* tx_desc(unsigned int i) { return area->tx_ring + i * DAVICOM_DESC_LEN; }
uint8_t* rx_desc(unsigned int i) { return area->rx_ring + i * DAVICOM_DESC_LEN; }

// The barrier keeps this load from being ordered ahead of earlier ones, which matters when a
// descriptor is read over and over.
uint32_t shared32(const uint8_t* p) {
  rmb();
  return load_le32(p);
}

void wait_ticks(uint64_t ticks) {
  // Comparing elapsed ticks rather than a deadline stays correct if the counter wraps.
  uint64_t start = current_ticks();
  while (current_ticks() - start < ticks) udelay(100);
}

// Waits a bounded time for the controller to give a descriptor back.
void wait_released(const uint8_t* desc) {
  uint64_t start = current_ticks();
  while ((shared32(desc + DAVICOM_DESC_STATUS) & DAVICOM_OWN) && current_ticks() - start < WAIT_TICKS)
    udelay(100);
}

// --- Serial ROM ---

void srom_out(uint32_t v) {
  // The value read back is dropped; the read puts a bus cycle between one pin change and the next.
  csr_write(DAVICOM_CSR9, v);
  csr_read(DAVICOM_CSR9);
}

// Shifts out an 11-bit command, highest bit first, then shifts in 16 data bits. 0x180 places 110
// ahead of a six-bit word number, so word 10 goes out as 00110001010. A word number of 64 or more
// would spill into the command bits.
uint16_t srom_read_word(unsigned int word) {
  srom_out(0x4800);
  srom_out(0x4801);
  uint32_t command = word | 0x180;
  for (int bit = 10; bit >= 0; bit--) {
    uint32_t b = ((command >> bit) & 1) << 2;
    // The data bit is set up with the clock low and held while the clock (0x2) goes high.
    srom_out(0x4801 | b);
    srom_out(0x4803 | b);
  }
  srom_out(0x4801);
  uint16_t value = 0;
  for (int bit = 0; bit < 16; bit++) {
    csr_write(DAVICOM_CSR9, 0x4803);
    csr_read(DAVICOM_CSR9);
    uint32_t v = csr_read(DAVICOM_CSR9);
    // Data arrives on bit 3 of the register, highest bit first.
    value = static_cast<uint16_t>(value << 1 | ((v >> 3) & 1));
    csr_write(DAVICOM_CSR9, 0x4801);
  }
  csr_write(DAVICOM_CSR9, 0x4800);
  return value;
}

// --- MII management, PHY address 1 ---

void mii_bit(uint32_t bit) {
  // One bit takes three writes: data with the clock low, clock high, clock low again. The data
  // line does not move while the clock is high.
  uint32_t b = bit ? 0x20000 : 0;
  srom_out(b);
  srom_out(b | 0x10000);
  srom_out(b);
}

void mii_bits(uint32_t value, int count) {
  for (int i = count - 1; i >= 0; i--) mii_bit((value >> i) & 1);
}

// Sends a preamble of ones, two more than the 32 the MII standard asks for, then start and opcode
// as one four-bit group: 0x5 is 01 01 for a write, 0x6 is 01 10 for a read.
void mii_header(uint32_t opcode, unsigned int reg) {
  for (int i = 0; i < 34; i++) mii_bit(1);
  mii_bits(opcode, 4);
  mii_bits(DAVICOM_PHY, 5);
  mii_bits(reg, 5);
}

void mii_write(unsigned int reg, uint16_t value) {
  mii_header(0x5, reg);  // start, write
  // The turnaround: a write drives the bits 1 and 0 between the register number and the data.
  mii_bits(0x2, 2);
  mii_bits(value, 16);
}

uint16_t mii_read(unsigned int reg) {
  mii_header(0x6, reg);  // start, read
  // A read gives the turnaround one clock without driving data, then takes 16 bits from bit 19
  // while the clock is high.
  csr_write(DAVICOM_CSR9, 0x50000);
  csr_read(DAVICOM_CSR9);
  csr_read(DAVICOM_CSR9);
  csr_write(DAVICOM_CSR9, 0x40000);
  uint16_t value = 0;
  for (int i = 0; i < 16; i++) {
    csr_write(DAVICOM_CSR9, 0x50000);
    csr_read(DAVICOM_CSR9);
    uint32_t v = csr_read(DAVICOM_CSR9);
    value = static_cast<uint16_t>(value << 1 | ((v >> 19) & 1));
    csr_write(DAVICOM_CSR9, 0x40000);
  }
  return value;
}

// --- Reset ---

void davicom_reset(legacy_nic* nic) {
  // Receiver and transmitter are stopped first, so the rings can be rewritten without the
  // controller working through them.
  csr_write(DAVICOM_CSR6, csr_read(DAVICOM_CSR6) & ~(DAVICOM_CSR6_RX | DAVICOM_CSR6_TX));
  csr_write(DAVICOM_CSR0, 1);
  wait_ticks(RESET_TICKS);
  csr_write(DAVICOM_CSR0, 0xc00000);

  for (unsigned int i = 0; i < DAVICOM_NUM_TX; i++) {
    uint8_t* d = tx_desc(i);
    store_le32(d + DAVICOM_DESC_STATUS, 0);
    store_le32(d + DAVICOM_DESC_CONTROL, DAVICOM_TX_CONTROL);
    store_le32(d + DAVICOM_DESC_BUFFER, bus(area->tx_buf));
    // The modulo closes the ring: descriptor 1 points back to descriptor 0.
    store_le32(d + DAVICOM_DESC_NEXT, bus(tx_desc((i + 1) % DAVICOM_NUM_TX)));
  }
  // The setup frame is built in the transmit buffer. Each four-byte group carries two address
  // bytes at its start: 00:11:22:33:44:55 puts 00 11 at offset 0, 22 33 at 4 and 44 55 at 8. The
  // rest stays 0xff, which reads as the broadcast address.
  uint8_t* setup = area->tx_buf;
  memset(setup, 0xff, DAVICOM_SETUP_LEN);
  for (int i = 0; i < 3; i++) {
    setup[4 * i] = nic->node_addr[2 * i];
    setup[4 * i + 1] = nic->node_addr[2 * i + 1];
  }
  dm.tx_index = dm.rx_index = 0;

  for (unsigned int i = 0; i < DAVICOM_NUM_RX; i++) {
    uint8_t* d = rx_desc(i);
    store_le32(d + DAVICOM_DESC_CONTROL, DAVICOM_RX_CONTROL);
    store_le32(d + DAVICOM_DESC_BUFFER, bus(area->rx_buf[i]));
    store_le32(d + DAVICOM_DESC_NEXT, bus(rx_desc((i + 1) % DAVICOM_NUM_RX)));
    // Ownership is written last, once the descriptor's other words are filled in.
    store_le32(d + DAVICOM_DESC_STATUS, DAVICOM_OWN);
  }
  // The rings must be in memory before the controller learns where they are.
  wmb();
  csr_write(DAVICOM_CSR3, bus(rx_desc(0)));
  csr_write(DAVICOM_CSR4, bus(tx_desc(0)));
  csr_write(DAVICOM_CSR6, 0x200000);

  uint32_t mode;
  if (dm.device == 0x9009) {
    mii_write(0, 0);
    mode = 0x200000;
  } else {
    uint64_t start = current_ticks();
    bool ready = false;
    // Bits 0x20 and 0x04 of PHY register 1 are autonegotiation complete and link up. Both must be
    // set, or the wait runs out and mode 0x240000 is used, which also opens the home-network check
    // below.
    while (!(ready = (mii_read(1) & 0x24) == 0x24) && current_ticks() - start < WAIT_TICKS)
      mdelay(10);
    if (ready)
      mode = (mii_read(17) & 0xa000) ? 0x200200 : 0x200000;
    else
      mode = 0x240000;
  }
  csr_write(DAVICOM_CSR6, mode);

  if ((mode & 0x40000) && (mii_read(3) & 0xfff0) == 0xb900) {  // a home-network PHY
    if (mii_read(31) == 0x4404) {
      mii_write(16, mii_read(3) == 0xb901 ? 5 : 0x1005);
      // The sum is cut to its low byte before the top bits go in: 0x10fe plus 3 gives 0x01,
      // written as 0xf001.
      mii_write(25, static_cast<uint16_t>(((mii_read(24) + 3) & 0xff) | 0xf000));
    } else {
      mii_write(16, 5);
      mii_write(25, static_cast<uint16_t>((mii_read(25) & 0xff00) + 2));
    }
  }

  uint8_t* d = tx_desc(dm.tx_index);
  // The low bits of DAVICOM_SETUP_CONTROL, 0xc0, are the frame length of 192 bytes.
  store_le32(d + DAVICOM_DESC_CONTROL,
             (load_le32(d + DAVICOM_DESC_CONTROL) & DAVICOM_TX_KEEP) | DAVICOM_SETUP_CONTROL);
  // The first barrier makes the control word visible before ownership passes; the second makes
  // ownership visible before the controller is told to look.
  wmb();
  store_le32(d + DAVICOM_DESC_STATUS, DAVICOM_OWN);
  wmb();
  csr_write(DAVICOM_CSR6, csr_read(DAVICOM_CSR6) | DAVICOM_CSR6_TX);
  csr_write(DAVICOM_CSR1, 0);
  wait_released(d);
  dm.tx_index = (dm.tx_index + 1) % DAVICOM_NUM_TX;

  // Reception starts after the wait for the setup frame, so that the address filter comes first.
  csr_write(DAVICOM_CSR6, csr_read(DAVICOM_CSR6) | DAVICOM_CSR6_RX);
  csr_write(DAVICOM_CSR2, 0);
}

// Returns 1 when a frame is waiting or was copied, 0 otherwise. With retrieve zero the frame stays
// in the ring for a later call.
int davicom_poll(legacy_nic* nic, int retrieve) {
  uint8_t* d = rx_desc(dm.rx_index);
  uint32_t status = shared32(d + DAVICOM_DESC_STATUS);
  if (status & DAVICOM_OWN) return 0;
  if (!retrieve) return 1;
  // The length comes from the controller and the CRC stays in the packet
  // where the wrapper's buffer has room for it; a full-size frame loses
  // it. A frame outside the buffers is dropped like an errored one.
  uint32_t len = (status >> DAVICOM_RX_LENGTH_SHIFT) & DAVICOM_RX_LENGTH_MASK;
  if (len > LEGACY_RX_BUFFER && len <= LEGACY_RX_BUFFER + DAVICOM_FCS_LEN) len = LEGACY_RX_BUFFER;
  int got = 0;
  if (!(status & DAVICOM_RX_ERROR) && len >= ETH_HLEN && len <= LEGACY_RX_BUFFER) {
    nic->packetlen = len;
    memcpy(nic->packet, area->rx_buf[dm.rx_index], len);
    got = 1;
  }
  wmb();
  // The descriptor goes back after the copy, because the controller may refill the buffer once it
  // owns it. Dropped frames take this path too, so the ring keeps moving.
  store_le32(d + DAVICOM_DESC_STATUS, DAVICOM_OWN);
  wmb();
  dm.rx_index = (dm.rx_index + 1) % DAVICOM_NUM_RX;
  return got;
}

void davicom_transmit(legacy_nic* nic, const char* dest, unsigned int type, unsigned int size,
                      const char* data) {
  // The old interface has no failure path: a frame larger than the
  // transmit buffer is not sent.
  if (size > DAVICOM_BUF_LEN - ETH_HLEN) return;
  uint8_t* buf = area->tx_buf;
  memcpy(buf, dest, ETH_ALEN);
  memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
  store_be16(buf + 2 * ETH_ALEN, static_cast<uint16_t>(type));
  memcpy(buf + ETH_HLEN, data, size);
  // The size check limits this to 1536, so the 11-bit mask cuts nothing off. Short frames are not
  // padded here.
  uint32_t len = (size + ETH_HLEN) & 0x7ff;

  uint8_t* d = tx_desc(dm.tx_index);
  store_le32(d + DAVICOM_DESC_CONTROL,
             (load_le32(d + DAVICOM_DESC_CONTROL) & DAVICOM_TX_KEEP) | DAVICOM_TX_CONTROL | len);
  wmb();
  store_le32(d + DAVICOM_DESC_STATUS, DAVICOM_OWN);
  wmb();
  csr_write(DAVICOM_CSR1, 0);
  // The next frame is built in the same buffer, so this one is given time to leave first.
  wait_released(d);
  dm.tx_index = (dm.tx_index + 1) % DAVICOM_NUM_TX;
}

constinit legacy_nic_operations davicom_operations = {legacy_nic_connect_dummy, davicom_poll,
                                                      davicom_transmit, legacy_nic_irq_dummy};

}  // namespace

// Returns 1 with the adapter running, or 0 if there is no I/O address or no DMA memory.
int davicom_probe(legacy_nic* nic, void* hwdev) {
  auto* pci = static_cast<pci_device*>(hwdev);
  if (!pci->ioaddr) return 0;
  // Clears the port base along with the rest, so it must come before the first register access.
  memset(&dm, 0, sizeof(dm));
  dm.ioaddr = static_cast<uint16_t>(pci->ioaddr);
  dm.vendor = pci->vendor;
  dm.device = pci->device;
  nic->ioaddr = dm.ioaddr;
  nic->irqno = 0;
  area = static_cast<davicom_area*>(dma_alloc(&pci->dma, &area_map, sizeof(davicom_area), 32));
  if (!area) return 0;
  memset(area, 0, sizeof(*area));

  pci_write_config_dword(pci, 0x40, 0);
  csr_write(DAVICOM_CSR6, csr_read(DAVICOM_CSR6) & ~(DAVICOM_CSR6_RX | DAVICOM_CSR6_TX));
  csr_read(DAVICOM_CSR8);
  for (unsigned int i = 0; i < DAVICOM_SROM_WORDS; i++) dm.srom[i] = srom_read_word(i);
  // ROM words 10 to 12 hold the station address, low byte first. It has to be in place before the
  // reset, which copies it into the setup frame.
  for (unsigned int i = 0; i < ETH_ALEN / 2; i++) store_le16(nic->node_addr + 2 * i, dm.srom[10 + i]);
  davicom_reset(nic);
  nic->nic_op = &davicom_operations;
  nic->rx_frames = DAVICOM_NUM_RX;
  return 1;
}

// The reset rewrites the rings, so the DMA block must still be held on entry. The reset also turns
// reception and transmission back on, which is why both are stopped again before the block is
// freed.
void davicom_disable(legacy_nic* nic, void*) {
  davicom_reset(nic);
  csr_write(DAVICOM_CSR7, 0);
  csr_write(DAVICOM_CSR6, csr_read(DAVICOM_CSR6) & ~(DAVICOM_CSR6_RX | DAVICOM_CSR6_TX));
  csr_read(DAVICOM_CSR8);
  if (area) dma_free(&area_map, area, sizeof(*area));
  area = nullptr;
}

// --- PCI binding ---

static void davicom_set_drvdata(void* hwdev, void* priv) {
  pci_set_drvdata(static_cast<pci_device*>(hwdev), priv);
}
static void* davicom_get_drvdata(void* hwdev) {
  return pci_get_drvdata(static_cast<pci_device*>(hwdev));
}

// The wrapper receives the probe and disable callbacks together with the function that stores its
// private pointer on the PCI device.
static int davicom_pci_probe(pci_device* pci) {
  return legacy_nic_probe(pci, davicom_set_drvdata, &pci->dev, davicom_probe, davicom_disable);
}

static void davicom_pci_remove(pci_device* pci) {
  legacy_nic_remove(pci, davicom_get_drvdata, davicom_disable);
}

// dmfe.cpp lists the same four vendor and device pairs under other names.
static const pci_device_id davicom_ids[] = {
    {"davicom9100", 0x1282, 0x9100, 0},
    {"davicom9102", 0x1282, 0x9102, 0},
    {"davicom9009", 0x1282, 0x9009, 0},
    {"davicom9132", 0x1282, 0x9132, 0},
};

static constinit pci_driver davicom_driver = {davicom_ids, array_size(davicom_ids), 0, 0,
                                              davicom_pci_probe, davicom_pci_remove};
PCI_DRIVER(davicom_driver, ZT_PCI_DAVICOM);

}  // namespace zuvo
