// An NE2000-compatible card for driver tests: an 8390 network interface
// controller (command register with its three register pages, interrupt
// status with write-1-to-clear bits, remote DMA through the data port in
// byte or word mode, transmit from card memory, and a receive ring of
// 256-byte pages written at the current page up to the boundary, with the
// 4-byte header and the ring overflow), tally counters that clear on read
// (frames lost counted), the reset port, the station-address
// PROM and the card's buffer memory: 16 KiB at 0x4000 on a 16-bit card,
// 8 KiB at 0x2000 on an 8-bit one. As a PCI clone (10ec:8029) it has an I/O
// BAR; as an ISA card only its ports.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_ne2000 : public fake_io {
 public:
  struct options {
    bool isa = false;      // an ISA card at ioaddr: no PCI function
    uint16_t ioaddr = 0xc100;
    bool wide = true;      // 16-bit card (NE2000); false: 8-bit (NE1000)
    bool no_memory = false;  // buffer memory that does not answer
    bool rdc_stuck = false;  // remote DMA never reports completion
    bool mar_stuck = false;  // multicast filter bytes read back 0
    // What the card holds when the program starts: the multicast filter
    // and tally counters another program left (a reset clears neither).
    std::array<uint8_t, 8> mar_at_start{};
    std::array<uint8_t, 3> tally_at_start{};
  };
  fake_ne2000(fake_pci_bus& pci, fake_bus& hw, options o);
  fake_ne2000(fake_pci_bus& pci, fake_bus& hw) : fake_ne2000(pci, hw, options{}) {}
  ~fake_ne2000() override;

  options opt;
  fake_pci_function* fn = nullptr;
  fake_bus& hw;
  uint8_t mac[6] = {0x00, 0x00, 0xe8, 0x12, 0x34, 0x56};
  std::vector<bytes> sent;
  int loopback_frames = 0;  // transmitted while in internal loopback
  int resets = 0;
  int width_faults = 0;     // data-port accesses of the wrong width, register accesses not 8-bit
  int stray_data = 0;       // data-port accesses with no remote DMA under way
  int overflows = 0;

  // 8390 state. The controller runs from a command with STA set until one
  // with STP set; a command with neither leaves it as it is.
  bool running = false;
  uint8_t cr = 0x21, isr = 0x80, imr = 0, dcr = 0, tcr = 0, rcr = 0, rsr = 0, tsr = 0;
  uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
  uint16_t tbcr = 0, rsar = 0, rbcr = 0;
  uint8_t par[6] = {}, mar[8] = {};
  // Tally counters (page 0, read): frame alignment errors, CRC errors,
  // frames lost; each clears when read.
  uint8_t tally[3] = {};
  std::array<uint8_t, 0x10000> mem{};

  // A frame from the wire (padded to 60 bytes, a CRC added) into the ring
  // at the current page. False when the card does not take it: stopped, in
  // loopback or monitor mode, filtered out, or the ring is full (which sets
  // the overflow status bit). `bad_length` replaces the header's length.
  bool deliver(const bytes& frame, int bad_length = -1);
  // Free pages between the current page and the boundary.
  int free_pages() const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct delay_port : fake_io {
    uint8_t value = 0;
    uint64_t read(uint64_t, unsigned int) override { return value; }
    void write(uint64_t, unsigned int, uint64_t v) override { value = static_cast<uint8_t>(v); }
  } delay;
  bool populated(uint32_t addr) const;
  uint8_t mem_read(uint32_t addr) const;
  void mem_write(uint32_t addr, uint8_t v);
  void remote_step(unsigned int n);
  void command(uint8_t v);
  uint8_t ring_next(uint8_t page) const { return page + 1 >= pstop ? pstart : page + 1; }
};

}  // namespace zuvo_test
