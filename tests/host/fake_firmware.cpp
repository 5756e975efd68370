// Fake firmware handle database.
#include "tests/host/fake_firmware.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/uefi/efi_init.h"
#include "platform/uefi/efi_path.h"

using namespace zuvo;

namespace zuvo_test {

// Runs a small in-memory handle database behind a real boot-services table, so driver-model code
// can bind, open and unbind on the host. The constructor points the table at the functions here,
// and they reach their database through the one `current` pointer, so the latest fake_firmware
// built is the one that answers. Handles hold protocol records and those hold open records;
// connect and disconnect call the drivers' own Driver Binding and judge by the open records and
// the `started` set. The bus-driver model at the end goes through the same table, so its opens and
// closes are what disconnect later sees.
static fake_firmware* current = nullptr;
fake_firmware* current_fake_firmware() { return current; }

// Compares addresses and does not follow `handle`, so a null or unknown handle simply gives null.
static fake_handle* handle_rec(efi_handle handle) {
  for (auto& h : current->handles)
    if (h.get() == handle) return h.get();
  return nullptr;
}

// The result points into the handle's protocol vector. Installing or uninstalling on that handle
// can move or destroy the record, so look it up again after a call that may do either.
fake_protocol* fake_firmware::find(efi_handle handle, const efi_guid& guid) {
  fake_handle* h = handle_rec(handle);
  if (!h) return nullptr;
  for (auto& p : h->protocols)
    if (efi_guid_equal(&p.guid, &guid)) return &p;
  return nullptr;
}

// The number is the handle's place in creation order. Handles are not taken out of the list here,
// even when their protocols are gone, so "h3" means the same handle throughout a log. Null gives
// "-", an unknown handle "?".
std::string fake_firmware::name(efi_handle handle) {
  for (size_t i = 0; i < handles.size(); i++)
    if (handles[i].get() == handle) return "h" + std::to_string(i);
  return handle ? "?" : "-";
}

// Grants or denies an open by the records already on the protocol. Only by-driver opens compete;
// other kinds are recorded without a check, so repeated opens leave repeated records.
static efi_status EFIAPI f_open_protocol(efi_handle handle, const efi_guid* guid, void** iface,
                                         efi_handle agent, efi_handle controller, uint32_t attr) {
  fake_protocol* p = current->find(handle, *guid);
  if (!p) {
    if (iface) *iface = nullptr;
    return EFI_UNSUPPORTED;
  }
  // A test asks only whether the protocol is there: it leaves no open record to close, and `iface`
  // is not written.
  if (attr & EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  if (attr & EFI_OPEN_PROTOCOL_BY_DRIVER) {
    // An exclusive open first tries to stop the other drivers holding the
    // protocol; it is denied when one of them does not let go.
    if (attr & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
      // The agents are copied out first because disconnecting them runs their stop functions,
      // which erase entries from the very list being walked.
      std::vector<efi_handle> others;
      for (auto& o : p->opens)
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent != agent)
          others.push_back(o.agent);
      // The result is not looked at: a driver that refused still has its record, and the scan
      // below denies the open because of it.
      for (efi_handle other : others) current->fw.bs.disconnect_controller(handle, other, nullptr);
      // Stopping a driver may have removed the protocol or moved its record, so the earlier
      // pointer cannot be used again.
      p = current->find(handle, *guid);
      if (!p) return EFI_UNSUPPORTED;
    }
    // The first by-driver record decides. The same agent asking twice gets ALREADY_STARTED,
    // another agent ACCESS_DENIED, and neither adds a record.
    for (auto& o : p->opens) {
      if (!(o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) continue;
      return o.agent == agent ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
    }
  }
  p->opens.push_back({agent, controller, attr});
  if (iface) *iface = p->iface;
  return EFI_SUCCESS;
}

// Drops one record, the first whose agent and controller both match; attributes play no part. A
// bus driver thus needs one close with the controller itself and another for each child, since
// those records differ in their controller field.
static efi_status EFIAPI f_close_protocol(efi_handle handle, const efi_guid* guid,
                                          efi_handle agent, efi_handle controller) {
  fake_protocol* p = current->find(handle, *guid);
  if (!p) return EFI_NOT_FOUND;
  for (auto it = p->opens.begin(); it != p->opens.end(); ++it) {
    if (it->agent == agent && it->controller == controller) {
      // The erase invalidates the iterator, so the function has to return here and not go on with
      // the loop.
      p->opens.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Copies a list into a malloc'd buffer that the caller then owns, and counts it in pool_allocs. An
// empty list still gets room for one element, so the caller has a real pointer to free even when
// the count is 0. The memory is raw, so T must be a plain type such as a handle, pointer or struct
// of them.
template <typename T>
static T* copy_out(const std::vector<T>& v) {
  T* buf = static_cast<T*>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
  std::copy(v.begin(), v.end(), buf);
  current->fw.pool_allocs++;
  return buf;
}

// Gives handles in creation order. The GUID is read only when the search is not for all handles,
// so it may be null in that case; any other search type is treated as a search by protocol.
static efi_status EFIAPI f_locate_handle_buffer(efi_locate_search_type type, const efi_guid* guid,
                                                void*, uint64_t* count, efi_handle** buffer) {
  std::vector<efi_handle> found;
  for (auto& h : current->handles)
    if (type == EFI_ALL_HANDLES || current->has(h.get(), *guid)) found.push_back(h.get());
  // No match is an error, not an empty list, and count and buffer are then left as they were.
  if (found.empty()) return EFI_NOT_FOUND;
  *count = found.size();
  *buffer = copy_out(found);
  return EFI_SUCCESS;
}

// With several carriers of the protocol, the handle created first wins.
static efi_status EFIAPI f_locate_protocol(const efi_guid* guid, void*, void** iface) {
  for (auto& h : current->handles) {
    if (fake_protocol* p = current->find(h.get(), *guid)) {
      *iface = p->iface;
      return EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return EFI_NOT_FOUND;
}

// Finds the handle that carries `guid` and whose device path is the longest leading part of *path,
// then moves *path past that part. With 6-byte nodes and a wanted path of two nodes, a handle
// matching just the first is chosen with best = 6 and *path left at the second node; a handle
// matching both wins with 12 and leaves *path at the end node.
static efi_status EFIAPI f_locate_device_path(const efi_guid* guid, efi_device_path_protocol** path,
                                              efi_handle* device) {
  size_t best = 0;
  efi_handle found = nullptr;
  size_t want = efi_path_len(*path);
  for (auto& h : current->handles) {
    fake_protocol* dp = current->find(h.get(), efi_device_path_protocol_guid);
    if (!dp || !current->has(h.get(), *guid)) continue;
    size_t len = efi_path_len(static_cast<efi_device_path_protocol*>(dp->iface));
    // The length test comes first so that memcmp stays within the wanted path. The end node is not
    // part of the length, otherwise a parent's path could not match as a prefix.
    if (len > want || std::memcmp(dp->iface, *path, len) != 0) continue;
    // The strict comparison keeps the earlier handle on equal lengths, while the `!found` test
    // lets even a path of length 0 be accepted as a first match.
    if (!found || len > best) {
      found = h.get();
      best = len;
    }
  }
  if (!found) return EFI_NOT_FOUND;
  *device = found;
  *path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + best);
  return EFI_SUCCESS;
}

// The array belongs to the caller, but its entries point at the GUIDs inside the handle's own
// records, so they hold only until protocols are installed on or removed from that handle.
static efi_status EFIAPI f_protocols_per_handle(efi_handle handle, efi_guid*** protocols,
                                                uint64_t* count) {
  fake_handle* h = handle_rec(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  std::vector<efi_guid*> guids;
  for (auto& p : h->protocols) guids.push_back(&p.guid);
  *count = guids.size();
  *protocols = copy_out(guids);
  return EFI_SUCCESS;
}

// Repeated opens are not merged: two equal records come back as two entries, each with an open
// count of 1. A protocol nobody has open succeeds with count 0 and a buffer that still has to be
// freed.
static efi_status EFIAPI f_open_protocol_information(efi_handle handle, const efi_guid* guid,
                                                     efi_open_protocol_information_entry** entries,
                                                     uint64_t* count) {
  fake_protocol* p = current->find(handle, *guid);
  if (!p) return EFI_NOT_FOUND;
  std::vector<efi_open_protocol_information_entry> v;
  for (auto& o : p->opens) v.push_back({o.agent, o.controller, o.attributes, 1});
  *count = v.size();
  *entries = copy_out(v);
  return EFI_SUCCESS;
}

// Null means the handle is not a driver, which is how connect and disconnect pick the drivers out
// of the database.
static efi_driver_binding_protocol* binding_of(efi_handle driver) {
  fake_protocol* p = current->find(driver, efi_driver_binding_protocol_guid);
  return p ? static_cast<efi_driver_binding_protocol*>(p->iface) : nullptr;
}

// The child controllers a driver (any driver when null) created under a
// controller: the controllers of its by-child-controller opens there.
static std::vector<efi_handle> children_of(efi_handle controller, efi_handle driver) {
  std::vector<efi_handle> children;
  fake_handle* h = handle_rec(controller);
  if (!h) return children;
  // Looks through all protocols of the controller, as a driver may record its child on more than
  // one of them; the std::find test then keeps that child from being listed twice in the call to
  // stop.
  for (auto& p : h->protocols)
    for (auto& o : p.opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!driver || o.agent == driver) &&
          std::find(children.begin(), children.end(), o.controller) == children.end())
        children.push_back(o.controller);
  return children;
}

// Tries each driver's supported and then start on the controller. The attempt is logged before a
// refusal is checked, so a test sees it either way, and " ours" marks a call that named its
// drivers.
static efi_status EFIAPI f_connect_controller(efi_handle controller, efi_handle* drivers,
                                              efi_device_path_protocol*, uint8_t recursive) {
  current->log.push_back("connect " + current->name(controller) + (drivers ? " ours" : ""));
  if (current->refuse_connect) return EFI_NOT_FOUND;
  std::vector<efi_handle> list;
  if (drivers) {
    // The caller's list has no count; a null handle ends it.
    for (efi_handle* d = drivers; *d; d++) list.push_back(*d);
  } else {
    // Drivers are gathered before any is started, because a start may create a child handle and so
    // grow the vector this loop walks.
    for (auto& h : current->handles)
      if (binding_of(h.get())) list.push_back(h.get());
  }
  bool any = false;
  for (efi_handle d : list) {
    efi_driver_binding_protocol* b = binding_of(d);
    // A pair already in `started` is passed over, so connecting twice does not start a driver
    // twice on one controller.
    if (!b || current->started.count({d, controller})) continue;
    if (b->supported(b, controller, nullptr) == EFI_SUCCESS &&
        b->start(b, controller, nullptr) == EFI_SUCCESS) {
      // Remembered apart from the open records, so that disconnect also stops a driver that
      // started without a by-driver open.
      current->started.insert({d, controller});
      any = true;
    }
  }
  // A recursive connect goes on with every driver on the children.
  if (recursive)
    for (efi_handle child : children_of(controller, nullptr))
      f_connect_controller(child, nullptr, nullptr, 1);
  // Only drivers newly started on this controller count. If they were all running already, or only
  // the recursion into the children started something, the answer is NOT_FOUND.
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Finds drivers that took the controller by a direct call to start, as fake_bus_driver::bind does,
// and so have no entry in `started`.
static bool opened_by_driver(efi_handle controller, efi_handle driver) {
  fake_handle* h = handle_rec(controller);
  if (!h) return false;
  for (auto& p : h->protocols)
    for (auto& o : p.opens)
      if (o.agent == driver && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) return true;
  return false;
}

// As the firmware does it: each driver managing the controller (all, or the
// one named) is asked first to destroy its children, and only then to stop
// on the controller itself. Success when no driver manages the controller
// or at least one stopped; NOT_FOUND when none of them stopped.
static efi_status EFIAPI f_disconnect_controller(efi_handle controller, efi_handle driver,
                                                 efi_handle) {
  current->log.push_back("disconnect " + current->name(controller) + " " + current->name(driver));
  // The list is completed before the first stop runs, since stopping a driver can change the
  // database.
  std::vector<efi_handle> drivers;
  for (auto& h : current->handles)
    if (binding_of(h.get()) && (!driver || driver == h.get())) drivers.push_back(h.get());
  int managing = 0, stopped = 0;
  for (efi_handle d : drivers) {
    // Either sign is enough: an entry from connect, or a by-driver open from a driver that was
    // started directly.
    bool managed = current->started.count({d, controller}) || opened_by_driver(controller, d);
    if (!managed) continue;
    managing++;
    efi_driver_binding_protocol* b = binding_of(d);
    // Children are collected for this driver alone. If it refuses to destroy them, it is not asked
    // to leave the controller, keeps its opens and does not count as stopped.
    std::vector<efi_handle> children = children_of(controller, d);
    if (!children.empty() &&
        b->stop(b, controller, children.size(), children.data()) != EFI_SUCCESS)
      continue;
    // A child count of 0 is what tells stop to release the controller itself.
    if (b->stop(b, controller, 0, nullptr) != EFI_SUCCESS) continue;
    current->started.erase({d, controller});
    stopped++;
  }
  // With two managing drivers and one stopped the call succeeds; with one managing and none
  // stopped it gives NOT_FOUND; with none managing there was nothing to do, which is success.
  return managing && !stopped ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The bytes of a device path, its end node included.
static std::string path_bytes(const void* path) {
  auto* p = static_cast<const uint8_t*>(path);
  size_t len = 0;
  for (;;) {
    // The node length is little-endian in the third and fourth bytes, so 06 00 is a step of 6.
    size_t node = p[len + 2] | p[len + 3] << 8;
    // A length under 4 is shorter than the node header, and a length of 0 would keep the loop in
    // place for ever, so such a node ends the path too. One 6-byte node plus the end node gives 10
    // bytes.
    if (p[len] == 0x7f || node < 4) return std::string(reinterpret_cast<const char*>(p), len + 4);
    len += node;
  }
}

// Another handle already carrying exactly this device path.
static bool path_taken(const void* path) {
  // The end node takes part in the comparison, so a parent's path does not equal its child's
  // longer one.
  std::string bytes = path_bytes(path);
  for (auto& h : current->handles)
    for (auto& p : h->protocols)
      if (efi_guid_equal(&p.guid, &efi_device_path_protocol_guid) && p.iface &&
          path_bytes(p.iface) == bytes)
        return true;
  return false;
}

// Takes GUID and interface pairs up to a null GUID. The arguments are walked twice: the first pass
// only checks, so a repeated device path is refused before a handle is made. EFIAPI functions use
// the Microsoft calling convention, hence the ms_va builtins.
static efi_status EFIAPI f_install_multiple(efi_handle* handle, ...) {
  // A result forced by the test comes back before anything is changed or logged.
  if (current->install_result != EFI_SUCCESS) return current->install_result;
  // As the firmware does: a new handle may not repeat a device path.
  __builtin_ms_va_list scan;
  __builtin_ms_va_start(scan, handle);
  for (;;) {
    auto* guid = __builtin_va_arg(scan, const efi_guid*);
    if (!guid) break;
    void* iface = __builtin_va_arg(scan, void*);
    if (!*handle && efi_guid_equal(guid, &efi_device_path_protocol_guid) && iface &&
        path_taken(iface)) {
      __builtin_ms_va_end(scan);
      return EFI_ALREADY_STARTED;
    }
  }
  __builtin_ms_va_end(scan);
  // Only now is a new handle created, and it is written back through `handle` for the caller.
  if (!*handle) *handle = current->add_handle();
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  for (;;) {
    auto* guid = __builtin_va_arg(ap, const efi_guid*);
    if (!guid) break;
    void* iface = __builtin_va_arg(ap, void*);
    // Catches a GUID the handle already carries as well as one given twice in this call. find()
    // stops at the first match, so a second record would stay hidden behind it.
    if (current->find(*handle, *guid)) {
      __builtin_ms_va_end(ap);
      return EFI_INVALID_PARAMETER;
    }
    current->install(*handle, *guid, iface);
  }
  __builtin_ms_va_end(ap);
  current->log.push_back("install " + current->name(*handle));
  return EFI_SUCCESS;
}

// Checks all pairs for by-driver holders before removing any, so a refusal leaves the handle as it
// was.
static efi_status EFIAPI f_uninstall_multiple(efi_handle handle, ...) {
  fake_handle* h = handle_rec(handle);
  if (!h) return EFI_INVALID_PARAMETER;
  // A protocol some driver still holds by-driver is not given up (the
  // firmware would ask that driver to stop first).
  __builtin_ms_va_list scan;
  __builtin_ms_va_start(scan, handle);
  for (;;) {
    auto* guid = __builtin_va_arg(scan, const efi_guid*);
    if (!guid) break;
    // The interface is not needed here but must be taken, or the next argument would be read as a
    // GUID.
    __builtin_va_arg(scan, void*);
    fake_protocol* p = current->find(handle, *guid);
    // A GUID that is absent is no reason to refuse; the second pass reports it.
    if (!p) continue;
    for (auto& o : p->opens) {
      if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        __builtin_ms_va_end(scan);
        current->log.push_back("uninstall refused " + current->name(handle));
        return EFI_ACCESS_DENIED;
      }
    }
  }
  __builtin_ms_va_end(scan);
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  efi_status status = EFI_SUCCESS;
  for (;;) {
    auto* guid = __builtin_va_arg(ap, const efi_guid*);
    if (!guid) break;
    void* iface = __builtin_va_arg(ap, void*);
    // Both GUID and interface must match, so a caller cannot remove another owner's instance by
    // naming the GUID alone.
    auto it = std::find_if(h->protocols.begin(), h->protocols.end(), [&](fake_protocol& p) {
      return efi_guid_equal(&p.guid, guid) && p.iface == iface;
    });
    if (it == h->protocols.end()) {
      status = EFI_INVALID_PARAMETER;
      continue;
    }
    // The open records go with the protocol. The handle itself stays in the database even when
    // this was its last one.
    h->protocols.erase(it);
  }
  __builtin_ms_va_end(ap);
  current->log.push_back("uninstall " + current->name(handle));
  return status;
}

// Only logs and gives the result set by the test; the image's handle and protocols stay in place.
static efi_status EFIAPI f_unload_image(efi_handle image) {
  current->log.push_back("unload " + current->name(image));
  return current->unload_result;
}

static efi_status EFIAPI f_signal_event(efi_event) {
  current->signals++;
  return EFI_SUCCESS;
}

// Timers run on the firmware's clock; any other event is taken as signalled.
static efi_status EFIAPI f_check_event(efi_event event) {
  // A null event is not ready, while one that `fw` has no record of passes as signalled, so code
  // polling it goes on at once.
  fake_event* e = current->fw.event(event);
  if (e && (e->type & EVT_TIMER)) return fake_efi_check_event(event);
  return event ? EFI_SUCCESS : EFI_NOT_READY;
}

// The handle is the address of the record. Each record has its own allocation, so that address
// holds while the vector grows.
efi_handle fake_firmware::add_handle() {
  handles.push_back(std::make_unique<fake_handle>());
  return handles.back().get();
}

// The handle must already be in the current database. Duplicates are not checked here, and adding
// a record may move the others on this handle.
void fake_firmware::install(efi_handle handle, const efi_guid& guid, void* iface) {
  handle_rec(handle)->protocols.push_back({guid, iface, {}});
}

// Different values of n give different paths, which prefix and duplicate checks rely on. The
// protocol keeps a raw pointer to the bytes, so paths_ has to own them for as long as the handle
// is used.
efi_handle fake_firmware::add_device(uint8_t n) {
  paths_.push_back({0x01, 0x01, 0x06, 0x00, n, 0x00, 0x7f, 0xff, 0x04, 0x00});
  efi_handle h = add_handle();
  install(h, efi_device_path_protocol_guid, paths_.back().data());
  return h;
}

// The parent must carry a device path. Its nodes are copied without the end node and the new node
// and end are added: a one-node parent of 6 bytes gives a child of 6 + 6 + 4 = 16, so locating the
// child's path also matches the parent as a prefix.
efi_handle fake_firmware::add_child_device(efi_handle parent, uint8_t n) {
  auto* path = static_cast<uint8_t*>(find(parent, efi_device_path_protocol_guid)->iface);
  size_t len = efi_path_len(reinterpret_cast<efi_device_path_protocol*>(path));
  std::vector<uint8_t> child(path, path + len);  // without the end node
  child.insert(child.end(), {0x01, 0x01, 0x06, 0x00, n, 0x00, 0x7f, 0xff, 0x04, 0x00});
  paths_.push_back(child);
  efi_handle h = add_handle();
  install(h, efi_device_path_protocol_guid, paths_.back().data());
  return h;
}

fake_firmware::fake_firmware() {
  // Has to come first: install(), called further down, finds its handle through `current`.
  current = this;
  paths_.reserve(64);
  efi_boot_services& bs = fw.bs;
  bs.open_protocol = f_open_protocol;
  bs.close_protocol = f_close_protocol;
  bs.locate_handle_buffer = f_locate_handle_buffer;
  bs.locate_protocol = f_locate_protocol;
  bs.locate_device_path = f_locate_device_path;
  bs.protocols_per_handle = f_protocols_per_handle;
  bs.open_protocol_information = f_open_protocol_information;
  bs.connect_controller = f_connect_controller;
  bs.disconnect_controller = f_disconnect_controller;
  bs.install_multiple_protocol_interfaces = f_install_multiple;
  bs.uninstall_multiple_protocol_interfaces = f_uninstall_multiple;
  bs.unload_image = f_unload_image;
  bs.check_event = f_check_event;
  bs.signal_event = f_signal_event;
  // Created first, so in logs the image is h0 and the loading device h1; handles made by a test
  // start at h2.
  image = add_handle();
  install(image, efi_loaded_image_protocol_guid, &fw.loaded_image);
  loading = add_device(0xee);
  fw.loaded_image.device_handle = loading;
}

fake_firmware::~fake_firmware() {
  // If a newer fake_firmware has taken over, its pointer is left alone.
  if (current == this) current = nullptr;
}

efi_status fake_firmware::init() { return efi_environment_init(image, &fw.systab); }

// The bus-driver model.

static fake_bus_driver* owner_of(efi_driver_binding_protocol* self) {
  return reinterpret_cast<fake_bus_driver::binding*>(self)->owner;
}

// Counting an absent protocol as taken lets both supported functions answer with a single test.
static bool opened_by_any_driver(efi_handle handle, const efi_guid& guid) {
  fake_protocol* p = current->find(handle, guid);
  if (!p) return true;  // absent: nothing to bind
  for (auto& o : p->opens)
    if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return true;
  return false;
}

static efi_status EFIAPI bus_supported(efi_driver_binding_protocol* self, efi_handle controller,
                                       efi_device_path_protocol*) {
  return opened_by_any_driver(controller, owner_of(self)->parent) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Claims the controller first, so when another driver holds it no child is created.
static efi_status EFIAPI bus_start(efi_driver_binding_protocol* self, efi_handle controller,
                                   efi_device_path_protocol*) {
  fake_bus_driver* d = owner_of(self);
  efi_boot_services& bs = d->fwr.fw.bs;
  void* iface = nullptr;
  efi_status status = bs.open_protocol(controller, &d->parent, &iface, d->bus_handle, controller,
                                       EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (status != EFI_SUCCESS) return status;
  // The counter gives each child a new node value, 0x40 and then 0x41, so a child made after a
  // rebind does not repeat the path of the earlier one.
  d->child = d->fwr.add_child_device(controller, static_cast<uint8_t>(0x40 + d->children_made++));
  d->fwr.install(d->child, d->child_protocol, &d->iface);
  // This record, with the child as its controller, is what children_of reads; without it
  // disconnect would not ask for the child to be destroyed.
  return bs.open_protocol(controller, &d->parent, &iface, d->bus_handle, d->child,
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

// Called in two steps by disconnect: first with the children, then with a count of 0 to give up
// the by-driver open.
static efi_status EFIAPI bus_stop(efi_driver_binding_protocol* self, efi_handle controller,
                                  uint64_t count, efi_handle* children) {
  fake_bus_driver* d = owner_of(self);
  efi_boot_services& bs = d->fwr.fw.bs;
  if (!count) return bs.close_protocol(controller, &d->parent, d->bus_handle, controller);
  // The stack driver has to be stopped on the child before this succeeds. Until then disconnect
  // gets no further with this driver and the controller stays held.
  if (d->started) return EFI_DEVICE_ERROR;  // the interface is still in use
  for (uint64_t i = 0; i < count; i++) {
    bs.close_protocol(controller, &d->parent, d->bus_handle, children[i]);
    // Only the protocols go; the record stays, so `child` and other copies of the handle still
    // point at valid memory.
    handle_rec(children[i])->protocols.clear();  // the child is destroyed
  }
  return EFI_SUCCESS;
}

static efi_status EFIAPI stack_supported(efi_driver_binding_protocol* self, efi_handle controller,
                                         efi_device_path_protocol*) {
  return opened_by_any_driver(controller, owner_of(self)->child_protocol) ? EFI_UNSUPPORTED
                                                                          : EFI_SUCCESS;
}

static efi_status EFIAPI stack_start(efi_driver_binding_protocol* self, efi_handle controller,
                                     efi_device_path_protocol*) {
  fake_bus_driver* d = owner_of(self);
  void* iface = nullptr;
  efi_status status = d->fwr.fw.bs.open_protocol(controller, &d->child_protocol, &iface,
                                                 d->stack_handle, controller,
                                                 EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Set only when the open succeeded, since from here on bus_stop refuses to destroy the child.
  if (status == EFI_SUCCESS) d->started = true;
  return status;
}

static efi_status EFIAPI stack_stop(efi_driver_binding_protocol* self, efi_handle controller,
                                    uint64_t, efi_handle*) {
  fake_bus_driver* d = owner_of(self);
  // Cleared whatever the close returns, which lets the bus driver destroy its child from now on.
  d->started = false;
  return d->fwr.fw.bs.close_protocol(controller, &d->child_protocol, d->stack_handle, controller);
}

// The database keeps the addresses of `bus`, `stack` and `iface`, and the bindings keep `this`, so
// the object must stay where it is for as long as the firmware is used.
fake_bus_driver::fake_bus_driver(fake_firmware& fwr, const efi_guid& parent,
                                 const efi_guid& child_protocol)
    : fwr(fwr), parent(parent), child_protocol(child_protocol) {
  // Two handles give the two drivers separate agents, so the open records tell which of them holds
  // what.
  bus_handle = fwr.add_handle();
  stack_handle = fwr.add_handle();
  bus = {{bus_supported, bus_start, bus_stop, 0x10, bus_handle, bus_handle}, this};
  stack = {{stack_supported, stack_start, stack_stop, 0x10, stack_handle, stack_handle}, this};
  fwr.install(bus_handle, efi_driver_binding_protocol_guid, &bus.protocol);
  fwr.install(stack_handle, efi_driver_binding_protocol_guid, &stack.protocol);
}

// Calls start directly, so nothing enters `started` and disconnect finds the drivers by their
// opens. The order matters: the bus driver's start sets the `child` that the stack driver then
// binds.
void fake_bus_driver::bind(efi_handle controller) {
  bus.protocol.start(&bus.protocol, controller, nullptr);
  stack.protocol.start(&stack.protocol, child, nullptr);
}

bool fake_bus_driver::holds(efi_handle controller) {
  fake_protocol* p = fwr.find(controller, parent);
  if (!p) return false;
  // A by-child open is not enough: the record must name the controller itself and be by-driver,
  // which is the one bus_stop closes last.
  for (auto& o : p->opens)
    if (o.agent == bus_handle && o.controller == controller &&
        (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER))
      return true;
  return false;
}

}  // namespace zuvo_test
