// A register-level vmxnet3 adapter for driver tests: the pass-through and
// virtual-device register windows, the command register, and the transmit,
// receive and completion rings. As the device does, it finds everything
// from the driver shared area's address (DSAL/DSAH): at activation it reads
// the queue descriptors the shared area points to and takes each ring's
// address and size from them; rings are read and written through the
// function's DMA offset.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

class fake_vmxnet3 {
 public:
  fake_vmxnet3(fake_pci_bus& pci, fake_bus& hw);
  ~fake_vmxnet3();

  fake_pci_function* fn;
  fake_bus& hw;
  fake_register_file bar0{"vmxnet3-pt"}, bar1{"vmxnet3-vd"};
  fake_dma dma;

  uint8_t mac[6] = {0x00, 0x0c, 0x29, 0x12, 0x34, 0x56};
  bool link = true;
  bool refuse_activate = false;
  bool tx_on_doorbell = false;  // transmit as soon as the producer moves
  uint32_t revision_select = 0, upt_select = 0;
  bool active = false;
  int resets = 0, quiesces = 0, queue_status = 0;
  std::vector<uint32_t> commands;
  uint32_t ecr_acked = 0;

  // Device-side ring positions (free-running).
  uint32_t tx_next = 0, tx_comp = 0, rx_next = 0, rx_comp = 0;
  std::vector<bytes> sent;

  // A ring as a queue descriptor gave it at activation.
  struct ring {
    uint8_t* base = nullptr;
    uint32_t size = 0;  // entries of 16 bytes
    uint8_t* slot(uint32_t counter) const { return base + 16 * (counter % size); }
    // Generation of a free-running counter's lap: 1 on the first.
    uint32_t gen(uint32_t counter) const { return (counter / size) % 2 == 0; }
  };
  ring tx_ring, tx_comp_ring, rx_ring, rx_comp_ring;

  static constexpr uint64_t BAR0_ADDR = 0xfeb00000, BAR1_ADDR = 0xfeb01000;

  uint8_t* area() const;  // driver shared area, null when none
  // Sends every descriptor up to the producer and writes completions.
  void process_tx();
  // Writes a completion for a transmit descriptor index directly.
  void tx_complete(uint32_t index);
  // Fills the next posted receive buffer; false when none is posted.
  bool deliver(const bytes& frame, int64_t len = -1, int64_t index = -1);
  // Writes a receive completion without a buffer behind it.
  void rx_complete(uint32_t index, uint32_t len);
  int rx_posted() const;
  void raise(uint32_t events);

 private:
  uint32_t command(uint32_t code);
  uint32_t activate();
  uint32_t result = 0;
};

}  // namespace zuvo_test
