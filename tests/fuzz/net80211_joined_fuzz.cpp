// The 802.11 receive path of a station joined to a network: duplicate
// filter, decryption, fragment reassembly, data frames up the stack, and the
// management frames the network sends (beacons, association replies,
// deauthentication and disassociation, which start association again). The
// first input byte chooses the network's cipher (bits 0-1: none, WEP, TKIP,
// CCMP; TKIP and CCMP also get a group key); the rest is a sequence of
// records (see zuvo_fuzz::records), each a flags byte and an 802.11 frame:
//   bit 0  the frame comes from the network: address 2 (and address 3 of a
//          management frame) becomes its BSSID
//   bit 1  address 1 becomes the station's address
//   bit 2  protect the frame as the network would (its group key for a
//          group address 1, when there is one)
//   bit 3  let 700 ticks pass before the frame (fragments time out)
//   bit 4  run the association process after the frame
//   bit 5  sequence control: the one of the frame before plus one (the
//          next fragment of the same frame)
// Every run starts joined and ends with the device closed.
#include <cstring>

#include "core/byteorder.h"
#include "core/process.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/wifi_peer.h"
#include "tests/host/host_timer.h"

using namespace zuvo;
using namespace zuvo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = (wifi_station(), zuvo_fuzz::heap_blocks());
  if (size < 1) return 0;
  zuvo_fuzz::run_begin();
  zuvo_test::fake_wifi* w = wifi_station();
  net80211_device* dev = w->dev;
  wifi_join();
  wifi_peer pairwise, group;
  uint32_t cipher = wifi_cipher_of(data[0]);
  pairwise.install(&dev->crypto, cipher, 0x11);
  if (cipher == NET80211_CRYPT_TKIP || cipher == NET80211_CRYPT_CCMP)
    group.install(&dev->gcrypto, cipher, 0x55);
  uint16_t last_seq = 0;
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 32 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t flags = record[0];
    wbytes frame(record + 1, record + len);
    if (frame.size() >= IEEE80211_HDR_LEN) {
      if (flags & 1) {
        memcpy(&frame[10], wifi_bssid, 6);
        if ((frame[0] & IEEE80211_FC_TYPE) == IEEE80211_TYPE_MGMT) memcpy(&frame[16], wifi_bssid, 6);
      }
      if (flags & 2) memcpy(&frame[4], wifi_sta_mac, 6);
      if (flags & 32) store_le16(&frame[22], static_cast<uint16_t>(last_seq + 1));
      last_seq = load_le16(&frame[22]);
      if (flags & 4) {
        wifi_peer& peer = (frame[4] & 1) && group.cipher ? group : pairwise;
        peer.protect(frame);
      }
    }
    if (flags & 8) zuvo_test::fake_time_advance_ticks(700);
    if (frame.empty()) continue;
    io_buffer* iob = io_buffer_alloc(frame.size());
    if (!iob) continue;
    memcpy(io_buffer_put(iob, frame.size()), frame.data(), frame.size());
    net80211_receive(dev, iob, -40, 540);
    net_poll();
    if (flags & 16) zuvo_fuzz::run_processes();
  }
  pairwise.release();
  group.release();
  wifi_leave();
  zuvo_fuzz::expect_heap_blocks(baseline, "net80211_joined");
  return 0;
}
