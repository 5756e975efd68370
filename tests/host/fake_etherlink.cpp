// A register-level EtherLink III PCI adapter.
#include "tests/host/fake_etherlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"

namespace zuvo_test {

namespace {
// Models one adapter whose register accesses go through a selected window, with commands changing
// the state that later reads report. Frames leave either through a byte FIFO parsed as it fills or
// through a descriptor chain walked from the download pointer, and arrive through the matching
// receive queue or upload chain. Resets and discards stay visibly in progress for a few status
// reads, so a driver has to poll. A separate port object moves ISA cards through identification by
// changing their shared state, and a card in that mode ignores its own ports until activated.
constexpr uint32_t CMD = 0x0e;
constexpr uint16_t ST_LATCH = 0x1, ST_RX_COMPLETE = 0x10, ST_IN_PROGRESS = 0x1000,
                   ST_DN_COMPLETE = 0x200, ST_UP_COMPLETE = 0x400;
constexpr int COMMAND_READS = 3;  // status reads a reset or discard stays in progress
constexpr size_t RX_FIFO = 8192;
}  // namespace

fake_etherlink::fake_etherlink(fake_pci_bus& pci, fake_bus& h, options o) : hw(h), opt(o) {
  fn = &pci.add(0, 0, 6, 0, 0x10b7, opt.device, 0x020000);
  if (opt.io_bar) {
    fn->set32(0x10, IO_BASE | 1);
    fn->bar_size[0] = IO_SIZE;
  }
  dma.offset = 0;  // descriptors carry processor addresses
  eeprom.assign(256, 0);
  // The address is stored as words with the high byte first, so the default 00 60 08 9a bc de
  // gives 0x0060, 0x089a and 0xbcde.
  for (unsigned int i = 0; i < 3; i++)
    ee(10 + i) = static_cast<uint16_t>(opt.mac[2 * i] << 8 | opt.mac[2 * i + 1]);
  power_on();
  // Power-on leaves a command in progress, as after a reset command; a newly built adapter starts
  // idle instead.
  busy_ = 0;
  if (opt.io_bar) hw.map_ports(IO_BASE, IO_SIZE, this);
}

fake_etherlink::fake_etherlink(fake_bus& h, uint16_t b, options o, bool id_port)
    : hw(h), opt(o), isa(true), base(b), decoding(!id_port), id_card(id_port) {
  opt.io_bar = false;
  eeprom.assign(256, 0);
  for (unsigned int i = 0; i < 3; i++)
    ee(i) = static_cast<uint16_t>(opt.mac[2 * i] << 8 | opt.mac[2 * i + 1]);
  ee(3) = opt.product;
  ee(7) = 0x6d50;
  ee(8) = opt.addr_config;
  power_on();
  busy_ = 0;
  // The ports are mapped even while the card is not decoding; reads then give all ones and writes
  // are dropped.
  hw.map_ports(base, 0x10, this);
}

fake_etherlink::~fake_etherlink() {
  if (opt.io_bar || isa) hw.unmap(this);
  if (fn) fn->bus = 0xfe;
}

// Returns the registers, FIFOs and lists to their reset state but keeps the fault knobs, the
// EEPROM and the logs of sent frames and commands, so a test can still inspect them after a
// driver's reset.
void fake_etherlink::power_on() {
  std::memset(win_, 0, sizeof(win_));
  internal_config = opt.internal_config;
  zuvo::store_le16(&win_[3][8], opt.media);
  window_ = 0;
  status_ = 0;
  busy_ = COMMAND_READS;
  rx_enabled = tx_enabled = coax_started = false;
  rx_filter = 0;
  media_status = 0;
  tx_fifo_.clear();
  tx_status_.clear();
  rx_.clear();
  dn_list = up_list = 0;
  up_stalled = dn_stalled = false;
  max_packet = 0;
  enabled = false;
  resource_config = 0;
  if (isa) {
    zuvo::store_le16(&win_[0][4], opt.config_ctrl);
    zuvo::store_le16(&win_[0][6], opt.addr_config);
  }
}

bool fake_etherlink::wired() const {
  // An ISA card also needs its enable bit, and its 10BASE-T port needs both 0xc0 bits in the media
  // status. The coax transceiver, number 3, needs the start command on either family.
  if (isa) {
    if (!enabled || transceiver() != static_cast<unsigned int>(opt.connected)) return false;
    if (transceiver() == 0) return (media_status & 0xc0) == 0xc0;  // link beat on
    return transceiver() != 3 || coax_started;
  }
  if (transceiver() == 8) return true;  // automatic selection finds the wired port
  if (static_cast<int>(transceiver()) != opt.connected) return false;
  return transceiver() != 3 || coax_started;
}

bool fake_etherlink::accepts(const bytes& f) const {
  if (f.size() < 14) return false;
  if (rx_filter & 8) return true;
  bool bcast = std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xff; });
  // Broadcast is tested before multicast because its first byte also has the group bit set;
  // otherwise the multicast filter bit would admit it.
  if (bcast) return rx_filter & 4;
  if (f[0] & 1) return rx_filter & 2;
  return (rx_filter & 1) && std::memcmp(f.data(), station, 6) == 0;
}

bool fake_etherlink::deliver(const bytes& f, bool error) {
  if (!rx_enabled || !wired() || !accepts(f)) {
    // A dropped frame returns true, since false tells the caller to try again later.
    ignored++;
    return true;
  }
  if (opt.dma) return upload(f, error);
  size_t queued = 0;
  // Whole frames count until they are discarded, even if partly read. Five 1514-byte frames take
  // 7570 of the 8192 bytes, so a sixth has to wait.
  for (auto& r : rx_) queued += r.data.size();
  if (queued + f.size() > RX_FIFO) return false;
  // The hold is capped at the frame size so that the available count cannot go below zero, and it
  // applies to this one frame only.
  rx_.push_back({f, 0, error, std::min<int>(rx_hold, static_cast<int>(f.size()))});
  rx_hold = 0;
  status_ |= ST_LATCH;
  return true;
}

uint16_t fake_etherlink::rx_status() const {
  if (rx_.empty()) return 0x8000;
  const rx_frame& r = rx_.front();
  // A 100-byte frame with 20 bytes held and 30 already read has 50 available, reported as 0x8032
  // with the incomplete bit set.
  size_t avail = r.data.size() - static_cast<size_t>(r.hold) - r.pos;
  if (r.hold) return static_cast<uint16_t>(0x8000 | (avail & 0x7ff));
  size_t len = rx_length >= 0 ? static_cast<size_t>(rx_length) : avail;
  return static_cast<uint16_t>((r.error ? 0x4000 | 0x1000 : 0) | (len & 0x7ff));
}

uint8_t fake_etherlink::rx_byte() {
  if (rx_.empty()) return 0;
  rx_frame& r = rx_.front();
  // Reads past the available bytes give zero without advancing. A fully read frame stays at the
  // front until a discard command removes it.
  if (r.pos + static_cast<size_t>(r.hold) >= r.data.size()) return 0;
  return r.data[r.pos++];
}

void fake_etherlink::tx_push(int b) {
  if (b >= 0) tx_fifo_.push_back(static_cast<uint8_t>(b));
  while (tx_fifo_.size() >= 4 && tx_enabled && !tx_stuck) {
    size_t len = zuvo::load_le16(tx_fifo_.data()) & 0x7ff;
    // The data is padded to a multiple of four after the 4-byte header: a length of 61 takes 68
    // bytes. Until all of them are in the FIFO the frame waits.
    size_t total = 4 + ((len + 3) & ~size_t{3});
    if (tx_fifo_.size() < total) break;
    bytes f(tx_fifo_.begin() + 4, tx_fifo_.begin() + 4 + static_cast<long>(len));
    tx_fifo_.erase(tx_fifo_.begin(), tx_fifo_.begin() + static_cast<long>(total));
    if (tx_errors > 0) {
      tx_errors--;
      // The failed frame has already left the FIFO and is not recorded as sent. Later frames stay
      // queued until the transmitter is enabled again.
      tx_status_.push_back(0x80 | 0x10);  // complete, underrun: the transmitter stops
      tx_enabled = false;
      break;
    }
    sent.push_back(std::move(f));
  }
}

void fake_etherlink::download() {
  // A negative limit means no limit, while a positive one counts down to zero and stops the
  // engine. The bound of 64 ends a run over a chain that loops.
  for (int n = 0; n < 64 && dn_list && !dn_stalled && tx_enabled && !tx_stuck && tx_limit != 0; n++) {
    if (tx_limit > 0) tx_limit--;
    uint8_t* d = dma.at(dn_list);
    uint32_t header = zuvo::load_le32(d + 4);
    bytes f;
    // The fragments of this descriptor: address and length pairs up to the
    // one marked last.
    for (unsigned int k = 0; k < 8; k++) {
      uint32_t addr = zuvo::load_le32(d + 8 + 8 * k);
      uint32_t len = zuvo::load_le32(d + 12 + 8 * k);
      if (!addr) {
        ADD_FAILURE() << "download fragment at device address 0";
        return;
      }
      uint8_t* p = dma.at(addr);
      f.insert(f.end(), p, p + (len & 0x1fff));
      if (len & 0x80000000u) break;
    }
    bool earlier = opt.device == 0x9000 || opt.device == 0x9001 || opt.device == 0x9050 ||
                   opt.device == 0x9051;
    // The earlier engine takes the frame length from the header.
    if (earlier && (header & 0x1fff) != f.size()) {
      ADD_FAILURE() << "download header length " << (header & 0x1fff) << " for " << f.size()
                    << " bytes";
      return;
    }
    sent.push_back(std::move(f));
    zuvo::store_le32(d + 4, header | 0x10000);  // download complete
    // The next pointer is followed only after completion is marked; a zero link ends the chain and
    // leaves the list register at 0.
    dn_list = zuvo::load_le32(d);
    status_ |= ST_DN_COMPLETE | ST_LATCH;
  }
}

bool fake_etherlink::upload(const bytes& f, bool error) {
  if (up_stalled || !up_list) return false;
  uint8_t* d = dma.at(up_list);
  uint32_t st = zuvo::load_le32(d + 4);
  // Either completion bit still set means the driver has not cleared the descriptor, so the frame
  // is refused rather than overwriting unread data.
  if (st & 0xc000) return false;  // not yet given back: the engine stalls
  uint32_t addr = zuvo::load_le32(d + 8);
  uint32_t len = zuvo::load_le32(d + 12);
  size_t cap = len & 0x1fff;
  if (!addr) {
    ADD_FAILURE() << "upload buffer at device address 0";
    return false;
  }
  size_t n = std::min(cap, f.size());
  std::memcpy(dma.at(addr), f.data(), n);
  // A frame longer than the buffer is cut and marked as an error: 1514 bytes into 1000 gives
  // status 0xc3e8.
  bool bad = error || n < f.size();
  size_t reported = rx_length >= 0 ? static_cast<size_t>(rx_length) : n;
  zuvo::store_le32(d + 4, 0x8000 | (bad ? 0x4000 : 0) | (reported & 0x1fff));
  up_list = zuvo::load_le32(d);
  status_ |= ST_UP_COMPLETE | ST_LATCH;
  return true;
}

void fake_etherlink::command(uint16_t cmd) {
  commands.push_back(cmd);
  // The top five bits select the command and the low eleven are its argument, so 0x0803 is command
  // 1 with argument 3 and selects window 3.
  uint16_t arg = cmd & 0x7ff;
  switch (cmd >> 11) {
    case 0:
      // The count survives power-on, which lets the stuck-reset fault take effect from the first
      // reset onward.
      global_resets++;
      power_on();
      if (id_card) {
        decoding = false;  // back to waiting for the identification sequence
        id.tag = 0;
      }
      return;
    case 1:
      window_ = arg & 7;
      return;
    case 2:
      coax_started = true;
      return;
    case 3:
      rx_enabled = false;
      return;
    case 4:
      rx_enabled = true;
      return;
    case 5:
      rx_enabled = false;
      rx_.clear();
      busy_ = COMMAND_READS;
      return;
    case 6:
      if (arg == 0) up_stalled = true;
      if (arg == 1) up_stalled = false;
      if (arg == 2) dn_stalled = true;
      if (arg == 3) {
        dn_stalled = false;
        // Lifting the stall resumes the walk at the saved list pointer, so descriptors queued
        // meanwhile go out now.
        download();
      }
      return;
    case 8:
      // Discards only the front frame, unlike command 5, which empties the queue and turns the
      // receiver off.
      if (!rx_.empty()) rx_.pop_front();
      busy_ = COMMAND_READS;
      return;
    case 9:
      tx_enabled = true;
      // Frames queued while the transmitter was off are sent as soon as it is enabled.
      if (opt.dma) download();
      else tx_push(-1);
      return;
    case 10:
      tx_enabled = false;
      return;
    case 11:
      tx_enabled = false;
      tx_fifo_.clear();
      tx_status_.clear();
      busy_ = COMMAND_READS;
      return;
    case 13:
      // Clears only the latched bits named in the argument. Receive-complete is worked out from
      // the queue at each status read, so acknowledging it has no effect while a frame remains.
      status_ &= static_cast<uint16_t>(~arg);
      return;
    case 16:
      rx_filter = arg & 0xf;
      return;
    case 23:
      coax_started = false;
      return;
    default:
      return;
  }
}

uint64_t fake_etherlink::read(uint64_t offset, unsigned int size) {
  uint64_t v = 0;
  if (!decoding) return ~0ull;
  if (isa && window_ == 0 && offset == 0x04 && size == 2)
    return (opt.config_ctrl & ~1u) | (enabled ? 1 : 0);
  if (offset == CMD && size == 2) {
    // The counter drops once per status read: after a reset, three reads show the command in
    // progress and the fourth does not.
    bool in_progress = busy_ > 0 || (reset_stuck && global_resets > 0);
    if (busy_ > 0) busy_--;
    uint16_t s = status_;
    if (!opt.dma && !rx_.empty()) s |= ST_RX_COMPLETE;
    if (in_progress) s |= ST_IN_PROGRESS;
    // The current window is reported in the top three bits, so window 3 adds 0x6000.
    return s | window_ << 13;
  }
  if (offset >= 0x10) {
    if (offset == 0x24 && size == 4) return dn_list;
    if (offset == 0x38 && size == 4) return up_list;
    if (offset == 0x1b && size == 1) {
      if (tx_status_.empty()) return 0;
      return tx_status_.front();
    }
    ADD_FAILURE() << "read of " << size << " bytes at 0x" << std::hex << offset;
    return ~0ull;
  }
  unsigned int w = window_;
  if (w == 0 && offset == 0x0a && size == 2) {
    // An EEPROM read keeps this register busy for three polls. The data register gives 0 until
    // they are used up, so a driver that skips polling gets no word.
    uint16_t busy = ee_busy_ > 0 || eeprom_stuck ? 0x8000 : 0;
    if (ee_busy_ > 0) ee_busy_--;
    return busy | zuvo::load_le16(&win_[0][0x0a]);
  }
  if (w == 0 && offset == 0x0c && size == 2) return ee_busy_ || eeprom_stuck ? 0 : ee_data_;
  if (w == 1 && offset == 0x00) {
    if (opt.dma) ADD_FAILURE() << "FIFO read on a bus-master adapter";
    for (unsigned int i = 0; i < size; i++) v |= uint64_t{rx_byte()} << (8 * i);
    return v;
  }
  if (w == 1 && offset == 0x08 && size == 2) return rx_status();
  if (w == 1 && offset == 0x0b && size == 1) return tx_status_.empty() ? 0 : tx_status_.front();
  if (w == 1 && offset == 0x0c && size == 2) {
    tx_push(-1);  // the transmitter drains on its own
    return TX_FIFO - tx_fifo_.size();
  }
  if (w == 3 && offset + size <= 4) {
    // Narrow reads take a slice of the 32-bit value: with 0x00300000, two bytes at offset 2 give
    // 0x0030.
    return (internal_config >> (8 * offset)) & ((size == 4) ? 0xffffffffu : (1u << (8 * size)) - 1);
  }
  if (w == 4 && offset == 0x0a && size == 2) return media_status;
  if (offset + size > 14) ADD_FAILURE() << "read past the window at 0x" << std::hex << offset;
  for (unsigned int i = 0; i < size && offset + i < 16; i++)
    v |= uint64_t{win_[w][offset + i]} << (8 * i);
  return v;
}

void fake_etherlink::write(uint64_t offset, unsigned int size, uint64_t value) {
  if (!decoding) return;
  if (isa && window_ == 0 && offset == 0x04 && size == 2) {
    enabled = value & 1;
    return;
  }
  if (isa && window_ == 0 && offset == 0x08 && size == 2) {
    resource_config = static_cast<uint16_t>(value);
    return;
  }
  if (offset == CMD && size == 2) {
    command(static_cast<uint16_t>(value));
    return;
  }
  if (offset >= 0x10) {
    if (offset == 0x24 && size == 4) {
      dn_list = static_cast<uint32_t>(value);
      // Writing the pointer starts the engine at once. If it is stalled or the transmitter is off,
      // the list waits for the matching command.
      download();
    } else if (offset == 0x38 && size == 4) {
      up_list = static_cast<uint32_t>(value);
    } else if (offset == 0x1b && size == 1) {
      // Any written value drops the oldest status, exposing the next one.
      if (!tx_status_.empty()) tx_status_.erase(tx_status_.begin());
    } else if (offset == 0x2f && size == 1) {
      tx_threshold = static_cast<uint8_t>(value);
    } else {
      ADD_FAILURE() << "write of " << size << " bytes at 0x" << std::hex << offset;
    }
    return;
  }
  unsigned int w = window_;
  if (w == 1 && offset == 0x00) {
    if (opt.dma) ADD_FAILURE() << "FIFO write on a bus-master adapter";
    // Bytes enter one at a time, lowest first, so a frame can leave in the middle of a wide write
    // once its last pad byte is in.
    for (unsigned int i = 0; i < size; i++) tx_push(static_cast<uint8_t>(value >> (8 * i)));
    return;
  }
  if (w == 1 && offset == 0x0b && size == 1) {
    if (!tx_status_.empty()) tx_status_.erase(tx_status_.begin());
    return;
  }
  if (w == 3 && offset == 8) {
    ADD_FAILURE() << "write to the read-only media options";
    return;
  }
  if (w == 3 && offset + size <= 4) {
    // The mask limits the change to the bytes written: two bytes at offset 2 give 0xffff0000 and
    // keep the lower half.
    uint32_t mask = (size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1) << (8 * offset);
    internal_config = (internal_config & ~mask) | ((static_cast<uint32_t>(value) << (8 * offset)) & mask);
    return;
  }
  if (w == 3 && offset == 4 && size == 4) {
    max_packet = static_cast<uint32_t>(value);
    return;
  }
  if (w == 4 && offset == 0x0a && size == 2) {
    media_status = static_cast<uint16_t>(value);
    return;
  }
  if (offset + size > 14) {
    ADD_FAILURE() << "write past the window at 0x" << std::hex << offset;
    return;
  }
  for (unsigned int i = 0; i < size; i++) win_[w][offset + i] = static_cast<uint8_t>(value >> (8 * i));
  if (w == 0 && offset == 0x0a) {
    uint16_t c = static_cast<uint16_t>(value);
    // With 6-bit addressing 0x8a is a read of word 10. With 8-bit addressing the same image word
    // sits at 0x3a, so the command is 0x023a.
    unsigned int op = opt.eeprom_8bit ? (c >> 8) & 3 : (c >> 6) & 3;
    unsigned int addr = opt.eeprom_8bit ? c & 0xff : c & 0x3f;
    if (op == 2) {
      ee_data_ = eeprom[addr];
      ee_busy_ = 3;
    }
  }
  if (w == 2) {
    // The copies are refreshed after each write to window 2, so a half-written address shows up
    // half-changed.
    std::memcpy(station, &win_[2][0], 6);
    for (unsigned int i = 0; i < 3; i++) station_mask[i] = zuvo::load_le16(&win_[2][6 + 2 * i]);
    options_556 = zuvo::load_le16(&win_[2][0x0c]);
  }
}

// --- Identification port ---

fake_etherlink_id_port::fake_etherlink_id_port(fake_bus& hw, std::vector<fake_etherlink*> c)
    : cards(std::move(c)), hw_(hw) {
  // All 15 candidate ports lead to the same handlers, which ignore the offset, so a driver may use
  // whichever it picks.
  for (uint32_t p = 0x110; p <= 0x1f0; p += 0x10) hw_.map_ports(p, 1, this);
}

uint64_t fake_etherlink_id_port::read(uint64_t, unsigned int) {
  // Open-collector: a 1 from any contending card wins.
  std::vector<fake_etherlink*> drive;
  for (auto* c : cards)
    if (c->id.id_state && c->id.contending && c->id.bits > 0) drive.push_back(c);
  if (drive.empty()) return 0xff;
  bool one = false;
  // Bits go out from the top, so a full word takes 16 reads. With one card driving 1 and another
  // 0, the read gives 0xff and the second card drops out.
  for (auto* c : drive) one |= (c->id.word >> (c->id.bits - 1)) & 1;
  for (auto* c : drive) {
    bool mine = (c->id.word >> (c->id.bits - 1)) & 1;
    // The winner is decided over all driving cards first, and only then are losers removed, so
    // card order does not matter.
    if (one && !mine) c->id.contending = false;
    c->id.bits--;
  }
  return one ? 0xff : 0xfe;
}

void fake_etherlink_id_port::write(uint64_t, unsigned int, uint64_t value) {
  uint8_t v = static_cast<uint8_t>(value);
  for (auto* c : cards) {
    auto& id = c->id;
    if (id.id_state) {
      if (v == 0) {
        id.id_state = false;
        id.matched = 0;
      } else if ((v & 0xc0) == 0x80) {
        id.word = c->eeprom[v & 0x3f];
        id.bits = 16;
      } else if ((v & 0xf8) == 0xd0) {
        // Only the card that survived the contention takes the tag.
        if (id.contending) id.tag = v & 7;
      } else if ((v & 0xf8) == 0xd8) {
        // Selection can only narrow the set: a card that lost earlier stays out even if its tag
        // matches, until a new identification sequence.
        id.contending = id.contending && id.tag == (v & 7);
      } else if ((v & 0xe0) == 0xe0) {
        if (id.contending) {
          // The low five bits count steps of 16 from 0x200, so 0xf0 activates at 0x300. The result
          // must match the base at which this card's ports are mapped.
          uint16_t at = static_cast<uint16_t>(((v & 0x1f) << 4) + 0x200);
          if (at != c->base) ADD_FAILURE() << "3c509 activated at 0x" << std::hex << at;
          c->decoding = true;
          id.id_state = false;
          id.matched = 0;
        }
      }
      continue;
    }
    // Sequence detection: 0xff, then each byte doubled with the feedback.
    uint8_t expect = 0xff;
    // The expected byte is recomputed from the match count: 0xff, then 0x31, 0x62, 0xc4, 0x47 and
    // so on.
    for (int i = 0; i < id.matched; i++) expect = static_cast<uint8_t>((expect << 1) ^ ((expect & 0x80) ? 0xcf : 0));
    if (v == expect) {
      if (++id.matched == 255) {
        id.matched = 0;
        // An active card follows the sequence too but does not enter the ID state, so cards
        // already in use stay undisturbed.
        if (!c->decoding) {
          id.id_state = true;
          id.contending = true;
          id.bits = 0;
        }
      }
    } else {
      // A wrong byte restarts the match, but if it is 0xff it already counts as the first byte of
      // a new sequence.
      id.matched = v == 0xff ? 1 : 0;
    }
  }
}

}  // namespace zuvo_test
