// Net devices: allocation, registration, naming, open and close, link state,
// watchers, configurators and lookups.
#include "net/netdevice.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"
#include "net/netdev_settings.h"
#include "net/protocol.h"

namespace zuvo {

// Keeps registered devices on one list and open ones on a second, and steers a device through
// allocation, registration, opening, closing and removal. A driver allocates a device, fills it in
// and registers it, which settles its name, index and settings block and lets the watchers probe
// it. Opening, closing and link changes then update the device's state and notify the watchers.
// Configurators run as jobs embedded in the device, with one result code per table row. The
// registry holds its own reference, so a device outlives unregistering while someone else still
// holds one.
ZT_DEFINE(net_device_watchers);
ZT_DEFINE(net_device_configurators);

// The last argument tells apart states that share an errno: three use ZEINPROGRESS with 1, 2 and
// 3, matching the NETDEV_ constants in the header.
ERROR_MESSAGE(err_link_unknown, ZT_ERR_LINK_UNKNOWN,
              error_code_value(ZEINPROGRESS, MC_NET, NETDEV_MODULE, 1), "Unknown");
ERROR_MESSAGE(err_link_down, ZT_ERR_LINK_DOWN,
              error_code_value(ZENOTCONN, MC_NET, NETDEV_MODULE, 1), "Down");
ERROR_MESSAGE(err_link_unused, ZT_ERR_LINK_UNUSED,
              error_code_value(ZEINPROGRESS, MC_NET, NETDEV_MODULE, 2), "Unused");
ERROR_MESSAGE(err_link_incomplete, ZT_ERR_LINK_INCOMPLETE,
              error_code_value(ZEINPROGRESS, MC_NET, NETDEV_MODULE, 3), "Incomplete");

constinit list_links net_devices = LIST_HEAD_INIT(net_devices);
// Most recently opened first, which is what net_device_last_opened relies on.
static constinit list_links open_net_devices = LIST_HEAD_INIT(open_net_devices);
// Source of both indices and default names; it returns to 0 when the registry empties, so
// numbering starts afresh.
static constinit uint32_t net_device_counter = 0;

// --- Null operations, left behind by a driver whose hardware has gone ---

static int null_open(net_device*) { return error(ZENODEV, MC_NET, NETDEV_NULL_MODULE); }
static void null_close(net_device*) {}
static int null_transmit(net_device*, io_buffer*) {
  return error(ZENODEV, MC_NET, NETDEV_NULL_MODULE);
}
static void null_poll(net_device*) {}
static void null_irq(net_device*, int) {}

// net_device_release points op here, so code still holding a reference can call through op without
// reaching the departed driver.
constinit const net_device_operations net_device_null_operations = {
    null_open, null_close, null_transmit, null_poll, null_irq};

// --- Configurations ---

static size_t configurator_count() { return net_device_configurators_table.size(); }

static const interface_operation config_job_ops[] = {
    INTF_OP(close, net_device_configuration_close),
};
static constinit const interface_descriptor config_job_desc =
    INTF_DESC(net_device_configuration, job, config_job_ops);

// Serves as the job's close operation and is also called directly by net_device_close to cancel
// unfinished work.
void net_device_configuration_close(net_device_configuration* config, int rc) {
  interface_restart(&config->job, rc);
  config->rc = rc;
}

// A configurator's position in the table is also its position in configs, the order in which
// net_device_alloc filled them. Rows are compared by address, so one outside the table gives null.
net_device_configuration* net_device_configuration_of(net_device* netdev,
                                                      const net_device_configurator* c) {
  size_t i = 0;
  for_each_table_entry(row, net_device_configurators) {
    if (row == c) return &netdev->configs[i];
    i++;
  }
  return nullptr;
}

const net_device_configurator* net_device_configurator_find(const char* name) {
  for_each_table_entry(row, net_device_configurators)
    if (strcmp(row->name, name) == 0) return row;
  return nullptr;
}

// Returning 0 means the job was started, not that it has finished; the outcome arrives later in
// config->rc.
int net_device_configure(net_device* netdev, const net_device_configurator* configurator) {
  if (configurator->applies && !configurator->applies(netdev))
    return error(ZENOTSUP, MC_NET, NETDEV_MODULE);
  net_device_configuration* config = net_device_configuration_of(netdev, configurator);
  if (!config) return error(ZENOTSUP, MC_NET, NETDEV_MODULE);
  interface_restart(&config->job, error(ZECANCELED, MC_NET, NETDEV_MODULE));
  // Must be set before start: a job that finishes at once writes its result through
  // net_device_configuration_close, and a later assignment would overwrite it.
  config->rc = NETDEV_CONFIG_INCOMPLETE;
  int rc = configurator->start(&config->job, netdev);
  if (rc != 0) config->rc = rc;
  return rc;
}

// Stops at the first configurator that fails to start; jobs started before it keep running.
int net_device_configure_all(net_device* netdev) {
  for_each_table_entry(row, net_device_configurators) {
    if (row->applies && !row->applies(netdev)) continue;
    int rc = net_device_configure(netdev, row);
    if (rc != 0) return rc;
  }
  return 0;
}

bool net_device_configuration_in_progress(net_device* netdev) {
  for (size_t i = 0; i < configurator_count(); i++)
    if (netdev->configs[i].rc == NETDEV_CONFIG_INCOMPLETE) return true;
  return false;
}

// One success is enough, even if other configurators failed. Untouched ones hold
// NETDEV_CONFIG_UNUSED, which is nonzero and so does not count.
bool net_device_configuration_ok(net_device* netdev) {
  for (size_t i = 0; i < configurator_count(); i++)
    if (netdev->configs[i].rc == 0) return true;
  return false;
}

// --- Allocation and freeing ---

static void link_block_expired(retry_timer*, int) {}

// Runs when the last reference goes. The configurations and private data share the device's
// allocation, so a single heap_free releases them all.
static void net_device_free(reference_count* refcnt) {
  net_device* netdev = container_of(refcnt, net_device, refcnt);
  retry_timer_stop(&netdev->link_block);
  net_device_transmit_flush(netdev);
  net_device_receive_flush(netdev);
  settings_clear(&netdev->settings.block);
  heap_free(netdev);
}

// Lays out the device, one configuration per table row and the driver's private area in a single
// zeroed block. Zero matters later: net_device_register reads an empty name, a zero mtu and a zero
// link address as "not set".
net_device* net_device_alloc(size_t priv_len) {
  size_t configs_len = configurator_count() * sizeof(net_device_configuration);
  size_t total = sizeof(net_device) + configs_len + priv_len;
  // Catches a wrapped sum: a priv_len of SIZE_MAX would give a total one less than the two other
  // parts, which is below priv_len.
  if (total < priv_len) return nullptr;
  net_device* netdev = static_cast<net_device*>(heap_zalloc(total));
  if (!netdev) return nullptr;
  reference_init(&netdev->refcnt, net_device_free);
  list_init(&netdev->list);
  list_init(&netdev->open_list);
  retry_timer_init(&netdev->link_block, link_block_expired, &netdev->refcnt);
  list_init(&netdev->tx_queue);
  list_init(&netdev->tx_deferred);
  list_init(&netdev->rx_queue);
  netdev->link_rc = NETDEV_LINK_UNKNOWN;
  netdev_settings_setup(netdev);
  size_t i = 0;
  for_each_table_entry(row, net_device_configurators) {
    net_device_configuration* config = &netdev->configs[i++];
    config->netdev = netdev;
    config->configurator = row;
    config->rc = NETDEV_CONFIG_UNUSED;
    // The job lives inside the device's block, so it counts references on the device itself.
    interface_init(&config->job, &config_job_desc, &netdev->refcnt);
  }
  netdev->priv = reinterpret_cast<uint8_t*>(netdev->configs) + configs_len;
  return netdev;
}

// --- Registration ---

static bool ll_addr_is_zero(const net_device* netdev) {
  for (uint8_t b : netdev->ll_addr)
    if (b) return false;
  return true;
}

// Fills in what the driver left unset, then publishes the device. Failures before netdev_get need
// no undoing; later ones unwind through the labels at the end.
int net_device_register(net_device* netdev) {
  const link_layer_protocol* ll = netdev->ll_protocol;
  if (ll_addr_is_zero(netdev)) ll->init_addr(netdev->hw_addr, netdev->ll_addr);
  // With a max_pkt_len of 1514 and a 14-byte link header, the mtu becomes 1500.
  if (netdev->mtu == 0) netdev->mtu = netdev->max_pkt_len - ll->ll_header_len;

  // Two devices may share a link address if they sit on the same dev; across different ones it is
  // refused as a duplicate.
  list_for_each_entry(other, &net_devices, net_device, list) {
    if (other->ll_protocol == ll && other->dev != netdev->dev &&
        memcmp(other->ll_addr, netdev->ll_addr, ll->ll_addr_len) == 0)
      return error(ZEEXIST, MC_NET, NETDEV_MODULE);
  }
  if (netdev->name[0]) {
    if (net_device_find(netdev->name)) return error(ZEEXIST, MC_NET, NETDEV_MODULE);
  } else {
    // Uses the counter before it is raised, so the first device is net0 with index 1.
    snprintf(netdev->name, sizeof(netdev->name), "net%d", static_cast<int>(net_device_counter));
  }
  netdev->index = ++net_device_counter;

  // Stirs the last four address bytes into the random seed, so ll_addr_len must be at least 4. A
  // tail of 01 02 03 04 gives 0x04030201.
  const uint8_t* tail = netdev->ll_addr + ll->ll_addr_len - 4;
  uint32_t mix = static_cast<uint32_t>(tail[0]) | static_cast<uint32_t>(tail[1]) << 8 |
                 static_cast<uint32_t>(tail[2]) << 16 | static_cast<uint32_t>(tail[3]) << 24;
  random_seed(static_cast<int32_t>(static_cast<uint32_t>(random()) ^ mix));

  // This reference belongs to the registry list; net_device_unregister or the error path drops it.
  netdev_get(netdev);
  list_insert_before(&netdev->list, &net_devices);

  int rc = settings_register(&netdev->settings.block, nullptr, netdev->name);
  if (rc != 0) goto err_settings;

  {
    const net_device_watcher* const* first = net_device_watchers_table.begin();
    for (const net_device_watcher* const* w = first; w != net_device_watchers_table.end(); w++) {
      if (!(*w)->probe) continue;
      rc = (*w)->probe(netdev);
      if (rc == 0) continue;
      // Undoes the earlier probes in reverse, leaving out the watcher that failed: if row 2 fails,
      // rows 1 and 0 are removed.
      while (w-- != first)
        if ((*w)->remove) (*w)->remove(netdev);
      goto err_probe;
    }
  }
  return 0;

err_probe:
  settings_clear(&netdev->settings.block);
  settings_unregister(&netdev->settings.block);
err_settings:
  list_del(&netdev->list);
  if (list_empty(&net_devices)) net_device_counter = 0;
  netdev_put(netdev);
  return rc;
}

// Mirrors registration backwards. The final put may free the device, so a caller without its own
// reference must not touch it afterwards.
void net_device_unregister(net_device* netdev) {
  net_device_close(netdev);
  const net_device_watcher* const* first = net_device_watchers_table.begin();
  for (const net_device_watcher* const* w = net_device_watchers_table.end(); w-- != first;)
    if ((*w)->remove) (*w)->remove(netdev);
  settings_clear(&netdev->settings.block);
  settings_unregister(&netdev->settings.block);
  list_del(&netdev->list);
  if (list_empty(&net_devices)) net_device_counter = 0;
  netdev_put(netdev);
}

// --- Open, close, link state ---

void net_device_notify_watchers(net_device* netdev) {
  // No event is passed along; a watcher has to read state and link_rc to learn what changed.
  for_each_table_entry(w, net_device_watchers)
    if (w->notify) w->notify(netdev);
}

int net_device_open(net_device* netdev) {
  if (netdev->state & NETDEV_OPEN) return 0;
  // Set before the driver's open runs, so a nested open returns at once; cleared again if the
  // driver fails.
  netdev->state |= NETDEV_OPEN;
  int rc = netdev->op->open(netdev);
  if (rc != 0) {
    netdev->state &= ~NETDEV_OPEN;
    return rc;
  }
  list_insert_after(&netdev->open_list, &open_net_devices);
  net_device_notify_watchers(netdev);
  return 0;
}

void net_device_close(net_device* netdev) {
  if (!(netdev->state & NETDEV_OPEN)) return;
  // Cancelling jobs or notifying watchers may drop other references, and the device is still used
  // below.
  reference_holder hold(&netdev->refcnt);
  for (size_t i = 0; i < configurator_count(); i++) {
    net_device_configuration* config = &netdev->configs[i];
    // Only unfinished configurations have their result replaced by the cancellation; a finished
    // one keeps its rc, so a success of 0 still counts after closing.
    if (config->rc == NETDEV_CONFIG_INCOMPLETE)
      net_device_configuration_close(config, error(ZECANCELED, MC_NET, NETDEV_MODULE));
    else
      interface_close(&config->job, error(ZECANCELED, MC_NET, NETDEV_MODULE));
  }
  list_del(&netdev->open_list);
  netdev->state &= ~NETDEV_OPEN;
  net_device_notify_watchers(netdev);
  netdev->op->close(netdev);
  // Flushing follows the driver's close so that buffers still queued at that point are freed too.
  net_device_transmit_flush(netdev);
  net_device_receive_flush(netdev);
}

// Also the way a link comes up, with rc 0. It ends any block and notifies even when rc is
// unchanged.
void net_device_link_error(net_device* netdev, int rc) {
  retry_timer_stop(&netdev->link_block);
  netdev->link_rc = rc;
  net_device_notify_watchers(netdev);
}

// Leaves a more specific error in place, and a link already down causes no second notification.
void net_device_link_down(net_device* netdev) {
  if (netdev->link_rc == 0 || netdev->link_rc == NETDEV_LINK_UNKNOWN)
    net_device_link_error(netdev, NETDEV_LINK_DOWN);
}

// The running timer is itself the block, which is why its expiry handler has nothing to do;
// link_rc stays untouched.
void net_device_link_block(net_device* netdev, uint64_t timeout) {
  retry_timer_start_fixed(&netdev->link_block, timeout);
}

void net_device_link_unblock(net_device* netdev) { retry_timer_stop(&netdev->link_block); }

bool net_device_link_blocked(const net_device* netdev) {
  return retry_timer_running(&netdev->link_block);
}

bool net_device_link_ok(const net_device* netdev) {
  return netdev->link_rc == 0 && !net_device_link_blocked(netdev);
}

// The enabled bit records the request even when the driver has no irq operation or interrupts are
// unsupported.
void net_device_irq(net_device* netdev, int enable) {
  if (netdev->op->irq && !(netdev->state & NETDEV_IRQ_UNSUPPORTED))
    netdev->op->irq(netdev, enable);
  if (enable)
    netdev->state |= NETDEV_IRQ_ENABLED;
  else
    netdev->state &= ~NETDEV_IRQ_ENABLED;
}

// --- Lookups ---

net_device* net_device_last_opened() {
  if (list_empty(&open_net_devices)) return nullptr;
  return list_entry(open_net_devices.next, net_device, open_list);
}

net_device* net_device_find(const char* name) {
  // An alias for the latest opened device, resolved before real names and null when none is open.
  if (strcmp(name, "netX") == 0) return net_device_last_opened();
  list_for_each_entry(netdev, &net_devices, net_device, list)
    if (strcmp(netdev->name, name) == 0) return netdev;
  return nullptr;
}

net_device* net_device_find_by_index(uint32_t index) {
  list_for_each_entry(netdev, &net_devices, net_device, list)
    if (netdev->index == index) return netdev;
  return nullptr;
}

// The first registered match wins, which matters because devices on the same dev may share an
// address.
net_device* net_device_find_by_link_address(const link_layer_protocol* ll_protocol,
                                            const void* ll_addr) {
  list_for_each_entry(netdev, &net_devices, net_device, list) {
    if (netdev->ll_protocol == ll_protocol &&
        memcmp(netdev->ll_addr, ll_addr, ll_protocol->ll_addr_len) == 0)
      return netdev;
  }
  return nullptr;
}

void net_device_reset_for_test() {
  list_init(&net_devices);
  list_init(&open_net_devices);
  net_device_counter = 0;
}

}  // namespace zuvo
