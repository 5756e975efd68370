// A register-level ThunderX SoC NIC for driver tests: a NIC PF and a BGX as
// two PCI functions with Enhanced-Allocation BARs (the node and BGX index
// in their addresses), the BGX's port type and LMAC count registers, per
// LMAC a link status latched by a write and a link-change register, and
// per VNIC a queue set: a send queue that takes two-subdescriptor entries
// on its doorbell, a receive-buffer ring credited by its doorbell, and a
// completion ring of 512-byte entries whose pending count the status
// register shows until the doorbell acknowledges it. The board vendor's
// NIC-configuration protocol with per-LMAC addresses is the interface the
// board firmware would install (config_interface()).
// `fn` is the function the fixture probes; `first` is the one the test
// probes before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_thunderx {
 public:
  struct options {
    bool pf_first = true;     // the PF is probed before the BGX
    uint32_t port_type = 3;   // 10GBASE-R
    uint64_t lmac_count = 1;  // what the count register reads
    uint32_t bgx_index = 0;
    uint32_t pf_node = 0, bgx_node = 0;
    bool config_protocol = true;  // the board firmware offers its NIC-configuration protocol
    bool autoneg = false;
    bool vf_bar = true;  // the PF's VF BAR entry, where the VNIC windows are
  };
  fake_thunderx(fake_pci_bus& pci, fake_bus& hw) : fake_thunderx(pci, hw, options{}) {}
  fake_thunderx(fake_pci_bus& pci, fake_bus& hw, options o);
  ~fake_thunderx();

  static constexpr uint64_t PF_BAR = 0x843000000000ull, VF_BAR = 0x8430a0000000ull,
                            VF_SIZE = 0x200000, BGX_BAR = 0x87e0e0000000ull;
  fake_pci_function* fn;
  fake_pci_function* first;
  fake_pci_function* pf_fn;
  fake_pci_function* bgx_fn;
  fake_bus& hw;
  fake_dma dma;
  options opt;
  std::map<uint64_t, uint64_t> regs;  // by bus address
  uint64_t mac[4] = {0x0000d5a00001ull, 0x0000d5a00002ull, 0x0000d5a00003ull, 0x0000d5a00004ull};
  bool link[4] = {true, true, true, true};
  bool property_fails = false;
  // The NIC-configuration protocol's interface; null without one.
  void* config_interface() const;

  // Fault knobs.
  bool rq_stuck = false, sq_stuck = false, cq_stuck = false;
  uint8_t tx_error = 0;
  uint32_t extra_pending = 0;  // the status register claims more entries than written

  std::vector<bytes> sent;

  uint64_t pf_base() const { return PF_BAR | uint64_t(opt.pf_node) << 44; }
  uint64_t bgx_base() const {
    return BGX_BAR | uint64_t(opt.bgx_node) << 44 | uint64_t(opt.bgx_index) << 24;
  }
  uint64_t vnic_base(uint32_t v) const {
    return VF_BAR | uint64_t(opt.pf_node) << 44 | v * VF_SIZE;
  }
  uint64_t& vnic(uint32_t v, uint32_t reg) { return regs[vnic_base(v) + reg]; }
  uint64_t& lmac_reg(uint32_t i, uint32_t reg) {
    return regs[bgx_base() + (uint64_t(i) << 20) + reg];
  }
  uint32_t rx_credit(uint32_t v) { return q_[v].credit; }

  // Takes a frame into the next posted receive buffer of a VNIC and writes
  // its completion; false when none is posted or the completion ring is
  // full. `align` bytes precede the frame; `length` overrides the length.
  bool deliver(const bytes& frame, uint32_t v = 0, uint32_t align = 0, int length = -1,
               uint8_t err = 0);
  void set_link(uint32_t lmac, bool up);
  // LMAC 0's net device, found through the driver's records: defined with
  // the driver's tests, not in the model.
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  uint64_t read(uint64_t addr, unsigned int size);
  void write(uint64_t addr, unsigned int size, uint64_t value);

 private:
  struct region;
  struct queue {
    uint32_t sq_cons = 0, rb_cons = 0, cq_prod = 0, pending = 0, credit = 0;
  };
  void complete(uint32_t v, uint8_t type, uint8_t err, const uint8_t* rx = nullptr);
  void vnic_written(uint32_t v, uint32_t reg, uint64_t value);
  uint8_t* at(uint64_t address) { return dma.at<uint8_t>(address); }
  std::vector<std::unique_ptr<region>> regions_;
  std::map<uint32_t, queue> q_;
};

}  // namespace zuvo_test
