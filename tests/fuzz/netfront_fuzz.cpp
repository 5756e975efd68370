// The Xen network frontend facing a backend that writes anything into the
// shared rings. The input is a sequence of 8-byte actions of the backend's,
// each followed by a poll of the frontend:
//   kind 0  a receive response {id, offset, flags, status}
//   kind 1  a transmit response {id, status}
//   kind 2  a frame of the given length through posted receive buffers,
//           in pieces of the given size
//   kind 3  a frame from the stack, of the given length at the given page
//           offset; the backend answers it at once or holds it
//   kind 4  a response producer of the backend's choosing (either ring)
// Whatever the backend does, the frontend must not read or write past its
// buffers, and open, close and remove must give every block back.
#include <cstdlib>
#include <cstring>

#include "core/byteorder.h"
#include "net/netdevice.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/host/fake_netback.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  fake_time_reset();
  {
    fake_pci_bus pci;
    fake_bus hw;
    hw.logging = false;
    fake_xen::options o;
    o.grant_version = 2;  // 64-bit frames: the fuzzing heap lies anywhere
    fake_xen_vif d(pci, hw, o);
    pci_device pcidev{};
    if (fake_pci_probe(*d.fn, &pcidev) != 0) abort();
    net_device* netdev = d.bound_netdev(&pcidev);
    if (!netdev || net_device_open(netdev) != 0) abort();

    for (size_t at = 0; at + 8 <= size; at += 8) {
      const uint8_t* a = data + at;
      uint16_t w1 = load_le16(a + 2), w2 = load_le16(a + 4), w3 = load_le16(a + 6);
      switch (a[0] % 5) {
        case 0:
          d.vif.push_rx_response(a[1], w1, w2, static_cast<int16_t>(w3));
          break;
        case 1:
          d.vif.push_tx_response(a[1], static_cast<int16_t>(w1));
          break;
        case 2:
          d.vif.rx_fragment = a[1] * 16u;
          d.vif.rx_offset = static_cast<uint16_t>(w2 % 64);
          d.deliver(bytes(w1 % 3000 + 1, a[1]));
          break;
        case 3: {
          d.vif.tx_hold = a[1] & 1;
          io_buffer* iobuf = io_buffer_alloc(8192);
          if (!iobuf) break;
          io_buffer_reserve(iobuf, w2 % 4096);
          size_t len = w1 % 1600 + 1;
          memset(io_buffer_put(iobuf, len), a[1], len);
          net_device_transmit(netdev, iobuf);
          break;
        }
        case 4:
          d.vif.set_rsp_prod(a[1] & 1, static_cast<uint32_t>(w1) << 16 | w2);
          break;
      }
      net_device_poll(netdev);
      while (io_buffer* iobuf = net_device_receive_dequeue(netdev)) io_buffer_free(iobuf);
      d.sent.clear();
    }
    pci_remove(&pcidev);
    net_device_reset_for_test();
  }
  fake_time_reset();
  zuvo_fuzz::expect_heap_blocks(baseline, "netfront");
  return 0;
}
