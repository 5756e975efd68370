// A multi-function 10-gigabit adapter for driver tests: BAR 0 of 2, 32 or
// 128 MiB decoding a CRB address space through its window register, a
// firmware that boots when started (or was started by another function),
// answers context commands through the command registers by reading the
// request blocks the driver built in host memory, walks the command ring
// and the receive ring it was given and fills the status ring, and a CLP
// configuration agent behind its command, data and control registers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_nx : public fake_io {
 public:
  static constexpr uint64_t MMIO_BASE = 0xd0000000;
  static constexpr uint32_t MIB = 0x100000;
  // `port` is the function probed; `started` means another function
  // already brought the firmware up.
  fake_nx(fake_pci_bus& pci, fake_bus& hw, unsigned int port = 0, uint32_t bar_size = 32 * MIB,
          bool started = false);
  ~fake_nx() override;

  fake_pci_function* fn;
  std::vector<fake_pci_function*> siblings;  // the card's other functions
  fake_bus& hw;
  fake_dma dma;
  unsigned int port;
  uint64_t bar_size;
  uint32_t window = 0;
  std::map<uint32_t, uint32_t> crb;  // plain registers by CRB address
  uint8_t mac[8][6] = {};

  // Firmware.
  bool rom_done = true;     // the boot ROM finished its work
  bool booting = false, running = false;
  int boot_polls = 3;       // state reads before the command peg is ready
  bool cmdpeg_hang = false, rcvpeg_hang = false;
  int peg_starts = 0;
  std::map<uint32_t, uint32_t> command_status;  // command -> status given instead of success
  uint32_t silent_command = 0;                  // a command never answered
  std::vector<uint32_t> commands;               // as received
  int bad_signatures = 0;

  struct rx_context {
    bool live = false;
    uint16_t id = 0;
    uint64_t ring = 0, status = 0, buf_size = 0;
    uint32_t ring_size = 0, status_size = 0;
    uint32_t producer = 0, consumer = 0;          // receive ring: driver's and ours
    uint32_t status_producer = 0, status_consumer = 0;
    uint32_t int_enable = 0;
  } rx;
  struct tx_context {
    bool live = false;
    uint16_t id = 0;
    uint64_t ring = 0, consumer_index = 0;
    uint32_t size = 0, consumer = 0, producer = 0;
  } tx;
  bool tx_hold = false;  // the command ring waits for release()
  std::set<bytes> filters;
  std::vector<bytes> sent;
  int bad_descriptors = 0;

  // Interrupts.
  bool irq_pending = false;
  uint32_t int_mask = 0;

  // CLP agent: item values by item number.
  std::map<uint32_t, bytes> clp;
  std::vector<uint32_t> clp_commands;  // command words taken
  uint8_t clp_error = 0;
  bool clp_stuck = false;

  // A frame from the wire into the next posted receive buffer at `offset`;
  // false when none is posted or the status ring is full.
  bool deliver(const bytes& frame, unsigned int offset = 0);
  // A raw status entry (word 0) at the next status slot.
  bool post_status(uint64_t word);
  void release();
  void set_link(unsigned int state);  // the port's nibble: 1 up, 2 down
  uint32_t reg(uint32_t address) const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  uint32_t crb_address(uint64_t offset, bool* is_window);
  uint32_t crb_read(uint32_t address);
  void crb_write(uint32_t address, uint32_t value);
  uint32_t run_command(uint32_t command);
  void walk_command_ring();
  void clp_transaction();
  uint8_t* at(uint64_t address) { return dma.at<uint8_t>(address); }
  uint32_t response_ = 0;
  int busy_reads_ = 0;
  bytes clp_pending_;
  uint32_t clp_status_ = 2;
  uint16_t next_id_ = 0x21;
};

}  // namespace zuvo_test
