// A register-level IBA7322 dual-port Infiniband adapter for driver tests:
// the 64-bit register window with reset values, the chip reset (the PCI
// function forgets its configuration, and a stuck reset answers all ones),
// the I2C EEPROM on GPIO bits 0 and 1, the SerDes register bus behind its
// request and transaction words, each port's link state machine (enable,
// requested state, link interrupt, LEDs), the receive queue-pair maps that
// pick a context, per-context receive header queues with host tail words
// and eager arrays, and PIO send buffers (the common pool and each port's
// VL 15 buffer) whose completion shows in the host availability block.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

class fake_iba7322 : public fake_io {
 public:
  fake_iba7322(fake_pci_bus& pci, fake_bus& hw, uint8_t eeprom_addr = 0x51);
  ~fake_iba7322() override;

  static constexpr uint64_t MMIO_BASE = 0xc1000000;
  static constexpr uint64_t WINDOW = 0x400000;
  static constexpr uint32_t EAGER_BASE = 0x80000;
  static constexpr uint32_t SEND_BASE = 0x100000;  // 32 buffers of 4 KiB
  static constexpr uint32_t VL15_BASE = 0x180000;  // + 0x40000: port 1, + 0x42000: port 2
  static constexpr unsigned int CONTEXTS = 6;

  fake_pci_function* fn;
  fake_bus& hw;
  std::map<uint32_t, uint64_t> regs;     // plain registers by offset
  std::map<uint32_t, uint32_t> serdes;   // register-bus registers: target << 16 | address
  i2c_eeprom eeprom;
  uint8_t revision = 2;                  // chip revision (6: both ports whatever the lanes)
  uint8_t lanes[2] = {4, 4};             // lanes of each port
  unsigned int link_state[2] = {0, 0};   // 0 down ... 3 active
  bool ddr[2] = {}, wide[2] = {true, true};

  // Fault knobs.
  bool reset_stuck = false;     // the chip never leaves reset
  bool serdes_deaf = false;     // the register bus never shows ready
  bool follow_requests = true;  // the link takes the requested state when enabled
  bool hold_sends = false;      // buffers stay busy until release_sends()

  int resets = 0, serdes_writes = 0;

  void link_change(unsigned int port, unsigned int state);  // raises the port's link interrupt
  bool link_enabled(unsigned int port) const;
  bool context_enabled(unsigned int ctx) const;
  uint64_t eager_entry(unsigned int ctx, unsigned int index) const;

  struct packet {
    unsigned int buffer;  // buffer number (0xa0, 0xa1 for the VL 15 ones)
    uint64_t control;
    std::vector<uint8_t> bytes;  // the whole packet after the control word
  };
  std::vector<packet> sent;
  void release_sends();

  // The wire side of `port`: a packet (headers and payload) goes to the
  // context the port's queue-pair map names for its destination (index 2
  // for multicast, else destination QPN / 2). False when it was not taken:
  // dropped (counted) when the map names no context of the port, else for
  // want of a posted buffer or room in the header queue.
  bool receive(unsigned int port, const std::vector<uint8_t>& headers,
               const std::vector<uint8_t>& payload);
  int dropped = 0;
  // A packet straight into context `ctx`, as deliver() of the IBA7220 model:
  // headers end at byte 88 of the next header entry, the payload goes to the
  // next posted eager buffer (or `eager_index`), `error_flags` in bits 55-63
  // and `header_words` overriding the header length.
  bool deliver(unsigned int ctx, const std::vector<uint8_t>& headers,
               const std::vector<uint8_t>& payload, uint16_t error_flags = 0,
               int eager_index = -1, int header_words = -1);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint64_t reg(uint32_t off) const;
  void reset_chip();
  bool decoding() const;
  void serdes_xact(uint64_t word);
  void send_write(unsigned int buf, uint32_t at, unsigned int size, uint64_t value);
  void set_avail(unsigned int buf, bool busy, bool flip);
  uint32_t eager_array(unsigned int ctx) const;
  unsigned int eager_entries(unsigned int ctx) const;
  void port_link_control(unsigned int port, uint64_t value);
  bool in_reset_ = false;
  uint64_t xact_ = 1ull << 31;
  std::map<unsigned int, uint8_t> avail_;  // by buffer: bit 1 busy, bit 0 generation
  struct send_state {
    bool active = false;
    uint64_t control = 0;
    std::vector<uint8_t> data;
  };
  std::map<unsigned int, send_state> send_;
  std::vector<unsigned int> held_;
  uint32_t hdr_tail_[CONTEXTS] = {};
  uint32_t eager_next_[CONTEXTS] = {};
};

}  // namespace zuvo_test
