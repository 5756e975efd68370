// Net devices and configurators as command arguments.
#include "shell/net_options.h"

#include "core/errors.h"
#include "core/lib/stdio.h"
#include "shell/options.h"

namespace zuvo {

// Turns a name into a pointer through a lookup, which is stored even when it is null; a miss
// prints the name and returns an error.
int option_parse_net_device(char* text, net_device** netdev) {
  *netdev = net_device_find(text);
  if (!*netdev) {
    printf("\"%s\": no such network device\n", text);
    return error(ZENODEV, MC_CORE, OPTIONS_MODULE);
  }
  return 0;
}

// Works like the device parser, but a miss counts as not supported.
int option_parse_configurator(char* text, const net_device_configurator** configurator) {
  *configurator = net_device_configurator_find(text);
  if (!*configurator) {
    printf("\"%s\": no such configurator\n", text);
    return error(ZENOTSUP, MC_CORE, OPTIONS_MODULE);
  }
  return 0;
}

}  // namespace zuvo
