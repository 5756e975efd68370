// The 802.11 status lines of a wireless net device ("iwstat").
#include "core/lib/stdio.h"
#include "net/ifmgmt.h"
#include "wireless/net80211.h"

namespace zuvo {

void net80211_print_status(net80211_device* dev) {
  net_interface_status(dev->netdev);
  printf("  [802.11 ");
  if (dev->state & NET80211_ASSOCIATED) {
    printf("SSID '%s', ", dev->essid);
  } else {
    printf("not associated, ");
  }
  // Both indices must lie inside their tables before channels[] and rates[] are read below;
  // otherwise the line ends as antenna off.
  if (dev->channel < dev->nr_channels && dev->rate < dev->nr_rates) {
    printf("Ch:%d Sig:%d", dev->channels[dev->channel].channel_nr, dev->last_signal);
    // A null hw counts as signal type NONE, so the cases that read hw->signal_max run only with a
    // real hw.
    switch (dev->hw ? dev->hw->signal_type : NET80211_SIGNAL_NONE) {
      case NET80211_SIGNAL_NONE: printf("?"); break;
      case NET80211_SIGNAL_ARBITRARY: printf("/%d", dev->hw->signal_max); break;
      case NET80211_SIGNAL_DB: printf("/%d dB", dev->hw->signal_max); break;
      case NET80211_SIGNAL_DBM: printf(" dBm"); break;
      default: break;
    }
    // tx_beacon_interval as a percentage of rx_beacon_interval: 100 against 125 gives 80. The
    // 64-bit product keeps the multiplication by 100 from wrapping, and a zero divisor yields 0.
    uint32_t quality = dev->rx_beacon_interval
                           ? static_cast<uint32_t>(static_cast<uint64_t>(dev->tx_beacon_interval) *
                                                   100 / dev->rx_beacon_interval)
                           : 0;
    printf(", Qual:%d%% Rate:%d Mbps]\n", quality, dev->rates[dev->rate] / 10);
  } else {
    printf("antenna off]\n");
  }
  if (dev->state & NET80211_WORKING) {
    printf("  [associating");
    if (dev->associating) printf(" to '%s'", dev->associating->essid);
    printf("...]\n");
  }
}

}  // namespace zuvo
