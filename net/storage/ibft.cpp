// The iSCSI boot firmware table: the initiator, the network devices the
// described targets are reached through and the targets themselves, so that
// a booted system can log in to its disk again.
#include "core/acpi.h"
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "core/settings/settings_table.h"
#include "core/socket.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "net/storage/iscsi.h"
#include "net/tcpip.h"
#include "net/vlan.h"

namespace zuvo {

// Builds one iBFT for the sessions registered with ibft_model and hands it to an ACPI install
// callback. ibft_complete reports a session as not ready until its target address is known.
// ibft_install counts the descriptors, and ibft_build lays out the control, initiator, NIC and
// target structures in fixed slots while their strings gather in a separate area. The two areas
// are joined only at the end, so string offsets are computed as if the strings already followed
// the fixed part. NICs are filled before targets, because each target records the index of its
// NIC.
static constexpr uint32_t IBFT_MODULE = 12;
static constexpr int ibft_error(uint32_t base) { return error(base, MC_OTHER, IBFT_MODULE); }

// Offsets count from the start of the table; the bytes before this one leave room for the ACPI
// header.
static constexpr size_t IBFT_CONTROL_OFFSET = 48;
// Each slot is its structure's length rounded up to 16 bytes: 74 to 80, 102 to 112 and 54 to 64.
static constexpr size_t IBFT_INITIATOR_SLOT = 80;
static constexpr size_t IBFT_NIC_SLOT = 112;
static constexpr size_t IBFT_TARGET_SLOT = 64;
static constexpr size_t IBFT_INITIATOR_LEN = 74;
static constexpr size_t IBFT_NIC_LEN = 102;
static constexpr size_t IBFT_TARGET_LEN = 54;
static constexpr uint8_t IBFT_FL_VALID_BOOT = 3;

// Little-endian, byte by byte, so `p` needs no alignment. Bits above the low 16 are lost, so
// lengths and offsets are bounded before they get here.
static void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

namespace {
// The table under construction: the fixed part and a growing string area.
struct ibft_builder {
  // Both areas are heap blocks that ibft_install frees. fixed_len must be final before the first
  // string is added, because string offsets are derived from it.
  uint8_t* fixed;
  size_t fixed_len;
  char* strings;
  size_t strings_len;

  // Appends `text` (none or empty: an absent string) and records it at `field`.
  int set_string(uint8_t* field, const char* text) {
    if (!text || !*text) {
      put16(field, 0);
      put16(field + 2, 0);
      return 0;
    }
    size_t len = strlen(text);
    // With fixed_len 512 and 21 bytes already stored, the next string lies at offset 533 of the
    // joined table.
    size_t offset = fixed_len + strings_len;
    if (len > 0xffff || offset + len + 1 > 0xffff) return ibft_error(ZENOBUFS);
    // On failure `strings` keeps its old value, so the owner can still wipe and free it.
    auto* grown = static_cast<char*>(heap_realloc(strings, strings_len + len + 1));
    if (!grown) return ibft_error(ZENOBUFS);
    strings = grown;
    memcpy(strings + strings_len, text, len + 1);
    strings_len += len + 1;
    put16(field, len);
    put16(field + 2, offset);
    return 0;
  }
};
}  // namespace

static void ibft_header(uint8_t* p, uint8_t id, size_t len, uint8_t index, uint8_t flags) {
  p[0] = id;
  p[1] = 1;
  put16(p + 2, len);
  p[4] = index;
  p[5] = flags;
}

// An IPv4 address (network order) as an IPv4-mapped IPv6 address; 0 stays absent.
static void ibft_ipv4(uint8_t* field, uint32_t address) {
  memset(field, 0, 16);
  if (!address) return;
  field[10] = field[11] = 0xff;
  memcpy(field + 12, &address, 4);
}

static void ibft_address(uint8_t* field, const socket_address* sa) {
  memset(field, 0, 16);
  if (sa->family == AF_IPV4) {
    uint32_t address;
    memcpy(&address, sa->address, 4);
    ibft_ipv4(field, address);
  } else if (sa->family == AF_IPV6) {
    memcpy(field, sa->address, 16);
  }
}

// The device the target's address is routed through, or none.
static net_device* ibft_route(const socket_address* sa) { return tcpip_route_net_device(sa); }

// The results of the setting fetches are ignored: the locals start at zero, which the address
// fields record as absent. A failing hardware address conversion or string append does fail the
// table.
static int ibft_fill_nic(ibft_builder* b, uint8_t* nic, net_device* netdev, uint8_t index) {
  settings_block* block = &netdev->settings.block;
  ibft_header(nic, 3, IBFT_NIC_LEN, index, IBFT_FL_VALID_BOOT);
  uint32_t ip = 0, netmask = 0, gateway = 0, dhcp = 0, dns[2] = {};
  settings_block* origin = nullptr;
  setting fetched = {};
  setting_fetch(block, &ip_setting, &origin, &fetched, &ip, sizeof(ip));
  ibft_ipv4(nic + 6, ip);
  setting_fetch_ipv4(block, &netmask_setting, &netmask);
  // Counts the leading one bits in host order: 0xffffff00 gives 24. Zeros are shifted in, so an
  // all-ones mask ends at 32.
  uint32_t mask = from_be32(netmask);
  uint8_t prefix = 0;
  while (mask & 0x80000000u) {
    prefix++;
    mask <<= 1;
  }
  nic[22] = prefix;
  // 1 when the address came from the device's own settings block, 3 when it came from elsewhere or
  // there is none.
  nic[23] = origin == block ? 1 : 3;
  setting_fetch_ipv4(block, &gateway_setting, &gateway);
  ibft_ipv4(nic + 24, gateway);
  setting_fetch_ipv4_array(block, &dns_setting, dns, 2);
  ibft_ipv4(nic + 40, dns[0]);
  ibft_ipv4(nic + 56, dns[1]);
  setting_fetch_ipv4(block, &dhcp_server_setting, &dhcp);
  ibft_ipv4(nic + 72, dhcp);
  put16(nic + 88, vlan_tag_of(netdev));
  if (int rc = netdev->ll_protocol->eth_addr(netdev->ll_addr, nic + 90)) return rc;
  put16(nic + 96, netdev->dev ? netdev->dev->desc.location : 0);
  char* hostname = nullptr;
  setting_fetch_string_alloc(block, &hostname_setting, &hostname);
  int rc = b->set_string(nic + 98, hostname);
  heap_free(hostname);
  return rc;
}

// `count` must be the number of descriptors and not zero, since the first one is read without a
// check. On failure the partly built areas stay in `b` for ibft_install to free.
static int ibft_build(ibft_builder* b, size_t count) {
  // One session still gets two NIC and two target slots: control_len is 18, the initiator lies at
  // 80, the NICs at 160, the targets at 384 and the strings start at 512.
  size_t slots = count < 2 ? 2 : count;
  size_t control_len = 10 + 4 * slots;
  size_t initiator_off = (IBFT_CONTROL_OFFSET + control_len + 15) & ~static_cast<size_t>(15);
  size_t nic_off = initiator_off + IBFT_INITIATOR_SLOT;
  size_t target_off = nic_off + slots * IBFT_NIC_SLOT;
  b->fixed_len = target_off + slots * IBFT_TARGET_SLOT;
  if (b->fixed_len > 0xffff) return ibft_error(ZENOBUFS);
  b->fixed = static_cast<uint8_t*>(heap_zalloc(b->fixed_len));
  if (!b->fixed) return ibft_error(ZENOMEM);
  uint8_t* control = b->fixed + IBFT_CONTROL_OFFSET;
  ibft_header(control, 1, control_len, 0, 0);
  put16(control + 8, initiator_off);

  uint8_t* initiator = b->fixed + initiator_off;
  ibft_header(initiator, 2, IBFT_INITIATOR_LEN, 0, IBFT_FL_VALID_BOOT);
  acpi_descriptor* first = list_entry(ibft_model.descs.next, acpi_descriptor, list);
  iscsi_boot_info info;
  iscsi_boot_info_of(first, &info);
  if (int rc = b->set_string(initiator + 70, info.initiator_iqn)) return rc;

  // Devices reached by at least one target, in registration order.
  net_device* nics[256];
  size_t nic_count = 0;
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    bool used = false;
    list_for_each_entry(desc, &ibft_model.descs, acpi_descriptor, list) {
      iscsi_boot_info i;
      iscsi_boot_info_of(desc, &i);
      if (ibft_route(i.target_sockaddr) == netdev) used = true;
    }
    if (!used || nic_count == slots) continue;
    uint8_t* nic = b->fixed + nic_off + nic_count * IBFT_NIC_SLOT;
    put16(control + 10 + 4 * nic_count, nic_off + nic_count * IBFT_NIC_SLOT);
    if (int rc = ibft_fill_nic(b, nic, netdev, static_cast<uint8_t>(nic_count))) return rc;
    // The position in `nics` equals the index of the NIC structure, which the target loop below
    // searches for.
    nics[nic_count++] = netdev;
  }

  size_t index = 0;
  list_for_each_entry(desc, &ibft_model.descs, acpi_descriptor, list) {
    iscsi_boot_info i;
    iscsi_boot_info_of(desc, &i);
    net_device* route = ibft_route(i.target_sockaddr);
    if (!route) return ibft_error(ZEHOSTUNREACH);
    size_t nic = 0;
    while (nic < nic_count && nics[nic] != route) nic++;
    // The route is looked up a second time here, so a device the first pass did not record is an
    // error rather than a wrong index.
    if (nic == nic_count) return ibft_error(ZEINVAL);
    uint8_t* target = b->fixed + target_off + index * IBFT_TARGET_SLOT;
    // The two offset lists interleave: NIC offsets at 10, 14 and so on, target offsets at 12, 16
    // and so on. Unused slots keep the zero from heap_zalloc.
    put16(control + 12 + 4 * index, target_off + index * IBFT_TARGET_SLOT);
    ibft_header(target, 4, IBFT_TARGET_LEN, static_cast<uint8_t>(index), IBFT_FL_VALID_BOOT);
    ibft_address(target + 6, i.target_sockaddr);
    put16(target + 22, socket_address_port(i.target_sockaddr));
    memcpy(target + 24, i.lun, 8);
    target[32] = i.chap_type;
    target[33] = static_cast<uint8_t>(nic);
    int rc = b->set_string(target + 34, i.target_iqn);
    if (!rc) rc = b->set_string(target + 38, i.initiator_username);
    if (!rc) rc = b->set_string(target + 42, i.initiator_password);
    if (!rc) rc = b->set_string(target + 46, i.target_username);
    if (!rc) rc = b->set_string(target + 50, i.target_password);
    if (rc) return rc;
    index++;
  }
  return 0;
}

static int ibft_complete(acpi_descriptor* desc) {
  iscsi_boot_info info;
  iscsi_boot_info_of(desc, &info);
  return info.target_sockaddr->family ? 0 : ibft_error(ZEAGAIN);
}

// Once `rc` is set the later steps are skipped, but each path past the build still reaches the
// wiping and freeing. With no descriptors nothing is installed and the result is 0.
static int ibft_install(acpi_install_fn install) {
  size_t count = 0;
  list_for_each_entry(desc, &ibft_model.descs, acpi_descriptor, list) count++;
  if (!count) return 0;
  ibft_builder b = {};
  int rc = ibft_build(&b, count);
  uint8_t* table = nullptr;
  if (!rc) {
    table = static_cast<uint8_t*>(heap_zalloc(b.fixed_len + b.strings_len));
    if (!table) rc = ibft_error(ZENOMEM);
  }
  if (!rc) {
    memcpy(table, b.fixed, b.fixed_len);
    if (b.strings_len) memcpy(table + b.fixed_len, b.strings, b.strings_len);
    auto* header = reinterpret_cast<acpi_header*>(table);
    header->signature = acpi_signature("iBFT");
    header->length = static_cast<uint32_t>(b.fixed_len + b.strings_len);
    header->revision = 1;
    // The table is wiped and freed right after this call, so `install` must not keep the pointer.
    rc = install(header);
  }
  // The table carries the CHAP secrets: wipe every copy.
  if (table) {
    memset(table, 0, b.fixed_len + b.strings_len);
    heap_free(table);
  }
  if (b.strings) memset(b.strings, 0, b.strings_len);
  heap_free(b.strings);
  heap_free(b.fixed);
  return rc;
}

ACPI_MODEL(ibft_model, ZT_ACPI_MODEL_IBFT, ibft_complete, ibft_install);

}  // namespace zuvo
