// Net devices and configurators as command arguments.
#pragma once

#include "net/netdevice.h"

namespace zuvo {

// A device by name; "netX" is the device opened most recently.
int option_parse_net_device(char* text, net_device** netdev);
// A configurator by name ("dhcp", "ipv6", ...).
int option_parse_configurator(char* text, const net_device_configurator** configurator);

}  // namespace zuvo
