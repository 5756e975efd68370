// A register-level atl1e controller for driver tests: the MAC's registers
// with their widths, a soft reset that ends through the idle register, the
// station address loaded from an EEPROM through the two-wire control bit,
// a PHY behind the MDIO control register (latched link status, link
// interrupts through its enable and status registers, resolved speed and
// duplex), the transmit ring walked from the base, length and producer
// index the driver programmed, and the two receive pages filled back to
// back with status headers, their write-back words and valid bytes.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_atl1e {
 public:
  struct options {
    uint16_t device = 0x1026;
    uint8_t revision = 0xb0;
    bool master_bit17 = true;  // type 0 unless the revision says 2
    bool eeprom = true;
    uint16_t speed = 1000;
    bool full_duplex = true;
  };
  fake_atl1e(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_atl1e(fake_pci_bus& pci, fake_bus& hw) : fake_atl1e(pci, hw, options{}) {}
  ~fake_atl1e();

  static constexpr uint64_t BAR_ADDR = 0xfe800000;
  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"atl1e"};
  fake_dma dma;
  uint8_t eeprom_mac[6] = {0x00, 0x13, 0x74, 0x0a, 0x0b, 0x0c};
  uint8_t boot_mac[6] = {0x00, 0x13, 0x74, 0x99, 0x88, 0x77};  // registers without an EEPROM

  // PHY.
  uint16_t phy[32] = {};
  std::vector<std::pair<uint16_t, uint16_t>> phy_writes;  // register, value
  std::vector<std::pair<uint16_t, uint16_t>> debug_writes;  // debug address, value
  bool link = true;
  int autoneg_starts = 0;
  void set_link(bool up);

  // Fault knobs.
  bool reset_stuck = false;    // the idle register never reads 0
  bool eeprom_stuck = false;   // the address load never ends
  bool mdio_stuck = false;     // every MDIO command stays busy
  bool fatal_at_config = false;  // interrupt status bit 28 held
  bool tx_hold = false;        // the transmit engine waits for send_held()
  int consumer_override = -1;  // reported transmit consumer index

  int resets = 0;
  std::vector<bytes> sent;
  uint16_t seq = 0;  // next receive sequence number
  unsigned int page = 0;  // page being filled
  uint32_t fill = 0;       // bytes written into it

  // Takes a frame (the frame check sequence is added) into the current
  // page; false when the controller is not running or the page is not
  // valid. The header can report another length or sequence number, and a
  // write-back word other than the truth.
  struct rx_fault {
    bool error = false;
    int length = -1;
    int seq = -1;
    int64_t written = -1;
  };
  bool deliver(const bytes& frame, rx_fault f);
  bool deliver(const bytes& frame) { return deliver(frame, rx_fault{}); }
  void send_held();
  bool running() const { return loaded_ && (regs_value(0x1400) & 0x8); }
  void raise(uint32_t isr_bits) { regs.value(0x1600) |= isr_bits; }
  // Writes of a register in the access log.
  int writes_to(uint32_t reg) const;

 private:
  void define_registers();
  void soft_reset();
  void transmit();
  uint16_t phy_read(unsigned int reg);
  void phy_write(unsigned int reg, uint16_t v);
  bool phy_irq() const { return (phy_pending_ & phy[0x12]) != 0; }
  uint64_t regs_value(uint64_t off) const { return const_cast<fake_register_file&>(regs).value(off); }
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }
  bool loaded_ = false;
  bool link_dropped_ = false;
  uint16_t phy_pending_ = 0;
  uint32_t consumer_ = 0;
  bool valid_[2] = {};
};

}  // namespace zuvo_test
