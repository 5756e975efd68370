// The frame ciphers' decapsulation: WEP, TKIP and CCMP as the station
// receives them. The first input byte chooses the cipher (its value modulo
// 3: WEP, TKIP, CCMP); the rest is a sequence of records (see
// zuvo_fuzz::records), each a flags byte and an 802.11 frame:
//   bit 0  protect the frame first as the network would (so it decrypts)
//   bit 1  then flip the bits of the byte at the position the next byte
//          gives (a frame damaged on the way), the frame following it
// Every record goes to the station's decrypt; the counters it keeps (TKIP
// and CCMP replay checks) carry over from record to record within a run.
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/wifi_peer.h"
#include "wireless/sec80211.h"

using namespace zuvo;
using namespace zuvo_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t baseline = zuvo_fuzz::heap_blocks();
  if (size < 1) return 0;
  static constexpr uint32_t ciphers[] = {NET80211_CRYPT_WEP, NET80211_CRYPT_TKIP,
                                         NET80211_CRYPT_CCMP};
  uint32_t cipher = ciphers[data[0] % 3];
  net80211_crypto* station = nullptr;
  wifi_peer peer;
  peer.install(&station, cipher, data[0]);
  if (!station) abort();
  zuvo_fuzz::records in{data + 1, size - 1};
  const uint8_t* record;
  size_t len;
  for (int n = 0; n < 16 && in.next(&record, &len); n++) {
    if (len < 1) continue;
    uint8_t flags = record[0];
    size_t skip = flags & 2 ? 2 : 1;
    if (len < skip) continue;
    wbytes frame(record + skip, record + len);
    if (flags & 1) peer.protect(frame);
    if ((flags & 2) && !frame.empty()) frame[record[1] % frame.size()] ^= 0xff;
    if (frame.empty()) continue;
    io_buffer* iob = io_buffer_alloc(frame.size());
    if (!iob) continue;
    memcpy(io_buffer_put(iob, frame.size()), frame.data(), frame.size());
    io_buffer* clear = station->decrypt(station, iob);
    io_buffer_free(iob);
    if (clear) io_buffer_free(clear);
  }
  peer.release();
  net80211_security_free(station);
  zuvo_fuzz::expect_heap_blocks(baseline, "wireless_decrypt");
  return 0;
}
