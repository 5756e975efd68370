// A register-level Intel 10-gigabit virtual function and its physical
// function's side of the mailbox.
#include "tests/host/fake_intel_10g_vf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo_test {

namespace {
// Plays both ends of the mailbox between a virtual function and its physical function, along with
// the virtual function's single working queue pair. The driver takes the buffer lock, writes a
// message into MBMEM and posts it through MAILBOX; the write hook records the request, has
// pf_answer overwrite the buffer with a reply and raises status bits for the next mailbox read. A
// function reset withdraws permission until a reset message arrives, and the address that deliver
// filters on comes from that exchange. The mode and the lists of refused and mistyped requests let
// tests make the physical function misbehave.
constexpr uint32_t VFCTRL = 0x0, VFLINKS = 0x10, VFEICR = 0x100, VFEIMS = 0x108, VFEIMC = 0x10c,
                   VFIVAR0 = 0x120, VFIVAR_MISC = 0x140, MBMEM = 0x200, MAILBOX = 0x2fc,
                   PSRTYPE = 0x300, RD = 0x1000, TD = 0x2000;
// Mailbox control bits.
constexpr uint32_t REQ = 0x1, ACK = 0x2, LOCK = 0x4, PFSTS = 0x10, PFACK = 0x20, RSTI = 0x40,
                   RSTD = 0x80;
// Message word 0.
constexpr uint32_t MSG_ACK = 0x80000000, MSG_NACK = 0x40000000, MSG_CTS = 0x20000000;
enum : uint32_t { RESET = 1, SET_MAC = 2, SET_MULTICAST = 3, SET_LPE = 5, API = 8, GET_QUEUES = 9 };

bool contains(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}
}  // namespace

fake_intel_10g_vf::fake_intel_10g_vf(fake_pci_bus& pci, fake_bus& h, uint16_t device) : hw(h) {
  fn = &pci.add(0, 0, 0x10, 1, 0x8086, device, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR_ADDR));
  fn->bar_size[0] = 0x4000;
  dma.offset = fn->map_offset;
  power_on();
  hw.map_mmio(BAR_ADDR, 0x4000, &regs);
}

fake_intel_10g_vf::~fake_intel_10g_vf() {
  hw.unmap(&regs);
  fn->bus = 0xfe;  // the function stays in the bus list: move it out of the way
}

void fake_intel_10g_vf::power_on() {
  regs.define(VFCTRL, 0).on_write = [this](uint64_t v) {
    if (v & 0x04000000) function_reset();
  };
  regs.define(VFLINKS, 0, 0).on_read = [this](uint64_t) { return link ? 0x40000000u : 0u; };
  regs.define(VFEICR, 0).rc = ~0ull;
  regs.define(VFEIMS, 0);
  regs.define(VFEIMC, 0).on_write = [this](uint64_t v) {
    regs.value(VFEIMS) &= ~v;
    regs.value(VFEIMC) = 0;
  };
  regs.define(VFIVAR0, 0);
  regs.define(VFIVAR_MISC, 0);
  for (uint32_t i = 0; i < 16; i++) regs.define(MBMEM + 4 * i, 0);
  regs.define(MAILBOX, 0).on_write = [this](uint64_t v) { mailbox_write(static_cast<uint32_t>(v)); };
  regs.at(MAILBOX).on_read = [this](uint64_t) { return mailbox_read(); };
  regs.define(PSRTYPE, 0x1);
  // Queues 1 to 7 exist but move nothing.
  for (uint32_t i = 1; i < 8; i++)
    for (uint32_t block : {RD + 0x40 * i, TD + 0x40 * i})
      for (uint32_t r : {0x00u, 0x04u, 0x08u, 0x10u, 0x18u, 0x28u}) regs.define(block + r, 0);
  // Receive queue 0's DCA and split-and-replication controls.
  regs.define(RD + 0x0c, 0x00001000);
  regs.define(RD + 0x14, 0x00000402);
  rxq.define();
  txq.define();
  regs.at(TD + 0x18).on_write = [this](uint64_t) { tx_kick(); };
}

void fake_intel_10g_vf::function_reset() {
  vf_resets++;
  regs.reset();
  ctrl_bits = 0;
  // Assigned rather than merged, so an acknowledgement or message still pending from before the
  // reset is dropped.
  pf_bits = RSTD;
  // The physical function learns of the reset and waits for a reset
  // message before it accepts any other.
  clear_to_send = false;
  std::memset(mac, 0, sizeof(mac));
}

uint32_t fake_intel_10g_vf::mailbox_read() {
  // The lock and the reset-in-progress bit persist across reads, unlike the bits in pf_bits. A
  // driver waiting for one of those must remember the others that the same read returned.
  uint32_t v = ctrl_bits | pf_bits | (pf_resetting ? RSTI : 0);
  pf_bits = 0;  // message present, acknowledged and reset done clear on read
  return v;
}

void fake_intel_10g_vf::mailbox_write(uint32_t v) {
  // Sampled before the control bits are cleared, because a write of REQ without LOCK posts the
  // message and releases the buffer in one step.
  bool held = ctrl_bits & LOCK;
  ctrl_bits = 0;
  if (v & ACK) acks++;
  // The lock is a request that may be turned down, so the driver has to read the register back to
  // learn whether it holds the buffer.
  if ((v & LOCK) && mode != pf_mode::never_locks && !pf_resetting) ctrl_bits |= LOCK;
  if (v & REQ) {
    if (!held) {
      ADD_FAILURE() << "request posted without the buffer lock";
      return;
    }
    uint32_t type = mem(0) & 0xffff;
    requests.push_back(type);
    // The request is on record by now even in this mode, so a test can check that it was sent
    // although no bit comes back.
    if (mode == pf_mode::silent) return;
    pf_bits |= PFACK;
    if (mode == pf_mode::acks_only) return;
    // The reply is in the buffer before PFSTS announces it.
    pf_answer();
    pf_bits |= PFSTS;
  }
}

void fake_intel_10g_vf::pf_answer() {
  uint32_t w[5];
  // Copied out first, because the reply goes into the same mailbox words as the request.
  for (unsigned i = 0; i < 5; i++) w[i] = mem(i);
  uint32_t type = w[0] & 0xffff;
  auto reply = [this](std::initializer_list<uint32_t> words) {
    // Only the words supplied are written; the rest of the buffer still holds the request.
    unsigned i = 0;
    for (uint32_t x : words) regs.value(MBMEM + 4 * i++) = x;
  };
  // Tested before the type is acted on, so a mistyped reset grants no permission either. SET_MAC
  // is answered with 0xa0000003.
  if (contains(mistyped, type)) return reply({(type + 1) | MSG_ACK | MSG_CTS});
  bool refuse = contains(refused, type);
  if (type == RESET) {
    // The function is reset as the physical function sees it; a refusal
    // says it has no address to give.
    clear_to_send = true;
    uint32_t lo, hi = 0;
    std::memcpy(&lo, pf_mac, 4);
    std::memcpy(&hi, pf_mac + 4, 2);
    // Permission was granted above, so later requests are accepted even though the function got no
    // address and mac is left as it was.
    if (refuse) return reply({RESET | MSG_NACK | MSG_CTS, 0, 0, 0});
    std::memcpy(mac, pf_mac, 6);
    return reply({RESET | MSG_ACK | MSG_CTS, lo, hi, 1 /* multicast filter type */});
  }
  // Until a reset message has been handled, other types get a NACK whatever they contain.
  if (!clear_to_send || refuse) return reply({type | MSG_NACK | MSG_CTS});
  switch (type) {
    case SET_MAC: {
      uint8_t a[6];
      std::memcpy(a, &w[1], 4);
      std::memcpy(a + 4, &w[2], 2);
      // A multicast address or one of all zeros is refused, and the address in use stays in force.
      bool valid = !(a[0] & 1) && std::any_of(a, a + 6, [](uint8_t b) { return b != 0; });
      if (!valid) return reply({type | MSG_NACK | MSG_CTS});
      std::memcpy(mac, a, 6);
      return reply({type | MSG_ACK | MSG_CTS});
    }
    case SET_MULTICAST:
      return reply({type | MSG_ACK | MSG_CTS});
    case SET_LPE:
      if (w[1] < 68 || w[1] > 9728) return reply({type | MSG_NACK | MSG_CTS});
      max_frame = w[1];
      return reply({type | MSG_ACK | MSG_CTS});
    case API:
      if (w[1] != 1 && w[1] != 2) return reply({type | MSG_NACK | MSG_CTS});
      api = w[1];
      return reply({type | MSG_ACK | MSG_CTS});
    case GET_QUEUES:
      // Queue information requires that version 2 was negotiated first.
      if (api < 2) return reply({type | MSG_NACK | MSG_CTS});
      // The words after the type report one queue in each direction and the port VLAN.
      return reply({type | MSG_ACK | MSG_CTS, 1, 1, port_vlan, 0});
    default:
      return reply({type | MSG_NACK | MSG_CTS});
  }
}

// A message the physical function starts itself. It replaces word 0 alone and is signalled through
// the miscellaneous vector: an entry of 0x81 sets cause bit 1, and without bit 7 the driver finds
// it only by polling the mailbox.
void fake_intel_10g_vf::pf_send(uint32_t word0) {
  regs.value(MBMEM) = word0;
  pf_bits |= PFSTS;
  uint32_t misc = static_cast<uint32_t>(regs.value(VFIVAR_MISC)) & 0xff;
  if (misc & 0x80) regs.value(VFEICR) |= 1u << (misc & 0x3f);
}

void fake_intel_10g_vf::raise_queue(unsigned shift) {
  // Receive uses the low byte of VFIVAR0 and transmit the next one; an entry without bit 7 raises
  // nothing.
  uint32_t entry = static_cast<uint32_t>(regs.value(VFIVAR0) >> shift) & 0xff;
  if (entry & 0x80) regs.value(VFEICR) |= 1u << (entry & 0x3f);
}

void fake_intel_10g_vf::tx_kick() {
  if (txq.transmit(true, sent)) raise_queue(8);
}

bool fake_intel_10g_vf::deliver(const bytes& frame, uint8_t errors, int length_override) {
  if (frame.size() < 14) return false;
  static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bool ours = std::memcmp(frame.data(), bcast, 6) == 0 || std::memcmp(frame.data(), mac, 6) == 0;
  // The limit agreed over the mailbox applies to the frame before a VLAN tag is added. A filtered
  // frame returns true, as no buffer was lacking.
  if (!ours || frame.size() > max_frame) {
    filtered++;
    return true;
  }
  bytes data = frame;
  // Behind a port VLAN the switch tags the frame; the function strips the
  // tag only when told to.
  if (port_vlan && !(regs.value(RD + 0x28) & 0x40000000)) {
    // VLAN 100 gives the bytes 81 00 00 64. They go in after the two 6-byte addresses and lengthen
    // the frame by 4.
    uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(port_vlan >> 8), static_cast<uint8_t>(port_vlan)};
    data.insert(data.begin() + 12, tag, tag + 4);
  }
  uint32_t srrctl = static_cast<uint32_t>(regs.value(RD + 0x14));
  if (srrctl & 0x0e000000) {
    ADD_FAILURE() << "receive descriptor type other than legacy";
    return false;
  }
  // The size is in kilobytes, 2048 bytes for the reset value 0x402, and it must hold the frame
  // with any tag left in.
  size_t buf_len = (srrctl & 0x1f) * 1024;
  if (!buf_len || data.size() > buf_len) {
    ADD_FAILURE() << "receive buffer size " << buf_len << " too small for " << data.size();
    return false;
  }
  uint16_t len = static_cast<uint16_t>(length_override >= 0 ? length_override : static_cast<int>(data.size()));
  // A frame that finds no buffer raises no queue cause.
  if (!rxq.receive(data, buf_len, len, errors)) return false;  // dropped: no buffer
  raise_queue(0);
  return true;
}

}  // namespace zuvo_test
