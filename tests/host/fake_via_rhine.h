// A register-level VIA Rhine controller for driver tests: one register file
// seen through both the I/O ports and the memory BAR (memory accesses
// answer only once the enable bit that matches the PCI revision is set),
// the software reset and the configuration reload (which loads the station
// address from the EEPROM) clearing their bits when done, a PHY behind the
// MII management registers, the link state in the MII status register, and
// transmit and receive engines that walk chained descriptors from the ring
// addresses written, following each descriptor's next address.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_via_rhine : public fake_io {
 public:
  struct options {
    uint16_t device = 0x3065;
    uint8_t revision = 0x40;
    bool revision_unreadable = false;  // configuration reads of it fail
  };
  fake_via_rhine(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_via_rhine(fake_pci_bus& pci, fake_bus& hw) : fake_via_rhine(pci, hw, options{}) {}
  ~fake_via_rhine() override;

  static constexpr uint16_t IO_BASE = 0xd000;
  static constexpr uint64_t MMIO_BASE = 0xfebf0000;
  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint8_t regs[256] = {};
  uint8_t eeprom_mac[6] = {0x00, 0x40, 0x63, 0x12, 0x34, 0x56};
  uint16_t phy[32] = {};

  // Fault knobs.
  bool reset_stuck = false;     // the reset bit never clears
  bool reload_stuck = false;    // the configuration reload never ends
  bool mdio_stuck = false;      // MII commands never complete
  bool autopoll_stuck = false;  // the PHY poller never stops
  bool tx_error = false;        // frames go out with the error bit
  bool tx_hold = false;         // transmit descriptors wait for send_held()
  bool link_up = true;
  bool mii_error = false;

  int resets = 0, reloads = 0, mmio_while_off = 0;
  std::vector<bytes> sent;

  // Takes a frame (the frame check sequence is added) into the current
  // receive descriptor; false, with the no-buffer status, when the chip
  // does not own it. `length` overrides the length reported.
  bool deliver(const bytes& frame, bool good = true, int length = -1);
  void send_held();
  // The PHY loses or regains its link, which the chip reports.
  void set_link(bool up);
  bool running() const { return running_; }
  bool mmio_enabled() const;
  uint32_t reg32(unsigned int off) const;

  uint64_t read(uint64_t offset, unsigned int size) override;  // memory BAR
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct port_window : fake_io {
    fake_via_rhine* chip;
    uint64_t read(uint64_t offset, unsigned int size) override { return chip->access_read(offset, size); }
    void write(uint64_t offset, unsigned int size, uint64_t value) override {
      chip->access_write(offset, size, value);
    }
  } ports_;
  uint64_t access_read(uint64_t offset, unsigned int size);
  void access_write(uint64_t offset, unsigned int size, uint64_t value);
  void write8(unsigned int off, uint8_t v);
  void soft_reset();
  void transmit();
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }

  bool running_ = false;
  int reset_reads_ = 0, reload_reads_ = 0, mii_reads_ = 0, autopoll_reads_ = 0;
  uint32_t tx_cur_ = 0, rx_cur_ = 0;  // the descriptor each engine looks at next
};

}  // namespace zuvo_test
