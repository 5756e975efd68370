// Net-device settings blocks and the "netX" block.
#pragma once

#include "net/netdevice.h"

namespace zuvo {

constexpr uint32_t NETDEV_SETTINGS_MODULE = 20;

// One read-only or overridable fact of every device (collected table).
struct netdev_setting_row {
  const setting* setting;
  int (*fetch)(net_device* netdev, void* data, size_t len);
  int (*store)(net_device* netdev, const void* data, size_t len);  // none: read-only
};
ZT_DECLARE(const netdev_setting_row, netdev_setting_rows);
#define NETDEV_SETTING(var, key, ...)                                             \
  constinit const ::zuvo::netdev_setting_row var = {__VA_ARGS__};                 \
  ZT_ENTRY(netdev_setting_rows, key, var)

extern const settings_operations netdev_settings_operations;
extern generic_settings netx_generic_settings;

// Prepares a new device's settings block (its reference count is the device's).
void netdev_settings_setup(net_device* netdev);
int netdev_settings_apply();

}  // namespace zuvo
