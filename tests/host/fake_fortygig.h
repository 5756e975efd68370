// Register-level Intel 40-gigabit controllers for driver tests.
//
// fake_fortygig_admin is the firmware's side of an admin queue pair: it
// walks the send ring the driver programmed from its head to the tail
// written, answers each command through a handler (return value, response
// parameters and buffer, the done flag), and posts events into the
// receive ring's free descriptors. Fault knobs: an opcode that never
// completes, one answered with a firmware error, a reply with another
// cookie.
//
// fake_fortygig_rings is a queue pair's data engines: transmit walks the
// descriptors up to the tail and marks them done; receive writes a frame
// into the next posted buffer with its write-back status.
//
// fake_fortygig is a physical function: PF reset, identity registers,
// the firmware's switch, VSI, PXE and link commands, queue contexts written
// through the context registers (the rings' addresses, sizes and buffer
// sizes come from them), queue enables with their status bits, and an
// MSI-X table in BAR 3.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

// Register offsets of one admin queue, added to its base.
struct fake_aq_layout {
  uint32_t base, addr_lo, addr_hi, len, head, tail;
};

class fake_fortygig_admin {
 public:
  fake_fortygig_admin(fake_dma& dma, std::map<uint32_t, uint32_t>& regs, fake_aq_layout send,
                      fake_aq_layout recv)
      : dma_(dma), regs_(regs), send_(send), recv_(recv) {}

  // A command as the firmware sees it; the handler answers it in place and
  // returns the return value (0 = success).
  struct command {
    uint8_t* desc;
    uint8_t* buf;  // null without a buffer
    uint16_t opcode;
    uint16_t datalen;
    uint8_t* params() { return desc + 16; }
  };
  std::function<uint16_t(command&)> handler;

  // Fault knobs.
  uint16_t hang_opcode = 0;   // never completed (and nothing after it)
  uint16_t error_opcode = 0;  // completed with error_value
  uint16_t error_value = 0x0c;
  uint16_t bad_cookie_opcode = 0;  // completed with another cookie

  std::vector<uint16_t> opcodes;  // every command completed, in order
  std::vector<uint32_t> cookies;
  bool hung = false;

  bool enabled(bool send) const;
  void on_write(uint32_t reg);  // after the device stored the register
  // An event into the next free receive descriptor; false when none.
  bool post(uint16_t opcode, uint32_t cookie_hi, uint32_t cookie_lo, const bytes& data = {});
  void reset() { hung = false; }

 private:
  uint32_t& reg(const fake_aq_layout& q, uint32_t off) { return regs_[q.base + off]; }
  uint8_t* ring(const fake_aq_layout& q);
  void process();
  fake_dma& dma_;
  std::map<uint32_t, uint32_t>& regs_;
  fake_aq_layout send_, recv_;
};

class fake_fortygig_rings {
 public:
  explicit fake_fortygig_rings(fake_dma& dma) : dma_(dma) {}
  struct ring {
    uint64_t base = 0;
    uint32_t count = 0;
    uint32_t head = 0;
  };
  ring tx, rx;
  uint32_t rx_buf_len = 0;
  bool running = false;
  bool tx_hold = false;  // descriptors wait for the next transmit(tail)
  std::vector<bytes>* sent = nullptr;

  void transmit(uint32_t tail);
  struct rx_options {
    unsigned int tag = 0;  // stripped VLAN tag; 0 = none
    bool error = false;
    int length = -1;  // the length written back; -1 = the frame's
  };
  bool deliver(const bytes& frame, uint32_t tail, const rx_options& o);
  void reset() { tx = rx = ring{}; running = false; }

 private:
  fake_dma& dma_;
};

// An MSI-X vector table of two vectors (address low, high, data, control).
struct fake_msix_table : fake_io {
  uint32_t table[8] = {0, 0, 0, 1, 0, 0, 0, 1};  // masked
  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;
};

class fake_fortygig : public fake_io {
 public:
  fake_fortygig(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x1572);
  ~fake_fortygig() override;

  static constexpr uint64_t MMIO_BASE = 0xfc000000;
  static constexpr uint64_t MSIX_BASE = 0xfc200000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  std::map<uint32_t, uint32_t> regs;
  fake_fortygig_admin fw;
  fake_fortygig_rings rings;
  std::vector<bytes> sent;

  // Identity and firmware state.
  uint8_t mac[6] = {0x68, 0x05, 0xca, 0x40, 0x71, 0x01};
  uint32_t pf_number = 1, port = 1, base_queue = 64;
  uint16_t max_frame = 9728;
  bool pxe_mode = true;
  uint16_t api_major = 1;
  struct element {
    uint8_t type;
    uint16_t id;
  };
  std::vector<element> elements = {{0x10, 2}, {0x13, 512}, {0x12, 17}};
  bool endless_switch = false;  // every reply carries a continuation
  uint16_t vsi_queue = 3, qset = 0x21;
  bool link_up = true;
  bool link_events = false;  // enabled by a get-link-status command
  uint32_t promisc = 0;
  std::string driver_name;

  // Fault knobs.
  bool context_stuck = false;  // queue-context writes never complete
  bool enable_stuck = false;   // queues never report themselves enabled
  bool disable_stuck = false;  // ...nor disabled

  int resets = 0;
  std::map<uint32_t, bytes> tx_context, rx_context;  // by absolute queue
  fake_msix_table msix;  // in BAR 3

  bool deliver(const bytes& frame, const fake_fortygig_rings::rx_options& o = {});
  void set_link(bool up);
  uint32_t vsi_reg(uint32_t base) const { return base + 4 * vsi_queue; }
  uint32_t reg(uint32_t offset) { return regs[offset]; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void pf_reset();
  uint16_t firmware(fake_fortygig_admin::command& c);
  void context_written(uint32_t ctl);
  void load_rings();
  uint32_t switch_round_ = 0;
};

// Bits `bit` .. bit + width - 1 of a little-endian context.
uint64_t fake_context_bits(const bytes& ctx, unsigned int bit, unsigned int width);

}  // namespace zuvo_test
