// A register-level 88E80xx-family controller for driver tests: the chip id,
// revision, media, port configuration and packet-RAM bytes of the model;
// station addresses; a MAC per port with its serial management interface to
// a PHY at address 0 that autonegotiates against a link partner and raises
// its interrupt through the interrupt source register; the hardware-error
// source with its acknowledgements; per-queue prefetch units that walk the
// transmit and receive list rings from the address, last index and put
// index programmed; and one status ring for both ports, written from the
// programmed base and size with a put index register.
#pragma once

#include <cstdint>
#include <vector>

#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct g88e80xx_model {
  uint16_t vendor = 0x11ab;
  uint16_t device = 0x4362;
  uint8_t chip_id = 0xb4;
  uint8_t chip_rev = 2;
  char media = 'T';
  unsigned int ports = 1;
  uint8_t ram_4k = 0;  // packet RAM in 4 KiB units, 0 = none
  bool pcie = true;
};

class fake_g88e80xx : public fake_io {
 public:
  fake_g88e80xx(fake_pci_bus& pci, fake_bus& hw, const g88e80xx_model& model = {});
  ~fake_g88e80xx() override;

  static constexpr uint64_t MMIO_BASE = 0xfe800000;
  static constexpr size_t WINDOW = 0x4000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  g88e80xx_model model;
  uint8_t regs[WINDOW] = {};
  uint16_t phy[2][32] = {};
  uint8_t mac_addr[2][6] = {{0x00, 0x00, 0x5a, 0x11, 0x22, 0x33}, {0x00, 0x00, 0x5a, 0x11, 0x22, 0x34}};

  // Fault knobs.
  bool smi_stuck = false;       // management commands never finish
  bool gone = false;            // every register reads as all ones
  bool link_partner[2] = {true, true};
  uint8_t partner_pause[2] = {1, 1};  // the partner's pause abilities: bit 0 pause, bit 1 asymmetric
  bool tx_hold = false;         // transmit lists wait for send_held()
  int tx_done_override = -1;    // transmit completion index reported instead
  int put_override = -1;        // status ring put index reported instead
  bool phy_id_wrong = false;    // the PHY never shows its identity
  uint32_t hw_error = 0;        // hardware-error source bits

  std::vector<bytes> sent;
  std::vector<uint32_t> rx_addresses;  // buffers frames went into
  unsigned int status_written = 0;

  // Takes a frame into port `port`'s next posted receive buffer and reports
  // it in the status ring; false when no buffer is posted or the port or
  // ring is not running. `errors` replaces the good-frame status bits;
  // `status_len` and `element_len` override the two lengths reported.
  bool deliver(const bytes& frame, unsigned int port = 0, uint32_t errors = 0, int status_len = -1,
               int element_len = -1);
  // Any status element; false when the ring is full or off.
  bool post_status(uint32_t status, uint16_t len, uint8_t ctrl, uint8_t opcode);
  void send_held();
  void set_link(unsigned int port, bool up);
  bool queue_on(uint32_t queue) const;
  uint32_t reg32(uint32_t off) const;
  uint16_t reg16(uint32_t off) const;
  uint16_t mac16(unsigned int port, uint32_t reg) const;
  bool status_ring_on() const { return status_on_; }

  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct queue_state {
    bool bmu_on = false;
    bool prefetch_on = false;
    unsigned int get = 0;
  };
  queue_state& queue(uint32_t base);
  void store(uint64_t offset, unsigned int size, uint64_t value);
  void smi_command(unsigned int port, uint16_t value);
  void phy_write(unsigned int port, unsigned int reg, uint16_t value);
  void autoneg(unsigned int port);
  void transmit(unsigned int port);
  uint32_t isr_source() const;
  uint8_t* at(uint64_t address) { return dma.at<uint8_t>(address); }
  uint64_t ring_address(uint32_t queue) const;

  queue_state queues_[4];
  bool status_on_ = false;
  unsigned int status_write_ = 0;
  uint16_t phy_pending_[2] = {};
  int smi_busy_[2] = {};
  bool smi_read_[2] = {};
  unsigned int smi_reg_[2] = {};
};

}  // namespace zuvo_test
