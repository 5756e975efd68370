// A port-level ThunderLAN adapter.
#include "tests/host/fake_tlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models the adapter behind sixteen I/O ports: read() and write() sort accesses into host
// registers and a window of internal registers, whose byte 1 drives the EEPROM and MDIO line
// models. A command runs inside the port write that carries it, so unless the test holds the
// channel, a transmit is done and its interrupt value set when write() returns. Received frames
// come from the test through deliver(). Lists must be ready and the channel parameter written
// before a start command.
constexpr uint32_t HOST_CMD = 0, CH_PARM = 4, DIO_ADR = 8, HOST_INT = 10, DIO_DATA = 12;
constexpr uint32_t HC_GO = 0x80000000u, HC_ACK = 0x20000000u, HC_RT = 0x00080000u,
                   HC_AD_RST = 0x00008000u;
constexpr uint8_t SIO_ECLOK = 0x40, SIO_ETXEN = 0x20, SIO_EDATA = 0x10, SIO_MCLK = 0x04,
                  SIO_MTXEN = 0x02, SIO_MDATA = 0x01;
constexpr uint16_t UNUSED = 0x8000, FRM_CMP = 0x4000, READY = 0x3000, EOC = 0x0800;
constexpr uint32_t LAST = 0x80000000u;
constexpr unsigned int MAX_WALK = 16, MAX_BUFFERS = 10;
constexpr unsigned int INTERNAL = 0x1f;

// Both READY bits have to be set, so a nonzero test would not do: 0x3000 is ready, 0x1000 and
// 0xb000 are not. A completed list reads 0x4000 or 0x4800 and stays out of use until the driver
// rewrites it.
bool is_ready(uint16_t status) { return (status & READY) == READY && !(status & UNUSED); }
}  // namespace

fake_tlan::fake_tlan(fake_pci_bus& pci, fake_bus& h, const tlan_model& m) : hw(h), model(m) {
  fn = &pci.add(0, 0, 10, 0, m.vendor, m.device, 0x020000);
  fn->set32(0x10, IO_BASE | 1);
  fn->bar_size[0] = 16;
  dma.offset = fn->map_offset;
  hw.map_ports(IO_BASE, 16, this);
  delay_.dev = this;
  hw.map_ports(0x80, 1, &delay_);
  for (unsigned int i = 0; i < 6; i++) eeprom.mem[m.ee_offset + i] = mac[i];
  auto add_phy = [&](unsigned int addr, uint16_t id2) {
    mdio_phys::phy& p = mdio.phys[addr];
    p.regs[0] = 0x3000;
    p.regs[1] = 0x782d;  // 10/100 both duplexes, autonegotiation done, link
    p.regs[2] = 0x4000;
    p.regs[3] = id2;
    p.regs[5] = 0x45e1;  // the partner: 10/100 both duplexes
    p.reset_reads = 2;
  };
  if (m.internal_phy) add_phy(INTERNAL, 0x5014);
  if (m.external_phy >= 0) add_phy(static_cast<unsigned int>(m.external_phy), 0x5c01);
  // reset() gives registers and serial lines their starting state but also counts itself, so the
  // count is zeroed to show the driver's resets alone.
  reset();
  resets = 0;
}

fake_tlan::~fake_tlan() {
  hw.unmap(this);
  hw.unmap(&delay_);
  fn->bus = 0xfe;
}

void fake_tlan::reset() {
  resets++;
  std::memset(dio, 0, sizeof(dio));
  dio[0x0c] = model.revision;
  host_int_ = 0;
  ch_parm_ = 0;
  rx_on_ = false;
  rx_current_ = tx_current_ = 0;
  sio_write(0);
}

uint32_t fake_tlan::ee_lines(uint8_t v) const {
  uint32_t sda = (v & SIO_ETXEN) ? ((v & SIO_EDATA) ? 2 : 0) : 2;  // released: pulled high
  return ((v & SIO_ECLOK) ? 1 : 0) | sda;
}

uint32_t fake_tlan::mii_lines(uint8_t v) const {
  return ((v & SIO_MCLK) ? 1 : 0) | ((v & SIO_MDATA) ? 2 : 0) | ((v & SIO_MTXEN) ? 4 : 0);
}

// While the host does not drive a data line, its bit comes from the part on that line. The sampled
// value goes to last_sio_ and not to sio_, so it does not feed back into the lines.
uint8_t fake_tlan::sio_read() {
  uint8_t v = sio_;
  if (!(v & SIO_ETXEN)) v = (eeprom.sense(ee_lines(v)) & 2) ? (v | SIO_EDATA) : (v & ~SIO_EDATA);
  if (!(v & SIO_MTXEN)) v = (mdio.sense(mii_lines(v)) & 2) ? (v | SIO_MDATA) : (v & ~SIO_MDATA);
  last_sio_ = v;
  return v;
}

void fake_tlan::sio_write(uint8_t v) {
  sio_ = v;
  last_sio_ = v;
  eeprom.lines(ee_lines(v));
  mdio.lines(mii_lines(v));
}

uint64_t fake_tlan::delay_port::read(uint64_t, unsigned int) {
  ADD_FAILURE() << "read of the delay port";
  return 0xff;
}

void fake_tlan::delay_port::write(uint64_t, unsigned int, uint64_t value) {
  dev->delay_writes++;
  // A delay write has to repeat the byte last read from or written to the serial register; after a
  // read of 0x50, writing 0x40 counts as bad.
  if (value != dev->last_sio_) dev->bad_delays++;
}

uint64_t fake_tlan::read(uint64_t offset, unsigned int size) {
  if (offset >= DIO_DATA) {
    uint64_t v = 0;
    for (unsigned int i = 0; i < size; i++) {
      // The port supplies the low two address bits: with address 0, port 13 reaches byte 1. A
      // four-byte read of port 12 therefore samples the serial lines too.
      unsigned int idx = (dio_addr_ & 0xfc) + static_cast<unsigned int>(offset - DIO_DATA) + i;
      uint8_t b = idx == 1 ? sio_read() : dio[idx & 0xff];
      v |= static_cast<uint64_t>(b) << (8 * i);
    }
    return v;
  }
  switch (offset) {
    case HOST_CMD: return 0;  // commands do not stay
    case CH_PARM: return ch_parm_;
    case DIO_ADR: return dio_addr_;
    case HOST_INT: return host_int_;
  }
  return ~0ull >> (64 - 8 * size);
}

void fake_tlan::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (offset >= DIO_DATA) {
    for (unsigned int i = 0; i < size; i++) {
      unsigned int idx = (dio_addr_ & 0xfc) + static_cast<unsigned int>(offset - DIO_DATA) + i;
      uint8_t b = static_cast<uint8_t>(value >> (8 * i));
      if (idx == 1)
        sio_write(b);
      else if (idx != 0x0c)  // the revision is read only
        dio[idx & 0xff] = b;
    }
    return;
  }
  switch (offset) {
    case HOST_CMD:
      if (size == 4) command(static_cast<uint32_t>(value));
      return;
    case CH_PARM:
      EXPECT_EQ(size, 4u);
      ch_parm_ = static_cast<uint32_t>(value);
      return;
    case DIO_ADR:
      EXPECT_EQ(size, 2u);
      dio_addr_ = static_cast<uint16_t>(value);
      return;
    case HOST_INT:
      if (value == host_int_) host_int_ = 0;
      return;
  }
  // Byte and word writes into the host command (interrupt on and off).
}

void fake_tlan::command(uint32_t v) {
  host_cmd_ = v;
  if (v & HC_AD_RST) return reset();
  if (!(v & HC_GO)) return;
  if (v & HC_RT) {
    // Started at the channel parameter; acknowledged after end of
    // channel, it goes on where it stopped.
    if (!((v & HC_ACK) && rx_current_)) rx_current_ = rx_first_ = ch_parm_;
    // After an end of channel, deliver() has left rx_current_ on the following list; if the chain
    // ended in 0, even an acknowledged start takes the channel parameter.
    EXPECT_NE(rx_current_, 0u) << "receive started without a list";
    rx_on_ = true;
    return;
  }
  tx_current_ = ch_parm_;
  EXPECT_NE(tx_current_, 0u) << "transmit started without a list";
  transmit();
}

void fake_tlan::transmit() {
  // A held start keeps tx_current_, which is where send_held() picks up.
  if (tx_hold) return;
  for (unsigned int n = 0; n < MAX_WALK && tx_current_; n++) {
    uint8_t* l = at(tx_current_);
    uint16_t status = zuvo::load_le16(l + 4);
    if (!is_ready(status)) {
      tx_current_ = 0;
      return;
    }
    bytes f;
    unsigned int e = 0;
    for (; e < MAX_BUFFERS; e++) {
      // Buffer e has its count at 8 + 8e and its address at 12 + 8e, so the second pair is at 16
      // and 20. The count's top bit marks the last buffer and is masked off the length.
      uint32_t count = zuvo::load_le32(l + 8 + 8 * e);
      const uint8_t* p = at(zuvo::load_le32(l + 12 + 8 * e));
      f.insert(f.end(), p, p + (count & ~LAST));
      if (count & LAST) break;
    }
    EXPECT_LT(e, MAX_BUFFERS) << "no last buffer";
    EXPECT_EQ(f.size(), zuvo::load_le16(l + 6)) << "frame size and buffer counts";
    EXPECT_GE(f.size(), 60u);
    sent.push_back(f);
    sent_from.push_back(tx_current_);
    uint32_t forward = zuvo::load_le32(l);
    // End of channel belongs on the last ready list, so the forward list is examined before this
    // one is completed. Two chained frames end as 0x4000 and 0x4800, and host_int_ keeps the
    // second value, 0x14.
    bool more = forward && is_ready(zuvo::load_le16(at(forward) + 4));
    zuvo::store_le16(l + 4, static_cast<uint16_t>(FRM_CMP | (more ? 0 : EOC)));
    host_int_ = more ? 0x04 : 0x14;
    tx_current_ = more ? forward : 0;
  }
}

std::vector<uint16_t> fake_tlan::rx_statuses(unsigned int count) {
  std::vector<uint16_t> out;
  // The count also ends the walk when the lists form a ring.
  for (uint32_t l = rx_first_; l && out.size() < count; l = zuvo::load_le32(at(l)))
    out.push_back(zuvo::load_le16(at(l) + 4));
  return out;
}

void fake_tlan::send_held() {
  tx_hold = false;
  transmit();
}

bool fake_tlan::deliver(const bytes& frame, int size) {
  if (!rx_on_ || !rx_current_) return false;
  uint8_t* l = at(rx_current_);
  if (!is_ready(zuvo::load_le16(l + 4))) return false;
  uint32_t count = zuvo::load_le32(l + 8);
  EXPECT_TRUE(count & LAST) << "one receive buffer";
  size_t room = count & ~LAST;
  EXPECT_LE(frame.size(), room) << "a frame longer than the buffer";
  std::memcpy(at(zuvo::load_le32(l + 12)), frame.data(), std::min(room, frame.size()));
  zuvo::store_le16(l + 6, static_cast<uint16_t>(size >= 0 ? size : static_cast<int>(frame.size())));
  uint32_t forward = zuvo::load_le32(l);
  bool more = forward && is_ready(zuvo::load_le16(at(forward) + 4));
  zuvo::store_le16(l + 4, static_cast<uint16_t>(FRM_CMP | (more ? 0 : EOC)));
  host_int_ = more ? 0x0c : 0x1c;
  // Moves on even when the next list is not ready, so an acknowledged restart resumes there.
  rx_current_ = forward;
  if (!more) rx_on_ = false;  // stopped: the next list is not ready
  return true;
}

}  // namespace zuvo_test
