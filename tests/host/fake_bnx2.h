// A Broadcom NetXtreme II 5706/5708 for driver tests: registers with the
// core reset and endian check, the register window onto shared memory
// (open only while the window is enabled in the miscellaneous
// configuration register, which PCI configuration space and the registers
// share; boot code answering its mailbox by sequence number; the shared
// memory where its header in the management scratch says, else at its
// default address), the on-chip processors' register blocks and scratch
// memories, the two receive buffer-descriptor processors' instruction
// memories (a 5-bit high half and a 32-bit low half per instruction),
// context memory, a
// copper or SerDes PHY behind the MDIO register, and DMA engines that follow the
// ring addresses written to the contexts: one-page rings whose last entry
// points back to the page, indices that count that entry, a status block
// with the consumer indices and the link attention. A processor runs only
// when its image, as the model reads the chip maker's files itself, was
// loaded at its section addresses and started at its start address (a
// buffer-descriptor processor: its instruction memory holds the maker's
// instructions, fix-ups applied, when it is reset), and the rings move only
// while every processor runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_bnx2 : public fake_io {
 public:
  fake_bnx2(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x164a,
            uint32_t chip_id = 0x57060020, bool pcix = true);
  ~fake_bnx2() override;

  static constexpr uint64_t MMIO_BASE = 0xf8000000;
  static constexpr uint32_t SHMEM = 0x167c00;  // where shared memory is by default
  uint32_t shmem_base = SHMEM;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  uint32_t chip_id;
  bool pcix;
  uint8_t mac[6] = {0x00, 0x10, 0x18, 0x06, 0x07, 0x08};
  std::map<uint32_t, uint32_t> regs, mem;  // registers; the window's address space
  std::map<uint32_t, uint32_t> ctx;        // context memory by address
  uint16_t phy[32] = {};

  // Fault knobs.
  bool reset_stuck = false;
  bool wrong_endian = false;
  bool bootcode_silent = false;
  uint8_t bootcode_error = 0;
  bool cable = true;
  bool tx_hold = false;  // the transmit engine waits for send_held()

  // What the chip saw.
  std::vector<uint32_t> mailbox;  // messages to the boot code
  bool cpu_running[4] = {};       // receive, transmit, transmit patch-up, completion
  bool rv2p_running[2] = {};
  std::map<uint32_t, uint64_t> rv2p_mem[2];  // instruction memories, by address
  int window_while_disabled = 0;             // window accesses the chip ignored
  int core_resets = 0;
  std::vector<bytes> sent;

  bool running() const;
  // A frame from the wire (the check sequence is added) into the next
  // posted buffer, with `status` as its header's status and `length` (when
  // not -1) as its length; false when no buffer is posted or the chip is
  // not running.
  bool deliver(const bytes& frame, uint32_t status = 0, int length = -1);
  void send_held();
  void set_link(bool up);
  // Shared memory moves to `base`, named by the header in the management
  // processor's scratch.
  void move_shmem(uint32_t base);
  uint32_t shmem(uint32_t off) const { return at(mem, shmem_base + off); }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  static uint32_t at(const std::map<uint32_t, uint32_t>& m, uint32_t a) {
    auto it = m.find(a);
    return it == m.end() ? 0 : it->second;
  }
  static uint64_t at64(const std::map<uint32_t, uint64_t>& m, uint32_t a) {
    auto it = m.find(a);
    return it == m.end() ? ~0ull : it->second;
  }
  bool window_enabled();
  uint32_t window_read(uint32_t addr);
  void window_write(uint32_t addr, uint32_t v);
  void core_reset();
  void cpu_started(int cpu);
  void rv2p_started(int p);
  void transmit();
  void mdio(uint32_t command);
  void status_write();
  uint8_t* host(uint32_t address, size_t len);
  int reset_reads_ = 0;
  bool mdio_busy_ = false;
  uint16_t tx_cons_ = 0, rx_cons_ = 0, rx_prod_ = 0, tx_prod_ = 0;
  bool attn_ = false, ack_ = false;
  bool emac_change_ = false;
};

}  // namespace zuvo_test
