// A register-level pcnet32 controller.
#include "tests/host/fake_pcnet32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the controller as register state that changes when the driver touches a port or a test
// calls deliver or send_held. The address in rap_ selects which csr or bcr word the data ports
// reach. Writes to CSR0 drive the rest: INIT loads ring addresses and lengths into ib, STRT makes
// running() true, and TDMD walks the transmit ring into sent. deliver fills the receive ring, so
// it needs a driver that has initialised and started the chip. Events only set cause bits in
// csr[0]; no interrupt is raised here.
constexpr uint16_t OWN = 0x8000, ERR = 0x4000, STP = 0x0200, ENP = 0x0100;
constexpr uint16_t INIT = 0x01, STRT = 0x02, STOP = 0x04, TDMD = 0x08, INEA = 0x40, IDON = 0x100,
                   TINT = 0x200, RINT = 0x400;
}  // namespace

fake_pcnet32::fake_pcnet32(fake_pci_bus& pci, fake_bus& h, options o) : opt(o), hw(h) {
  fn = &pci.add(0, 0, opt.slot, 0, 0x1022, opt.device, 0x020000);
  fn->set32(0x10, opt.io_base | 1u);
  fn->bar_size[0] = 0x20;
  dma.offset = 0;  // the driver hands over processor addresses
  hw.map_ports(opt.io_base, 0x20, this);
  bcr[2] = 0x0002;
  bcr[18] = 0x9001;
  reset();
}

fake_pcnet32::~fake_pcnet32() {
  hw.unmap(this);
  // The bus still owns the record, so it is moved away from its address and later lookups there
  // miss it.
  fn->bus = 0xfe;
}

void fake_pcnet32::reset() {
  // The constructor comes through here too, so resets is already 1 before the driver acts.
  resets++;
  std::memset(csr, 0, sizeof(csr));
  csr[0] = STOP;
  csr[3] = 0;
  csr[4] = 0x0115;
  for (int i = 0; i < 3; i++) csr[12 + i] = static_cast<uint16_t>(csr_mac[2 * i] | csr_mac[2 * i + 1] << 8);
  // Version 0x2621 with id_low 3 gives 0x02621003, split into 0x1003 in CSR88 and 0x0262 in CSR89.
  uint32_t id = static_cast<uint32_t>(opt.version) << 12 | (opt.id_low & 0xfff);
  csr[88] = static_cast<uint16_t>(id);
  csr[89] = static_cast<uint16_t>(id >> 16);
  // A software reset leaves the bus configuration registers alone.
  tx_index_ = rx_index_ = 0;
}

uint64_t fake_pcnet32::read(uint64_t offset, unsigned int size) {
  if (offset < 6) {
    EXPECT_EQ(size, 1u);
    return prom[offset];
  }
  bool dw = size == 4;
  // The wrong width reads as all ones and has no side effect, so a driver can try one width and
  // then the other.
  if (!width_ok(size)) return dw ? 0xffffffffull : 0xffff;
  switch (offset) {
    case 0x10: return rap_ < 128 ? csr[rap_] : 0;
    case 0x12: EXPECT_FALSE(dw); return rap_;
    // One offset, two meanings: the address register in 32-bit mode, the reset port in 16-bit
    // mode.
    case 0x14:
      if (dw) return rap_;
      reset();
      return 0;
    case 0x16: EXPECT_FALSE(dw); break;
    case 0x18: EXPECT_TRUE(dw); reset(); return 0;
    case 0x1c: EXPECT_TRUE(dw); break;
    default: ADD_FAILURE() << "pcnet32 read at 0x" << std::hex << offset; return ~0ull;
  }
  if (rap_ == 34) {  // PHY data
    // BCR33 holds the PHY address in bits 5 to 9 and the register in bits 0 to 4, so 0x0021
    // selects register 1 of PHY 1.
    unsigned int phy = (bcr[33] >> 5) & 0x1f, reg = bcr[33] & 0x1f;
    auto it = phys.find(phy);
    return it == phys.end() ? 0xffff : it->second[reg];
  }
  return rap_ < 64 ? bcr[rap_] : 0;
}

void fake_pcnet32::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (!width_ok(size)) return;
  bool dw = size == 4;
  uint16_t v = static_cast<uint16_t>(value);
  if (dw) EXPECT_EQ(value >> 16, 0u) << "the upper half is written as zero";
  switch (offset) {
    case 0x10:
      if (rap_ == 0) write_csr0(v);
      else if (rap_ < 128 && rap_ != 88 && rap_ != 89) csr[rap_] = v;
      return;
    case 0x12: EXPECT_FALSE(dw); rap_ = v & 0x7f; return;
    case 0x14: EXPECT_TRUE(dw); rap_ = v & 0x7f; return;
    case 0x16: EXPECT_FALSE(dw); break;
    case 0x1c: EXPECT_TRUE(dw); break;
    default: ADD_FAILURE() << "pcnet32 write at 0x" << std::hex << offset; return;
  }
  if (rap_ < 64) bcr[rap_] = v;
}

void fake_pcnet32::write_csr0(uint16_t v) {
  // Writing a one clears that cause: 0x0400 clears RINT and leaves TINT pending.
  csr[0] = static_cast<uint16_t>(csr[0] & ~(v & 0x7f00));  // causes acknowledged
  // INEA follows every write, so an acknowledgement without it turns interrupts off.
  csr[0] = static_cast<uint16_t>((csr[0] & ~INEA) | (v & INEA));
  // STOP overrides INIT, STRT and TDMD in the same write.
  if (v & STOP) {
    csr[0] = static_cast<uint16_t>((csr[0] & ~(INIT | STRT)) | STOP);
    return;
  }
  // A repeated INIT does nothing until STOP or a reset clears the bit. It is handled before STRT,
  // so one write may carry both.
  if ((v & INIT) && !(csr[0] & INIT)) {
    csr[0] = static_cast<uint16_t>(csr[0] | INIT);
    initialise();
  }
  if ((v & STRT) && !(csr[0] & STRT)) csr[0] = static_cast<uint16_t>((csr[0] & ~STOP) | STRT);
  if ((v & TDMD) && running()) transmit();
}

void fake_pcnet32::initialise() {
  inits++;
  EXPECT_EQ(bcr[20] & 0xff, 2u) << "32-bit descriptors and initialisation block";
  uint8_t* b = at(static_cast<uint32_t>(csr[1] | csr[2] << 16));
  ib.mode = zuvo::load_le16(b);
  uint16_t lens = zuvo::load_le16(b + 2);
  // Ring lengths are stored as powers of two: 0x4050 means 32 receive and 16 transmit descriptors.
  ib.rx_len = 1u << ((lens >> 4) & 0xf);
  ib.tx_len = 1u << ((lens >> 12) & 0xf);
  std::memcpy(ib.padr, b + 4, 6);
  std::memcpy(ib.ladrf, b + 12, 8);
  ib.rdra = zuvo::load_le32(b + 20);
  ib.tdra = zuvo::load_le32(b + 24);
  EXPECT_EQ(ib.rdra % 16, 0u);
  EXPECT_EQ(ib.tdra % 16, 0u);
  tx_index_ = rx_index_ = 0;
  if (!init_stuck) csr[0] = static_cast<uint16_t>(csr[0] | IDON);
}

void fake_pcnet32::transmit() {
  if (tx_hold) return;
  // Bounded to one turn of the ring; normally the first descriptor without OWN ends the walk.
  for (unsigned int n = 0; n < ib.tx_len; n++) {
    uint8_t* d = at(ib.tdra + 16 * tx_index_);
    uint16_t status = zuvo::load_le16(d + 6);
    if (!(status & OWN)) break;
    EXPECT_EQ(status & (STP | ENP), STP | ENP) << "one descriptor per frame";
    uint16_t bcnt = zuvo::load_le16(d + 4);
    EXPECT_EQ(bcnt & 0xf000, 0xf000) << "byte count in two's complement";
    // A 60-byte frame is written as 0xffc4, and 4096 - 0xfc4 gives 60 again.
    size_t len = 4096 - (bcnt & 0xfff);
    uint8_t* p = at(zuvo::load_le32(d));
    sent.emplace_back(p, p + len);
    zuvo::store_le16(d + 6, static_cast<uint16_t>(status & ~OWN));
    tx_index_ = (tx_index_ + 1) % ib.tx_len;
    csr[0] = static_cast<uint16_t>(csr[0] | TINT);
  }
}

void fake_pcnet32::send_held() {
  tx_hold = false;
  if (running()) transmit();
}

bool fake_pcnet32::deliver(const bytes& frame, bool error, int length_override, bool skip) {
  if (!running() || !ib.rx_len) return false;
  if (skip) rx_index_ = (rx_index_ + 1) % ib.rx_len;
  uint8_t* d = at(ib.rdra + 16 * rx_index_);
  uint16_t status = zuvo::load_le16(d + 6);
  // Searches at most one turn, and stops as soon as status holds an owned descriptor.
  for (unsigned int n = 1; rx_scan && !(status & OWN) && n < ib.rx_len; n++) {
    unsigned int i = (rx_index_ + n) % ib.rx_len;
    if (zuvo::load_le16(at(ib.rdra + 16 * i) + 6) & OWN) {
      rx_index_ = i;
      d = at(ib.rdra + 16 * i);
      status = zuvo::load_le16(d + 6);
    }
  }
  if (!(status & OWN)) {
    csr[0] = static_cast<uint16_t>(csr[0] | 0x1000);  // missed
    return false;
  }
  uint16_t bcnt = zuvo::load_le16(d + 4);
  EXPECT_EQ(bcnt & 0xf000, 0xf000);
  size_t room = 4096 - (bcnt & 0xfff);
  bytes f = frame;
  f.insert(f.end(), {0xde, 0xad, 0xbe, 0xef});  // frame check sequence
  // The copy is cut to the buffer, but the length reported below is still the full one, including
  // the four check bytes.
  std::memcpy(at(zuvo::load_le32(d)), f.data(), std::min(room, f.size()));
  uint32_t mlen = length_override >= 0 ? static_cast<uint32_t>(length_override)
                                       : static_cast<uint32_t>(f.size());
  zuvo::store_le32(d + 8, mlen & 0xfff);
  // Written after data and length, since dropping OWN hands the descriptor back to the driver.
  zuvo::store_le16(d + 6, static_cast<uint16_t>(STP | ENP | (error ? ERR : 0)));
  rx_index_ = (rx_index_ + 1) % ib.rx_len;
  csr[0] = static_cast<uint16_t>(csr[0] | RINT);
  return true;
}

}  // namespace zuvo_test
