// Fake Ethernet driver for host tests.
#include "tests/host/fake_netdev.h"

#include <cstring>

#include "core/lib/stdio.h"

namespace zuvo_test {

using namespace zuvo;

// The private area holds a pointer to the fake, not the fake itself.
static fake_nic* nic_of(net_device* netdev) { return *static_cast<fake_nic**>(netdev->priv); }

static int fake_open(net_device* netdev) {
  fake_nic* nic = nic_of(netdev);
  nic->opens++;
  return nic->open_rc;
}

static void fake_close(net_device* netdev) {
  fake_nic* nic = nic_of(netdev);
  nic->closes++;
  nic->ring.clear();  // the core completes what is still queued
}

void fake_nic_complete(fake_nic* nic, size_t n) {
  // Only what the hardware held on entry: resends queue behind it.
  if (n > nic->ring.size()) n = nic->ring.size();
  while (n-- && !nic->ring.empty()) {
    io_buffer* iobuf = nic->ring.front();
    // Taken off the ring before completion, so code that the completion runs does not find this
    // buffer still queued.
    nic->ring.pop_front();
    net_device_transmit_complete_error(nic->netdev, iobuf, nic->complete_rc);
  }
}

static int fake_transmit(net_device* netdev, io_buffer* iobuf) {
  fake_nic* nic = nic_of(netdev);
  if (iobuf->data < iobuf->head) nic->underruns++;
  // A deferred buffer goes back to the core and is not recorded, so a frame appears in sent only
  // once it is accepted.
  if (nic->ring_full || nic->ring.size() >= nic->ring_size) {
    net_device_transmit_defer(netdev, iobuf);
    return 0;
  }
  // The bytes are copied before any completion, after which the buffer may be gone.
  nic->sent.emplace_back(iobuf->data, iobuf->tail);
  nic->ring.push_back(iobuf);
  if (nic->mode == completion_mode::in_transmit) fake_nic_complete(nic);
  return 0;
}

static void fake_poll(net_device* netdev) {
  fake_nic* nic = nic_of(netdev);
  nic->polls++;
  if (nic->mode == completion_mode::in_poll) fake_nic_complete(nic);
  // The queue is tested afresh on each pass, so a frame queued while another is being received is
  // handed in by the same poll.
  while (!nic->rx.empty()) {
    bytes frame = std::move(nic->rx.front());
    nic->rx.pop_front();
    io_buffer* iobuf = io_buffer_alloc(frame.size());
    if (!iobuf) {
      net_device_receive_error(netdev, nullptr, error(ZENOMEM, MC_NET, 99));
      continue;
    }
    if (!frame.empty()) memcpy(io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
    net_device_receive(netdev, iobuf);
  }
}

static constinit const net_device_operations fake_operations = {fake_open, fake_close,
                                                                 fake_transmit, fake_poll, nullptr};

// Returns null if the net device cannot be allocated. The fake is a separate allocation, which
// fake_nic_free deletes.
fake_nic* fake_nic_alloc(const uint8_t mac[6], uint32_t bus_type) {
  net_device* netdev = ethernet_device_alloc(sizeof(fake_nic*));
  if (!netdev) return nullptr;
  fake_nic* nic = new fake_nic();
  *static_cast<fake_nic**>(netdev->priv) = nic;
  nic->netdev = netdev;
  strcpy(nic->dev.name, "fake");
  nic->dev.driver_name = "fake";
  nic->dev.desc.bus_type = bus_type;
  netdev->dev = &nic->dev;
  netdev->op = &fake_operations;
  memcpy(netdev->hw_addr, mac, 6);
  return nic;
}

void fake_nic_free(fake_nic* nic) {
  if (!nic) return;
  // Unregistering comes before the reference is dropped, and the fake is deleted last because the
  // net device points at the device node inside it.
  if (!list_unlinked(&nic->netdev->list)) net_device_unregister(nic->netdev);
  net_device_release(nic->netdev);
  delete nic;
}

// The protocol is written high byte first, so 0x0800 becomes 08 00. Nothing is padded: an empty
// payload gives 14 bytes.
bytes eth_frame(const uint8_t* dest, const uint8_t* src, uint16_t proto, const bytes& payload) {
  bytes f(dest, dest + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(static_cast<uint8_t>(proto >> 8));
  f.push_back(static_cast<uint8_t>(proto));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace zuvo_test
