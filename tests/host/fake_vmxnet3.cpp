// A register-level vmxnet3 adapter.
#include "tests/host/fake_vmxnet3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zuvo_test {

namespace {
// Plays the device side of a vmxnet3 adapter over two register files and the driver's shared
// memory. Commands written to BAR 1 return their result through the same register, and activation
// reads the shared area to find the transmit, receive and completion rings. After that a doorbell
// write sends the posted frames, deliver() fills receive buffers, and each finished descriptor
// gets a completion entry. Nothing moves while the adapter is inactive. Generation bits tell both
// sides which entries are new.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
void set32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Driver shared area and queue descriptor fields.
constexpr uint32_t DS_MAGIC = 0x000, DS_QDESC = 0x028, DS_QDESC_LEN = 0x034, DS_NUM_TXQ = 0x03E,
                   DS_NUM_RXQ = 0x03F, DS_ECR = 0x2B8;
constexpr uint32_t QD_RING = 0x10, QD_COMP = 0x20, QD_RING_SIZE = 0x38, QD_COMP_SIZE = 0x40;
constexpr uint32_t QD_LEN = 0x100;  // each transmit and receive queue descriptor
constexpr uint32_t MAGIC = 0xBABEFEE1;
// Ring sizes the device accepts: a multiple of 32 up to 4096.
bool ring_size_ok(uint32_t n) { return n && n % 32 == 0 && n <= 4096; }
}  // namespace

fake_vmxnet3::fake_vmxnet3(fake_pci_bus& pci, fake_bus& h) : hw(h) {
  fn = &pci.add(0, 0, 4, 0, 0x15ad, 0x07b0, 0x020000);
  fn->set32(0x10, static_cast<uint32_t>(BAR0_ADDR));
  fn->set32(0x14, static_cast<uint32_t>(BAR1_ADDR));
  fn->bar_size[0] = 0x1000;
  fn->bar_size[1] = 0x1000;
  dma.offset = fn->map_offset;
  // Transmission runs inside the doorbell write, and process_tx() reads the producer index back
  // from this register.
  bar0.define(0x600).on_write = [this](uint64_t) {
    if (tx_on_doorbell && active) process_tx();
  };
  bar0.define(0x800);
  bar1.define(0x00, 1).on_write = [this](uint64_t v) { revision_select = static_cast<uint32_t>(v); };
  bar1.define(0x08, 1).on_write = [this](uint64_t v) { upt_select = static_cast<uint32_t>(v); };
  bar1.define(0x10);
  bar1.define(0x18);
  bar1.define(0x20).on_write = [this](uint64_t v) {
    // The result replaces the command code, so the driver's next read of the register gets the
    // answer.
    bar1.value(0x20) = command(static_cast<uint32_t>(v));
  };
  bar1.define(0x28);
  bar1.define(0x30);
  bar1.define(0x40).on_write = [this](uint64_t v) {
    ecr_acked |= static_cast<uint32_t>(v);
    // Acknowledged events are cleared in shared memory: 0x05 with 0x01 written leaves 0x04.
    if (area()) set32(area() + DS_ECR, get32(area() + DS_ECR) & ~static_cast<uint32_t>(v));
  };
  hw.map_mmio(BAR0_ADDR, 0x1000, &bar0);
  hw.map_mmio(BAR1_ADDR, 0x1000, &bar1);
}

fake_vmxnet3::~fake_vmxnet3() {
  hw.unmap(&bar0);
  hw.unmap(&bar1);
  fn->bus = 0xfe;
}

uint8_t* fake_vmxnet3::area() const {
  if (!active) return nullptr;
  uint64_t a = bar1.has(0x10) ? (const_cast<fake_register_file&>(bar1).value(0x10) |
                                 const_cast<fake_register_file&>(bar1).value(0x18) << 32)
                              : 0;
  return dma.at(a);
}

uint32_t fake_vmxnet3::command(uint32_t code) {
  // Logged before the code is examined, so an unknown command appears in the list too.
  commands.push_back(code);
  switch (code) {
    case 0xCAFE0000: return activate();
    case 0xCAFE0001: quiesces++; return 0;
    case 0xCAFE0002:
      resets++;
      // From here area() returns null and doorbells are ignored until the next activation.
      active = false;
      // The device speaks revision 1 and UPT version 1 only.
      return revision_select == 1 && upt_select == 1 ? 0 : 0xffffffff;
    case 0xF00D0000: queue_status++; return 0;
    case 0xF00D0002: return link ? 1 : 0;
    // The first address byte is the lowest. mac[3] is widened first, since shifting a promoted int
    // by 24 could reach its sign bit.
    case 0xF00D0003: return mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24;
    case 0xF00D0004: return mac[4] | mac[5] << 8;
  }
  ADD_FAILURE() << "unknown command " << std::hex << code;
  return 0xffffffff;
}

// Activation: the shared area must carry the magic; its queue descriptor
// table (one transmit queue, then one receive queue) gives every ring's
// address and size.
uint32_t fake_vmxnet3::activate() {
  if (refuse_activate) return 1;
  // Set early because area() returns null while inactive; the failure paths below clear it again.
  active = true;
  uint8_t* ds = area();
  uint8_t ntx = ds[DS_NUM_TXQ], nrx = ds[DS_NUM_RXQ];
  uint64_t qdesc = get64(ds + DS_QDESC);
  // One queue of each kind needs a table of at least 0x200 bytes.
  if (get32(ds + DS_MAGIC) != MAGIC || ntx != 1 || nrx != 1 || !qdesc ||
      get32(ds + DS_QDESC_LEN) < QD_LEN * (ntx + nrx)) {
    active = false;
    return 2;
  }
  auto take = [&](uint8_t* qd, ring* r, ring* comp) {
    r->base = dma.at(get64(qd + QD_RING));
    r->size = get32(qd + QD_RING_SIZE);
    comp->base = dma.at(get64(qd + QD_COMP));
    comp->size = get32(qd + QD_COMP_SIZE);
    // The driver's own addresses are tested for zero, not the bases, which have already been
    // translated.
    return get64(qd + QD_RING) && get64(qd + QD_COMP) && ring_size_ok(r->size) &&
           ring_size_ok(comp->size);
  };
  uint8_t* tq = dma.at(qdesc);
  // The receive descriptor follows the transmit one, at 0x100 from the start of the table.
  if (!take(tq, &tx_ring, &tx_comp_ring) || !take(tq + QD_LEN * ntx, &rx_ring, &rx_comp_ring)) {
    active = false;
    return 3;
  }
  tx_next = tx_comp = rx_next = rx_comp = 0;
  return 0;
}

void fake_vmxnet3::process_tx() {
  ASSERT_TRUE(active);
  uint32_t prod = static_cast<uint32_t>(bar0.value(0x600));
  ASSERT_LT(prod, tx_ring.size);
  // tx_next keeps counting and is reduced only for comparison: in a ring of 32, position 33 with
  // producer 3 sends slots 1 and 2. Equal indexes mean empty, so a driver cannot post a completely
  // full ring.
  while (tx_next % tx_ring.size != prod) {
    uint8_t* d = tx_ring.slot(tx_next);
    uint32_t w = get32(d + 8);
    // A transmit descriptor carries its generation in bit 14 of this word, a receive descriptor in
    // bit 31.
    ASSERT_EQ((w >> 14) & 1, tx_ring.gen(tx_next));
    ASSERT_EQ(get32(d + 12), 0x3000u) << "end of packet, completion wanted";
    uint8_t* data = dma.at(get64(d));
    sent.emplace_back(data, data + (w & 0x3fff));
    tx_complete(tx_next % tx_ring.size);
    tx_next++;
  }
}

void fake_vmxnet3::tx_complete(uint32_t index) {
  uint8_t* c = tx_comp_ring.slot(tx_comp);
  memset(c, 0, 16);
  set32(c, index);
  // The generation bit marks the entry as new, so it is written after the index is in place.
  set32(c + 12, tx_comp_ring.gen(tx_comp) ? 0x80000000u : 0);
  tx_comp++;
}

int fake_vmxnet3::rx_posted() const {
  // Also keeps the modulo below away from a ring size of 0 before the first activation.
  if (!active) return 0;
  uint32_t prod = static_cast<uint32_t>(const_cast<fake_register_file&>(bar0).value(0x800));
  // Adding the size avoids a negative difference: size 32, next slot 30 and producer 2 give 4
  // buffers.
  return static_cast<int>((prod + rx_ring.size - rx_next % rx_ring.size) % rx_ring.size);
}

void fake_vmxnet3::rx_complete(uint32_t index, uint32_t len) {
  uint8_t* c = rx_comp_ring.slot(rx_comp);
  memset(c, 0, 16);
  set32(c, index);
  set32(c + 8, len);
  set32(c + 12, rx_comp_ring.gen(rx_comp) ? 0x80000000u : 0);
  rx_comp++;
}

bool fake_vmxnet3::deliver(const bytes& frame, int64_t len, int64_t index) {
  if (!rx_posted()) return false;
  uint8_t* d = rx_ring.slot(rx_next);
  uint32_t w = get32(d + 8);
  EXPECT_EQ(w >> 31, rx_ring.gen(rx_next));
  uint32_t room = w & 0x3fff;
  EXPECT_LE(frame.size(), room) << "frame longer than the posted buffer";
  // The copy stops at the posted buffer even when the expectation above has failed.
  memcpy(dma.at(get64(d)), frame.data(), std::min<size_t>(frame.size(), room));
  // The overrides alter just the completion entry; the data still goes to the next posted buffer
  // and the ring advances by one.
  rx_complete(index >= 0 ? static_cast<uint32_t>(index) : rx_next % rx_ring.size,
              len >= 0 ? static_cast<uint32_t>(len) : static_cast<uint32_t>(frame.size()));
  rx_next++;
  return true;
}

void fake_vmxnet3::raise(uint32_t events) {
  // Needs an active adapter, as area() is null otherwise. Events not yet acknowledged stay set.
  set32(area() + DS_ECR, get32(area() + DS_ECR) | events);
}

}  // namespace zuvo_test
