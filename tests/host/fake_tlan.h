// A port-level ThunderLAN adapter for driver tests: the host command,
// channel parameter and host interrupt registers, internal registers behind
// the address/data window, the serial I/O byte wired to a two-wire EEPROM
// and to MDIO PHYs (line-level models that act on clock edges), the bus
// delay port, and transmit and receive channels that follow the list
// chain from the channel parameter, setting frame-complete and
// end-of-channel in the lists as the adapter does.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_lines.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct tlan_model {
  uint16_t vendor = 0x0e11;
  uint16_t device = 0xae32;  // Netelligent 10/100 TX PCI UTP
  uint8_t revision = 0x30;
  uint8_t ee_offset = 0x83;
  bool internal_phy = true;
  int external_phy = -1;  // MDIO address, -1 = none
};

class fake_tlan : public fake_io {
 public:
  fake_tlan(fake_pci_bus& pci, fake_bus& hw, const tlan_model& model = {});
  ~fake_tlan() override;

  static constexpr uint32_t IO_BASE = 0xd000;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  tlan_model model;
  uint8_t mac[6] = {0x00, 0x80, 0x5f, 0x12, 0x34, 0x56};
  i2c_eeprom eeprom{0x50, 256};
  mdio_phys mdio;
  uint8_t dio[256] = {};

  bool tx_hold = false;  // the transmit channel waits
  std::vector<bytes> sent;
  std::vector<uint32_t> sent_from;  // the list of each frame sent
  int resets = 0, delay_writes = 0, bad_delays = 0;

  // Takes a frame into the receive channel's current list; false when the
  // channel is stopped or the list is not ready. `size` overrides the
  // frame size the adapter reports.
  bool deliver(const bytes& frame, int size = -1);
  void send_held();
  bool rx_running() const { return rx_on_; }
  // Status of each receive list, following the chain from the first list
  // the receive channel was started at.
  std::vector<uint16_t> rx_statuses(unsigned int count);
  mdio_phys::phy& phy(unsigned int addr) { return mdio.phys[addr]; }

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  struct delay_port : fake_io {
    fake_tlan* dev;
    uint64_t read(uint64_t, unsigned int) override;
    void write(uint64_t, unsigned int, uint64_t value) override;
  } delay_;
  void reset();
  void command(uint32_t v);
  void transmit();
  uint8_t sio_read();
  void sio_write(uint8_t v);
  uint32_t ee_lines(uint8_t v) const;
  uint32_t mii_lines(uint8_t v) const;
  uint8_t* at(uint32_t address) { return dma.at<uint8_t>(address); }

  uint32_t host_cmd_ = 0, ch_parm_ = 0;
  uint16_t dio_addr_ = 0, host_int_ = 0;
  uint8_t sio_ = 0, last_sio_ = 0;
  bool rx_on_ = false;
  uint32_t rx_current_ = 0, tx_current_ = 0, rx_first_ = 0;
};

}  // namespace zuvo_test
