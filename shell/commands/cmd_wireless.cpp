// "iwstat" and "iwlist": the 802.11 status of wireless interfaces and the
// networks in range.
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/process.h"
#include "net/ethernet.h"
#include "shell/command.h"
#include "shell/commands/ifcmd.h"
#include "wireless/net80211.h"

namespace zuvo {

// Prints wireless status and scans for networks, one interface at a time through
// interface_command_run. Both payloads return 0 for a device without an 802.11 side, so a walk
// over mixed interfaces passes over wired ones. iwlist_scan opens a closed device, steps the scan
// to its end, hands the list to print_networks and then puts the device back as it was.
constexpr uint32_t IWCMD_MODULE = 0x19;

static int iwstat_payload(net_device* netdev, void*) {
  net80211_device* dev = net80211_device_of(netdev);
  if (dev) net80211_print_status(dev);
  return 0;
}

// Indexed by net->crypto, so the order must follow the NET80211_CRYPT constants; the padding to
// four characters keeps the last column aligned.
static const char* const crypt_names[] = {"Open", "WEP ", "WPA ", "WPA2", "UNK "};
static const char* const auth_names[] = {"", "PSK", "802.1X", "UNK"};

static void print_networks(net_device* netdev, list_links* list) {
  printf("Networks on %s:\n\n", netdev->name);
  printf("[Sig] SSID                  BSSID              Ch  Crypt/Auth\n"
         "-------------------------------------------------------------\n");
  list_for_each_entry(net, list, net80211_network, list) {
    // Both values index the name tables, so this check must come before the printf. An entry
    // beyond the unknown value is left out of the list.
    if (net->crypto > NET80211_CRYPT_UNKNOWN || net->handshaking > NET80211_SECPROT_UNKNOWN)
      continue;
    // Padded to 21 characters; a longer SSID is cut and marked.
    char ssid[22];
    memset(ssid, ' ', 21);
    ssid[21] = '\0';
    size_t len = strnlen(net->essid, 21);
    // The copy brings no terminator, so the spaces behind a short SSID remain as padding. One of
    // 25 characters fills all 21 places, and the last then becomes '>'.
    memcpy(ssid, net->essid, len);
    if (ssid[20] != ' ') ssid[20] = '>';
    // Negative readings are shifted into a positive range: -60 is shown as 40.
    int signal = net->signal < 0 ? net->signal + 100 : net->signal;
    printf("[%3d] %s %s  %2d  %s  %s\n", signal, ssid, ethernet_address_to_text(net->bssid),
           static_cast<int>(net->channel), crypt_names[net->crypto], auth_names[net->handshaking]);
  }
  printf("\n");
}

static int iwlist_scan(net_device* netdev) {
  net80211_device* dev = net80211_device_of(netdev);
  int rc = 0;
  bool was_open = net_device_is_open(netdev);
  // An index outside the channel table gives 0, which the restore step below takes as no channel
  // to return to.
  int old_channel = dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : 0;
  if (!was_open) {
    // Must be set before the open, so that opening the device does not start an association that
    // would compete with the scan. Each path that sets it also clears it.
    dev->state |= NET80211_NO_ASSOC;
    rc = net_device_open(netdev);
    if (rc != 0) {
      dev->state &= static_cast<uint16_t>(~NET80211_NO_ASSOC);
      goto report;
    }
  }
  if (dev->state & NET80211_WORKING) {
    rc = error(ZEINVAL, MC_OTHER, IWCMD_MODULE);
  } else {
    // Only a device opened here is prepared; one that was already open is scanned with the setup
    // it has.
    if (!was_open) rc = net80211_prepare_scan(dev, dev->hw->bands, 0);
    if (rc == 0) {
      net80211_scan_context* ctx = net80211_scan_start(dev, "", 0);
      if (!ctx) {
        rc = error(ZENOMEM, MC_OTHER, IWCMD_MODULE);
      } else {
        while ((rc = net80211_scan_step(ctx)) == 0) scheduler_step();
        list_links* list = net80211_scan_finish_all(ctx);
        // Networks that were found count as success even if the last step reported an error; with
        // an empty list the step's status stands.
        if (!list_empty(list)) {
          print_networks(netdev, list);
          rc = 0;
        }
        net80211_free_network_list(list);
      }
    }
  }
  // Undoes only what the scan changed: a device that was open returns to its old channel, one
  // opened here is closed again.
  if (was_open) {
    if (old_channel) net80211_change_channel(dev, old_channel);
  } else {
    dev->state &= static_cast<uint16_t>(~NET80211_NO_ASSOC);
    net_device_close(netdev);
  }
report:
  // The step loop ends on any nonzero status, and a positive one is not an error.
  if (rc > 0) rc = 0;
  if (rc != 0) printf("Scanning for networks on %s: %s\n", netdev->name, error_message_text(rc));
  return rc;
}

static int iwlist_payload(net_device* netdev, void*) {
  if (!net80211_device_of(netdev)) return 0;
  return iwlist_scan(netdev);
}

static constinit const interface_command_descriptor iwstat_cmd =
    IFCOMMAND_DESC_NO_OPTIONS(iwstat_payload, 0);
static constinit const interface_command_descriptor iwlist_cmd =
    IFCOMMAND_DESC_NO_OPTIONS(iwlist_payload, 0);

static int iwstat_exec(int argc, char** argv) { return interface_command_run(argc, argv, &iwstat_cmd); }
static int iwlist_exec(int argc, char** argv) { return interface_command_run(argc, argv, &iwlist_cmd); }

COMMAND(iwstat_command, ZT_CMD_IWSTAT, "iwstat", iwstat_exec);
COMMAND(iwlist_command, ZT_CMD_IWLIST, "iwlist", iwlist_exec);

}  // namespace zuvo
