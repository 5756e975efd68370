// A register-level DP83815/DP83820 controller for driver tests: command
// register with a self-clearing reset, the PHY reset bit, the configuration
// register reporting link (and speed on the gigabit model), a 93C46
// three-wire EEPROM on the lines of register 0x08, the receive filter, and
// transmit and receive engines that follow the descriptor pointer and the
// links in the model's descriptor format (32-bit, or 64-bit on the gigabit
// model).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_dp83815 {
 public:
  struct options {
    uint16_t device = 0x0020;  // 0x0022: the gigabit model
    bool link = true;
    bool gigabit_speed = true;  // configuration bit 30 on the gigabit model
  };
  fake_dp83815(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_dp83815(fake_pci_bus& pci, fake_bus& hw) : fake_dp83815(pci, hw, options{}) {}
  ~fake_dp83815();

  static constexpr uint64_t BAR_ADDR = 0xfea00000;
  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"dp83815"};
  fake_dma dma;
  threewire_eeprom eeprom{6, 64};
  uint8_t mac[6] = {0x00, 0x40, 0xf4, 0x12, 0x34, 0x56};

  bool wide() const { return opt.device == 0x0022; }
  // The station address in the model's EEPROM layout.
  void store_mac();
  // A word as the controller reads it (the 10/100 model takes the bits
  // least significant first).
  void store_word(unsigned int n, uint16_t value);
  void set_link(bool up) { opt.link = up; }

  // Fault knobs.
  bool reset_stuck = false;
  bool ptscr_stuck = false;
  bool tx_hold = false;
  bool tx_fail = false;  // descriptors come back without the OK bit

  int resets = 0;
  bool rx_on = false;
  std::vector<bytes> sent;
  std::map<uint32_t, uint32_t> filter;  // filter index -> data written

  struct rx_fault {
    bool error = false;
    int length = -1;
  };
  bool deliver(const bytes& frame, rx_fault f);
  bool deliver(const bytes& frame) { return deliver(frame, rx_fault{}); }
  void send_held();

 private:
  void define_registers();
  void transmit();
  uint64_t pointer(uint32_t reg);
  void set_pointer(uint32_t reg, uint64_t v);
  uint32_t cmdsts_offset() const { return wide() ? 16 : 4; }
  uint64_t link_of(uint64_t d);
  uint64_t buffer_of(uint64_t d);
  uint8_t* at(uint64_t address) { return dma.at<uint8_t>(address); }
  uint32_t mear_ = 0;
};

}  // namespace zuvo_test
