// A register-level RDC R6040 controller for driver tests: 16-bit registers
// (the station address also readable as 32 bits), a MAC reset that clears
// itself, a PHY at a chosen address behind the MDIO registers, a
// read-to-clear interrupt status, and transmit and receive engines that
// walk chained descriptors from the ring bases written, through the DMA
// mappings of the PCI function.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_r6040 : public fake_io {
 public:
  fake_r6040(fake_pci_bus& pci, fake_bus& hw, unsigned int phy_address = 1);
  ~fake_r6040() override;

  static constexpr uint64_t MMIO_BASE = 0xfebd0000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint16_t regs[128] = {};  // by offset / 2
  uint8_t mac[6] = {0x00, 0x17, 0xf3, 0x40, 0x60, 0x01};
  unsigned int phy_address;
  uint16_t phy[32] = {};

  // Fault knobs.
  bool reset_stuck = false;
  bool mdio_stuck = false;
  bool tx_hold = false;  // transmit descriptors wait for send_held()

  int resets = 0;
  std::vector<bytes> sent;

  // Takes a frame (the check sequence is added) into the current receive
  // descriptor; false when the controller does not own it.
  bool deliver(const bytes& frame, bool good = true, int length = -1);
  void send_held();
  void set_link(bool up);
  void raise(uint16_t status) { regs[0x3c / 2] |= status; }
  bool running() const { return regs[0] == 0x9022; }
  uint32_t base(unsigned int reg) const { return regs[reg / 2] | uint32_t(regs[reg / 2 + 2]) << 16; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void soft_reset();
  void transmit();
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }
  int reset_reads_ = 0, mdio_reads_ = 0;
  uint32_t tx_cur_ = 0, rx_cur_ = 0;
};

}  // namespace zuvo_test
