// A register-level Winbond W89C840 controller.
#include "tests/host/fake_w89c840.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
constexpr uint32_t BUS_CONFIG = 0x00, TX_DEMAND = 0x04, RX_DEMAND = 0x08, RX_RING = 0x0c,
                   TX_RING = 0x10, NET_CONFIG = 0x18, EE_MII = 0x24, MULTICAST0 = 0x38,
                   MULTICAST1 = 0x3c, STATION = 0x40;
constexpr uint32_t OWN = 0x80000000u, END_OF_RING = 0x02000000u, FIRST = 0x40000000u,
                   LAST = 0x20000000u;
// Bound on a descriptor walk. In deliver() it stops a ring of zero-length buffers, which would
// never cover the frame, from being walked forever.
constexpr unsigned int MAX_WALK = 16;
}  // namespace

fake_w89c840::fake_w89c840(fake_pci_bus& pci, fake_bus& h, uint16_t vendor, uint16_t device)
    : hw(h) {
  fn = &pci.add(0, 0, 13, 0, vendor, device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 0x80;
  dma.offset = fn->map_offset;
  // The EEPROM holds the address as 16-bit words, low byte first: 00 80 becomes 0x8000 in word 0.
  for (int i = 0; i < 3; i++) eeprom.mem[i] = zuvo::load_le16(mac + 2 * i);
  // One PHY at address 1: link up, 100 Mb/s full duplex with the partner.
  phy()[1] = 0x782d;
  phy()[4] = 0x01e1;
  phy()[5] = 0x45e1;

  // Bit 0 is the software reset. It reads back as 0 at once, and the ring positions are cleared
  // separately because they live outside the register file. The station address and multicast
  // registers keep their values.
  regs.define(BUS_CONFIG, 0).on_write = [this](uint64_t v) {
    if (v & 1) {
      resets++;
      for (uint32_t r : {RX_RING, TX_RING, NET_CONFIG}) regs.value(r) = 0;
      regs.value(BUS_CONFIG) = 0;
      tx_at_ = rx_at_ = 0;
    }
  };
  regs.define(TX_DEMAND, 0).on_write = [this](uint64_t) { transmit(); };
  regs.define(RX_DEMAND, 0);
  // Writing the ring address also moves the receive position there, so a rewrite restarts the walk
  // at the first descriptor.
  regs.define(RX_RING, 0).on_write = [this](uint64_t v) { rx_at_ = static_cast<uint32_t>(v); };
  regs.define(TX_RING, 0).on_write = [this](uint64_t v) { tx_at_ = static_cast<uint32_t>(v); };
  regs.define(NET_CONFIG, 0);
  regs.define(EE_MII, 0).on_write = [this](uint64_t v) { lines(static_cast<uint32_t>(v)); };
  regs.at(EE_MII).on_read = [this](uint64_t) { return uint64_t{lines_read()}; };
  regs.define(MULTICAST0, 0);
  regs.define(MULTICAST1, 0);
  for (uint32_t i = 0; i < 6; i++) regs.define(STATION + i, 0, 0xff, 1);
  hw.map_ports(IO_BASE, 0x80, &regs);
}

fake_w89c840::~fake_w89c840() {
  // The register file is a member of this object, so the bus has to let go of it before it is
  // destroyed.
  hw.unmap(&regs);
  // The function outlives this object in the PCI bus list, so it moves to a bus number away from
  // the one it was added on.
  fn->bus = 0xfe;
}

bytes fake_w89c840::station() const {
  bytes b;
  for (uint32_t i = 0; i < 6; i++) b.push_back(static_cast<uint8_t>(const_cast<fake_register_file&>(regs).value(STATION + i)));
  return b;
}

bool fake_w89c840::rx_on() const { return const_cast<fake_register_file&>(regs).value(NET_CONFIG) & 0x2; }
bool fake_w89c840::tx_on() const { return const_cast<fake_register_file&>(regs).value(NET_CONFIG) & 0x2000; }

// EEPROM: chip select (bits 0 and 11), clock (bit 1), data to it (bit 2),
// data from it (bit 3). MII: clock (bit 16), data out (bit 17), output
// enable (bit 18), data in (bit 19).
void fake_w89c840::lines(uint32_t v) {
  uint32_t was = lines_;
  lines_ = v;
  bool selected = (v & 0x801) == 0x801;
  // Repacked for the EEPROM model: clock in bit 0, data in bit 1, select in bit 3. For example
  // 0x807 has both select bits, clock and data set and becomes 0xb.
  eeprom.lines(((v >> 1) & 1) | ((v >> 2) & 1) << 1 | (selected ? 8u : 0u));
  uint32_t mii = ((v >> 16) & 1) | ((v >> 17) & 1) << 1 | ((v >> 18) & 1) << 2;
  // Sample before phys.lines() sees the rising edge, since that call may move the PHY to its next
  // bit. The sample then holds until the next rising edge, so the driver can read it with the
  // clock high or low.
  if ((v & 0x10000) && !(was & 0x10000)) mii_latched_ = phys.sense(mii) & 2;
  phys.lines(mii);
}

uint32_t fake_w89c840::lines_read() {
  // A read returns the lines as last written, except the two inputs (bits 3 and 19), which come
  // from the devices.
  uint32_t v = lines_ & ~(0x008u | 0x80000u);
  bool selected = (v & 0x801) == 0x801;
  if (eeprom.sense(((v >> 1) & 1) | ((v >> 2) & 1) << 1 | (selected ? 8u : 0u)) & 4) v |= 0x008;
  if (mii_latched_) v |= 0x80000;
  return v;
}

// Descriptors lie 16 bytes apart. With two of them at 0x1000 and the second marked end of ring,
// the walk goes 0x1000, 0x1010, 0x1000.
uint32_t fake_w89c840::next(uint32_t at, uint32_t ring) const {
  uint32_t control = zuvo::load_le32(dma.at<uint8_t>(at) + 4);
  return (control & END_OF_RING) ? ring : at + 16;
}

void fake_w89c840::transmit() {
  // A zero position means no ring has been set since construction or reset. The position is kept
  // between demands, so a later demand resumes where the last one stopped.
  if (!tx_on() || tx_hold || !tx_at_) return;
  uint32_t ring = static_cast<uint32_t>(regs.value(TX_RING));
  for (unsigned int n = 0; n < MAX_WALK; n++) {
    uint8_t* d = dma.at<uint8_t>(tx_at_);
    if (!(zuvo::load_le32(d) & OWN)) return;  // suspended here until the next demand
    uint32_t control = zuvo::load_le32(d + 4);
    EXPECT_EQ(control & (FIRST | LAST), FIRST | LAST) << "one segment per frame";
    uint32_t len = control & 0x7ff;
    const uint8_t* p = dma.at<uint8_t>(zuvo::load_le32(d + 8));
    sent.emplace_back(p, p + len);
    // The frame is copied out before the status is zeroed, because clearing OWN hands the
    // descriptor and its buffer back to the driver.
    zuvo::store_le32(d, 0);
    tx_at_ = next(tx_at_, ring);
  }
}

// All or nothing: a first pass counts the descriptors needed without changing them, and a second
// fills them. On false, neither the ring nor the receive position has moved.
bool fake_w89c840::deliver(const bytes& frame, uint32_t status_bits, int length_override) {
  if (!rx_on() || !rx_at_) return false;
  uint32_t ring = static_cast<uint32_t>(regs.value(RX_RING));
  bytes f = frame;
  if (f.size() < 60) f.resize(60, 0);  // as the sending station pads it
  // Four fixed bytes stand in the CRC's place and count in the reported length: a 20-byte frame is
  // padded to 60 and reported as 64.
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});
  // Every descriptor the frame needs must be the chip's before any is used.
  size_t need = 0, covered = 0;
  for (uint32_t at = rx_at_; covered < f.size(); at = next(at, ring)) {
    uint8_t* d = dma.at<uint8_t>(at);
    if (!(zuvo::load_le32(d) & OWN) || need == MAX_WALK) return false;
    covered += zuvo::load_le32(d + 4) & 0x7ff;
    need++;
  }
  size_t done = 0;
  for (size_t i = 0; i < need; i++) {
    uint8_t* d = dma.at<uint8_t>(rx_at_);
    size_t room = zuvo::load_le32(d + 4) & 0x7ff;
    // With 64-byte buffers, a 100-byte frame is 104 bytes with its CRC and splits into 64 and 40.
    size_t part = std::min(room, f.size() - done);
    std::memcpy(dma.at<uint8_t>(zuvo::load_le32(d + 8)), f.data() + done, part);
    done += part;
    uint32_t status = (i == 0 ? 0x200u : 0u);
    if (i + 1 == need) {
      uint32_t len = length_override >= 0 ? static_cast<uint32_t>(length_override)
                                          : static_cast<uint32_t>(f.size());
      // The length sits in bits 16 to 26 of the last status. A 64-byte total in a single
      // descriptor gives 0x00400300. An override changes the reported length but not the bytes
      // copied.
      status |= 0x100 | (len & 0x7ff) << 16 | status_bits;
    }
    zuvo::store_le32(d, status);
    rx_at_ = next(rx_at_, ring);
  }
  return true;
}

}  // namespace zuvo_test
