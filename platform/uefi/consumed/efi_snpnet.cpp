// Net device over the firmware's Simple Network Protocol: the firmware
// keeps driving the card, the system opens its protocol exclusively and
// moves frames through it by polling.
#include "platform/uefi/consumed/efi_snpnet.h"

#include "core/lib/string.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_bench.h"
#include "platform/uefi/efi_init.h"

namespace zuvo {

// Drives a network card through the firmware's Simple Network calls and presents it as an Ethernet
// net device. Start opens the protocol, brings the interface to the started state, checks and
// copies its addresses and sizes, then registers the net device; stop takes that down again. Open
// initialises the interface and sets receive filters, after which poll reports finished transmits,
// collects frames and tracks the link. At most one transmit is in flight, marked by tx_iobuf,
// while rx_iobuf keeps an unused receive buffer between polls. Once efi_shutdown_in_progress is
// set, close, transmit, poll and stop make no more calls on the interface.
int efi_net_supported(efi_handle device, const efi_guid* protocol, uint32_t module) {
  if (efi_net_provided_handle(device)) return error(ZENOTTY, MC_DRIVER, module);
  efi_status status = efi_systab->boot_services->open_protocol(
      device, protocol, nullptr, efi_image_handle, device, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (efi_is_error(status)) return efi_driver_error(status, module);
  return 0;
}

namespace {

constexpr uint32_t MOD = EFI_MODULE_SNPNET;

// Discriminators of the failure sites.
enum : uint32_t {
  // Numbering starts at 1 because efi_driver_error uses 0 when no site is given. Inserting a name
  // in the middle renumbers the later sites.
  D_OPEN = 1, D_START, D_SHUTDOWN, D_INIT, D_INIT_SHUTDOWN, D_TRANSMIT, D_STATUS, D_RECEIVE,
  D_ADDRESS, D_FRAME, D_MODE, D_RX_LEN,
};

// Tried in order, broadest first, until the firmware accepts one; later entries give up multicast,
// then broadcast.
constexpr uint32_t receive_filters[] = {
    0,  // the mode's mask, filled in at open
    EFI_SNP_RECEIVE_UNICAST | EFI_SNP_RECEIVE_MULTICAST | EFI_SNP_RECEIVE_BROADCAST,
    EFI_SNP_RECEIVE_UNICAST | EFI_SNP_RECEIVE_BROADCAST | EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST,
    EFI_SNP_RECEIVE_UNICAST | EFI_SNP_RECEIVE_BROADCAST,
    EFI_SNP_RECEIVE_UNICAST,
};

// With 10 ms between tries, a card without a link delays open by nine waits, about 90 ms, plus the
// firmware's own time.
constexpr int INIT_ATTEMPTS = 10;
// Bounds the work of one poll, so a steady stream of frames cannot keep the caller in the loop.
constexpr int RX_PER_POLL = 4;

efi_boot_services* bs() { return efi_systab->boot_services; }

efi_simple_network_mode* mode_of(efi_simple_network_protocol* snp) {
  return reinterpret_cast<efi_simple_network_mode*>(snp->mode);
}

// The protocol record holds its functions as untyped pointers. The caller names the signature and
// nothing checks it, so F must match the slot exactly, calling convention included.
template <typename F>
F method(void* slot) {
  return reinterpret_cast<F>(slot);
}

efi_snp_nic* nic_of(net_device* netdev) { return static_cast<efi_snp_nic*>(netdev->priv); }

// Uses the net device's current link-layer address, zero-padded to the firmware's larger address
// field. The 0 asks for this address rather than a reset to the permanent one. The status is
// dropped, so a refusal does not fail open.
void set_station_address(efi_snp_nic* nic, net_device* netdev) {
  efi_mac_address mac{};
  memcpy(mac.addr, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
  method<efi_snp_station_address_fn>(nic->snp->station_address)(nic->snp, 0, &mac);
}

// Without media reporting the link state set at start stands. Link up is announced only when
// link_rc shows it was not up already, whereas link down is passed on at each check without media.
void link_check(efi_snp_nic* nic, net_device* netdev) {
  efi_simple_network_mode* mode = mode_of(nic->snp);
  if (!mode->media_present_supported) return;
  if (mode->media_present) {
    if (netdev->link_rc != 0) net_device_link_up(netdev);
  } else {
    net_device_link_down(netdev);
  }
}

int efi_snp_net_open(net_device* netdev) {
  efi_snp_nic* nic = nic_of(netdev);
  efi_simple_network_protocol* snp = nic->snp;
  efi_simple_network_mode* mode = mode_of(snp);

  set_station_address(nic, netdev);

  // Some firmware reports media only after initialising again.
  for (int attempt = 1;; attempt++) {
    efi_status status = method<efi_snp_initialize_fn>(snp->initialize)(snp, 0, 0);
    if (efi_is_error(status)) return efi_driver_error(status, MOD, D_INIT);
    // Leaving here, before the shutdown below, is what keeps the interface initialised. The tenth
    // attempt also leaves here, so open succeeds without a link and poll can notice one later.
    if (!mode->media_present_supported || mode->media_present || attempt == INIT_ATTEMPTS) break;
    mdelay(10);
    status = method<efi_snp_shutdown_fn>(snp->shutdown)(snp);
    if (efi_is_error(status)) return efi_driver_error(status, MOD, D_INIT_SHUTDOWN);
  }

  // Repeated because the loop may have shut the interface down and initialised it again since the
  // first call.
  set_station_address(nic, netdev);

  auto filters = method<efi_snp_receive_filters_fn>(snp->receive_filters);
  for (size_t i = 0; i < sizeof(receive_filters) / sizeof(receive_filters[0]); i++) {
    // Entry 0 is only a placeholder in a constant table; the real mask is known once the mode
    // record can be read.
    uint32_t enable = i == 0 ? mode->receive_filter_mask : receive_filters[i];
    // The 1 resets the multicast filter list, hence no addresses are passed. If each entry is
    // refused, open still returns 0.
    if (!efi_is_error(filters(snp, enable, EFI_SNP_RECEIVE_MULTICAST, 1, 0, nullptr))) break;
  }
  return 0;
}

void efi_snp_net_close(net_device* netdev) {
  efi_snp_nic* nic = nic_of(netdev);
  // Shutdown precedes the completion below, so the firmware has let go of the transmit buffer
  // before its owner gets it back.
  if (!efi_shutdown_in_progress) method<efi_snp_shutdown_fn>(nic->snp->shutdown)(nic->snp);
  if (io_buffer* tx = nic->tx_iobuf) {
    nic->tx_iobuf = nullptr;
    net_device_transmit_complete_error(netdev, tx, error(ZECANCELED, MC_DRIVER, MOD));
  }
  if (nic->rx_iobuf) {
    io_buffer_free(nic->rx_iobuf);
    nic->rx_iobuf = nullptr;
  }
}

int efi_snp_net_transmit(net_device* netdev, io_buffer* iobuf) {
  efi_snp_nic* nic = nic_of(netdev);
  if (efi_shutdown_in_progress) return error(ZECANCELED, MC_DRIVER, MOD);
  // The firmware is given one buffer at a time. A deferred one counts as accepted, hence the 0,
  // and is sent when a later completion frees the slot.
  if (nic->tx_iobuf) {
    net_device_transmit_defer(netdev, iobuf);
    return 0;
  }
  uint64_t t = efi_bench_cycles();
  // A header size of 0 says the frame already carries its link-layer header, so source,
  // destination and protocol stay null.
  efi_status status = method<efi_snp_transmit_fn>(nic->snp->transmit)(
      nic->snp, 0, io_buffer_length(iobuf), iobuf->data, nullptr, nullptr, nullptr);
  efi_bench_add(BENCH_SNP_TRANSMIT, efi_bench_cycles() - t);
  if (efi_is_error(status)) return efi_driver_error(status, MOD, D_TRANSMIT);
  // Recorded only after the firmware accepts the frame. The buffer must then stay untouched until
  // GetStatus reports it recycled or close shuts the interface down.
  nic->tx_iobuf = iobuf;
  return 0;
}

void efi_snp_net_poll(net_device* netdev) {
  efi_snp_nic* nic = nic_of(netdev);
  efi_simple_network_protocol* snp = nic->snp;
  if (efi_shutdown_in_progress) return;

  // Benchmark builds count the cycles of each stage and between polls.
  static constinit uint64_t last_poll_end = 0;
  uint64_t t_poll = efi_bench_cycles();
  if (last_poll_end) efi_bench_add(BENCH_SNP_GAP, t_poll - last_poll_end);

  // GetStatus reads device registers, each costly under emulation and in
  // the way of the card's own work; with no transmit in flight only the link
  // state needs it, so an idle poll asks once in EFI_SNP_STATUS_IDLE_POLLS.
  efi_status status = EFI_SUCCESS;
  // While a transmit is in flight the counter is not advanced, only reset. When idle, 31 polls
  // skip the call and the 32nd makes it.
  if (nic->tx_iobuf || ++nic->idle_polls >= EFI_SNP_STATUS_IDLE_POLLS) {
    nic->idle_polls = 0;
    uint32_t interrupts = 0;
    void* recycled = nullptr;
    status = method<efi_snp_get_status_fn>(snp->get_status)(snp, &interrupts, &recycled);
    efi_bench_add(BENCH_SNP_STATUS, efi_bench_cycles() - t_poll);
    if (efi_is_error(status)) {
      net_device_receive_error(netdev, nullptr, efi_driver_error(status, MOD, D_STATUS));
    } else if (recycled) {
      // Clear the slot first: completing sends the next deferred buffer.
      if (io_buffer* tx = nic->tx_iobuf) {
        nic->tx_iobuf = nullptr;
        net_device_transmit_complete_error(netdev, tx, 0);
      } else {
        // A recycled buffer with no transmit recorded matches nothing sent from here, so it is
        // reported as an error without a buffer.
        net_device_transmit_finish(netdev, nullptr, error(ZEPIPE, MC_DRIVER, MOD));
      }
    }
  }
  // Status is still EFI_SUCCESS when GetStatus was skipped, so idle polls receive too. After a
  // failed GetStatus only the link check runs.
  if (!efi_is_error(status)) {
    auto receive = method<efi_snp_receive_fn>(snp->receive);
    for (int i = 0; i < RX_PER_POLL; i++) {
      io_buffer* iobuf = nic->rx_iobuf;
      if (!iobuf) iobuf = io_buffer_alloc(static_cast<size_t>(nic->max_frame_len));
      if (!iobuf) break;
      // Stored before the call, so each early exit below leaves the buffer for the next poll
      // instead of losing it.
      nic->rx_iobuf = iobuf;
      uint64_t room = io_buffer_tailroom(iobuf);
      // In and out: the room offered goes in, the frame's length comes back.
      uint64_t len = room;
      uint64_t t = efi_bench_cycles();
      status = receive(snp, nullptr, &len, iobuf->tail, nullptr, nullptr, nullptr);
      efi_bench_add(status == EFI_NOT_READY ? BENCH_SNP_EMPTY : BENCH_SNP_RECEIVE,
                    efi_bench_cycles() - t);
      // EFI_NOT_READY carries the error bit, so it must be tested before efi_is_error, or each
      // empty poll would count as a receive error.
      if (status == EFI_NOT_READY) break;
      if (efi_is_error(status)) {
        net_device_receive_error(netdev, nullptr, efi_driver_error(status, MOD, D_RECEIVE));
        break;
      }
      if (len > room) {
        // A length beyond the buffer is never believed.
        net_device_receive_error(netdev, nullptr, error(ZEMSGSIZE, MC_DRIVER, MOD, D_RX_LEN));
        break;
      }
      io_buffer_put(iobuf, static_cast<size_t>(len));
      // Ownership passes to the network stack on the next line; clearing the slot makes the next
      // round allocate afresh.
      nic->rx_iobuf = nullptr;
      net_device_receive(netdev, iobuf);
    }
  }

  link_check(nic, netdev);
  last_poll_end = efi_bench_cycles();
  efi_bench_add(BENCH_SNP_POLL, last_poll_end - t_poll);
}

constinit const net_device_operations snp_operations = {efi_snp_net_open, efi_snp_net_close,
                                                        efi_snp_net_transmit, efi_snp_net_poll,
                                                        nullptr};

int snp_supported(efi_handle device) {
  return efi_net_supported(device, &efi_simple_network_protocol_guid, MOD);
}

// Agent and controller must be the same pair that start opened with, or the firmware finds no
// matching open.
void close_snp(efi_handle device) {
  bs()->close_protocol(device, &efi_simple_network_protocol_guid, efi_image_handle, device);
}

}  // namespace

int efi_snp_net_start(efi_device* efidev) {
  efi_handle device = efidev->device;
  void* iface = nullptr;
  efi_status status =
      bs()->open_protocol(device, &efi_simple_network_protocol_guid, &iface, efi_image_handle,
                          device, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
  if (efi_is_error(status)) return efi_driver_error(status, MOD, D_OPEN);
  auto* snp = static_cast<efi_simple_network_protocol*>(iface);
  if (!snp || !snp->mode) {
    close_snp(device);
    return error(ZENODEV, MC_DRIVER, MOD, D_MODE);
  }

  net_device* netdev = ethernet_device_alloc(sizeof(efi_snp_nic));
  if (!netdev) {
    close_snp(device);
    return error(ZENOMEM, MC_DRIVER, MOD);
  }
  netdev->op = &snp_operations;
  efi_snp_nic* nic = nic_of(netdev);
  nic->efidev = efidev;
  nic->snp = snp;
  efi_device_info(device, "SNP", &nic->dev);
  nic->dev.driver_name = "SNP";
  nic->dev.parent = &efidev->dev;
  list_init(&nic->dev.children);
  // Linked before the first jump to err, which unlinks unconditionally.
  list_insert_after(&nic->dev.siblings, &efidev->dev.children);
  netdev->dev = &nic->dev;
  efidev->priv = netdev;

  efi_simple_network_mode* mode = mode_of(snp);
  const link_layer_protocol* ll = netdev->ll_protocol;
  int rc = 0;

  // Bring the firmware device to the started state.
  if (mode->state == EFI_SIMPLE_NETWORK_STOPPED) {
    status = method<efi_snp_start_fn>(snp->start)(snp);
    if (efi_is_error(status)) rc = efi_driver_error(status, MOD, D_START);
  } else if (mode->state == EFI_SIMPLE_NETWORK_INITIALIZED) {
    status = method<efi_snp_shutdown_fn>(snp->shutdown)(snp);
    if (efi_is_error(status)) rc = efi_driver_error(status, MOD, D_SHUTDOWN);
  }
  if (rc) goto err;

  if (mode->hw_address_size != ll->hw_addr_len) {
    rc = error(ZENOTSUP, MC_DRIVER, MOD, D_ADDRESS);
    goto err;
  }
  memcpy(netdev->hw_addr, mode->permanent_address.addr, ll->hw_addr_len);
  if (mode->hw_address_size != ll->ll_addr_len) {
    rc = error(ZENOTSUP, MC_DRIVER, MOD, D_ADDRESS);
    goto err;
  }
  memcpy(netdev->ll_addr, mode->current_address.addr, ll->ll_addr_len);

  // Widened before adding so the sum cannot wrap in 32 bits: 14 + 1500 gives 1514, and an absurd
  // packet size stays large enough to fail the limit below.
  nic->max_frame_len = static_cast<uint64_t>(mode->media_header_size) + mode->max_packet_size;
  if (mode->media_header_size < ll->ll_header_len || mode->max_packet_size == 0 ||
      nic->max_frame_len > EFI_NET_MAX_FRAME_LEN) {
    rc = error(ZENOTSUP, MC_DRIVER, MOD, D_FRAME);
    goto err;
  }
  netdev->max_pkt_len = static_cast<size_t>(nic->max_frame_len);
  netdev->mtu = mode->max_packet_size;

  rc = net_device_register(netdev);
  if (rc) goto err;

  if (mode->media_present_supported)
    link_check(nic, netdev);
  else
    net_device_link_error(netdev, 0);
  return 0;

// Reached only before registration or when it failed, so there is nothing to unregister. The node
// lies inside the net device's private area and must be unlinked before the release.
err:
  list_del(&nic->dev.siblings);
  net_device_release(netdev);
  efidev->priv = nullptr;
  close_snp(device);
  return rc;
}

// A null priv means start did not succeed, so there is nothing to undo. Otherwise the net device
// is unregistered before the interface is stopped, and the protocol is closed last.
void efi_snp_net_stop(efi_device* efidev) {
  auto* netdev = static_cast<net_device*>(efidev->priv);
  if (!netdev) return;
  efi_snp_nic* nic = nic_of(netdev);
  net_device_unregister(netdev);
  if (!efi_shutdown_in_progress) method<efi_snp_stop_fn>(nic->snp->stop)(nic->snp);
  list_del(&nic->dev.siblings);
  net_device_release(netdev);
  efidev->priv = nullptr;
  close_snp(efidev->device);
}

static constinit efi_driver efi_snp_driver = {"SNP", snp_supported, efi_snp_net_start,
                                              efi_snp_net_stop};
EFI_DRIVER(efi_snp_driver, ZT_EFIDRV_SNP);

}  // namespace zuvo
