// A register-level MTD800-family controller for driver tests: the station
// address, bus, settings, interrupt and ring-address registers of its
// 256-byte window, a software reset and a second reset handshake that end
// after a few reads (or never), and transmit and receive engines that walk
// the linked descriptors from the ring addresses the driver programmed,
// following each descriptor's next pointer. The transmit engine runs on a
// transmit-start write; the receive engine suspends at a descriptor it does
// not own until a receive-start write.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_mtd800 {
 public:
  fake_mtd800(fake_pci_bus& pci, fake_bus& hw, uint16_t device = 0x0800);
  ~fake_mtd800();

  static constexpr uint64_t BAR_ADDR = 0xfebc0000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file regs{"mtd800"};
  fake_dma dma;  // descriptors hold processor addresses

  uint8_t mac[6] = {0x00, 0x01, 0x02, 0xab, 0xcd, 0xef};  // loaded at reset

  // Fault knobs.
  bool reset_stuck = false;  // the software reset bit never clears
  bool misc_stuck = false;   // the second reset handshake never ends
  bool busy_stuck = false;   // the engines never report stopped
  bool tx_hold = false;      // transmit descriptors wait for send_held()
  uint32_t tx_error = 0;     // status error bits written back on transmit

  int resets = 0, rx_starts = 0, bus_delays = 0;
  uint32_t last_tx_control = 0;
  std::vector<bytes> sent;

  // Writes a frame (with a 4-byte CRC added) into the current receive
  // descriptor; false when the receiver is off, suspended or does not own
  // it. `length_override` replaces the reported length.
  bool deliver(const bytes& frame, bool error = false, int length_override = -1);
  void send_held();
  bool rx_on() const;
  bool tx_on() const;

 private:
  struct port80 : fake_io {
    fake_mtd800* dev;
    uint64_t read(uint64_t, unsigned int) override;
    void write(uint64_t, unsigned int size, uint64_t) override;
  } delay_port_;
  void power_on();
  void reset();
  void transmit();
  uint32_t tx_current_ = 0, rx_current_ = 0;
  bool rx_suspended_ = false;
  int reset_reads_ = 0, misc_reads_ = 0;
};

}  // namespace zuvo_test
