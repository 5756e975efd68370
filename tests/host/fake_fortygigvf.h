// A register-level Intel XL710 virtual function for driver tests, with the
// physical function's side of the virtual channel: messages arrive as
// admin commands of opcode 0x0801 on the function's admin queue and are
// answered with admin events of opcode 0x0802 (the message opcode in
// cookie high, the status in cookie low, the reply in the buffer). A VF
// reset takes the admin queue away and reports the function active again
// after a few reads; the queue pair follows the rings the configure
// message named and runs between enable and disable. A function-level
// reset through the PCI Express device-control register starts it over.
// The link state is reported in an event after the queues are enabled.
// Fault knobs: a PF that refuses a message, never answers one, answers
// with another opcode, or sends a link event ahead of its reply; a reset
// that never ends.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_fortygig.h"

namespace zuvo_test {

class fake_fortygigvf : public fake_io {
 public:
  fake_fortygigvf(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x154c, bool express = true);
  ~fake_fortygigvf() override;

  static constexpr uint64_t MMIO_BASE = 0xfb000000;
  static constexpr uint64_t MSIX_BASE = 0xfb010000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  std::map<uint32_t, uint32_t> regs;
  fake_fortygig_admin aq;
  fake_fortygig_rings rings;
  std::vector<bytes> sent;
  uint32_t express_cap = 0;

  uint8_t mac[6] = {0x02, 0x09, 0xc0, 0x15, 0x4c, 0x07};
  uint16_t vsi = 19;
  bool link_up = true;

  // Fault knobs, by message opcode.
  std::set<uint32_t> refuse;   // answered with status -5
  std::set<uint32_t> silent;   // never answered
  std::set<uint32_t> misreply; // answered under another opcode
  bool link_event_first = false;  // a link event ahead of every reply
  bool reset_stuck = false;       // never active again after a VF reset
  bool arq_stays = false;         // the admin queue not taken away at reset

  std::vector<uint32_t> messages;  // every message received, in order
  int flrs = 0, vf_resets = 0;
  uint32_t promisc = 0;
  bool irq_mapped = false;
  uint32_t max_packet = 0;
  fake_msix_table msix;  // in BAR 3

  bool deliver(const bytes& frame, const fake_fortygig_rings::rx_options& o = {});
  void set_link(bool up);
  uint32_t reg(uint32_t offset) { return regs[offset]; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct reply {
    uint32_t opcode, status;
    bytes data;
  };
  std::vector<reply> replies_;
  bool reset_requested_ = false;
  int rstat_reads_ = 0;
  void flr();
  uint16_t admin(fake_fortygig_admin::command& c);
  void pf_message(uint32_t opcode, fake_fortygig_admin::command& c);
  void after_admin();
  bytes link_event() const;
};

}  // namespace zuvo_test
