// Commands that run one payload per network interface: on each named
// device, or on every registered device when no name is given.
#pragma once

#include "net/netdevice.h"
#include "shell/options.h"

namespace zuvo {

constexpr uint32_t IFCMD_MODULE = 29;
constexpr int32_t IFCMD_ENODEV = error(ZENODEV, MC_OTHER, IFCMD_MODULE);

struct interface_command_descriptor {
  command_descriptor cmd;
  int (*payload)(net_device* netdev, void* opts);
  int stop_on_first_success;
};

template <auto P>
struct interface_payload_thunk;
template <typename T, int (*P)(net_device*, T*)>
struct interface_payload_thunk<P> {
  static int call(net_device* netdev, void* opts) { return P(netdev, static_cast<T*>(opts)); }
};

// Descriptor for a command taking "[<interface>...]" after its options.
#define IFCOMMAND_DESC(record, opts, payload_fn, stop)                                       \
  ::zuvo::interface_command_descriptor{                                                     \
      COMMAND_DESC(record, opts, 0, MAX_ARGUMENTS, "[<interface>...]"),                     \
      &::zuvo::interface_payload_thunk<&payload_fn>::call, stop}
#define IFCOMMAND_DESC_NO_OPTIONS(payload_fn, stop)                                          \
  ::zuvo::interface_command_descriptor{                                                     \
      COMMAND_DESC_NO_OPTIONS(0, MAX_ARGUMENTS, "[<interface>...]"),                         \
      &::zuvo::interface_payload_thunk<&payload_fn>::call, stop}

// Parses the options, then runs the payload on each named device in order
// (an unknown name is reported and the walk goes on) or on every registered
// device. Returns the last payload's status, or 0 at the first success when
// the descriptor stops there.
int interface_command_run(int argc, char** argv, const interface_command_descriptor* ifcmd);

}  // namespace zuvo
