// Simple Network, Load File and Component Name 2 on a child handle for
// every net device below a firmware device, and the network claim.
#include "platform/uefi/provided/efi_snp.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "platform/uefi/provided/efi_download.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/provided/efi_file.h"
#include "platform/uefi/efi_image.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_null.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/provided/efi_pxe.h"
#include "platform/uefi/provided/efi_snp_hii.h"
#include "platform/uefi/consumed/efi_snpnet.h"
#include "platform/uefi/efi_strings.h"
#include "platform/uefi/provided/efi_undi.h"
#include "platform/uefi/efi_watchdog.h"
#include "shell/autoboot.h"
#include "core/console.h"

namespace zuvo {

// Publishes the system's net devices to the firmware and decides when firmware callers may use
// them. The watcher at the end passes a net device to efi_snp_probe, which builds an
// efi_snp_device record, installs its interfaces and lists it here; the protocol methods find the
// record again from the interface pointer. Received frames go through efi_snp_poll to the record's
// rx list and on to snp_receive, while sent buffers wait in tx_done for snp_get_status. While
// claim_count is non-zero, the methods that move frames refuse the caller. Removal frees the
// record only once the firmware has let go of it.
constinit list_links efi_snp_devices = LIST_HEAD_INIT(efi_snp_devices);

namespace {

constexpr uint32_t MOD = EFI_MODULE_SNP;
constexpr const char PRODUCT[] = "Zuvo";
// Space kept in front of the payload, so that the link layer can push its header without moving
// the data.
constexpr size_t TX_HEADROOM = 64;
// Smallest payload room allocated, however short the caller's frame is.
constexpr size_t TX_MIN_LEN = 128;

constinit uint32_t claim_count = 0;
// Filled when the claim leaves 0 and used again when it returns to 0, so one record serves however
// many claims are nested.
constinit efi_priority_record claim_priority = {};

efi_boot_services* bs() { return efi_systab->boot_services; }

// Works only on the protocol embedded in a record, since it steps back from the member's address
// to the structure around it.
efi_snp_device* of_snp(efi_simple_network_protocol* snp) {
  return container_of(snp, efi_snp_device, snp);
}

// Clears both directions despite the name: completions not yet collected are forgotten, pending
// interrupt bits are dropped and queued received frames are freed. The safe form of the loop is
// needed because each entry is freed while walking.
void tx_flush(efi_snp_device* snpdev) {
  snpdev->tx_prod = snpdev->tx_cons = 0;
  snpdev->interrupts = 0;
  list_for_each_entry_safe(iobuf, tmp, &snpdev->rx, io_buffer, list) {
    list_del(&iobuf->list);
    io_buffer_free(iobuf);
  }
}

// Has no claim check: during a claim the device may be started, but efi_snp_state_update still
// keeps it from showing as initialized.
efi_status EFIAPI snp_start(efi_simple_network_protocol* snp) {
  efi_snp_device* snpdev = of_snp(snp);
  snpdev->started = 1;
  efi_snp_state_update(snpdev);
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_stop(efi_simple_network_protocol* snp) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  efi_snp_device* snpdev = of_snp(snp);
  snpdev->started = 0;
  efi_snp_state_update(snpdev);
  return EFI_SUCCESS;
}

// During a claim this reports success without opening anything, and the mode goes on showing the
// started state. The two extra buffer sizes are ignored.
efi_status EFIAPI snp_initialize(efi_simple_network_protocol* snp, uint64_t, uint64_t) {
  if (efi_snp_claimed()) return EFI_SUCCESS;
  efi_snp_device* snpdev = of_snp(snp);
  efi_priority_hold hold;
  int rc = net_device_open(snpdev->netdev);
  if (rc == 0) efi_snp_state_update(snpdev);
  return efi_status_from_error(rc);
}

efi_status EFIAPI snp_reset(efi_simple_network_protocol* snp, uint8_t) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  efi_snp_device* snpdev = of_snp(snp);
  efi_priority_hold hold;
  // The state is refreshed after the close as well as after the open, so a failed open leaves the
  // mode showing a started, uninitialized device. The flush comes between them, so no frame or
  // completion from before the reset survives it.
  net_device_close(snpdev->netdev);
  efi_snp_state_update(snpdev);
  tx_flush(snpdev);
  int rc = net_device_open(snpdev->netdev);
  if (rc == 0) efi_snp_state_update(snpdev);
  return efi_status_from_error(rc);
}

efi_status EFIAPI snp_shutdown(efi_simple_network_protocol* snp) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  efi_snp_device* snpdev = of_snp(snp);
  efi_priority_hold hold;
  net_device_close(snpdev->netdev);
  efi_snp_state_update(snpdev);
  tx_flush(snpdev);
  return EFI_SUCCESS;
}

// Accepts any filter request and changes nothing, neither in the device nor in the mode.
efi_status EFIAPI snp_receive_filters(efi_simple_network_protocol*, uint32_t, uint32_t, uint8_t,
                                      uint64_t, efi_mac_address*) {
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_station_address(efi_simple_network_protocol* snp, uint8_t reset,
                                      efi_mac_address* address) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  efi_snp_device* snpdev = of_snp(snp);
  // A reset overrides whatever address the caller passed, so a null address is an error only
  // without reset.
  if (reset) address = &snpdev->mode.permanent_address;
  if (!address) return EFI_INVALID_PARAMETER;
  efi_priority_hold hold;
  net_device* netdev = snpdev->netdev;
  // The length comes from the link layer; efi_snp_probe has refused devices whose address would
  // not fit an efi_mac_address.
  memcpy(netdev->ll_addr, address->addr, netdev->ll_protocol->ll_addr_len);
  // Callers build their frames' source from the mode's current address.
  memcpy(snpdev->mode.current_address.addr, address->addr, netdev->ll_protocol->ll_addr_len);
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_statistics(efi_simple_network_protocol* snp, uint8_t reset, uint64_t* size,
                                 void* table) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  net_device* netdev = of_snp(snp)->netdev;
  efi_priority_hold hold;
  // The table has 208 / 8 = 26 counters of 64 bits; those not set below stay zero.
  uint64_t stats[EFI_SNP_STATISTICS_LEN / 8] = {};
  stats[0] = uint64_t{netdev->rx_stats.good} + netdev->rx_stats.bad;  // RxTotalFrames
  stats[1] = netdev->rx_stats.good;                                   // RxGoodFrames
  stats[4] = netdev->rx_stats.bad;                                    // RxDroppedFrames
  stats[10] = uint64_t{netdev->tx_stats.good} + netdev->tx_stats.bad; // TxTotalFrames
  stats[11] = netdev->tx_stats.good;                                  // TxGoodFrames
  stats[14] = netdev->tx_stats.bad;                                   // TxDroppedFrames
  if (size) {
    // A larger size is cut to 208 and reported back; a smaller one gives a partial table, so 16
    // copies just the first two counters. With a null table only the size is adjusted.
    if (*size > sizeof(stats)) *size = sizeof(stats);
    if (table) memcpy(table, stats, static_cast<size_t>(*size));
  }
  // Cleared after the copy, so one call can both read the old counts and start again from zero.
  if (reset) {
    memset(&netdev->tx_stats, 0, sizeof(netdev->tx_stats));
    memset(&netdev->rx_stats, 0, sizeof(netdev->rx_stats));
  }
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_mcast_ip_to_mac(efi_simple_network_protocol* snp, uint8_t ipv6,
                                      efi_ip_address* ip, efi_mac_address* mac) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  if (!ip || !mac) return EFI_INVALID_PARAMETER;
  net_device* netdev = of_snp(snp)->netdev;
  efi_priority_hold hold;
  int rc = netdev->ll_protocol->mc_hash(ipv6 ? 2 : 1, ip->addr, mac->addr);
  return efi_status_from_error(rc);
}

efi_status EFIAPI snp_nvdata(efi_simple_network_protocol*, uint8_t, uint64_t, uint64_t, void*) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  return EFI_UNSUPPORTED;
}

efi_status EFIAPI snp_get_status(efi_simple_network_protocol* snp, uint32_t* interrupts,
                                 void** tx_buffer) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  efi_snp_device* snpdev = of_snp(snp);
  efi_priority_hold hold;
  // Polling first lets the interrupt bits include frames that arrived since the last call.
  efi_snp_poll(snpdev);
  if (interrupts) {
    *interrupts = snpdev->interrupts;
    // Reading acknowledges: the bits are cleared once they have been handed out, so the next call
    // shows only newer events.
    snpdev->interrupts = 0;
  }
  if (tx_buffer) {
    // Equal counters mean an empty ring. Both run freely and are reduced modulo 32 only as an
    // index; their wrap at 2^32 does no harm because 32 divides it.
    if (snpdev->tx_prod == snpdev->tx_cons) {
      *tx_buffer = nullptr;
    } else {
      *tx_buffer = snpdev->tx_done[snpdev->tx_cons++ % EFI_SNP_TX_RING];
    }
  }
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_transmit(efi_simple_network_protocol* snp, uint64_t header_size,
                               uint64_t buffer_size, void* buffer, efi_mac_address* source,
                               efi_mac_address* dest, uint16_t* protocol) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  efi_snp_device* snpdev = of_snp(snp);
  net_device* netdev = snpdev->netdev;
  const link_layer_protocol* ll = netdev->ll_protocol;
  size_t hlen = ll->ll_header_len;
  if (!buffer || buffer_size > EFI_NET_MAX_FRAME_LEN) return EFI_INVALID_PARAMETER;
  // A non-zero header size asks this method to build the link header, so it must equal the link
  // layer's header length and come with a destination and protocol. With zero the caller's buffer
  // already holds a complete frame.
  if (header_size) {
    if (header_size != hlen || buffer_size < header_size || !dest || !protocol)
      return EFI_INVALID_PARAMETER;
    if (!source) source = &snpdev->mode.current_address;
  }
  efi_priority_hold hold;
  size_t len = static_cast<size_t>(buffer_size);
  size_t body = len > hlen ? len - hlen : 0;
  // With a 14-byte header, a 1514-byte frame has a body of 1500 and gets 1564 bytes. Reserving 64
  // - 14 = 50 puts the frame at offsets 50 to 1564, with its payload starting at 64.
  io_buffer* iobuf = io_buffer_alloc((body > TX_MIN_LEN ? body : TX_MIN_LEN) + TX_HEADROOM);
  if (!iobuf) return EFI_OUT_OF_RESOURCES;
  io_buffer_reserve(iobuf, hlen < TX_HEADROOM ? TX_HEADROOM - hlen : 0);
  memcpy(io_buffer_put(iobuf, len), buffer, len);
  if (header_size) {
    // Drops the blank header space the caller left at the front of the buffer, then lets the link
    // layer write the real header there. The protocol is given in host order and has to go in
    // network order.
    io_buffer_pull(iobuf, hlen);
    int rc = ll->push(netdev, iobuf, dest->addr, source->addr, to_be16(*protocol));
    if (rc != 0) {
      io_buffer_free(iobuf);
      return efi_status_from_error(rc);
    }
  }
  // The buffer is not freed here when transmission fails, unlike after a failed push.
  int rc = net_device_transmit(netdev, iobuf);
  if (rc != 0) return efi_status_from_error(rc);
  // The frame has gone; without room to report its completion the caller
  // is told to collect completions first.
  if (snpdev->tx_prod - snpdev->tx_cons >= EFI_SNP_TX_RING)
    return efi_status_from_error(error(ZENOBUFS, MC_OTHER, MOD));
  // The data was copied above, so the caller's buffer counts as complete at once. The pointer is
  // stored only to be handed back by snp_get_status, in sending order.
  snpdev->tx_done[snpdev->tx_prod++ % EFI_SNP_TX_RING] = buffer;
  snpdev->interrupts |= 0x02;
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_receive(efi_simple_network_protocol* snp, uint64_t* header_size,
                              uint64_t* buffer_size, void* buffer, efi_mac_address* source,
                              efi_mac_address* dest, uint16_t* protocol) {
  if (efi_snp_claimed()) return EFI_NOT_READY;
  // A null buffer is accepted with a size of 0, which copies nothing.
  if (!buffer_size || (!buffer && *buffer_size)) return EFI_INVALID_PARAMETER;
  efi_snp_device* snpdev = of_snp(snp);
  net_device* netdev = snpdev->netdev;
  efi_priority_hold hold;
  efi_snp_poll(snpdev);
  if (list_empty(&snpdev->rx)) return EFI_NOT_READY;
  // Takes the oldest frame, since efi_snp_poll adds new ones at the tail. It leaves the list here
  // whatever follows, so a frame that did not fit cannot be asked for again.
  io_buffer* iobuf = list_entry(snpdev->rx.next, io_buffer, list);
  list_del(&iobuf->list);

  // Length and data are taken before the pull below strips the header, because the caller gets the
  // frame with its header. A 1514-byte frame and a 1000-byte buffer copy 1000 bytes, report 1514
  // and end in the ZERANGE error.
  size_t len = io_buffer_length(iobuf);
  size_t copy = *buffer_size < len ? static_cast<size_t>(*buffer_size) : len;
  if (copy) memcpy(buffer, iobuf->data, copy);
  *buffer_size = len;

  const void* ll_dest = nullptr;
  const void* ll_source = nullptr;
  uint16_t net_proto = 0;
  uint32_t flags = 0;
  const link_layer_protocol* ll = netdev->ll_protocol;
  // The address pointers may point into the frame, so they are copied out before the buffer is
  // freed.
  int rc = ll->pull(netdev, iobuf, &ll_dest, &ll_source, &net_proto, &flags);
  efi_status status = efi_status_from_error(rc);
  if (rc == 0) {
    if (header_size) *header_size = ll->ll_header_len;
    if (source) memcpy(source->addr, ll_source, ll->ll_addr_len);
    if (dest) memcpy(dest->addr, ll_dest, ll->ll_addr_len);
    if (protocol) *protocol = from_be16(net_proto);
    if (copy < len) status = efi_status_from_error(error(ZERANGE, MC_OTHER, MOD));
  }
  io_buffer_free(iobuf);
  return status;
}

void EFIAPI snp_wait_for_packet(efi_event, void* context) {
  auto* snpdev = static_cast<efi_snp_device*>(context);
  // The open test comes first, so waiting on a closed device does not reach efi_snp_claimed, which
  // may close idle PXE connections. If polling finds a frame, efi_snp_poll signals the very event
  // being waited on.
  if (!net_device_is_open(snpdev->netdev) || efi_snp_claimed()) return;
  efi_priority_hold hold;
  efi_snp_poll(snpdev);
}

efi_status EFIAPI snp_load_file(efi_load_file_protocol* load_file, efi_device_path_protocol*,
                                uint8_t boot_policy, uint64_t*, void*) {
  if (!boot_policy) return EFI_UNSUPPORTED;
  efi_snp_device* snpdev = container_of(load_file, efi_snp_device, load_file);
  // The claim keeps firmware callers off the devices for the whole boot attempt. Claim and
  // watchdog must both be undone on success and on failure, so nothing may return between here and
  // the release.
  efi_snp_claim_adjust(+1);
  efi_watchdog_start();
  int rc = boot_sequence_run(snpdev->netdev);
  if (rc == 0) console_reset();
  efi_watchdog_stop();
  efi_snp_claim_adjust(-1);
  return efi_status_from_error(rc);
}

efi_status EFIAPI snp_driver_name(efi_component_name2_protocol* name2, const char*,
                                  const char16_t** name) {
  *name = container_of(name2, efi_snp_device, name2)->driver_name;
  return EFI_SUCCESS;
}

efi_status EFIAPI snp_controller_name(efi_component_name2_protocol* name2, efi_handle, efi_handle,
                                      const char*, const char16_t** name) {
  *name = container_of(name2, efi_snp_device, name2)->controller_name;
  return EFI_SUCCESS;
}

constexpr efi_simple_network_protocol snp_methods() {
  efi_simple_network_protocol snp{};
  snp.revision = 0x10000;
  return snp;
}

void fill_methods(efi_snp_device* snpdev) {
  efi_simple_network_protocol& snp = snpdev->snp;
  // Overwrites the whole protocol, including wait_for_packet, so efi_snp_probe has to call this
  // before it creates that event.
  snp = snp_methods();
  snp.start = reinterpret_cast<void*>(&snp_start);
  snp.stop = reinterpret_cast<void*>(&snp_stop);
  snp.initialize = reinterpret_cast<void*>(&snp_initialize);
  snp.reset = reinterpret_cast<void*>(&snp_reset);
  snp.shutdown = reinterpret_cast<void*>(&snp_shutdown);
  snp.receive_filters = reinterpret_cast<void*>(&snp_receive_filters);
  snp.station_address = reinterpret_cast<void*>(&snp_station_address);
  snp.statistics = reinterpret_cast<void*>(&snp_statistics);
  snp.mcast_ip_to_mac = reinterpret_cast<void*>(&snp_mcast_ip_to_mac);
  snp.nvdata = reinterpret_cast<void*>(&snp_nvdata);
  snp.get_status = reinterpret_cast<void*>(&snp_get_status);
  snp.transmit = reinterpret_cast<void*>(&snp_transmit);
  snp.receive = reinterpret_cast<void*>(&snp_receive);
  // Points into the same allocation, so a record must not be moved or copied once its methods are
  // filled.
  snp.mode = reinterpret_cast<efi_simple_network_mode_head*>(&snpdev->mode);
  snpdev->load_file.load_file = reinterpret_cast<void*>(&snp_load_file);
  snpdev->name2.get_driver_name = snp_driver_name;
  snpdev->name2.get_controller_name = snp_controller_name;
  snpdev->name2.supported_languages = "en";
}

void fill_mode(efi_snp_device* snpdev) {
  net_device* netdev = snpdev->netdev;
  const link_layer_protocol* ll = netdev->ll_protocol;
  efi_simple_network_mode& mode = snpdev->mode;
  mode.hw_address_size = ll->ll_addr_len;
  mode.media_header_size = ll->ll_header_len;
  mode.max_packet_size = static_cast<uint32_t>(netdev->mtu);
  mode.receive_filter_mask =
      EFI_SNP_RECEIVE_UNICAST | EFI_SNP_RECEIVE_MULTICAST | EFI_SNP_RECEIVE_BROADCAST;
  memcpy(mode.current_address.addr, netdev->ll_addr, ll->ll_addr_len);
  if (netdev->ll_broadcast) memcpy(mode.broadcast_address.addr, netdev->ll_broadcast,
                                   ll->ll_addr_len);
  ll->init_addr(netdev->hw_addr, mode.permanent_address.addr);
  // The link protocol is held in network order: the bytes 00 01 become 1, of which the low byte is
  // kept.
  mode.if_type = static_cast<uint8_t>(from_be16(ll->ll_proto));
  mode.mac_address_changeable = 1;
  mode.multiple_tx_supported = 0;
  mode.media_present_supported = 1;
  mode.media_present = net_device_link_ok(netdev) ? 1 : 0;
  efi_snp_state_update(snpdev);
}

// The driver text is empty when the net device has no parent device or that has no driver name. In
// the 16-character driver name, "Zuvo " and the terminator leave room for 10 characters.
void fill_names(efi_snp_device* snpdev) {
  net_device* netdev = snpdev->netdev;
  const char* driver = netdev->dev && netdev->dev->driver_name ? netdev->dev->driver_name : "";
  efi_snprintf(snpdev->name, array_size(snpdev->name), "%s", netdev->name);
  efi_snprintf(snpdev->driver_name, array_size(snpdev->driver_name), "%s %s", PRODUCT, driver);
  efi_snprintf(snpdev->controller_name, array_size(snpdev->controller_name), "%s %s (%s, %s)",
               PRODUCT, driver, netdev->name, netdev->ll_protocol->ntoa(netdev->ll_addr));
}

// The pairs must match those installed in efi_snp_probe. The identifier appears twice because one
// structure is published under two GUIDs. The firmware removes all of them or, on failure, keeps
// them all, so the result tells whether the record can be freed.
efi_status uninstall(efi_snp_device* snpdev) {
  return bs()->uninstall_multiple_protocol_interfaces(
      snpdev->handle, &efi_simple_network_protocol_guid, &snpdev->snp,
        &efi_nii31_protocol_guid, &snpdev->nii, &efi_nii_protocol_guid, &snpdev->nii,
      &efi_device_path_protocol_guid, snpdev->path, &efi_load_file_protocol_guid,
      &snpdev->load_file, &efi_component_name2_protocol_guid, &snpdev->name2, nullptr);
}

// Run on every teardown that follows an install, so a record the firmware refuses to give up is
// left with harmless methods.
void nullify(efi_snp_device* snpdev) {
  efi_nullify_snp(&snpdev->snp);
  efi_nullify_nii(&snpdev->nii);
  efi_nullify_name2(&snpdev->name2);
  efi_nullify_load_file(&snpdev->load_file);
}

// Frees what the firmware no longer holds.
void release(efi_snp_device* snpdev) {
  // Frees the queued received frames too, which nothing else would reach once the record is gone.
  tx_flush(snpdev);
  heap_free(snpdev->path);
  netdev_put(snpdev->netdev);
  heap_free(snpdev);
}

// The child's UNDI, held by-driver and exclusive by the system, so that no
// firmware driver binds a network stack of its own over the system's device.
const efi_guid* const held_nii[] = {&efi_nii_protocol_guid, &efi_nii31_protocol_guid};

// The agent and controller handles have to match those used in hold_nii, or the firmware finds no
// open to close. The count limits the release to the first entries of held_nii.
void release_nii(efi_snp_device* snpdev, size_t count = array_size(held_nii)) {
  for (size_t i = 0; i < count; i++)
    bs()->close_protocol(snpdev->handle, held_nii[i], efi_image_handle, snpdev->handle);
}

int hold_nii(efi_snp_device* snpdev) {
  for (size_t i = 0; i < array_size(held_nii); i++) {
    void* iface = nullptr;
    efi_status status = bs()->open_protocol(
        snpdev->handle, held_nii[i], &iface, efi_image_handle, snpdev->handle,
        EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
    if (efi_is_error(status)) {
      // Gives back only what was opened: a failure on the second GUID has i = 1 and closes just
      // the first.
      release_nii(snpdev, i);
      return error_from_efi_status(status, MOD, 2);
    }
  }
  return 0;
}

bool efi_snp_provided(efi_handle handle) { return efi_snp_find_by_handle(handle) != nullptr; }

// Fails, leaving the result untouched, when no device is open or the last opened one has no record
// in the list.
bool efi_snp_boot_device(efi_image_boot_device* device) {
  efi_snp_device* snpdev = efi_snp_device_of_last_opened();
  if (!snpdev) return false;
  device->handle = snpdev->handle;
  device->path = snpdev->path;
  return true;
}

}  // namespace

uint32_t efi_snp_claim_count() { return claim_count; }

bool efi_snp_claimed() {
  // This query can change state: closing idle PXE connections releases their claims, which is why
  // the count is read again afterwards.
  if (claim_count && efi_pxe_only_idle_claims(claim_count)) efi_pxe_close_idle();
  return claim_count != 0;
}

void efi_snp_claim_adjust(int delta) {
  // A release larger than the count is ignored as a whole: with a count of 1, a delta of -2
  // changes nothing.
  if (delta < 0 && claim_count < static_cast<uint32_t>(-delta)) return;  // unbalanced release
  bool firmware = efi_systab && efi_systab->boot_services;
  if (claim_count == 0 && firmware) {
    // Raised before the count leaves 0 and restored only after it is back at 0 and the states are
    // updated, so the change is never seen half made. Further claims on top of the first do not
    // raise again.
    efi_priority_raise(&claim_priority);
    // Taken inside a section already raised (a booted program's or a
    // firmware driver's call): the tick still drops to that section's saved
    // priority, the level its caller called at, or time would stand still
    // for as long as the claim is held. A caller that may hold a raised
    // level therefore opens such a section before claiming.
    if (claim_priority.previous >= efi_working_tpl) efi_saved_tpl = claim_priority.previous_saved;
  }
  // Computed as a signed 64-bit value, so a negative delta subtracts: 3 and -1 give 2.
  claim_count = static_cast<uint32_t>(static_cast<int64_t>(claim_count) + delta);
  list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list) efi_snp_state_update(snpdev);
  if (claim_count == 0 && firmware) efi_priority_restore(&claim_priority);
}

// Derives the state afresh from the started flag, the net device and the claim. An open device
// shows as initialized only while unclaimed, so it falls back to started during a claim and
// returns by itself afterwards. Callers must run this after changing any of the three.
void efi_snp_state_update(efi_snp_device* snpdev) {
  if (!snpdev->started)
    snpdev->mode.state = EFI_SIMPLE_NETWORK_STOPPED;
  else if (net_device_is_open(snpdev->netdev) && claim_count == 0)
    snpdev->mode.state = EFI_SIMPLE_NETWORK_INITIALIZED;
  else
    snpdev->mode.state = EFI_SIMPLE_NETWORK_STARTED;
}

efi_snp_device* efi_snp_find(net_device* netdev) {
  list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list)
    if (snpdev->netdev == netdev) return snpdev;
  return nullptr;
}

efi_snp_device* efi_snp_find_by_handle(efi_handle handle) {
  list_for_each_entry(snpdev, &efi_snp_devices, efi_snp_device, list)
    if (snpdev->handle == handle) return snpdev;
  return nullptr;
}

efi_snp_device* efi_snp_device_of_last_opened() {
  net_device* netdev = net_device_last_opened();
  return netdev ? efi_snp_find(netdev) : nullptr;
}

// Moves every waiting frame out of the net device's own queue, where the system's stack would
// otherwise find it. The callers here therefore check the claim first.
void efi_snp_poll(efi_snp_device* snpdev) {
  net_device_poll(snpdev->netdev);
  while (io_buffer* iobuf = net_device_receive_dequeue(snpdev->netdev)) {
    list_insert_before(&iobuf->list, &snpdev->rx);
    snpdev->interrupts |= 0x01;
    bs()->signal_event(snpdev->snp.wait_for_packet);
  }
}

int efi_snp_probe(net_device* netdev) {
  // Without firmware, or without a parent device, there is nothing to publish; returning 0 lets
  // the net device go on without a record.
  if (!efi_systab || !netdev->dev) return 0;
  // A device on a bus of the system's own (ISA and its kin) has no firmware
  // device above it; its child stands alone, on a path of its own.
  efi_device* efidev = efi_device_find_ancestor(netdev->dev);

  auto* snpdev = static_cast<efi_snp_device*>(heap_zalloc(sizeof(efi_snp_device)));
  if (!snpdev) return error(ZENOMEM, MC_OTHER, MOD);
  snpdev->netdev = netdev_get(netdev);
  snpdev->efidev = efidev;
  list_init(&snpdev->list);
  list_init(&snpdev->rx);
  // Checked before fill_mode copies addresses of this length into fixed-size fields.
  if (netdev->ll_protocol->ll_addr_len > sizeof(efi_mac_address)) {
    netdev_put(netdev);
    heap_free(snpdev);
    return error(ZENOTSUP, MC_OTHER, MOD);
  }

  fill_methods(snpdev);
  efi_status status = bs()->create_event(EVT_NOTIFY_WAIT, TPL_NOTIFY, snp_wait_for_packet, snpdev,
                                         &snpdev->snp.wait_for_packet);
  if (efi_is_error(status)) {
    netdev_put(netdev);
    heap_free(snpdev);
    return error_from_efi_status(status, MOD);
  }
  // Mode, names and path are complete before the install below, because installing an interface
  // may notify firmware code that calls it at once.
  fill_mode(snpdev);
  fill_names(snpdev);
  efi_undi_device_init(snpdev);
  snpdev->path = efi_netdev_path(netdev);
  int rc = 0;
  if (!snpdev->path) {
    rc = error(ZENOMEM, MC_OTHER, MOD);
  } else {
    status = bs()->install_multiple_protocol_interfaces(
        &snpdev->handle, &efi_simple_network_protocol_guid, &snpdev->snp,
        &efi_nii31_protocol_guid, &snpdev->nii, &efi_nii_protocol_guid, &snpdev->nii,
        &efi_device_path_protocol_guid, snpdev->path, &efi_load_file_protocol_guid,
        &snpdev->load_file, &efi_component_name2_protocol_guid, &snpdev->name2, nullptr);
    if (efi_is_error(status)) rc = error_from_efi_status(status, MOD, 1);
  }
  // Nothing was installed on this path, so the record can be freed outright. The event goes first,
  // since its notify function uses the record.
  if (rc != 0) {
    bs()->close_event(snpdev->snp.wait_for_packet);
    release(snpdev);
    return rc;
  }

  rc = hold_nii(snpdev);
  if (rc == 0) {
    if (efidev) rc = efi_child_add(efidev->device, snpdev->handle);
    // The by-driver opens have to be closed before the uninstall below, which they could make the
    // firmware refuse.
    if (rc != 0) release_nii(snpdev);
  }
  if (rc != 0) {
    bool gone = !efi_is_error(uninstall(snpdev));
    nullify(snpdev);
    bs()->close_event(snpdev->snp.wait_for_packet);
    // If the firmware kept the interfaces, the record is left allocated, because its pointers
    // would otherwise lead to freed memory.
    if (gone) release(snpdev);
    return rc;
  }
  // Listed only when complete, so the find functions do not return a device whose set-up failed.
  list_insert_after(&snpdev->list, &efi_snp_devices);
  // The setup form is optional: the device works without it.
  efi_snp_hii_install(snpdev);
  return 0;
}

void efi_snp_notify(net_device* netdev) {
  efi_snp_device* snpdev = efi_snp_find(netdev);
  if (!snpdev) return;
  snpdev->mode.media_present = net_device_link_ok(netdev) ? 1 : 0;
  efi_snp_state_update(snpdev);
}

void efi_snp_remove(net_device* netdev) {
  efi_snp_device* snpdev = efi_snp_find(netdev);
  if (!snpdev) return;
  // Unlisted first, so lookups and claim changes no longer reach a record being taken apart.
  list_del(&snpdev->list);
  bool ok = !efi_shutdown_in_progress;
  // The form goes first because its handle is a child of this one. A non-zero result means the
  // firmware may still use the Config Access inside the record, so the record is kept.
  if (efi_snp_hii_uninstall(snpdev)) ok = false;
  if (ok) {
    if (snpdev->efidev) efi_child_del(snpdev->efidev->device, snpdev->handle);
    release_nii(snpdev);
    ok = !efi_is_error(uninstall(snpdev));
  }
  nullify(snpdev);
  // During shutdown the firmware calls are skipped: the methods are made harmless and the memory
  // stays allocated.
  if (!efi_shutdown_in_progress) bs()->close_event(snpdev->snp.wait_for_packet);
  if (ok) release(snpdev);
}

NET_DEVICE_WATCHER(efi_snp_watcher, ZT_WATCHER_SNP, "SNP", efi_snp_probe, efi_snp_notify,
                   efi_snp_remove);

// Drops the claims one by one, so the last one restores the task priority. The records are
// forgotten without being freed.
void efi_snp_reset_for_test() {
  while (claim_count) efi_snp_claim_adjust(-1);
  list_init(&efi_snp_devices);
}

// The system's own handles are refused by the firmware-network records,
// and images start on the most recently opened device's handle with the
// claim released around them.
constinit bool (*efi_net_provided_handle)(efi_handle handle) = efi_snp_provided;
// The entries are matched by position, so their order must follow the members of
// efi_image_services.
constinit efi_image_services efi_image_hooks = {efi_snp_boot_device,
                                                {efi_file_install, efi_file_uninstall},
                                                {efi_pxe_install_on, efi_pxe_uninstall},
                                                {efi_download_install, efi_download_uninstall},
                                                efi_snp_claim_adjust};

}  // namespace zuvo
