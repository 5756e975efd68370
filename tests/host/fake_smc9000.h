// A register-level SMC 91C9x/91C1xx ISA chip for driver tests: the banked
// 16-port window (bank select reading 0x33 in its high byte), the base
// address and station address of bank 1, the MMU with its packet pages
// (allocate, enqueue, release, receive FIFO), the pointer and data
// registers with auto-increment, interrupt status, and the management
// register wired to MDIO PHYs (tests/host/fake_lines).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_smc9000 : public fake_io {
 public:
  struct options {
    uint16_t base = 0x300;
    uint8_t revision = 0x91;  // chip id 9 (91C11xFD), revision 1
    uint8_t mac[6] = {0x00, 0x80, 0x0f, 0x11, 0x22, 0x33};
    bool aui = false;
    bool phy = true;          // an internal PHY at address 0
    uint16_t base_reg = 0;    // bank 1 base register; 0: the one for `base`
  };
  fake_smc9000(fake_bus& hw, options o);
  explicit fake_smc9000(fake_bus& hw) : fake_smc9000(hw, options{}) {}
  ~fake_smc9000() override { hw_.unmap(this); }

  options opt;
  static constexpr int PACKETS = 8;
  std::array<std::array<uint8_t, 2048>, PACKETS> pkt{};
  std::array<bool, PACKETS> used{};
  std::deque<int> rx_fifo;
  mdio_phys phys;
  // Faults.
  bool alloc_stuck = false;  // allocations never complete
  bool alloc_fail = false;   // allocations complete with the failed bit
  bool tx_stuck = false;     // enqueued frames never complete
  int rx_count = -1;         // byte count in place of the true one
  bool rx_error = false;     // next frame with an error status

  std::vector<bytes> sent;
  uint16_t tcr = 0, rcr = 0, phy_control = 0;
  int mmu_resets = 0;
  int allocations = 0;

  bool deliver(const bytes& frame);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  fake_bus& hw_;
  unsigned int bank_ = 0;
  uint8_t regs_[4][16] = {};
  uint8_t pnr_ = 0, arr_ = 0x80, int_ = 0;
  uint16_t pointer_ = 0;
  std::deque<int> tx_done_;
  uint8_t mii_ = 0;
  uint8_t* at(unsigned int off);
  void mmu(uint16_t cmd);
};

}  // namespace zuvo_test
