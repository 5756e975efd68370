// A register-level virtio network device for driver tests: the legacy I/O
// block or the modern capability-located blocks (in memory space, or only
// through the PCI configuration window), split rings read and written in
// host memory through the function's DMA offset.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

using bytes = std::vector<uint8_t>;

struct fake_virtio_queue {
  uint16_t max_size = 256;  // what the device offers
  uint16_t size = 0;        // what the driver chose (modern)
  uint64_t desc = 0, avail = 0, used = 0;
  uint32_t pfn = 0;  // legacy
  bool enabled = false;
  uint16_t last_avail = 0;
  uint16_t used_idx = 0;
  int notifies = 0;
};

class fake_virtio_net : public fake_io {
 public:
  enum class kind { legacy, modern };
  struct options {
    kind type = kind::modern;
    bool bar_unassigned = false;    // modern: the BAR has no address
    bool bad_cap_first = false;     // a vendor capability naming BAR 7 heads the list
    bool no_isr_cap = false;
    bool no_device_cap = false;
    uint16_t device_id = 0;         // 0: 0x1000 legacy, 0x1041 modern
  };
  fake_virtio_net(fake_pci_bus& pci, fake_bus& hw, const options& o);
  ~fake_virtio_net() override;

  fake_pci_function* fn;
  fake_bus& hw;
  options opt;
  fake_dma dma;

  uint64_t features = (1ull << 5) | (1ull << 32);
  uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  uint16_t mtu = 1500;
  uint16_t num_queues = 3;
  std::vector<fake_virtio_queue> queues = std::vector<fake_virtio_queue>(3);

  uint8_t status = 0;
  uint64_t driver_features = 0;
  uint32_t dfselect = 0, gfselect = 0;
  uint16_t qselect = 0;
  uint8_t isr = 0;
  int isr_reads = 0;
  int resets = 0;
  bool stuck_reset = false;       // status never reads back 0
  bool refuse_features_ok = false;
  bool no_notify = false;         // sets NO_NOTIFY in the used rings
  bool tx_on_notify = true;       // transmit as soon as notified
  std::vector<uint8_t> status_writes;
  std::vector<bytes> sent;  // transmitted frames, headers stripped

  size_t hdr_len() const;
  // Consumes every published transmit chain.
  void process_tx();
  // Hands a frame to the next receive chain; false when none is posted.
  // A non-negative used_len replaces the length reported to the driver.
  bool deliver(const bytes& frame, int64_t used_len = -1, int64_t used_id = -1);
  // Available receive chains not yet filled.
  int rx_posted() const;

  uint64_t read(uint64_t offset, unsigned int size) override;
  void write(uint64_t offset, unsigned int size, uint64_t value) override;

  static constexpr uint64_t BAR_ADDR = 0xfe000000;
  static constexpr uint32_t IO_ADDR = 0xc040;

 private:
  void reset();
  void queue_layout(fake_virtio_queue& q, uint16_t num);
  uint64_t common_read(uint64_t off, unsigned int size);
  void common_write(uint64_t off, unsigned int size, uint64_t v);
  uint64_t legacy_read(uint64_t off, unsigned int size);
  void legacy_write(uint64_t off, unsigned int size, uint64_t v);
  uint16_t queue_num(const fake_virtio_queue& q) const;
  void notify(uint16_t q);
  void sync_flags(fake_virtio_queue& q);
  uint8_t cfg_window_bar = 0;
  uint32_t cfg_window_off = 0, cfg_window_len = 0;
  uint8_t access_cap = 0;
};

}  // namespace zuvo_test
