// The 802.11 receive path of a station that has joined nothing yet: opened,
// it scans, records the networks whose beacons and probe responses the input
// holds, picks the strongest and goes on to authenticate and associate with
// it, while every frame the input holds arrives. The input is a sequence of
// records (see zuvo_fuzz::records), each a flags byte and an 802.11 frame:
//   bit 0  address 1 becomes the station's address
//   bit 1  addresses 2 and 3 become the BSSID of the network the station is
//          joining (the answer to its requests)
//   bit 2  let 1100 ticks pass before the frame (the scan ends; replies
//          are awaited no longer)
//   bit 3  no association process step after the frame
// The signal of each frame is its flags byte's top three bits.
#include <cstring>

#include "core/process.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/wifi_peer.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = (wifi_station(), zuvo_fuzz::heap_blocks());
  zuvo_fuzz::run_begin();
  zuvo_test::fake_wifi* w = wifi_station();
  net80211_device* dev = w->dev;
  if (net_device_open(dev->netdev) != 0) abort();
  scheduler_step();
  zuvo_fuzz::records in{data, size};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 32 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t flags = record[0];
    wbytes frame(record + 1, record + len);
    if (frame.size() >= IEEE80211_HDR_LEN) {
      if (flags & 1) memcpy(&frame[4], wifi_sta_mac, 6);
      if (flags & 2) {
        memcpy(&frame[10], dev->bssid, 6);
        memcpy(&frame[16], dev->bssid, 6);
      }
    }
    if (flags & 4) zuvo_test::fake_time_advance_ticks(1100);
    if (frame.empty()) continue;
    io_buffer* iob = io_buffer_alloc(frame.size());
    if (!iob) continue;
    memcpy(io_buffer_put(iob, frame.size()), frame.data(), frame.size());
    net80211_receive(dev, iob, -80 + (flags >> 5) * 8, 10);
    net_poll();
    if (!(flags & 8)) {
      scheduler_step();
      scheduler_step();
    }
  }
  wifi_leave();
  zuvo_fuzz::expect_heap_blocks(baseline, "net80211_stranger");
  return 0;
}
