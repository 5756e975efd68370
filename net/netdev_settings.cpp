// Net-device settings: read-only facts about the device and its hardware,
// an overridable "mac", values stored generically otherwise; the "mtu"
// applicator and the "netX" block for the last opened device.
#include "net/netdev_settings.h"

#include "core/errors.h"
#include "core/init.h"
#include "core/lib/string.h"
#include "core/settings/settings_table.h"
#include "net/protocol.h"

namespace zuvo {


// Answers settings requests for a network device. A store or fetch first looks for a row in
// netdev_setting_rows, whose handlers work on the device's own fields; a setting without a row
// goes to the generic value list. A successful fetch handler returns the full length of the value,
// even when the buffer is shorter or null. The applicator carries a configured mtu into the
// devices, and the netX block stands for the device opened last.
static int copy_out(void* data, size_t len, const void* value, size_t value_len) {
  if (data) memcpy(data, value, len < value_len ? len : value_len);
  return static_cast<int>(value_len);
}

static int copy_string(void* data, size_t len, const char* text) {
  size_t text_len = strlen(text);
  if (data) {
    // The rest of the buffer is zeroed, but text that fills it gets no terminator: "PCI" in 8
    // bytes is followed by five zeros, while 2 bytes receive "PC" and the result is still 3.
    memset(data, 0, len);
    memcpy(data, text, len < text_len ? len : text_len);
  }
  return static_cast<int>(text_len);
}

static int mac_fetch(net_device* netdev, void* data, size_t len) {
  return copy_out(data, len, netdev->ll_addr, netdev->ll_protocol->ll_addr_len);
}

static int mac_store(net_device* netdev, const void* data, size_t len) {
  const link_layer_protocol* ll = netdev->ll_protocol;
  // An empty value removes the override by deriving the address from hw_addr again. Other values
  // must have exactly the link layer's address length.
  if (!len) {
    ll->init_addr(netdev->hw_addr, netdev->ll_addr);
    return 0;
  }
  if (len != ll->ll_addr_len) return error(ZEINVAL, MC_NET, NETDEV_SETTINGS_MODULE);
  memcpy(netdev->ll_addr, data, len);
  return 0;
}

static int hwaddr_fetch(net_device* netdev, void* data, size_t len) {
  return copy_out(data, len, netdev->hw_addr, netdev->ll_protocol->hw_addr_len);
}

static const char* bus_type_name(uint32_t type) {
  // The position is the bus type number, so the order is fixed: 5 gives "ISA" and 10 "USB", while
  // 0 and numbers from 11 up have no name.
  static const char* const names[] = {nullptr, "PCI", "ISAPNP", "EISA", "MCA", "ISA",
                                      "TAP",   "EFI", "XEN",    "HV",   "USB"};
  return type < array_size(names) ? names[type] : nullptr;
}

static int bustype_fetch(net_device* netdev, void* data, size_t len) {
  const char* name = netdev->dev ? bus_type_name(netdev->dev->desc.bus_type) : nullptr;
  if (!name) return error(ZENOENT, MC_NET, NETDEV_SETTINGS_MODULE);
  return copy_string(data, len, name);
}

static int busloc_fetch(net_device* netdev, void* data, size_t len) {
  uint8_t be[4];
  store_be32(be, netdev->dev ? netdev->dev->desc.location : 0);
  return copy_out(data, len, be, sizeof(be));
}

static int busid_fetch(net_device* netdev, void* data, size_t len) {
  uint8_t id[5] = {};
  if (netdev->dev) {
    // The bus type comes first, then vendor and device in big-endian order: type 1, vendor 0x1234
    // and device 0x5678 give 01 12 34 56 78. Without a hardware device the five bytes stay zero.
    id[0] = static_cast<uint8_t>(netdev->dev->desc.bus_type);
    store_be16(id + 1, static_cast<uint16_t>(netdev->dev->desc.vendor));
    store_be16(id + 3, static_cast<uint16_t>(netdev->dev->desc.device));
  }
  return copy_out(data, len, id, sizeof(id));
}

static int chip_fetch(net_device* netdev, void* data, size_t len) {
  const char* name = netdev->dev ? netdev->dev->driver_name : nullptr;
  return copy_string(data, len, name ? name : "");
}

static int ifname_fetch(net_device* netdev, void* data, size_t len) {
  return copy_string(data, len, netdev->name);
}

ZT_DEFINE(netdev_setting_rows);

NETDEV_SETTING(netdev_mac_row, ZT_NETDEV_SETTING_MAC, &mac_setting, mac_fetch, mac_store);
NETDEV_SETTING(netdev_hwaddr_row, ZT_NETDEV_SETTING_HWADDR, &hwaddr_setting, hwaddr_fetch,
               nullptr);
NETDEV_SETTING(netdev_bustype_row, ZT_NETDEV_SETTING_BUSTYPE, &bustype_setting, bustype_fetch,
               nullptr);
NETDEV_SETTING(netdev_busloc_row, ZT_NETDEV_SETTING_BUSLOC, &busloc_setting, busloc_fetch,
               nullptr);
NETDEV_SETTING(netdev_busid_row, ZT_NETDEV_SETTING_BUSID, &busid_setting, busid_fetch, nullptr);
NETDEV_SETTING(netdev_chip_row, ZT_NETDEV_SETTING_CHIP, &chip_setting, chip_fetch, nullptr);
NETDEV_SETTING(netdev_ifname_row, ZT_NETDEV_SETTING_IFNAME, &ifname_setting, ifname_fetch,
               nullptr);

static const netdev_setting_row* netdev_setting_row_of(const setting* s) {
  for_each_table_entry(row, netdev_setting_rows)
    if (setting_compare(s, row->setting) == 0) return row;
  return nullptr;
}

static net_device* netdev_of_block(settings_block* block) {
  // Steps outwards from block to generic_settings to net_device. This is valid only for a block
  // embedded in a net_device, so the netX block must not use operations that call it.
  generic_settings* generic = container_of(block, generic_settings, block);
  return container_of(generic, net_device, settings);
}

static int netdev_settings_store(settings_block* block, const setting* s, const void* data,
                                 size_t len) {
  if (const netdev_setting_row* row = netdev_setting_row_of(s)) {
    // A row without a store handler is read-only. Refusing here keeps the value out of the generic
    // list, where a fetch would not look because the row comes first.
    if (!row->store) return error(ZENOTSUP, MC_NET, NETDEV_SETTINGS_MODULE);
    return row->store(netdev_of_block(block), data, len);
  }
  return generic_settings_store_value(block, s, data, len);
}

static int netdev_settings_fetch(settings_block* block, setting* s, void* data, size_t len) {
  if (const netdev_setting_row* row = netdev_setting_row_of(s))
    return row->fetch(netdev_of_block(block), data, len);
  return generic_settings_fetch_value(block, s, data, len);
}

// A closed device's settings (its DHCP answers among them) stay out of
// searches of the whole tree, so that booting one device never picks up a
// boot file or root path another device was given. Named, they still show.
static bool netdev_settings_hidden(settings_block* block) {
  return !net_device_is_open(netdev_of_block(block));
}

constinit const settings_operations netdev_settings_operations = {
    nullptr, nullptr, netdev_settings_store, netdev_settings_fetch, generic_settings_clear_all,
    netdev_settings_hidden};

void netdev_settings_setup(net_device* netdev) {
  generic_settings_init(&netdev->settings, &netdev->refcnt);
  // Set after generic_settings_init, so that the device's own table is the one left in place.
  netdev->settings.block.op = &netdev_settings_operations;
}

int netdev_settings_apply() {
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    uint64_t mtu = setting_fetch_unsigned_or_zero(&netdev->settings.block, &mtu_setting);
    if (!mtu) continue;
    // The link-layer header must fit in the packet too: with max_pkt_len 1514 and a 14-byte
    // header, a setting of 9000 becomes 1500 and 1400 stays.
    size_t max_mtu = netdev->max_pkt_len - netdev->ll_protocol->ll_header_len;
    size_t new_mtu = mtu < max_mtu ? static_cast<size_t>(mtu) : max_mtu;
    bool raised = new_mtu > netdev->mtu;
    netdev->mtu = new_mtu;
    // A lowered MTU takes effect without a reopen. For a raised one the new value is already
    // stored, so the driver's open sees it; if that open fails, the remaining devices are not
    // processed.
    if (raised && net_device_is_open(netdev)) {
      net_device_close(netdev);
      int rc = net_device_open(netdev);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

static void netdev_settings_applicator() { netdev_settings_apply(); }
SETTINGS_APPLICATOR(netdev_applicator, ZT_APPLICATOR_NETDEV, netdev_settings_applicator);

// --- "netX": the last opened device ---

static settings_block* netx_redirect(settings_block* block) {
  net_device* netdev = net_device_last_opened();
  // Worked out on each call, so netX follows the last opened device without being registered
  // again.
  return netdev ? &netdev->settings.block : block;
}

// With no device open the block is an ordinary (empty) generic block.
static constinit const settings_operations netx_settings_operations = {
    netx_redirect, nullptr, generic_settings_store_value, generic_settings_fetch_value,
    generic_settings_clear_all};

// Static storage with an empty value list, so the block does not depend on a device being present.
constinit generic_settings netx_generic_settings = {
    {0, nullptr},
    SETTINGS_BLOCK_INIT(netx_generic_settings.block, "netX", &netx_settings_operations, nullptr),
    LIST_HEAD_INIT(netx_generic_settings.values)};

static void netdev_settings_init() { settings_register(&netx_generic_settings.block, nullptr, "netX"); }
INIT_FUNCTION(netdev_settings_init_record, ZT_INIT_NETX, netdev_settings_init);

}  // namespace zuvo
