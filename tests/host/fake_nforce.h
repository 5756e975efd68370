// A register-level nForce Ethernet controller for driver tests: the
// memory-mapped window (its size by model), the station address
// registers in either byte order (cleared by a MAC reset, as the chip's
// are), MII management registers in front of a
// clause-22 PHY with a self-clearing reset and a link that can come and
// go (raising the link-change event), an optional management unit with
// its semaphore and version handshake, and receive and transmit engines
// that walk the rings from the bases and sizes the driver programmed.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_nforce : public fake_io {
 public:
  struct options {
    uint16_t device = 0x0056;         // CK804
    uint32_t window = 0x1000;         // BAR size (a power of two)
    uint8_t mac[6] = {0x00, 0x1e, 0x2a, 0x11, 0x22, 0x33};
    bool mac_in_order = false;        // register 0x10c bit 15
    int phy_addr = 1;                 // -1: no PHY
    uint16_t phy_id1 = 0x0141, phy_id2 = 0x0cc2;
    bool mgmt = false;                // management unit present and running
    bool mgmt_silent = false;         // it never answers the version request
    bool rgmii = false;               // PHY interface bit 28 strapped (RGMII)
    uint16_t pause_bits = 0xc00;      // pause bits of PHY register 4 the PHY implements
  };
  fake_nforce(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_nforce(fake_pci_bus& pci, fake_bus& hw) : fake_nforce(pci, hw, options{}) {}
  ~fake_nforce() override;

  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  options opt;
  static constexpr uint64_t BAR_ADDR = 0xfe010000;

  uint16_t phy[32] = {};
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;  // (register, value)
  // Faults.
  bool mii_stuck = false;  // the management interface never finishes
  int rx_length = -1;      // reported receive length in place of the true one

  std::vector<bytes> sent;
  std::vector<uint32_t> tx_flags;  // flags-and-length of every descriptor sent

  // The PHY sees its link come or go; the controller raises the event.
  void set_link(bool up);
  // Takes a frame from the wire; false when the receiver is off or no
  // descriptor is posted.
  bool deliver(const bytes& frame, bool error = false);
  uint32_t reg(uint32_t off) const { return regs_[off / 4]; }
  void raise(uint32_t bits) { regs_[0] |= bits; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  std::vector<uint32_t> regs_;
  uint32_t tx_cur_ = 0, rx_cur_ = 0;
  void transmit();
  void mii_command(uint32_t v);
};

}  // namespace zuvo_test
