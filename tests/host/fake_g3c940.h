// A register-level 3C940-family controller for driver tests: a 16 KiB
// register file with the identification bytes and station addresses, a
// software reset, one or two ports each with a MAC of its generation (GE:
// 16-bit registers by index with a PHY interface of address/data registers
// and busy/ready bits; YU: byte-addressed registers with a serial
// management interface), a PHY behind it (YU integrated copper, GE external
// copper, GE internal fibre) with link, autonegotiation results (pause
// resolved from both ends' abilities) and latched interrupt status under
// its mask, the PHY interrupt summary bit, packet-RAM windows checked
// against the RAM size, and receive and transmit queues that walk chained
// descriptors from the addresses loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_g3c940 : public fake_io {
 public:
  struct model {
    uint16_t vendor = 0x1148, device = 0x4320;
    uint8_t chip_id = 0xb2;
    uint8_t phy_type = 0;  // low four bits of byte 0x11d
    char media = 'T';
    uint8_t config = 0x01;  // bit 0 single port, revision in the high nibble
    uint8_t ram = 0;        // byte 0x11c
  };
  static model yu_copper(bool dual = false) { return {.config = uint8_t(dual ? 0x00 : 0x01)}; }
  static model ge_copper(bool dual = false) {
    return {.vendor = 0x10b7, .device = 0x1700, .chip_id = 0x0a, .phy_type = 1,
            .config = uint8_t(dual ? 0x00 : 0x01), .ram = 3};
  }
  static model ge_fibre() {
    return {.vendor = 0x1148, .device = 0x4300, .chip_id = 0x0a, .phy_type = 0, .media = 'S',
            .ram = 3};
  }

  fake_g3c940(fake_pci_bus& pci, fake_bus& hw, model m = yu_copper());
  ~fake_g3c940() override;

  static constexpr uint64_t MMIO_BASE = 0xfe800000;
  fake_pci_function* fn;
  fake_bus& hw;
  model m;
  uint8_t regs[0x4000] = {};
  uint8_t mac[2][6] = {{0x00, 0x00, 0x5a, 0x11, 0x22, 0x33}, {0x00, 0x00, 0x5a, 0x11, 0x22, 0x34}};
  uint16_t phy[2][32] = {};
  bool cable[2] = {true, true};
  // The link partner's pause abilities: bit 0 pause, bit 1 asymmetric.
  uint8_t partner_pause[2] = {3, 3};
  uint16_t phy_control_written[2] = {};  // the last value written to PHY register 0

  // Fault knobs.
  bool phy_stuck = false;     // the PHY interface stays busy
  bool tx_hold = false;       // transmit descriptors wait for send_held()

  int resets = 0;
  std::vector<bytes> sent;      // port 0's wire
  std::vector<bytes> sent1;     // port 1's wire

  // Takes a frame into the port's current receive descriptor; false when
  // the chip owns no descriptor with room, the queue or MAC is stopped, or
  // the link is down. A unicast frame to another address is dropped (true).
  // length: the length the chip reports, -1 the frame's; status_length
  // likewise for the status word; bad sets the generation's error bits.
  bool deliver(const bytes& frame, unsigned int port = 0, int length = -1, int status_length = -1,
               bool bad = false);
  void send_held();
  // Plugs or pulls the cable: the PHY's link and its latched events.
  void set_cable(unsigned int port, bool present);
  bool link(unsigned int port) const { return phy[port][1] & 4; }
  bool mac_running(unsigned int port) const;
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci) const;
  uint32_t r32(uint32_t off) const;
  uint16_t r16(uint32_t off) const;
  uint16_t ge_mac(unsigned int port, uint32_t reg) const { return r16(0x2000 + 0x1000 * port + 2 * reg); }
  uint16_t yu_mac(unsigned int port, uint32_t reg) const { return r16(0x2800 + 0x1000 * port + reg); }
  // Registers of ports that do not exist on a single-port board, written.
  int port1_writes = 0;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct queue {
    uint32_t base;
    bool out_of_reset = false;
    bool running = false;
    uint64_t current = 0;
  };
  bool ge() const { return m.chip_id == 0x0a; }
  unsigned int phy_address() const { return ge() && m.phy_type == 1 ? 1 : 0; }
  void soft_reset();
  void w(uint32_t off, unsigned int size, uint64_t v);
  uint16_t phy_read(unsigned int port, unsigned int reg);
  void phy_write(unsigned int port, unsigned int reg, uint16_t v);
  bool phy_pending(unsigned int port) const;
  void link_event(unsigned int port);
  void queue_command(queue& q, uint32_t value, unsigned int size);
  void transmit(unsigned int port);
  bool ram_window_ok(uint32_t base) const;
  queue rxq_[2] = {{0x000}, {0x080}}, txq_[2] = {{0x280}, {0x380}};
  int phy_busy_[2] = {};
  bool ge_ready_[2] = {};
  uint16_t ge_data_[2] = {};
  bool yu_valid_[2] = {};
  bool internal_event_[2] = {};
};

}  // namespace zuvo_test
