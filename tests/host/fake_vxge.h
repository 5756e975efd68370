// A register-level Neterion X3100 adapter for driver tests: 64-bit
// little-endian registers behind BAR 0 found through a legacy block and a
// table of contents, a byte swapper, a firmware that answers version,
// identification, function-mode and MAC-table commands through the
// steering registers, vpath resets that take a few reads, a configuration
// window onto the PCI function, and per vpath a transmit engine fed by the
// doorbell with descriptor addresses and a receive engine that walks the
// descriptor block the driver programmed, with the credit the receive
// doorbell gives and the block's link slot. Link changes raise the
// network alarm through the general interrupt status.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_vxge : public fake_io {
 public:
  struct options {
    uint64_t vpath_mask = 1ull << 63;  // vpath 0
    uint64_t bar_size = 0x1000000;
    uint32_t fw_major = 1, fw_minor = 8, fw_build = 1;
    uint32_t func_id = 0;
    uint32_t function_mode = 0;
    int swapper = 0;  // 0 straight, 1 bytes swapped, 2 bits flipped, 3 both, 4 broken
    uint8_t revision = 2;
    uint32_t max_frame = 9600;  // receive MAC configuration, per port
  };
  fake_vxge(fake_pci_bus& pci, fake_bus& hw) : fake_vxge(pci, hw, options{}) {}
  fake_vxge(fake_pci_bus& pci, fake_bus& hw, options o);
  ~fake_vxge() override;

  static constexpr uint64_t MMIO_BASE = 0xd0000000;
  static constexpr uint64_t TOC = 0x1000, COMMON = 0x10000, MRPCIM = 0x20000, SRPCIM = 0x30000,
                            VPMGMT = 0x40000, VPATH = 0x100000, VPATH_STRIDE = 0x4000,
                            KDFC = 0x200000, KDFC_STRIDE = 0x1000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  options opt;
  uint64_t legacy_base;
  std::map<uint64_t, uint64_t> regs;  // by 8-byte-aligned offset into BAR 0

  // MAC table of each vpath: entries {address, mask}, 48 bits each.
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> mac_table;
  std::string memo[8];  // identification texts by memo item

  // Fault knobs.
  bool reset_stuck = false;      // vpath resets never end
  bool boot_reset_busy = false;  // the adapter stays in reset
  bool fw_stuck = false;         // steering commands never complete
  bool fw_refuses = false;       // steering commands complete without success
  int mac_unanswered = 0;        // MAC-table answers without success first
  bool tx_hold = false;          // transmit descriptors wait for send_held()
  uint32_t tx_tcode = 0;         // transfer code of completed transmits
  bool gone = false;             // every read answers all ones

  std::vector<bytes> sent;
  int vpath_resets = 0;

  // Takes a frame (the check sequence is added) into the next receive
  // descriptor; false when the adapter holds no posted, credited one.
  // `length` overrides the length written back, `tcode` the transfer code;
  // `keep_owner` leaves the owner bit set on the completed descriptor.
  bool deliver(const bytes& frame, int length = -1, uint32_t tcode = 0, bool keep_owner = false);
  void send_held();
  void set_link(bool up);
  uint32_t rx_credit() const { return rx_credit_; }
  unsigned int rx_slot() const { return rx_slot_; }
  uint64_t& reg(uint64_t offset) { return regs[offset]; }
  uint64_t vp(uint32_t v, uint32_t offset) { return regs[VPATH + v * VPATH_STRIDE + offset]; }
  bool enabled(uint32_t v) const { return enabled_ & (1u << v); }

  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  void written(uint64_t offset, uint64_t value, unsigned int size);
  void steer(uint32_t v, uint64_t ctrl);
  void doorbell(uint32_t v, uint64_t txd);
  void transmit(uint64_t txd);
  void vpath_reset(uint32_t v);
  uint64_t swapper_feedback();
  uint8_t* at(uint64_t address) { return dma.at<uint8_t>(address); }
  int vpath_of(uint64_t offset, uint32_t* reg) const;

  uint32_t first_vpath_ = 0;
  uint32_t enabled_ = 0;
  std::map<uint32_t, int> reset_reads_;
  std::map<uint32_t, size_t> mac_index_;
  std::vector<uint64_t> held_;
  uint64_t rx_block_ = 0;
  unsigned int rx_slot_ = 0;
  uint32_t rx_credit_ = 0;
};

}  // namespace zuvo_test
