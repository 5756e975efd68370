// A register-level virtio network device.
#include "tests/host/fake_virtio.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zuvo_test {

namespace {
// Answers a driver's register accesses as a virtio network device and moves frames through split
// rings in host memory. read() and write() send legacy devices to the legacy block and split a
// modern BAR into common, interrupt status, device and notification areas. Those registers fill
// the queue records that process_tx() and deliver() work from: queue 0 receives and queue 1
// transmits. Both need a ring address and status bit 4 before they move anything, and both publish
// results in the used ring and set the interrupt status.
constexpr uint64_t COMMON = 0x0000, ISR = 0x1000, DEVICE = 0x2000, NOTIFY = 0x3000;
constexpr uint32_t NOTIFY_MULT = 4;
constexpr uint64_t BAR_SIZE = 0x4000;

// Builds a capability without its first two bytes, the ID and the next pointer. The length byte
// still counts them, so 14 bytes are stored as length 16, and b[n] lies at offset n + 2 in
// configuration space.
bytes vcap(uint8_t type, uint8_t bar, uint32_t off, uint32_t len, size_t extra = 0) {
  bytes b(14 + extra, 0);  // from +2: cap_len, cfg_type, bar, pad[3], offset, length, extra
  b[0] = static_cast<uint8_t>(16 + extra);
  b[1] = type;
  b[2] = bar;
  std::memcpy(&b[6], &off, 4);
  std::memcpy(&b[10], &len, 4);
  return b;
}

// Rounds up to a 4096-byte page: 4097 becomes 8192, while 4096 stays as it is.
uint64_t align_page(uint64_t a) { return (a + 4095) & ~4095ull; }
}  // namespace

fake_virtio_net::fake_virtio_net(fake_pci_bus& pci, fake_bus& h, const options& o)
    : fn(nullptr), hw(h), opt(o) {
  uint16_t id = o.device_id ? o.device_id : (o.type == kind::legacy ? 0x1000 : 0x1041);
  fn = &pci.add(0, 0, 4, 0, 0x1af4, id, 0x020000);
  // Ring and buffer addresses from the driver are device addresses, and this offset lets dma.at()
  // turn them into host memory.
  dma.offset = fn->map_offset;
  if (o.type == kind::legacy) {
    // Bit 0 marks an I/O BAR. A legacy device returns below without capabilities or configuration
    // hooks.
    fn->set32(0x10, IO_ADDR | 1);
    fn->bar_size[0] = 0x40;
    hw.map_ports(IO_ADDR, 0x40, this);
    return;
  }
  // Modern: everything in the 64-bit memory BAR 4.
  fn->set32(0x20, o.bar_unassigned ? 0x4 : static_cast<uint32_t>(BAR_ADDR) | 0x4);
  fn->bar_size[4] = BAR_SIZE;
  // Without an address nothing is mapped, which leaves the configuration window as the one way to
  // the registers.
  if (!o.bar_unassigned) hw.map_mmio(BAR_ADDR, BAR_SIZE, this);
  // BAR 7 does not exist, as a function has BARs 0 to 5, so a driver must skip this entry and use
  // the next common configuration capability.
  if (o.bad_cap_first) fake_pci_add_capability(*fn, 9, vcap(1, 7, 0, 0x38));
  fake_pci_add_capability(*fn, 9, vcap(1, 4, COMMON, 0x38));
  if (!o.no_isr_cap) fake_pci_add_capability(*fn, 9, vcap(3, 4, ISR, 0x1000));
  if (!o.no_device_cap) fake_pci_add_capability(*fn, 9, vcap(4, 4, DEVICE, 0x1000));
  bytes n = vcap(2, 4, NOTIFY, 0x1000, 4);
  // The multiplier follows the 16-byte capability, so it sits at b[14] of the body.
  std::memcpy(&n[14], &NOTIFY_MULT, 4);
  fake_pci_add_capability(*fn, 9, n);
  access_cap = fake_pci_add_capability(*fn, 9, vcap(5, 0, 0, 0, 4));
  // The access capability's window reaches the BAR's registers.
  fn->config_write_hook = [this](uint32_t reg, uint32_t width, uint32_t value, zuvo::efi_status*) {
    // width is the base-2 logarithm of the byte count: 0 is one byte, 2 is four. The comma stores
    // the field and then returns false, leaving the write unclaimed.
    if (reg == access_cap + 4u && width == 0) return cfg_window_bar = static_cast<uint8_t>(value), false;
    if (reg == access_cap + 8u && width == 2) return cfg_window_off = value, false;
    if (reg == access_cap + 12u && width == 2) return cfg_window_len = value, false;
    if (reg == access_cap + 16u) {
      // The data access must be as wide as the length the driver programmed, for example width 1
      // with length 2.
      EXPECT_EQ(1u << width, cfg_window_len);
      if (cfg_window_bar == 4) write(cfg_window_off, 1u << width, value);
      return true;
    }
    return false;
  };
  fn->config_read_hook = [this](uint32_t reg, uint32_t width, uint32_t* value, zuvo::efi_status*) {
    // Only the data field at +16 is answered from the BAR; a window aimed at another BAR reads all
    // ones.
    if (reg != access_cap + 16u) return false;
    EXPECT_EQ(1u << width, cfg_window_len);
    *value = cfg_window_bar == 4 ? static_cast<uint32_t>(read(cfg_window_off, 1u << width)) : ~0u;
    return true;
  };
}

fake_virtio_net::~fake_virtio_net() {
  hw.unmap(this);
  // The function stays in the bus list: move it out of the way.
  fn->config_read_hook = nullptr;
  // Both hooks capture this, so a later configuration access would otherwise call into a destroyed
  // device.
  fn->config_write_hook = nullptr;
  fn->bus = 0xfe;
}

size_t fake_virtio_net::hdr_len() const {
  if (opt.type == kind::legacy) return 10;
  // Feature bit 32 adds a two-byte buffer count to the header. The answer follows what the driver
  // accepted, so it changes as features are negotiated.
  return (driver_features >> 32) & 1 ? 12 : 10;
}

void fake_virtio_net::reset() {
  resets++;
  driver_features = 0;
  for (auto& q : queues) {
    // The offered size is test setup and has to survive; ring addresses, indexes and notify counts
    // go back to their defaults. Status is left to the callers.
    uint16_t max = q.max_size;
    q = fake_virtio_queue{};
    q.max_size = max;
  }
}

uint16_t fake_virtio_net::queue_num(const fake_virtio_queue& q) const {
  // A legacy driver cannot choose a ring size, so the offered one applies. A modern queue has size
  // 0 until the driver writes one.
  return opt.type == kind::legacy ? q.max_size : q.size;
}

void fake_virtio_net::queue_layout(fake_virtio_queue& q, uint16_t num) {
  // Legacy layout: page-aligned used ring after the available ring (with
  // its trailing event word).
  q.desc = static_cast<uint64_t>(q.pfn) << 12;
  // With 256 entries and page 0x10 the descriptors start at 0x10000, the available ring at
  // 0x11000, and its end at 0x11206 rounds up to a used ring at 0x12000.
  q.avail = q.desc + 16ull * num;
  q.used = align_page(q.avail + 6 + 2ull * num);
}

void fake_virtio_net::sync_flags(fake_virtio_queue& q) {
  // No used ring address has been set yet, so there is no flags word to write.
  if (!q.used) return;
  *dma.at<uint16_t>(q.used) = no_notify ? 1 : 0;
}

void fake_virtio_net::notify(uint16_t qi) {
  if (qi >= queues.size()) {
    ADD_FAILURE() << "notify of queue " << qi;
    return;
  }
  queues[qi].notifies++;
  // Queue 0 notifications are counted and nothing more; its buffers are looked at when deliver()
  // runs.
  if (qi == 1 && tx_on_notify) process_tx();
}

void fake_virtio_net::process_tx() {
  fake_virtio_queue& q = queues[1];
  uint16_t num = queue_num(q);
  if (!q.avail || !num || !(status & 4)) return;
  sync_flags(q);
  auto* avail_idx = dma.at<uint16_t>(q.avail + 2);
  // Both indexes run freely through 16 bits, so they are compared for inequality and reduced only
  // to pick a slot: 257 in a ring of 256 means slot 1.
  while (q.last_avail != *avail_idx) {
    uint16_t head = dma.at<uint16_t>(q.avail + 4)[q.last_avail % num];
    bytes data;
    uint16_t i = head;
    // A chain cannot hold more descriptors than the ring, so this bound stops a chain that loops.
    for (int n = 0; n < num; n++) {
      auto* d = dma.at<uint8_t>(q.desc + 16ull * i);
      uint64_t addr;
      uint32_t len;
      uint16_t flags, next;
      std::memcpy(&addr, d, 8);
      std::memcpy(&len, d + 8, 4);
      std::memcpy(&flags, d + 12, 2);
      std::memcpy(&next, d + 14, 2);
      EXPECT_FALSE(flags & 2) << "device-writable descriptor in a transmit chain";
      const uint8_t* p = dma.at<uint8_t>(addr);
      data.insert(data.end(), p, p + len);
      if (!(flags & 1)) break;
      i = next;
    }
    // A chain shorter than the header is not recorded as a frame, yet it is still returned to the
    // driver.
    if (data.size() >= hdr_len()) sent.emplace_back(data.begin() + static_cast<long>(hdr_len()), data.end());
    auto* used = dma.at<uint8_t>(q.used);
    // The driver finds its chain by the head index; the length is 0 because the device wrote
    // nothing into it.
    uint32_t elem[2] = {head, 0};
    // The element goes in before the index that publishes it. Elements are 8 bytes and start after
    // the 4-byte flags and index.
    std::memcpy(used + 4 + 8 * (q.used_idx % num), elem, 8);
    q.used_idx++;
    std::memcpy(used + 2, &q.used_idx, 2);
    q.last_avail++;
  }
  isr |= 1;
}

int fake_virtio_net::rx_posted() const {
  const fake_virtio_queue& q = queues[0];
  if (!q.avail) return 0;
  // The cast keeps the difference right across a wrap: index 2 with last_avail 65534 gives 4.
  return static_cast<uint16_t>(*dma.at<uint16_t>(q.avail + 2) - q.last_avail);
}

bool fake_virtio_net::deliver(const bytes& frame, int64_t used_len, int64_t used_id) {
  fake_virtio_queue& q = queues[0];
  uint16_t num = queue_num(q);
  if (!q.avail || !num || !(status & 4)) return false;
  sync_flags(q);
  if (q.last_avail == *dma.at<uint16_t>(q.avail + 2)) return false;
  uint16_t head = dma.at<uint16_t>(q.avail + 4)[q.last_avail % num];
  bytes data(hdr_len(), 0);
  // The buffer count exists only in the 12-byte header; its low byte is set to 1 because a frame
  // uses a single chain.
  if (hdr_len() == 12) data[10] = 1;  // one buffer
  data.insert(data.end(), frame.begin(), frame.end());
  size_t done = 0;
  uint16_t i = head;
  for (int n = 0; n < num && done < data.size(); n++) {
    auto* d = dma.at<uint8_t>(q.desc + 16ull * i);
    uint64_t addr;
    uint32_t len;
    uint16_t flags, next;
    std::memcpy(&addr, d, 8);
    std::memcpy(&len, d + 8, 4);
    std::memcpy(&flags, d + 12, 2);
    std::memcpy(&next, d + 14, 2);
    EXPECT_TRUE(flags & 2) << "device-readable descriptor in a receive chain";
    // Header and frame are one run of bytes, split wherever the driver's buffers end.
    size_t take = std::min<size_t>(len, data.size() - done);
    std::memcpy(dma.at<uint8_t>(addr), data.data() + done, take);
    done += take;
    if (!(flags & 1)) break;
    i = next;
  }
  // The chain was too small. Its buffers may hold part of the data, but no index moved, so the
  // next call tries the same chain.
  if (done < data.size()) return false;
  auto* used = dma.at<uint8_t>(q.used);
  // The overrides change just what is reported. By default a 60-byte frame with a 12-byte header
  // reports 72.
  uint32_t elem[2] = {used_id >= 0 ? static_cast<uint32_t>(used_id) : head,
                      used_len >= 0 ? static_cast<uint32_t>(used_len) : static_cast<uint32_t>(data.size())};
  std::memcpy(used + 4 + 8 * (q.used_idx % num), elem, 8);
  q.used_idx++;
  std::memcpy(used + 2, &q.used_idx, 2);
  q.last_avail++;
  isr |= 1;
  return true;
}

// Register blocks.

uint64_t fake_virtio_net::read(uint64_t off, unsigned int size) {
  if (opt.type == kind::legacy) return legacy_read(off, size);
  if (off < ISR) return common_read(off - COMMON, size);
  if (off < DEVICE) {
    EXPECT_EQ(off, ISR);
    EXPECT_EQ(size, 1u);
    isr_reads++;
    uint8_t v = isr;
    // Reading acknowledges the interrupt, so a second read gives 0 until more work is done.
    isr = 0;
    return v;
  }
  if (off < NOTIFY) {
    EXPECT_EQ(size, 1u) << "device configuration read byte by byte";
    // The address is followed by three little-endian words: link status 1, one queue pair, and the
    // MTU, where 1500 is stored as 0xdc, 0x05.
    uint8_t cfg[12] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 1, 0, 1, 0,
                       static_cast<uint8_t>(mtu), static_cast<uint8_t>(mtu >> 8)};
    return off - DEVICE < sizeof(cfg) ? cfg[off - DEVICE] : 0;
  }
  ADD_FAILURE() << "read of the notification area";
  return 0;
}

void fake_virtio_net::write(uint64_t off, unsigned int size, uint64_t v) {
  if (opt.type == kind::legacy) return legacy_write(off, size, v);
  if (off < ISR) return common_write(off - COMMON, size, v);
  if (off >= NOTIFY) {
    EXPECT_EQ(size, 2u);
    // Queue 1 is notified at 0x3004, and the value written must name the same queue.
    uint64_t q = (off - NOTIFY) / NOTIFY_MULT;
    EXPECT_EQ(q, v) << "notification written at the queue's own offset";
    return notify(static_cast<uint16_t>(v));
  }
  ADD_FAILURE() << "write to read-only area at 0x" << std::hex << off;
}

uint64_t fake_virtio_net::common_read(uint64_t off, unsigned int size) {
  // A selected queue that does not exist gives null: its size reads 0 and writes to its fields are
  // dropped.
  fake_virtio_queue* q = qselect < queues.size() ? &queues[qselect] : nullptr;
  auto want = [&](unsigned int s) { EXPECT_EQ(size, s) << "common config 0x" << std::hex << off; };
  switch (off) {
    case 0x00: want(4); return dfselect;
    case 0x04: want(4); return dfselect == 0 ? static_cast<uint32_t>(features) : dfselect == 1 ? features >> 32 : 0;
    case 0x08: want(4); return gfselect;
    case 0x0c: want(4); return gfselect == 0 ? static_cast<uint32_t>(driver_features) : driver_features >> 32;
    case 0x12: want(2); return num_queues;
    case 0x14: want(1); return status;
    case 0x16: want(2); return qselect;
    // Shows the offered maximum until the driver picks a smaller or equal size.
    case 0x18: want(2); return q ? (q->size ? q->size : q->max_size) : 0;
    case 0x1c: want(2); return q ? q->enabled : 0;
    // The queue's notification offset equals its number, which write() relies on when it divides
    // by the multiplier.
    case 0x1e: want(2); return qselect;
  }
  ADD_FAILURE() << "common config read at 0x" << std::hex << off;
  return 0;
}

void fake_virtio_net::common_write(uint64_t off, unsigned int size, uint64_t v) {
  fake_virtio_queue* q = qselect < queues.size() ? &queues[qselect] : nullptr;
  auto want = [&](unsigned int s) { EXPECT_EQ(size, s) << "common config 0x" << std::hex << off; };
  // Replaces one 32-bit half and keeps the other, so the driver may write the halves in either
  // order.
  auto set_half = [&](uint64_t& field, bool high) {
    want(4);
    field = high ? (field & 0xffffffffull) | (v << 32) : (field & ~0xffffffffull) | v;
  };
  switch (off) {
    case 0x00: want(4); dfselect = static_cast<uint32_t>(v); return;
    case 0x08: want(4); gfselect = static_cast<uint32_t>(v); return;
    case 0x0c: set_half(driver_features, gfselect == 1); return;
    case 0x14:
      want(1);
      status_writes.push_back(static_cast<uint8_t>(v));
      if (v == 0) {
        reset();
        // Bit 0 is forced on so that a stuck device never reads back as 0, even if status was
        // already 0.
        status = stuck_reset ? static_cast<uint8_t>(status | 1) : 0;
        return;
      }
      // The bit is dropped after the raw value was logged, so the driver sees the refusal only by
      // reading status back.
      if ((v & 8) && refuse_features_ok) v &= ~8ull;
      status = static_cast<uint8_t>(v);
      return;
    case 0x16: want(2); qselect = static_cast<uint16_t>(v); return;
    case 0x18:
      want(2);
      if (q) {
        EXPECT_LE(v, q->max_size) << "ring larger than offered";
        q->size = static_cast<uint16_t>(v);
      }
      return;
    case 0x1c:
      want(2);
      if (q) q->enabled = v;
      if (q) sync_flags(*q);
      return;
    case 0x20: if (q) set_half(q->desc, false); return;
    case 0x24: if (q) set_half(q->desc, true); return;
    case 0x28: if (q) set_half(q->avail, false); return;
    case 0x2c: if (q) set_half(q->avail, true); return;
    case 0x30: if (q) set_half(q->used, false); return;
    case 0x34: if (q) set_half(q->used, true); return;
  }
  ADD_FAILURE() << "common config write at 0x" << std::hex << off;
}

uint64_t fake_virtio_net::legacy_read(uint64_t off, unsigned int size) {
  fake_virtio_queue* q = qselect < queues.size() ? &queues[qselect] : nullptr;
  auto want = [&](unsigned int s) { EXPECT_EQ(size, s) << "legacy register 0x" << std::hex << off; };
  switch (off) {
    case 0x00: want(4); return static_cast<uint32_t>(features);
    case 0x04: want(4); return static_cast<uint32_t>(driver_features);
    case 0x08: want(4); return q ? q->pfn : 0;
    case 0x0c: want(2); return q ? q->max_size : 0;
    case 0x0e: want(2); return qselect;
    case 0x12: want(1); return status;
    case 0x13: {
      want(1);
      isr_reads++;
      uint8_t v = isr;
      isr = 0;
      return v;
    }
  }
  if (off >= 0x14 && off < 0x20) {
    want(1);
    uint8_t cfg[12] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 1, 0, 1, 0,
                       static_cast<uint8_t>(mtu), static_cast<uint8_t>(mtu >> 8)};
    return cfg[off - 0x14];
  }
  ADD_FAILURE() << "legacy read at 0x" << std::hex << off;
  return 0;
}

void fake_virtio_net::legacy_write(uint64_t off, unsigned int size, uint64_t v) {
  fake_virtio_queue* q = qselect < queues.size() ? &queues[qselect] : nullptr;
  auto want = [&](unsigned int s) { EXPECT_EQ(size, s) << "legacy register 0x" << std::hex << off; };
  switch (off) {
    case 0x04: want(4); driver_features = v; return;
    case 0x08:
      want(4);
      if (q) {
        q->pfn = static_cast<uint32_t>(v);
        // The page number alone places all three parts of the ring, so the layout is worked out
        // here from the offered size.
        if (v) queue_layout(*q, q->max_size);
        sync_flags(*q);
      }
      return;
    case 0x0e: want(2); qselect = static_cast<uint16_t>(v); return;
    case 0x10: want(2); return notify(static_cast<uint16_t>(v));
    case 0x12:
      want(1);
      status_writes.push_back(static_cast<uint8_t>(v));
      // Unlike the modern path, a legacy reset always completes: the status becomes the 0 just
      // written.
      if (v == 0) reset();
      status = static_cast<uint8_t>(v);
      return;
  }
  ADD_FAILURE() << "legacy write at 0x" << std::hex << off;
}

}  // namespace zuvo_test
