// A register-level Broadcom BCM4401 for driver tests: the Ethernet core
// behind its backplane target-state registers (held in reset at power-up,
// registers back to their reset values on every core reset), the PCI core
// seen through the configuration window, the SPROM image in the register
// window, a PHY behind the MDIO data register with its done flag, the
// 64-entry address filter, and DMA engines that walk 8-byte descriptors
// from the ring addresses written (through the 1 GiB window) up to the
// pointer registers, wrapping at the end-of-table bit.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_bcm4401 : public fake_io {
 public:
  fake_bcm4401(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x4401,
               unsigned int phy_address = 1, bool internal_phy = true);
  ~fake_bcm4401() override;

  static constexpr uint64_t MMIO_BASE = 0xfe800000;
  fake_pci_function* fn;
  fake_bus& hw;
  std::map<uint32_t, uint32_t> regs;        // the Ethernet core's, by offset
  uint32_t pci_intvec = 0, pci_bridge = 0;  // the PCI core's
  uint8_t sprom[128] = {};
  uint8_t mac[6] = {0x00, 0x10, 0x18, 0x44, 0x01, 0x02};
  unsigned int phy_address;
  uint16_t phy[32] = {};
  uint8_t cam[64][6] = {};
  bool cam_valid[64] = {};

  // Fault knobs.
  bool backplane_busy = false;  // target state high busy never clears
  bool disable_stuck = false;   // the MAC disable bit never clears
  bool mdio_silent = false;     // MDIO commands never finish
  bool tx_hold = false;         // the transmit engine waits for send_held()
  int tx_index = -1;            // a transmit status index instead of the engine's

  int core_resets = 0, phy_resets = 0, filtered = 0, dma_faults = 0;
  std::vector<bytes> sent;

  // A frame from the wire (the check sequence is added) into the current
  // receive descriptor with `flags` in the header's error bits and
  // `length` (when not -1) as the header's length; false when the
  // controller has no buffer for it.
  bool deliver(const bytes& frame, uint8_t flags = 0, int length = -1);
  void send_held();
  void raise(uint32_t status) { regs[0x020] |= status; }
  bool running() const;
  uint32_t reg(uint32_t offset) const;
  // Slots the receive engine may still fill before it meets the pointer.
  unsigned int rx_room() const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void core_reset();
  void transmit();
  void mdio(uint32_t command);
  uint8_t* at(uint32_t bus_address, size_t len);
  bool pci_window() const;
  uint32_t tx_cur_ = 0, rx_cur_ = 0;
  int disable_reads_ = 0;
};

}  // namespace zuvo_test
