// A register-level hfa384x chip on PCI or behind a PLX9052 bridge.
#include "tests/host/fake_prism2.h"

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
enum : uint16_t {
  CMD = 0x00, PARAM0 = 0x02, PARAM1 = 0x04, PARAM2 = 0x06, STATUS = 0x08, RESP0 = 0x0a,
  RESP1 = 0x0c, RESP2 = 0x0e, INFOFID = 0x10, SELECT0 = 0x18, OFFSET0 = 0x1c, RXFID = 0x20,
  ALLOCFID = 0x22, TXCOMPLFID = 0x24, EVSTAT = 0x30, INTEN = 0x32, EVACK = 0x34, DATA0 = 0x36,
};
enum : uint16_t { EV_RX = 0x01, EV_TX = 0x02, EV_TXEXC = 0x04, EV_ALLOC = 0x08, EV_CMD = 0x10,
                  EV_INFO = 0x80 };
constexpr size_t BUFFER_LEN = 0x1000 + 2;  // offsets up to 0x1000 and one word
// These ids lie below the 0x0200 to 0x02fe range that allocation hands out, so info records (which
// also use INFO_FID + 2) and received frames cannot overwrite a transmit buffer.
constexpr uint16_t INFO_FID = 0x0100, RX_FID = 0x0110;
}  // namespace

fake_prism2::fake_prism2(fake_pci_bus& pci, fake_bus& h, bus_kind k, uint16_t vendor,
                         uint16_t device)
    : hw(h), kind(k) {
  // The attribute handler reaches attr and cor_writes through this pointer, so it has to be set
  // before the window is mapped below.
  attr_io_.chip = this;
  fn = &pci.add(0, 0, 12, 0, vendor, device, 0x028000);
  if (kind == PCI) {
    fn->set32(0x10, static_cast<uint32_t>(MEM_BASE));
    fn->bar_size[0] = 0x1000;
    hw.map_mmio(MEM_BASE, 0x1000, this);
  } else {
    // Configuration offsets 0x14, 0x18 and 0x1c are base addresses 1 to 3, hence the bar_size
    // indices; a set low bit marks an I/O window rather than memory.
    fn->set32(0x14, LOCAL_BASE | 1);
    fn->set32(0x18, static_cast<uint32_t>(ATTR_BASE));
    fn->set32(0x1c, IO_BASE | 1);
    fn->bar_size[1] = 0x80;
    fn->bar_size[2] = ATTR_LEN;
    fn->bar_size[3] = 0x40;
    hw.map_mmio(ATTR_BASE, ATTR_LEN, &attr_io_);
    hw.map_ports(IO_BASE, 0x40, this);
    // A version-1 tuple: major 5 minor 0, then the product strings.
    bytes vers = {0x15, 0, 0x05, 0x00};
    for (const char* s : {"Intersil", "PRISM2"}) {
      vers.insert(vers.end(), s, s + std::strlen(s));
      vers.push_back(0);
    }
    vers.push_back(0);  // two zeros end the strings
    // The length leaves out the code and length bytes themselves: 4 + 9 + 7 + 1 = 21 bytes give
    // 19.
    vers[1] = static_cast<uint8_t>(vers.size() - 2);
    bytes cis = {0x01, 0x02, 0xd9, 0xff};  // a device tuple first
    cis.insert(cis.end(), vers.begin(), vers.end());
    cis.push_back(0xff);
    set_cis(cis);
  }
}

fake_prism2::~fake_prism2() {
  hw.unmap(this);
  hw.unmap(&attr_io_);
}

// Clearing stops short of the option register at 0x3e0, so its last value survives a new CIS.
// Tuple byte i lands at 2 * i, which leaves room for 496 bytes; the rest are dropped.
void fake_prism2::set_cis(const bytes& tuples) {
  std::memset(attr, 0, 0x3e0);
  for (size_t i = 0; i < tuples.size() && 2 * i < 0x3e0; i++) attr[2 * i] = tuples[i];
}

uint64_t fake_prism2::attr_io::read(uint64_t offset, unsigned int) {
  return offset < ATTR_LEN ? chip->attr[offset] : 0xff;
}

void fake_prism2::attr_io::write(uint64_t offset, unsigned int, uint64_t value) {
  // Each write is logged in order, repeats included, because attr keeps just the last value.
  if (offset == 0x3e0) chip->cor_writes.push_back(static_cast<uint8_t>(value));
  if (offset < ATTR_LEN) chip->attr[offset] = static_cast<uint8_t>(value);
}

// Creates the buffer zero-filled on first use. The result holds at least BUFFER_LEN bytes, which
// is why callers index fixed descriptor offsets such as b[44] without a check.
bytes& fake_prism2::buffer(uint16_t fid) {
  bytes& b = buffers_[fid];
  if (b.size() < BUFFER_LEN) b.resize(BUFFER_LEN);
  return b;
}

// A register not yet written reads as 0, and looking it up adds no entry.
uint16_t fake_prism2::reg(uint16_t r) {
  auto it = regs_.find(r);
  return it == regs_.end() ? 0 : it->second;
}

void fake_prism2::set_reg(uint16_t r, uint16_t v) { regs_[r] = v; }

uint64_t fake_prism2::read(uint64_t offset, unsigned int) {
  uint16_t r = static_cast<uint16_t>(kind == PCI ? offset / 2 : offset);
  switch (r) {
    case CMD: return cmd_stuck ? 0x8000 : reg(CMD);
    case EVSTAT:
      // The next join result follows the acknowledged one.
      if (info_pending_) {
        info_pending_ = false;
        post_info();
      }
      return evstat_;
    case INTEN: return inten;
    case OFFSET0: return offset_ | (bap_error ? 0x4000 : 0);
    case DATA0: {
      bytes& b = buffer(select_);
      // A read past the end gives 0 and leaves the offset where it is. With 0x1002 bytes the last
      // readable word is at 0x1000.
      if (offset_ + 2u > b.size()) return 0;
      uint16_t v = zuvo::load_le16(&b[offset_]);
      offset_ = static_cast<uint16_t>(offset_ + 2);
      return v;
    }
    default: return reg(r);
  }
}

void fake_prism2::write(uint64_t offset, unsigned int, uint64_t value) {
  uint16_t r = static_cast<uint16_t>(kind == PCI ? offset / 2 : offset);
  uint16_t v = static_cast<uint16_t>(value);
  switch (r) {
    case CMD:
      set_reg(CMD, v);
      // The command runs to completion inside this write, so the driver's next status read already
      // shows EV_CMD. With either fault knob set the value is stored and nothing else happens.
      if (!cmd_stuck && !cmd_silent) command(v);
      break;
    case EVACK: {
      // Sampled before the bits are cleared below; afterwards the test could not succeed.
      // Acknowledging an info event that was not raised queues nothing.
      bool info_acked = (evstat_ & EV_INFO) && (v & EV_INFO);
      evstat_ = static_cast<uint16_t>(evstat_ & ~v);
      if (info_acked && enabled_) info_pending_ = true;
      break;
    }
    case INTEN: inten = v; break;
    case SELECT0: select_ = v; break;
    // The mask drops bit 0, as data moves in words, but still admits offsets beyond the buffer;
    // the DATA0 cases check the range.
    case OFFSET0: offset_ = static_cast<uint16_t>(v & 0x1ffe); break;
    case DATA0: {
      bytes& b = buffer(select_);
      if (offset_ + 2u <= b.size()) zuvo::store_le16(&b[offset_], v);
      offset_ = static_cast<uint16_t>(offset_ + 2);
      break;
    }
    default: set_reg(r, v);
  }
}

void fake_prism2::post_info() {
  if (join_results.empty()) return;
  uint16_t status = join_results.front();
  join_results.pop_front();
  // Two ids alternate, 0x0100 first and then 0x0102, so a new record does not overwrite the one
  // the driver was last told about.
  info_fid_ = info_fid_ == INFO_FID ? INFO_FID + 2 : INFO_FID;
  bytes& b = buffer(info_fid_);
  // The length word counts the words after itself: the type and one status.
  zuvo::store_le16(&b[0], 2);
  zuvo::store_le16(&b[2], info_type);
  zuvo::store_le16(&b[4], status);
  set_reg(INFOFID, info_fid_);
  evstat_ |= EV_INFO;
}

void fake_prism2::command(uint16_t cmd) {
  uint16_t param = reg(PARAM0);
  uint16_t result = 0;
  // Bits 6 and 7 are ignored when choosing the command; the others must match, which keeps
  // access-write (0x0121) apart from access-read (0x0021).
  switch (cmd & 0xff3f) {
    case 0x0000:  // initialise
      inits++;
      enabled_ = false;
      // Dropped buffers come back zero-filled if their old ids are used again. next_fid_ is not
      // rewound, so later allocations carry on with the next id.
      buffers_.clear();
      evstat_ = 0;
      info_pending_ = false;
      break;
    case 0x0001:  // enable
      enables++;
      enabled_ = true;
      post_info();
      break;
    case 0x000a: {  // allocate
      uint16_t fid = next_fid_;
      // Ids step by two through 128 values and then start over, replacing the buffer that had the
      // id before.
      next_fid_ = static_cast<uint16_t>(next_fid_ == 0x02fe ? 0x0200 : next_fid_ + 2);
      buffers_[fid].assign(std::max<size_t>(param, BUFFER_LEN), 0xee);  // old contents
      set_reg(ALLOCFID, fid);
      evstat_ |= EV_ALLOC;
      break;
    }
    case 0x000b: {  // transmit
      bytes& b = buffer(param);
      // Copied before an error status can overwrite the first word, so tests see the descriptor as
      // the driver wrote it.
      transmitted.push_back({b});
      // To the air, and so to the wire as the access point bridges it,
      // only a frame sent to the network the firmware joined.
      uint16_t len = zuvo::load_le16(&b[44]);
      if (len >= 70 && 60u + len <= b.size() && std::equal(bssid, bssid + 6, b.begin() + 18)) {
        bytes eth(b.begin() + 30, b.begin() + 36);       // address 3: destination
        eth.insert(eth.end(), b.begin() + 24, b.begin() + 30);  // address 2: source
        eth.insert(eth.end(), b.begin() + 68, b.begin() + 70);  // the header's type
        eth.insert(eth.end(), b.begin() + 70, b.begin() + 70 + (len - 70));
        sent.push_back(eth);
      }
      if (tx_error_status) {
        // An exception names its buffer in TXCOMPLFID and leaves the status in that buffer's first
        // word.
        zuvo::store_le16(&b[0], tx_error_status);
        set_reg(TXCOMPLFID, param);
        evstat_ |= EV_TXEXC;
      } else {
        evstat_ |= EV_TX;
      }
      break;
    }
    case 0x0021: {  // access-read: the record into the buffer named by its RID
      bytes& b = buffer(param);
      bytes data;
      // These two are taken from the members at the time of the read, so a test may change them at
      // any point. A RID without a record yields length word 1 and no data.
      if (param == 0xfc01) data.assign(mac, mac + 6);
      else if (param == 0xfd42) data.assign(bssid, bssid + 6);
      else data = records[param];
      // The count covers the RID word and the data: a 6-byte address gives 6 / 2 + 1 = 4.
      zuvo::store_le16(&b[0], static_cast<uint16_t>(data.size() / 2 + 1));
      zuvo::store_le16(&b[2], param);
      std::copy(data.begin(), data.end(), b.begin() + 4);
      break;
    }
    case 0x0121: {  // access-write: the buffer's record
      bytes& b = buffer(param);
      uint16_t words = zuvo::load_le16(&b[0]);
      // The buffer must name the same RID and fit its own length: 4 words need 2 * 4 + 2 = 10
      // bytes, of which 6 are data.
      if (zuvo::load_le16(&b[2]) != param || words < 1 || 2u * words + 2 > b.size()) {
        result = 0x7f;
        break;
      }
      records[param].assign(b.begin() + 4, b.begin() + 4 + 2 * (words - 1));
      if (rid_write_result.count(param)) result = rid_write_result[param];
      break;
    }
    default: result = 0x7f;
  }
  set_reg(CMD, static_cast<uint16_t>(cmd & 0x7fff));
  // The low six bits echo the command and the result sits above them, so a refused 0x0121 reads
  // 0x7f21.
  set_reg(STATUS, static_cast<uint16_t>((cmd & 0x3f) | (result << 8)));
  set_reg(RESP0, param);
  set_reg(RESP1, 0);
  set_reg(RESP2, 0);
  // Raised after the switch, so that initialise, which clears evstat_, still reports its own
  // completion.
  evstat_ |= EV_CMD;
}

bool fake_prism2::deliver(const bytes& eth, int length_override) {
  // One receive buffer: a frame waits on the air until the driver has
  // taken the one before.
  if (!enabled_ || eth.size() < 14 || (evstat_ & EV_RX)) return false;
  bytes& b = buffer(RX_FID);
  // The 14-byte Ethernet header gives way to 8 header bytes and the type: a 60-byte frame becomes
  // 56.
  size_t data_len = 10 + eth.size() - 14;
  if (60 + data_len > b.size()) return false;
  std::fill(b.begin(), b.end(), 0);
  // The 802.11 header of a data frame from the access point (from the
  // distribution system: address 1 the receiver, 2 the BSSID, 3 the
  // source), then the 802.3 header the firmware derives from it.
  zuvo::store_le16(&b[14], 0x0208);
  std::copy(eth.begin(), eth.begin() + 6, b.begin() + 18);
  std::copy(bssid, bssid + 6, b.begin() + 24);
  std::copy(eth.begin() + 6, eth.begin() + 12, b.begin() + 30);
  std::copy(eth.begin(), eth.begin() + 6, b.begin() + 46);
  std::copy(eth.begin() + 6, eth.begin() + 12, b.begin() + 52);
  zuvo::store_be16(&b[58], static_cast<uint16_t>(data_len));
  // An override changes this word alone; the big-endian length at 58 and the bytes copied stay
  // true to the frame.
  zuvo::store_le16(&b[44], static_cast<uint16_t>(length_override >= 0 ? length_override : data_len));
  const uint8_t header[8] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0, 0};
  std::copy(header, header + 8, b.begin() + 60);
  // Starting at the type puts it at 68 and the payload at 70.
  std::copy(eth.begin() + 12, eth.end(), b.begin() + 68);
  set_reg(RXFID, RX_FID);
  evstat_ |= EV_RX;
  return true;
}

}  // namespace zuvo_test
