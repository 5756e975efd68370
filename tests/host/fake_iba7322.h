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

#include "tests/host/fake_iba_chip.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

class fake_iba7322 : public fake_iba_chip {
 public:
  fake_iba7322(fake_pci_bus& pci, fake_bus& hw, uint8_t eeprom_addr = 0x51);
  ~fake_iba7322() override;

  static constexpr uint64_t MMIO_BASE = 0xc1000000;
  static constexpr uint64_t WINDOW = 0x400000;
  static constexpr uint32_t EAGER_BASE = 0x80000;
  static constexpr uint32_t SEND_BASE = 0x100000;  // 32 buffers of 4 KiB
  static constexpr uint32_t VL15_BASE = 0x180000;  // + 0x40000: port 1, + 0x42000: port 2
  static constexpr unsigned int CONTEXTS = 6;

  fake_bus& hw;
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

  int resets = 0, serdes_writes = 0;

  void link_change(unsigned int port, unsigned int state);  // raises the port's link interrupt
  bool link_enabled(unsigned int port) const;
  bool context_enabled(unsigned int ctx) const override;

  // The wire side of `port`: a packet (headers and payload) goes to the
  // context the port's queue-pair map names for its destination (index 2
  // for multicast, else destination QPN / 2). False when it was not taken:
  // dropped (counted) when the map names no context of the port, else for
  // want of a posted buffer or room in the header queue.
  bool receive(unsigned int port, const std::vector<uint8_t>& headers,
               const std::vector<uint8_t>& payload);
  int dropped = 0;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint32_t eager_array(unsigned int ctx) const override;
  unsigned int eager_entries(unsigned int ctx) const override;
  void reset_chip();
  bool decoding() const;
  void serdes_xact(uint64_t word);
  void port_link_control(unsigned int port, uint64_t value);
  bool in_reset_ = false;
  uint64_t xact_ = 1ull << 31;
};

}  // namespace zuvo_test
