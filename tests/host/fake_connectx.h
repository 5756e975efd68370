// A ConnectX-class adapter in NODNIC mode, for driver tests: the vendor
// gateway (tests/host/fake_mlx_gateway.h) with the NODNIC configuration
// space behind it (interface word, status, data area with its capability
// words, one block per port with read-only and writable fields), and the
// firmware's side of the rings in host memory: the send ring walked up to
// the producer index the driver gives (gateway word or doorbell record, and
// the user-access page's send doorbell), the receive ring filled from the
// wire, completions written with the owner bit of their lap into the
// completion queue whose address and size the port block holds, and the
// port's link state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tests/host/fake_hw.h"
#include "tests/host/fake_mlx_gateway.h"

namespace zuvo {
struct net_device;
struct pci_device;
}  // namespace zuvo

namespace zuvo_test {

class fake_connectx : public fake_io {
 public:
  struct options {
    uint16_t device = 0x1013;
    uint8_t revision = 1;
    bool supported = true;     // status bit 26
    uint32_t init_reads = 2;   // status reads with bit 31 set after a switch
    bool never_ready = false;  // bit 31 stays set
    uint8_t ports = 1;
    uint32_t link_type = 1;    // 1 Ethernet
    bool rx_pi_dma = true;
    bool uar_send_db = true;
    bool cq_dbr = true;
    bool promisc = true;
    uint8_t log_cq = 7;
    uint8_t log_max_ring = 12;
    std::array<uint8_t, 6> mac{0x00, 0x02, 0xc9, 0x5a, 0x10, 0x01};
  };
  fake_connectx(fake_pci_bus& pci, fake_bus& hw) : fake_connectx(pci, hw, options{}) {}
  fake_connectx(fake_pci_bus& pci, fake_bus& hw, const options& o);
  ~fake_connectx() override;

  static constexpr uint64_t BAR0 = 0xe0000000;
  static constexpr uint32_t DATA = 0x2000;   // offset of the data area
  static constexpr uint32_t UAR_PAGE = 3;    // user-access page number (4 KiB pages)
  static constexpr uint32_t LKEY = 0x00c0ffee;
  static constexpr uint32_t QPN = 0x000123;

  options opt;
  fake_pci_function* fn;
  fake_bus& hw;
  fake_dma dma;
  std::unique_ptr<fake_mlx_gateway> gw;

  // State seen from outside.
  bool nodnic_on = false;
  int interface_writes = 0;
  bool link_up = true;
  bool interrupts_off = false;
  int send_doorbells = 0, uar_send_doorbells = 0, arms = 0;
  std::vector<std::vector<uint8_t>> sent;
  // Fault knobs.
  struct rx_fault {
    int byte_count = -1;      // a completion byte count instead of the true one
    int wqe_counter = -1;     // a counter instead of the true one
    uint8_t opcode = 0x2;     // 0xe: receive error
  } rx;
  uint8_t tx_opcode = 0x0;    // 0xd: send error
  bool tx_stalled = false;    // send doorbells are not acted on

  // A frame from the wire into the next posted receive entry; false when
  // none is posted or the port does not receive.
  bool deliver(const std::vector<uint8_t>& frame);
  // The port's net device once bound (pci_nic_test).
  zuvo::net_device* bound_netdev(zuvo::pci_device* pci);
  uint32_t port_word(unsigned int port, uint32_t offset) const;

  // The user-access page.
  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

 private:
  std::map<uint32_t, uint32_t> words_;
  uint32_t status_reads_left_ = 0;
  struct ring_state {
    uint32_t consumer = 0;
  } send_[2], recv_[2];
  uint32_t cq_prod_[2] = {0, 0};

  uint32_t space_read(uint32_t a);
  void space_write(uint32_t a, uint32_t v);
  uint32_t block(unsigned int port) const { return DATA + (port ? 0x280u : 0x100u); }
  uint32_t& word(uint32_t a) { return words_[a]; }
  uint32_t get(uint32_t a) const;
  bool port_running(unsigned int port) const;
  uint64_t addr64(uint32_t high_word, uint32_t low_word) const;
  uint32_t send_producer(unsigned int port);
  uint32_t recv_producer(unsigned int port);
  void walk_send(unsigned int port);
  void complete(unsigned int port, uint8_t opcode, uint32_t wqe_counter, uint32_t byte_count);
};

}  // namespace zuvo_test
