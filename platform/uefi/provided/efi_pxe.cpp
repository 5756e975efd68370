// PXE Base Code over the system's stack: TFTP reads through the URI
// openers into the caller's buffer, UDP through one promiscuous connection
// kept open between back-to-back calls, DHCP through the net device's
// configurators, and a mode record filled from synthesised packets.
#include "platform/uefi/provided/efi_pxe.h"

#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/random.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "core/uri.h"
#include "net/cachedhcp.h"
#include "net/dhcppkt.h"
#include "net/ipv4.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/tcpip.h"
#include "net/udp.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_null.h"
#include "platform/uefi/provided/efi_snp.h"
#include "core/xferbuf.h"

namespace zuvo {

// Holds the instances whose protocols are installed: efi_pxe_install links one in only after the
// firmware accepted it, and efi_pxe_uninstall takes it out again.
constinit list_links efi_pxes = LIST_HEAD_INIT(efi_pxes);

namespace {

constexpr uint32_t MOD = EFI_MODULE_PXE;
constexpr uint64_t REVISION = 0x10000;
constexpr bool HAVE_IPV6 = true;

// Bits of the flags argument of pxe_udp_write and pxe_udp_read. The write looks only at
// UDP_ANY_SRC_PORT, the read at all five.
constexpr uint16_t UDP_ANY_SRC_IP = 0x0001;
constexpr uint16_t UDP_ANY_SRC_PORT = 0x0002;
constexpr uint16_t UDP_ANY_DEST_IP = 0x0004;
constexpr uint16_t UDP_ANY_DEST_PORT = 0x0008;
constexpr uint16_t UDP_USE_FILTER = 0x0010;

efi_boot_services* bs() { return efi_systab->boot_services; }

// In front of each queued datagram's payload.
struct udp_pseudo_header {
  uint16_t family;
  uint16_t dest_port;  // host order
  uint16_t src_port;
  uint16_t reserved;
  // Both addresses are stored at full width whatever the family. Comparisons use only the first
  // addr_len bytes, which is 4 for IPv4.
  uint8_t dest[16];
  uint8_t src[16];
};

efi_pxe* of_base(efi_pxe_base_code_protocol* base) { return container_of(base, efi_pxe, base); }
efi_pxe* of_info(efi_boot_info_protocol* info) { return container_of(info, efi_pxe, info); }

// The fallback of 4 applies until pxe_start has chosen a network protocol.
size_t addr_len(efi_pxe* pxe) { return pxe->net ? pxe->net->net_addr_len : 4; }

// Runs when the last reference goes. The two interfaces and the process were set up with this same
// counter, so the instance can outlive efi_pxe_uninstall while one of them is still referenced.
void pxe_free(reference_count* refcnt) {
  efi_pxe* pxe = container_of(refcnt, efi_pxe, refcnt);
  netdev_put(pxe->netdev);
  heap_free(pxe);
}

// The caller's fixed buffer: it never grows.
int fixed_reallocate(data_transfer_buffer*, size_t) { return error(ZERANGE, MC_OTHER, MOD); }
// Does no bounds check of its own: tftp_deliver cuts the length to what fits before writing. The
// buffer holds the address of pxe->buffer_data, hence the double indirection to reach the caller's
// memory.
void fixed_write(data_transfer_buffer* buffer, size_t offset, const void* data, size_t len) {
  memcpy(static_cast<uint8_t*>(*buffer->data) + offset, data, len);
}
void fixed_read(data_transfer_buffer* buffer, size_t offset, void* data, size_t len) {
  memcpy(data, static_cast<const uint8_t*>(*buffer->data) + offset, len);
}
constexpr data_transfer_buffer_operations fixed_buffer_ops = {fixed_reallocate, fixed_write,
                                                              fixed_read};

// A delivery without data at an absolute offset past 0 announces a size:
// before any block it is the server's "tsize", later only the end of the
// block just delivered. A size the buffer cannot hold ends the transfer at
// once, as does the size asked for; without one the file is read, and what
// lies past the buffer is counted but not stored, to give its real size.
int tftp_deliver(efi_pxe* pxe, io_buffer* iobuf, data_transfer_metadata* meta) {
  size_t len = io_buffer_length(iobuf);
  bool absolute = meta && (meta->flags & DATA_TRANSFER_ABSOLUTE);
  int64_t at = meta ? meta->offset : 0;
  // An absolute offset counts from the start of the file, a relative one from the end of the last
  // block. Negative offsets count as 0.
  uint64_t offset = (absolute ? 0 : pxe->buffer.pos) + static_cast<uint64_t>(at > 0 ? at : 0);
  if (!len) {
    io_buffer_free(iobuf);
    // Once data has been seen, an empty delivery says nothing new about the size and must not
    // replace what was announced before it.
    if (!absolute || !offset || pxe->data_seen) return 0;
    pxe->size_known = true;
    pxe->file_size = offset;
    // The error codes are signals to pxe_mtftp, which turns ZECANCELED into success for a size
    // query and ZERANGE into EFI_BUFFER_TOO_SMALL, in both cases only with size_known set.
    if (pxe->size_only) return error(ZECANCELED, MC_OTHER, MOD);
    if (offset > pxe->buffer.len) return error(ZERANGE, MC_OTHER, MOD);
    return 0;
  }
  pxe->data_seen = true;
  uint64_t end = offset + len;
  // Keeps the furthest end reached, not a sum, so a block delivered twice or out of order doesn't
  // inflate the size.
  if (end > pxe->received) pxe->received = end;
  if (end > pxe->buffer.len) pxe->overflowed = true;
  // Stores only the part inside the buffer. With a 600-byte buffer, a 512-byte block at offset 512
  // ends at 1024: 88 bytes are stored, received becomes 1024 and overflowed is set. Testing the
  // offset first keeps the subtraction from wrapping.
  if (offset < pxe->buffer.len) {
    size_t fits = pxe->buffer.len - static_cast<size_t>(offset);
    data_transfer_buffer_write(&pxe->buffer, static_cast<size_t>(offset), iobuf->data,
                               len < fits ? len : fits);
  }
  // The position moves on by the full block even when part of it wasn't stored, so later relative
  // offsets still match the file.
  pxe->buffer.pos = static_cast<size_t>(end);
  io_buffer_free(iobuf);
  return 0;
}
void tftp_error_received(efi_pxe* pxe, uint32_t code, const char* text, size_t len) {
  efi_pxe_base_code_tftp_error* e = &pxe->mode.tftp_error;
  memset(e, 0, sizeof(*e));
  e->error_code = static_cast<uint8_t>(code);
  // Stops one short of the array, so the zeroed last byte always terminates the text. The source
  // needs no terminator, since len bounds it too.
  for (size_t i = 0; i < len && i + 1 < sizeof(e->error_string) && text[i]; i++)
    e->error_string[i] = text[i];
  pxe->mode.tftp_error_received = 1;
}
// Offers the block size that pxe_mtftp took from its caller, or the largest size_t when no limit
// was asked for.
size_t tftp_window(efi_pxe* pxe) { return pxe->blksize; }
// Storing rc is what ends the wait loop in pxe_mtftp, which runs the scheduler until the value is
// no longer ZEINPROGRESS.
void tftp_close(efi_pxe* pxe, int rc) {
  pxe->rc = rc;
  interface_restart(&pxe->tftp, rc);
}
constexpr interface_operation tftp_ops[] = {
    INTF_OP(deliver, tftp_deliver),
    INTF_OP(window, tftp_window),
    INTF_OP(close, tftp_close),
    INTF_OP(tftp_error, tftp_error_received),
};
constexpr interface_descriptor tftp_desc = INTF_DESC(efi_pxe, tftp, tftp_ops);

void udp_close(efi_pxe* pxe, int rc);

// Turns a received datagram into a queue entry for pxe_udp_read. The metadata is valid only during
// this call, so addresses and ports are copied into a header pushed in front of the payload.
// Without both addresses or enough headroom the datagram is dropped.
int udp_deliver(efi_pxe* pxe, io_buffer* iobuf, data_transfer_metadata* meta) {
  if (!meta || !meta->src || !meta->dest ||
      io_buffer_headroom(iobuf) < sizeof(udp_pseudo_header)) {
    io_buffer_free(iobuf);
    return error(ZEINVAL, MC_OTHER, MOD);
  }
  udp_pseudo_header ph = {};
  ph.family = meta->src->family;
  // Ports are converted to host order here, since pxe_udp_read compares them directly with the
  // caller's values.
  ph.dest_port = from_be16(meta->dest->port);
  ph.src_port = from_be16(meta->src->port);
  memcpy(ph.dest, meta->dest->address, sizeof(ph.dest));
  memcpy(ph.src, meta->src->address, sizeof(ph.src));
  memcpy(io_buffer_push(iobuf, sizeof(ph)), &ph, sizeof(ph));
  // Inserting before the list head appends, so pxe_udp_read, which takes the first entry, sees
  // datagrams in order of arrival.
  list_insert_before(&iobuf->list, &pxe->queue);
  return 0;
}
constexpr interface_operation udp_ops[] = {
    INTF_OP(deliver, udp_deliver),
    INTF_OP(close, udp_close),
};
constexpr interface_descriptor udp_desc = INTF_DESC(efi_pxe, udp, udp_ops);

// The scheduler has already taken the one-shot process off the run queue
// when this runs, so the idle connection's claim is released here.
void efi_pxe_udp_scheduled_close(efi_pxe* pxe) {
  efi_snp_claim_adjust(-1);
  udp_close(pxe, 0);
}
constexpr process_descriptor udp_process_desc = PROC_DESC(efi_pxe, process,
                                                          efi_pxe_udp_scheduled_close);

// Closes the connection and throws away datagrams nobody has read. A queued close means the
// connection is idle and still holds its claim, so the claim is released here. The test must come
// before process_remove, which would make it false.
void udp_close(efi_pxe* pxe, int rc) {
  if (process_running(&pxe->process)) efi_snp_claim_adjust(-1);
  process_remove(&pxe->process);
  interface_restart(&pxe->udp, rc);
  list_for_each_entry_safe(iobuf, tmp, &pxe->queue, io_buffer, list) {
    list_del(&iobuf->list);
    io_buffer_free(iobuf);
  }
}

// The open connection is idle exactly while its close is queued.
int udp_open(efi_pxe* pxe) {
  if (process_running(&pxe->process)) {
    process_remove(&pxe->process);
    return 0;
  }
  int rc = udp_open_promiscuous(&pxe->udp);
  if (rc != 0) return rc;
  efi_snp_claim_adjust(+1);
  return 0;
}

// Doesn't close anything yet: the connection, its claim and its queued datagrams stay until the
// scheduler runs the process. Another UDP call before then gets the same connection back through
// udp_open.
void udp_schedule_close(efi_pxe* pxe) { process_add(&pxe->process); }

// The used end of a DHCP packet's options, where the end option goes.
void terminate_options(efi_pxe_base_code_packet* pkt) {
  size_t p = DHCP_HEADER_LEN;
  while (p < EFI_PXE_PACKET_LEN) {
    uint8_t tag = pkt->raw[p];
    // A zero tag ends the walk too, because station_and_packets zeroes each packet before it is
    // built, so the unused tail reads as zeros.
    if (tag == 0 || tag == 0xff) break;
    // An option needs a length byte after its tag. If the tag is the packet's last byte, nothing
    // can be skipped and the packet is left as it is.
    if (p + 1 >= EFI_PXE_PACKET_LEN) return;
    // Skips tag, length byte and value: an option with a 4-byte value advances p by 6. A length
    // reaching past the packet ends the loop, and the test below then prevents a write out of
    // bounds.
    p += 2 + pkt->raw[p + 1];
  }
  if (p < EFI_PXE_PACKET_LEN) pkt->raw[p] = 0xff;
}

// The station address from the device's settings. With IPv6 it is the
// device's "ip6" as the settings tree ranks its sources (typed, DHCPv6,
// autoconfigured, link-local); the subnet mask stays zero, since IPv6 has
// a prefix length, not a mask, and the packets, all DHCPv4 ones, are left
// alone.
void station_and_packets(efi_pxe* pxe) {
  efi_pxe_base_code_mode* mode = &pxe->mode;
  settings_block* block = &pxe->netdev->settings.block;
  // Cleared first so that a missing setting leaves a zero address, not the one from an earlier
  // call.
  memset(&mode->station_ip, 0, sizeof(mode->station_ip));
  memset(&mode->subnet_mask, 0, sizeof(mode->subnet_mask));
  if (mode->using_ipv6) {
    uint8_t ip6[16];
    // Only a full 16-byte value is accepted. An error or a shorter value leaves the station
    // address zero.
    if (setting_fetch(block, &ip6_setting, nullptr, nullptr, ip6, sizeof(ip6)) == sizeof(ip6))
      memcpy(mode->station_ip.addr, ip6, sizeof(ip6));
    return;
  }
  uint32_t ip = 0, mask = 0;
  setting_fetch_ipv4(block, &ip_setting, &ip);
  setting_fetch_ipv4(block, &netmask_setting, &mask);
  memcpy(mode->station_ip.addr, &ip, 4);
  memcpy(mode->subnet_mask.addr, &mask, 4);
  struct {
    int (*create)(net_device*, void*, size_t);
    efi_pxe_base_code_packet* pkt;
    uint8_t* flag;
  } packets[] = {
      {fake_dhcp_discover_create, &mode->dhcp_discover, &mode->dhcp_discover_valid},
      {fake_dhcp_ack_create, &mode->dhcp_ack, &mode->dhcp_ack_received},
      {fake_pxe_boot_server_ack_create, &mode->pxe_reply, &mode->pxe_reply_received},
  };
  // Each flag follows its own packet: one that can't be built is marked invalid without affecting
  // the other two.
  for (auto& p : packets) {
    memset(p.pkt, 0, sizeof(*p.pkt));
    *p.flag = p.create(pxe->netdev, p.pkt->raw, EFI_PXE_PACKET_LEN) == 0 ? 1 : 0;
    if (*p.flag) terminate_options(p.pkt);
  }
}

// A started protocol keeps its mode: what the program set stays set.
efi_status EFIAPI pxe_start(efi_pxe_base_code_protocol* base, uint8_t use_ipv6) {
  efi_pxe* pxe = of_base(base);
  efi_pxe_base_code_mode* mode = &pxe->mode;
  if (mode->started) return EFI_ALREADY_STARTED;
  efi_priority_hold hold;
  memset(mode, 0, sizeof(*mode));
  mode->auto_arp = 1;
  // With the promiscuous bit set, filter_accepts takes every datagram until the program installs a
  // narrower filter.
  mode->ip_filter.filters = EFI_PXE_IP_FILTER_STATION_IP | EFI_PXE_IP_FILTER_BROADCAST |
                            EFI_PXE_IP_FILTER_PROMISCUOUS |
                            EFI_PXE_IP_FILTER_PROMISCUOUS_MULTICAST;
  mode->ttl = 16;
  mode->ipv6_available = mode->ipv6_supported = HAVE_IPV6;
  pxe->tcpip = use_ipv6 ? &ipv6_tcpip_protocol : &ipv4_tcpip_protocol;
  if (use_ipv6 && !HAVE_IPV6) return EFI_UNSUPPORTED;
  pxe->net = pxe->tcpip->net_protocol;
  // Must be set before station_and_packets, which reads it to choose between the IPv6 address and
  // the IPv4 addresses with their packets.
  mode->using_ipv6 = use_ipv6 ? 1 : 0;
  station_and_packets(pxe);
  // Set last, since the other methods take it as the sign that the mode is filled in and the
  // network protocol chosen.
  mode->started = 1;
  return EFI_SUCCESS;
}

// Shared by pxe_stop and efi_pxe_uninstall. Ends a transfer, closes the UDP connection and gives
// back an idle claim. The rest of the mode stays readable until the next pxe_start clears it.
void pxe_halt(efi_pxe* pxe) {
  efi_priority_hold hold;
  pxe->mode.started = 0;
  interface_restart(&pxe->tftp, 0);
  udp_close(pxe, 0);
}

efi_status EFIAPI pxe_stop(efi_pxe_base_code_protocol* base) {
  efi_pxe* pxe = of_base(base);
  if (!pxe->mode.started) return EFI_NOT_STARTED;
  pxe_halt(pxe);
  return EFI_SUCCESS;
}

// Runs the device's configurators and waits for them by stepping the scheduler. The claim covers
// the whole wait and is released on failure too. The sort argument is ignored.
efi_status EFIAPI pxe_dhcp(efi_pxe_base_code_protocol* base, uint8_t) {
  efi_pxe* pxe = of_base(base);
  if (!pxe->mode.started) return EFI_NOT_STARTED;
  efi_priority_hold hold;
  efi_snp_claim_adjust(+1);
  int rc = net_device_configure_all(pxe->netdev);
  if (rc == 0) {
    while (net_device_configuration_in_progress(pxe->netdev)) scheduler_step();
    if (!net_device_configuration_ok(pxe->netdev)) rc = error(ZETIMEDOUT, MC_OTHER, MOD);
  }
  efi_status status = efi_status_from_error(rc);
  // The mode is refreshed only on success, so a failed attempt keeps the old addresses and
  // packets. A refresh replaces what pxe_set_station_ip and pxe_set_packets stored there.
  if (rc == 0) station_and_packets(pxe);
  efi_snp_claim_adjust(-1);
  return status;
}

// Not offered, but a stopped protocol is still reported as such first, as the other methods do.
efi_status EFIAPI pxe_discover(efi_pxe_base_code_protocol* base, uint16_t, uint16_t*, uint8_t,
                               void*) {
  return of_base(base)->mode.started ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
}

efi_status EFIAPI pxe_arp(efi_pxe_base_code_protocol* base, efi_ip_address*, efi_mac_address*) {
  return of_base(base)->mode.started ? EFI_UNSUPPORTED : EFI_NOT_STARTED;
}

// Takes the port in host order and stores it in network order. The whole address is zeroed first
// because IPv4 fills only 4 bytes of it. A null ip leaves the address zero.
void fill_address(efi_pxe* pxe, socket_address* sa, const efi_ip_address* ip, uint16_t port) {
  memset(sa, 0, sizeof(*sa));
  sa->family = pxe->tcpip->sa_family;
  sa->scope_id = static_cast<uint16_t>(pxe->netdev->index);
  sa->port = to_be16(port);
  if (ip) memcpy(sa->address, ip->addr, addr_len(pxe));
}

// Reads a file into the caller's buffer, or asks only its size. The size
// goes back in *size: the file's length on success, and when the buffer is
// too small the server's size, or without one the length read past it.
// A size query without a size from the server reads the file into nothing.
efi_status EFIAPI pxe_mtftp(efi_pxe_base_code_protocol* base,
                            efi_pxe_base_code_tftp_opcode operation, void* buffer,
                            uint8_t, uint64_t* size, uint64_t* block_size,
                            efi_ip_address* server, const uint8_t* filename, void*,
                            uint8_t dont_use_buffer) {
  efi_pxe* pxe = of_base(base);
  if (!pxe->mode.started) return EFI_NOT_STARTED;
  bool size_only = operation == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE;
  if (!size_only && operation != EFI_PXE_BASE_CODE_TFTP_READ_FILE &&
      operation != EFI_PXE_BASE_CODE_MTFTP_READ_FILE)
    return EFI_UNSUPPORTED;
  // A null buffer is allowed for a size query or when *size is 0. In the second case any data
  // overflows, and the caller gets the size back with EFI_BUFFER_TOO_SMALL.
  if (!size || !server || !filename || (!size_only && *size && !buffer))
    return EFI_INVALID_PARAMETER;
  efi_priority_hold hold;
  efi_snp_claim_adjust(+1);
  pxe->blksize = dont_use_buffer && block_size ? static_cast<size_t>(*block_size) : ~size_t{0};
  pxe->buffer_data = size_only ? nullptr : buffer;
  data_transfer_buffer_init(&pxe->buffer, &pxe->buffer_data, &fixed_buffer_ops);
  // A size query works with a buffer of length 0, so tftp_deliver counts the data without storing
  // it.
  pxe->buffer.len = size_only ? 0 : static_cast<size_t>(*size);
  pxe->size_only = size_only;
  // The instance is reused for every transfer, so the results of the last one are cleared before
  // the first delivery can arrive.
  pxe->size_known = pxe->data_seen = pxe->overflowed = false;
  pxe->file_size = 0;
  pxe->received = 0;
  pxe->mode.tftp_error_received = 0;
  memset(&pxe->mode.tftp_error, 0, sizeof(pxe->mode.tftp_error));
  socket_address sa;
  fill_address(pxe, &sa, server, 0);
  efi_status status = EFI_UNSUPPORTED;
  uri* u = uri_from_server_filename(&sa, reinterpret_cast<const char*>(filename));
  if (u) {
    int rc = data_transfer_open_uri(&pxe->tftp, u);
    uri_put(u);
    if (rc == 0) {
      // The transfer runs inside scheduler_step through tftp_deliver and tftp_close. ZEINPROGRESS
      // is a marker that tftp_close replaces with the final result, 0 included.
      pxe->rc = error(ZEINPROGRESS, MC_OTHER, MOD);
      while (pxe->rc == error(ZEINPROGRESS, MC_OTHER, MOD)) scheduler_step();
      rc = pxe->rc;
    }
    interface_restart(&pxe->tftp, rc);
    status = efi_status_from_error(rc);
    // Tested first: an error sent by the server takes priority over the result code, and its
    // details are in mode.tftp_error.
    if (pxe->mode.tftp_error_received) {
      // ZECANCELED counts as success only together with a known size, since that is how
      // tftp_deliver stops early. Without an announced size the file was read to its end and
      // received holds its length.
      status = EFI_TFTP_ERROR;
    } else if (size_only &&
               (rc == 0 || (rc == error(ZECANCELED, MC_OTHER, MOD) && pxe->size_known))) {
      *size = pxe->size_known ? pxe->file_size : pxe->received;
      status = EFI_SUCCESS;
    } else if (rc == 0) {
      *size = pxe->received;
      if (pxe->overflowed) status = EFI_BUFFER_TOO_SMALL;
    } else if (rc == error(ZERANGE, MC_OTHER, MOD) && pxe->size_known) {
      *size = pxe->file_size;
      status = EFI_BUFFER_TOO_SMALL;
    }
  }
  pxe->size_only = false;
  efi_snp_claim_adjust(-1);
  return status;
}

efi_status EFIAPI pxe_udp_write(efi_pxe_base_code_protocol* base, uint16_t flags,
                                efi_ip_address* dest_ip, uint16_t* dest_port, efi_ip_address*,
                                efi_ip_address* src_ip, uint16_t* src_port, uint64_t* header_size,
                                void* header, uint64_t* buffer_size, void* buffer) {
  efi_pxe* pxe = of_base(base);
  if (!pxe->mode.started) return EFI_NOT_STARTED;
  if (!dest_ip || !dest_port || !buffer_size || (*buffer_size && !buffer)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t hlen = header_size ? *header_size : 0;
  if (hlen && !header) return EFI_INVALID_PARAMETER;
  // Each length is checked alone before the sum, which could otherwise wrap: a header length of
  // 2^64-1 plus 2 would give 1 and pass.
  if (hlen > 0xffff || *buffer_size > 0xffff || hlen + *buffer_size > 0xffff)
    return EFI_BAD_BUFFER_SIZE;
  efi_priority_hold hold;
  int rc = udp_open(pxe);
  if (rc != 0) return efi_status_from_error(rc);
  efi_status status = EFI_SUCCESS;
  socket_address dest, src;
  fill_address(pxe, &dest, dest_ip, *dest_port);
  uint16_t sport;
  if ((flags & UDP_ANY_SRC_PORT) || !src_port) {
    // Setting bit 10 keeps the random port at 1024 or above: 0x0012 becomes 0x0412, which is 1042.
    // The choice is written back so the caller knows where replies will arrive.
    sport = static_cast<uint16_t>(random()) | 0x0400;
    if (src_port) *src_port = sport;
  } else {
    sport = *src_port;
  }
  // Without a source address the mode's station address is used, so one set by pxe_set_station_ip
  // takes effect here.
  fill_address(pxe, &src, src_ip ? src_ip : &pxe->mode.station_ip, sport);
  size_t len = static_cast<size_t>(hlen + *buffer_size);
  io_buffer* iobuf = data_transfer_alloc_io_buffer(&pxe->udp, len);
  if (!iobuf) {
    status = EFI_OUT_OF_RESOURCES;
  } else {
    uint8_t* p = static_cast<uint8_t*>(io_buffer_put(iobuf, len));
    if (hlen) memcpy(p, header, static_cast<size_t>(hlen));
    if (*buffer_size) memcpy(p + hlen, buffer, static_cast<size_t>(*buffer_size));
    data_transfer_metadata meta = {};
    meta.src = &src;
    meta.dest = &dest;
    meta.netdev = pxe->netdev;
    // The buffer is handed over with the delivery and is not touched afterwards. The addresses in
    // the metadata are locals, valid for this call only.
    status = efi_status_from_error(data_transfer_deliver(&pxe->udp, iobuf, &meta));
  }
  // Reached after a failed allocation or send as well. Every successful udp_open must end here, or
  // the connection would keep its claim with no close queued.
  udp_schedule_close(pxe);
  return status;
}

// Tells whether the mode's filter lets a datagram's destination through. The enabled conditions
// are alternatives: one match is enough, and with none the datagram is refused.
bool filter_accepts(efi_pxe* pxe, const udp_pseudo_header* ph) {
  const efi_pxe_base_code_ip_filter* f = &pxe->mode.ip_filter;
  size_t alen = addr_len(pxe);
  bool v6 = pxe->mode.using_ipv6;
  if (f->filters & EFI_PXE_IP_FILTER_PROMISCUOUS) return true;
  // IPv4 multicast has 1110 as its top four bits, so first bytes 224 to 239 match: 239 is 0xef,
  // masked to 0xe0. IPv6 multicast starts with 0xff.
  if ((f->filters & EFI_PXE_IP_FILTER_PROMISCUOUS_MULTICAST) &&
      (v6 ? ph->dest[0] == 0xff : (ph->dest[0] & 0xf0) == 0xe0)) {
    return true;
  }
  static constexpr uint8_t BCAST[4] = {0xff, 0xff, 0xff, 0xff};
  if ((f->filters & EFI_PXE_IP_FILTER_BROADCAST) && !v6 && memcmp(ph->dest, BCAST, 4) == 0)
    return true;
  if ((f->filters & EFI_PXE_IP_FILTER_STATION_IP) &&
      memcmp(ph->dest, pxe->mode.station_ip.addr, alen) == 0) {
    return true;
  }
  // The count comes unchecked from the program through pxe_set_ip_filter, so it is capped to keep
  // the loop inside ip_list.
  size_t count = f->ip_cnt < EFI_PXE_IP_FILTER_MAX ? f->ip_cnt : EFI_PXE_IP_FILTER_MAX;
  for (size_t i = 0; i < count; i++)
    if (memcmp(ph->dest, f->ip_list[i].addr, alen) == 0) return true;
  return false;
}

// Polls for one datagram without waiting. At most one is taken per call, and one that doesn't
// match is dropped and reported as EFI_TIMEOUT, so the caller has to call again to see the next.
efi_status EFIAPI pxe_udp_read(efi_pxe_base_code_protocol* base, uint16_t flags,
                               efi_ip_address* dest_ip, uint16_t* dest_port,
                               efi_ip_address* src_ip, uint16_t* src_port, uint64_t* header_size,
                               void* header, uint64_t* buffer_size, void* buffer) {
  efi_pxe* pxe = of_base(base);
  if (!pxe->mode.started) return EFI_NOT_STARTED;
  if (!buffer_size || (*buffer_size && !buffer)) return EFI_INVALID_PARAMETER;
  if (header_size && *header_size && !header) return EFI_INVALID_PARAMETER;
  // A value to match must be given unless any value is taken.
  if ((!src_ip && !(flags & UDP_ANY_SRC_IP)) || (!src_port && !(flags & UDP_ANY_SRC_PORT)) ||
      (!dest_port && !(flags & UDP_ANY_DEST_PORT)))
    return EFI_INVALID_PARAMETER;
  efi_priority_hold hold;
  int rc = udp_open(pxe);
  if (rc != 0) return efi_status_from_error(rc);
  efi_status status = EFI_TIMEOUT;
  // A single scheduler step gives the network a chance to deliver. udp_open has already removed
  // the queued close, so this step can't close the connection being read.
  if (list_empty(&pxe->queue)) scheduler_step();
  if (!list_empty(&pxe->queue)) {
    io_buffer* iobuf = list_entry(pxe->queue.next, io_buffer, list);
    list_del(&iobuf->list);
    udp_pseudo_header ph;
    memcpy(&ph, iobuf->data, sizeof(ph));
    io_buffer_pull(iobuf, sizeof(ph));
    size_t alen = addr_len(pxe);
    bool ok = ph.family == pxe->tcpip->sa_family;
    if (ok && !(flags & UDP_ANY_DEST_PORT)) ok = *dest_port == ph.dest_port;
    if (ok && !(flags & UDP_ANY_SRC_PORT)) ok = *src_port == ph.src_port;
    if (ok && !(flags & UDP_ANY_SRC_IP)) ok = memcmp(src_ip->addr, ph.src, alen) == 0;
    // Without a destination address the station's own is meant.
    const efi_ip_address* want = dest_ip ? dest_ip : &pxe->mode.station_ip;
    // The filter replaces the comparison with the destination address. UDP_ANY_DEST_IP matters
    // only when the filter isn't used.
    if (ok && (flags & UDP_USE_FILTER))
      ok = filter_accepts(pxe, &ph);
    else if (ok && !(flags & UDP_ANY_DEST_IP))
      ok = memcmp(want->addr, ph.dest, alen) == 0;
    // Addresses, ports and sizes are written back only for a match, so after a timeout the
    // caller's values are intact and can be passed again. The address comparisons are finished by
    // now, so dest_ip and src_ip may be overwritten.
    if (ok) {
      if (dest_ip) {
        memset(dest_ip, 0, sizeof(*dest_ip));
        memcpy(dest_ip->addr, ph.dest, alen);
      }
      if (dest_port) *dest_port = ph.dest_port;
      if (src_ip) {
        memset(src_ip, 0, sizeof(*src_ip));
        memcpy(src_ip->addr, ph.src, alen);
      }
      if (src_port) *src_port = ph.src_port;
      const uint8_t* data = static_cast<const uint8_t*>(iobuf->data);
      size_t left = io_buffer_length(iobuf);
      // The header buffer is filled first and the rest goes to the main buffer. For 100 bytes with
      // a header size of 8 and a buffer of 64, 8 and 64 bytes are copied.
      if (header_size) {
        size_t n = *header_size < left ? static_cast<size_t>(*header_size) : left;
        if (n) memcpy(header, data, n);
        *header_size = n;
        data += n;
        left -= n;
      }
      size_t n = *buffer_size < left ? static_cast<size_t>(*buffer_size) : left;
      if (n) memcpy(buffer, data, n);
      *buffer_size = n;
      // What doesn't fit is lost, since the datagram is freed below. In the example 92 bytes were
      // left for 64, so 28 are dropped and the status is EFI_BUFFER_TOO_SMALL.
      status = left > n ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    }
    io_buffer_free(iobuf);
  }
  udp_schedule_close(pxe);
  return status;
}

efi_status EFIAPI pxe_set_ip_filter(efi_pxe_base_code_protocol* base,
                                    efi_pxe_base_code_ip_filter* filter) {
  if (!of_base(base)->mode.started) return EFI_NOT_STARTED;
  if (!filter) return EFI_INVALID_PARAMETER;
  // Copied as a whole. It takes effect in filter_accepts, and so only for reads that set
  // UDP_USE_FILTER.
  of_base(base)->mode.ip_filter = *filter;
  return EFI_SUCCESS;
}

efi_status EFIAPI pxe_set_parameters(efi_pxe_base_code_protocol* base, uint8_t* auto_arp,
                                     uint8_t* send_guid, uint8_t* ttl, uint8_t* tos,
                                     uint8_t* make_callbacks) {
  efi_pxe_base_code_mode* mode = &of_base(base)->mode;
  if (!mode->started) return EFI_NOT_STARTED;
  // A null pointer means the value stays as it is, here and in the two setters below.
  if (auto_arp) mode->auto_arp = *auto_arp;
  if (send_guid) mode->send_guid = *send_guid;
  if (ttl) mode->ttl = *ttl;
  if (tos) mode->tos = *tos;
  if (make_callbacks) mode->make_callbacks = *make_callbacks;
  return EFI_SUCCESS;
}

efi_status EFIAPI pxe_set_station_ip(efi_pxe_base_code_protocol* base, efi_ip_address* ip,
                                     efi_ip_address* mask) {
  efi_pxe_base_code_mode* mode = &of_base(base)->mode;
  if (!mode->started) return EFI_NOT_STARTED;
  // Changes the mode only, not the device's settings. It becomes the default source for
  // pxe_udp_write and the default destination matched by pxe_udp_read.
  if (ip) mode->station_ip = *ip;
  if (mask) mode->subnet_mask = *mask;
  return EFI_SUCCESS;
}

efi_status EFIAPI pxe_set_packets(efi_pxe_base_code_protocol* base, uint8_t* dhcp_discover_valid,
                                  uint8_t* dhcp_ack_received, uint8_t* proxy_offer_received,
                                  uint8_t* pxe_discover_valid, uint8_t* pxe_reply_received,
                                  uint8_t* pxe_bis_reply_received,
                                  efi_pxe_base_code_packet* dhcp_discover,
                                  efi_pxe_base_code_packet* dhcp_ack,
                                  efi_pxe_base_code_packet* proxy_offer,
                                  efi_pxe_base_code_packet* pxe_discover,
                                  efi_pxe_base_code_packet* pxe_reply,
                                  efi_pxe_base_code_packet* pxe_bis_reply) {
  efi_pxe_base_code_mode* mode = &of_base(base)->mode;
  if (!mode->started) return EFI_NOT_STARTED;
  // Flags and packets are independent: storing a packet doesn't mark it valid, so the caller has
  // to pass the flag too.
  if (dhcp_discover_valid) mode->dhcp_discover_valid = *dhcp_discover_valid;
  if (dhcp_ack_received) mode->dhcp_ack_received = *dhcp_ack_received;
  if (proxy_offer_received) mode->proxy_offer_received = *proxy_offer_received;
  if (pxe_discover_valid) mode->pxe_discover_valid = *pxe_discover_valid;
  if (pxe_reply_received) mode->pxe_reply_received = *pxe_reply_received;
  if (pxe_bis_reply_received) mode->pxe_bis_reply_received = *pxe_bis_reply_received;
  if (dhcp_discover) mode->dhcp_discover = *dhcp_discover;
  if (dhcp_ack) mode->dhcp_ack = *dhcp_ack;
  if (proxy_offer) mode->proxy_offer = *proxy_offer;
  if (pxe_discover) mode->pxe_discover = *pxe_discover;
  if (pxe_reply) mode->pxe_reply = *pxe_reply;
  if (pxe_bis_reply) mode->pxe_bis_reply = *pxe_bis_reply;
  return EFI_SUCCESS;
}

// The required size is written back before the checks, so a caller can pass a size of 0 and no
// buffer to learn it. The full packet length is copied, whatever part of it is in use.
efi_status copy_packet(const efi_pxe_base_code_packet* pkt, uint64_t* size, void* buffer) {
  if (!size) return EFI_INVALID_PARAMETER;
  uint64_t have = *size;
  *size = EFI_PXE_PACKET_LEN;
  if (have < EFI_PXE_PACKET_LEN) return EFI_BUFFER_TOO_SMALL;
  if (!buffer) return EFI_INVALID_PARAMETER;
  memcpy(buffer, pkt->raw, EFI_PXE_PACKET_LEN);
  return EFI_SUCCESS;
}

efi_status EFIAPI info_dhcp(efi_boot_info_protocol* info, uint64_t* size, void* buffer) {
  return copy_packet(&of_info(info)->mode.dhcp_ack, size, buffer);
}
efi_status EFIAPI info_bsdp(efi_boot_info_protocol* info, uint64_t* size, void* buffer) {
  return copy_packet(&of_info(info)->mode.pxe_reply, size, buffer);
}

// The tables keep methods as void pointers, so the compiler can't check signatures here. Each
// method must match its protocol's parameter list by hand.
template <typename F>
void* slot(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace

bool efi_pxe_only_idle_claims(uint32_t claims) {
  uint32_t idle = 0;
  list_for_each_entry(pxe, &efi_pxes, efi_pxe, list)
    if (process_running(&pxe->process)) idle++;
  // True when idle UDP connections account for every claim. Two idle connections match 2 claims
  // but not 3, and with none idle the answer is false even for 0 claims.
  return idle && idle == claims;
}

// Plain iteration is enough, because udp_close leaves the instance linked in efi_pxes. Connections
// in the middle of a call have no close queued and are skipped.
void efi_pxe_close_idle() {
  efi_priority_hold hold;
  list_for_each_entry(pxe, &efi_pxes, efi_pxe, list)
    if (process_running(&pxe->process)) udp_close(pxe, 0);
}

efi_pxe* efi_pxe_find(efi_handle handle) {
  list_for_each_entry(pxe, &efi_pxes, efi_pxe, list)
    if (pxe->handle == handle) return pxe;
  return nullptr;
}

int efi_pxe_install(efi_handle handle, net_device* netdev) {
  auto* pxe = static_cast<efi_pxe*>(heap_zalloc(sizeof(efi_pxe)));
  if (!pxe) return error(ZENOMEM, MC_OTHER, MOD);
  reference_init(&pxe->refcnt, pxe_free);
  list_init(&pxe->list);
  // The instance holds its own reference to the device, which pxe_free gives back.
  pxe->netdev = netdev_get(netdev);
  pxe->name = netdev->name;
  pxe->handle = handle;
  pxe->base.revision = REVISION;
  pxe->base.start = slot(pxe_start);
  pxe->base.stop = slot(pxe_stop);
  pxe->base.dhcp = slot(pxe_dhcp);
  pxe->base.discover = slot(pxe_discover);
  pxe->base.mtftp = slot(pxe_mtftp);
  pxe->base.udp_write = slot(pxe_udp_write);
  pxe->base.udp_read = slot(pxe_udp_read);
  pxe->base.set_ip_filter = slot(pxe_set_ip_filter);
  pxe->base.arp = slot(pxe_arp);
  pxe->base.set_parameters = slot(pxe_set_parameters);
  pxe->base.set_station_ip = slot(pxe_set_station_ip);
  pxe->base.set_packets = slot(pxe_set_packets);
  pxe->base.mode = reinterpret_cast<efi_pxe_base_code_mode_head*>(&pxe->mode);
  pxe->info.get_dhcp_response = slot(info_dhcp);
  pxe->info.get_bsdp_response = slot(info_bsdp);
  pxe->blksize = ~size_t{0};
  interface_init(&pxe->tftp, &tftp_desc, &pxe->refcnt);
  interface_init(&pxe->udp, &udp_desc, &pxe->refcnt);
  list_init(&pxe->queue);
  process_init_stopped(&pxe->process, &udp_process_desc, &pxe->refcnt);

  uint32_t ip = 0;
  // IPv6 is chosen only when the device has no IPv4 address setting.
  bool use_ipv6 = HAVE_IPV6 && setting_fetch_ipv4(&netdev->settings.block, &ip_setting, &ip) < 0;
  // Started before the protocols are installed, so the mode is already filled in when a program
  // can first find it.
  pxe_start(&pxe->base, use_ipv6);

  efi_status status = bs()->install_multiple_protocol_interfaces(
      &handle, &efi_pxe_base_code_protocol_guid, &pxe->base, &efi_boot_info_protocol_guid,
      &pxe->info, nullptr);
  if (efi_is_error(status)) {
    // Drops the initial reference, so the instance is released through pxe_free together with its
    // device reference. It isn't in efi_pxes yet and needs no unlinking.
    reference_put(&pxe->refcnt);
    return error_from_efi_status(status, MOD);
  }
  list_insert_before(&pxe->list, &efi_pxes);
  return 0;
}

int efi_pxe_install_on(efi_handle handle) {
  efi_snp_device* snpdev = efi_snp_find_by_handle(handle);
  if (!snpdev) return error(ZENODEV, MC_OTHER, MOD);
  return efi_pxe_install(handle, snpdev->netdev);
}

void efi_pxe_uninstall(efi_handle handle) {
  efi_pxe* pxe = efi_pxe_find(handle);
  if (!pxe) return;
  // Stops traffic and releases an idle claim while the instance is still intact.
  pxe_halt(pxe);
  bool ok = true;
  // During shutdown the firmware isn't called, and ok stays true.
  if (!efi_shutdown_in_progress) {
    efi_status status = bs()->uninstall_multiple_protocol_interfaces(
        handle, &efi_pxe_base_code_protocol_guid, &pxe->base, &efi_boot_info_protocol_guid,
        &pxe->info, nullptr);
    ok = !efi_is_error(status);
  }
  // Done even after a successful uninstall, because a program may have kept the table's address.
  // From here on its calls fail instead of reaching the methods above.
  efi_nullify_pxe(&pxe->base);
  efi_nullify_boot_info(&pxe->info);
  list_del(&pxe->list);
  // If the firmware refused the uninstall it still points at these tables, so the reference is
  // kept and the memory stays valid with null methods in it.
  if (ok) reference_put(&pxe->refcnt);
}

}  // namespace zuvo
