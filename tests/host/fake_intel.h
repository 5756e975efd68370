// A register-level Intel gigabit controller for driver tests: the registers
// the driver uses with their reset values, an EEPROM behind the read
// register, and transmit and receive DMA engines over the descriptor rings.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_intel_gig {
 public:
  enum class eeprom_kind { done_bit1, done_bit4, silent };
  fake_intel_gig(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x100e, uint32_t fn = 0);
  ~fake_intel_gig();

  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"gig"};
  fake_dma dma;

  uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};  // in receive address 0 at reset
  bool mac_in_ral = true;
  std::vector<uint16_t> eeprom = std::vector<uint16_t>(64, 0xffff);
  eeprom_kind eeprom_type = eeprom_kind::done_bit1;
  int eeprom_reads = 0;
  bool link = true;
  bool queue_stuck = false;  // queue enable never clears
  bool tx_engine = true;     // transmit as soon as the tail moves
  int device_resets = 0, phy_resets = 0;
  std::vector<bytes> sent;

  static constexpr uint64_t BAR_ADDR = 0xfebc0000;

  // Sets the EEPROM's first words from an address.
  void eeprom_mac(const uint8_t m[6]);
  // Moves frames from the transmit ring up to the tail.
  void process_tx();
  // Fills the next receive descriptor; false when the ring has none posted.
  bool deliver(const bytes& frame, uint8_t errors = 0, int length_override = -1);
  int rx_posted();
  uint32_t ring_base(uint32_t block);

 private:
  void power_on();
};

}  // namespace zuvo_test
