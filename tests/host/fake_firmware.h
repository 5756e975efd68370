// A fake firmware handle database for host tests of driver-model code:
// handles carrying protocols, open records, locate services, connect and
// disconnect that call the drivers' Driver Binding, and install/uninstall.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/uefi/efi_proto_driver.h"
#include "tests/host/fake_efi.h"

namespace zuvo_test {

struct fake_open {
  zuvo::efi_handle agent;
  zuvo::efi_handle controller;
  uint32_t attributes;
};

struct fake_protocol {
  zuvo::efi_guid guid;
  void* iface;
  std::vector<fake_open> opens;
};

struct fake_handle {
  std::vector<fake_protocol> protocols;
};

struct fake_firmware {
  fake_efi fw;
  std::vector<std::unique_ptr<fake_handle>> handles;
  zuvo::efi_handle image = nullptr;    // the system's image handle
  zuvo::efi_handle loading = nullptr;  // the loading device's handle
  bool refuse_connect = false;
  zuvo::efi_status unload_result = zuvo::EFI_UNSUPPORTED;
  zuvo::efi_status install_result = zuvo::EFI_SUCCESS;
  std::set<std::pair<zuvo::efi_handle, zuvo::efi_handle>> started;  // driver, controller
  std::vector<std::string> log;
  int signals = 0;  // SignalEvent calls

  fake_firmware();
  ~fake_firmware();

  zuvo::efi_handle add_handle();
  void install(zuvo::efi_handle handle, const zuvo::efi_guid& guid, void* iface);
  // A handle with a one-node device path (hardware node, value n).
  zuvo::efi_handle add_device(uint8_t n);
  // A handle whose device path is `parent`'s path plus one hardware node (value n).
  zuvo::efi_handle add_child_device(zuvo::efi_handle parent, uint8_t n);
  fake_protocol* find(zuvo::efi_handle handle, const zuvo::efi_guid& guid);
  bool has(zuvo::efi_handle handle, const zuvo::efi_guid& guid) { return find(handle, guid); }
  // Runs efi_environment_init against this firmware.
  zuvo::efi_status init();
  // Short name of a handle for the log ("h3").
  std::string name(zuvo::efi_handle handle);

 private:
  std::vector<std::vector<uint8_t>> paths_;
};

fake_firmware* current_fake_firmware();

// A firmware network driver built as a bus driver with a child, the way
// firmware drives a paravirtual NIC: the bus driver opens `parent` on the
// controller by driver and creates one child carrying `child_protocol`
// (with `parent` opened by child controller); a stack driver binds the child
// and starts the interface. Like such a firmware driver, the bus driver
// refuses to destroy its child while the interface is started.
struct fake_bus_driver {
  struct binding {
    zuvo::efi_driver_binding_protocol protocol;  // first: the firmware passes its address
    fake_bus_driver* owner;
  };
  fake_firmware& fwr;
  zuvo::efi_guid parent;
  zuvo::efi_guid child_protocol;
  binding bus{}, stack{};
  zuvo::efi_handle bus_handle = nullptr, stack_handle = nullptr;
  zuvo::efi_handle child = nullptr;  // the latest child made
  int children_made = 0;
  bool started = false;  // the stack holds the child's interface started
  int iface = 0;

  fake_bus_driver(fake_firmware& fwr, const zuvo::efi_guid& parent,
                  const zuvo::efi_guid& child_protocol);
  // Binds both drivers to `controller`, as the firmware's connect at boot does.
  void bind(zuvo::efi_handle controller);
  // Whether the bus driver holds `controller`.
  bool holds(zuvo::efi_handle controller);
};

}  // namespace zuvo_test
