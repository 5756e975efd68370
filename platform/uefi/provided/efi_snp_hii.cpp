// The setup form of the system's net devices and its Config Access.
// Configuration strings are "&"-separated name=value elements; setting
// values travel as the text's characters, each as four hexadecimal digits.
#include "platform/uefi/provided/efi_snp_hii.h"

#include "core/errors.h"
#include "core/lib/stdlib.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/random.h"
#include "core/settings/settings.h"
#include "net/netdevice.h"
#include "net/protocol.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/provided/efi_ifr.h"
#include "platform/uefi/efi_init.h"
#include "platform/uefi/provided/efi_null.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/provided/efi_snp.h"
#include "platform/uefi/efi_strings.h"

namespace zuvo {

// Shows a net device's details and stored settings in the firmware's setup screens and lets the
// settings be changed there. efi_snp_hii_install builds the form, publishes it on a new handle
// below the device's and adds Config Access; efi_snp_hii_uninstall withdraws them. Reads arrive at
// hii_extract_config and writes at hii_route_config; both split their string with each_element and
// look the names up as settings for the device's "nvo" block. The form uses the same setting names
// for its variables, which ties it to these two methods. Installing needs efi_hii_database to be
// set.
constinit void* efi_hii_database = nullptr;
EFI_REQUEST_PROTOCOL(efi_hii_database_request, ZT_EFIPROTO_HII_DATABASE,
                     efi_hii_database_protocol_guid, &efi_hii_database);

namespace {

constexpr uint32_t MOD = EFI_MODULE_SNP;
constexpr const char PRODUCT[] = "Zuvo";
constexpr const char VERSION[] = "1.0.0+";
// A value takes four hexadecimal digits per character, so each_element allows it 4 * 512 = 2048
// characters on the wire.
constexpr size_t ELEMENT_MAX = 512;  // longest name or value handled, in characters

inline constexpr efi_guid class_network = {
    0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
inline constexpr efi_guid class_subclass = {
    0x5c8e9746, 0xa5f7, 0x4593, {0xaf, 0x1f, 0x66, 0xa8, 0x2a, 0xa1, 0x9c, 0xb1}};

efi_boot_services* bs() { return efi_systab->boot_services; }

efi_hii_database_protocol* hii_db() {
  return static_cast<efi_hii_database_protocol*>(efi_hii_database);
}

efi_snp_device* of_hii(const efi_hii_config_access_protocol* hii) {
  return container_of(const_cast<efi_hii_config_access_protocol*>(hii), efi_snp_device, hii);
}

// Fills all bytes at random, so every form gets fresh identifiers. It writes byte by byte, so the
// target needs no alignment.
void random_guid(void* guid) {
  auto* bytes = static_cast<uint8_t*>(guid);
  for (size_t i = 0; i < sizeof(efi_guid); i++) bytes[i] = static_cast<uint8_t>(random());
}

// Gives null when the device has no such block; callers then offer no settings or refuse named
// ones.
settings_block* nvo_of(efi_snp_device* snpdev) {
  return settings_find_child(&snpdev->netdev->settings.block, "nvo");
}

// Calls `fn` for every setting the block can store, in table order, with
// repeated definitions of one setting taken once.
template <typename F>
int each_storable(settings_block* nvo, F fn) {
  // A repeat is noticed only against the setting just before it, so this relies on equal
  // definitions standing next to each other in the table. A non-zero result from the callback ends
  // the walk.
  const setting* previous = nullptr;
  for_each_table_entry(s, settings) {
    if (!setting_applies_to(nvo, s)) continue;
    if (previous && setting_compare(previous, s) == 0) continue;
    previous = s;
    int rc = fn(s);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- element parsing ----------------------------------------------------

bool is_routing(const char* name) {
  // These elements say which driver and device a string is for and are not settings. Extraction
  // copies them to the results; routing skips them.
  return strcasecmp(name, "GUID") == 0 || strcasecmp(name, "NAME") == 0 ||
         strcasecmp(name, "PATH") == 0;
}

// Narrows `len` characters to 8 bits (low byte of each).
void narrow(const char16_t* from, size_t len, char* to) {
  // Writes len + 1 bytes, so the target needs room for the terminator.
  for (size_t i = 0; i < len; i++) to[i] = static_cast<char>(from[i] & 0xff);
  to[len] = '\0';
}

// Runs `fn(name, value)` for each element of `text`; progress is kept on the
// element being handled and left past a successful element's "&".
template <typename F>
int each_element(const char16_t* text, const char16_t** progress, F fn) {
  const char16_t* p = text;
  if (progress) *progress = p;
  while (*p) {
    const char16_t* end = p;
    const char16_t* equals = nullptr;
    while (*end && *end != u'&') {
      if (*end == u'=') equals = end;
      end++;
    }
    // For "ip=0031&x" the first element has a name length of 2 and a value length of 4. An element
    // without "=" is all name and has an empty value.
    size_t name_len = static_cast<size_t>((equals ? equals : end) - p);
    size_t value_len = equals ? static_cast<size_t>(end - equals - 1) : 0;
    if (name_len > ELEMENT_MAX || value_len > 4 * ELEMENT_MAX)
      return error(ZEINVAL, MC_OTHER, MOD, 1);
    // One block holds both strings, each with its terminator: 2 + 1 + 4 + 1 = 8 bytes for
    // "ip=0031", the value starting at offset 3. It is freed right after the callback, which must
    // not keep either pointer.
    auto* name = static_cast<char*>(heap_malloc(name_len + 1 + value_len + 1));
    if (!name) return error(ZENOMEM, MC_OTHER, MOD, 1);
    char* value = name + name_len + 1;
    narrow(p, name_len, name);
    narrow(equals ? equals + 1 : end, value_len, value);
    int rc = fn(name, value);
    heap_free(name);
    if (rc != 0) return rc;
    // Steps over the separator, or stays on the terminator so that the loop ends.
    p = *end ? end + 1 : end;
    if (progress) *progress = p;
  }
  return 0;
}

// ---- ExtractConfig --------------------------------------------------------

// Results := "<old>&<name>=<value>" as a new pool string.
int append(char16_t** results, const char* name, const char* value) {
  size_t old_len = 0;
  if (*results)
    while ((*results)[old_len]) old_len++;
  size_t name_len = strlen(name), value_len = strlen(value);
  // Adding "b=0032" to "a=0031" needs 6 + 1 + 1 + 1 + 4 = 13 characters, and 14 with the
  // terminator. The first element gets no "&" before it.
  size_t len = old_len + (*results ? 1 : 0) + name_len + 1 + value_len;
  void* fresh = nullptr;
  // Pool memory, because the string is handed to the firmware's caller, who frees it with the
  // firmware's own call. If this fails the old string stays in place for hii_extract_config to
  // free.
  if (efi_is_error(bs()->allocate_pool(EFI_BOOT_SERVICES_DATA, (len + 1) * sizeof(char16_t),
                                       &fresh)))
    return error(ZENOMEM, MC_OTHER, MOD, 2);
  auto* out = static_cast<char16_t*>(fresh);
  size_t n = 0;
  for (size_t i = 0; i < old_len; i++) out[n++] = (*results)[i];
  if (*results) out[n++] = u'&';
  // The cast stops characters from 0x80 up being sign-extended into other 16-bit characters.
  for (size_t i = 0; i < name_len; i++) out[n++] = static_cast<uint8_t>(name[i]);
  out[n++] = u'=';
  for (size_t i = 0; i < value_len; i++) out[n++] = static_cast<uint8_t>(value[i]);
  out[n] = 0;
  // Freed only now, as its text was still needed for the copy above.
  if (*results) bs()->free_pool(*results);
  *results = out;
  return 0;
}

// Appends the setting's current value, each character as four hex digits.
int append_value(settings_block* nvo, const setting* s, char16_t** results) {
  char* text = nullptr;
  int rc = setting_fetch_formatted_alloc(nvo, s, nullptr, nullptr, &text);
  // A setting that cannot be fetched gives an empty value, "name=", and not an error, so one unset
  // setting does not fail the whole request.
  size_t len = rc >= 0 && text ? strlen(text) : 0;
  auto* hex = static_cast<char*>(heap_zalloc(4 * len + 1));
  if (!hex) {
    heap_free(text);
    return error(ZENOMEM, MC_OTHER, MOD, 3);
  }
  // The text "10" becomes "00310030". Each call writes four digits and a terminator, which the
  // next call overwrites.
  for (size_t i = 0; i < len; i++)
    snprintf(hex + 4 * i, 5, "%04x", static_cast<uint8_t>(text[i]));
  heap_free(text);
  rc = append(results, s->name, hex);
  heap_free(hex);
  return rc;
}

int extract(efi_snp_device* snpdev, const char16_t* request, const char16_t** progress,
            char16_t** results) {
  settings_block* nvo = nvo_of(snpdev);
  bool named = false;
  // Handles a request in two ways: settings named in it are returned one by one, while one with
  // routing elements alone gets every storable setting, appended after the walk.
  int rc = each_element(request, progress, [&](const char* name, const char* value) {
    if (is_routing(name)) return append(results, name, value);
    named = true;
    if (!nvo) return error(ZENOTSUP, MC_OTHER, MOD, 4);
    const setting* s = setting_definition_find(name);
    if (!s) return error(ZENODEV, MC_OTHER, MOD, 4);
    return append_value(nvo, s, results);
  });
  if (rc != 0 || named) return rc;
  // Without the block a routing-only request still succeeds and returns just its echoed elements;
  // a request naming a setting has already failed above.
  if (!nvo) return 0;
  return each_storable(nvo, [&](const setting* s) { return append_value(nvo, s, results); });
}

efi_status EFIAPI hii_extract_config(const efi_hii_config_access_protocol* hii,
                                     const char16_t* request, const char16_t** progress,
                                     char16_t** results) {
  if (!results) return EFI_INVALID_PARAMETER;
  *results = nullptr;
  if (!request || !*request) return EFI_INVALID_PARAMETER;
  int rc = extract(of_hii(hii), request, progress, results);
  if (rc != 0 && *results) {
    // A failed request returns no partial results for the caller to lose.
    bs()->free_pool(*results);
    *results = nullptr;
  }
  return efi_status_from_error(rc);
}

// ---- RouteConfig ----------------------------------------------------------

int route(efi_snp_device* snpdev, const char16_t* configuration, const char16_t** progress) {
  settings_block* nvo = nvo_of(snpdev);
  // Settings are stored one at a time as they are met, so a failure leaves the earlier ones
  // stored; progress then points at the element that failed.
  return each_element(configuration, progress, [&](const char* name, const char* value) {
    if (is_routing(name)) return 0;
    if (!nvo) return error(ZENOTSUP, MC_OTHER, MOD, 5);
    const setting* s = setting_definition_find(name);
    if (!s) return error(ZENODEV, MC_OTHER, MOD, 5);
    // Reverses append_value: "00310030" has 8 digits, so count is 2 and the text becomes "10". An
    // empty value is passed on as an empty text.
    size_t count = strlen(value) / 4;
    auto* text = static_cast<char*>(heap_zalloc(count + 1));
    if (!text) return error(ZENOMEM, MC_OTHER, MOD, 5);
    for (size_t i = 0; i < count; i++) {
      char group[5];
      memcpy(group, value + 4 * i, 4);
      group[4] = '\0';
      bool digits = true;
      for (size_t k = 0; k < 4; k++) {
        char d = group[k];
        // Setting bit 0x20 folds upper-case letters to lower case, so "00E9" and "00e9" are both
        // accepted.
        digits = digits && ((d >= '0' && d <= '9') || ((d | 0x20) >= 'a' && (d | 0x20) <= 'f'));
      }
      char* end = nullptr;
      uint64_t c = digits ? strtoul(group, &end, 16) : 0;
      // Only four hexadecimal digits make a group: no sign, space or prefix.
      if (!digits || end != group + 4) {
        heap_free(text);
        return error(ZEINVAL, MC_OTHER, MOD, 6);
      }
      text[i] = static_cast<char>(c & 0xff);
    }
    int rc = setting_store_parsed(nvo, s, text);
    heap_free(text);
    return rc;
  });
}

efi_status EFIAPI hii_route_config(const efi_hii_config_access_protocol* hii,
                                   const char16_t* configuration, const char16_t** progress) {
  // An empty string is accepted, unlike in hii_extract_config, and stores nothing.
  if (!configuration) return EFI_INVALID_PARAMETER;
  return efi_status_from_error(route(of_hii(hii), configuration, progress));
}

efi_status EFIAPI hii_callback(const efi_hii_config_access_protocol*, uintptr_t, uint16_t, uint8_t,
                               void*, void*) {
  return EFI_UNSUPPORTED;
}

// ---- the form ---------------------------------------------------------------

void build_form(efi_snp_device* snpdev, efi_ifr_builder* ifr) {
  net_device* netdev = snpdev->netdev;
  const char* driver = netdev->dev && netdev->dev->driver_name ? netdev->dev->driver_name : "";
  const char* device = netdev->dev ? netdev->dev->name : netdev->name;
  efi_guid formset, varstore;
  random_guid(&formset);

  uint32_t title = efi_ifr_string(ifr, "%s (%s)", PRODUCT,
                                  netdev->ll_protocol->ntoa(netdev->ll_addr));
  uint32_t help = efi_ifr_string(ifr, "Configure %s", PRODUCT);
  efi_ifr_form_set_op(ifr, &formset, title, help, &class_network, &class_subclass, nullptr);
  efi_ifr_guid_class_op(ifr, 4);
  efi_ifr_guid_subclass_op(ifr, 3);
  random_guid(&varstore);
  uint32_t store = efi_ifr_varstore_name_value_op(ifr, &varstore);
  efi_ifr_form_op(ifr, title);

  // Read-only lines; an unnamed driver shows as an empty text.
  struct {
    const char* prompt;
    const char* help;
    const char* text;
  } lines[] = {{"Name", "Firmware product name", PRODUCT},
               {"Version", "Firmware version", VERSION},
               {"Driver", "Firmware driver", driver},
               {"Device", "Hardware device", device}};
  for (auto& line : lines) {
    uint32_t p = efi_ifr_string(ifr, "%s", line.prompt);
    uint32_t h = efi_ifr_string(ifr, "%s", line.help);
    uint32_t t = efi_ifr_string(ifr, "%s", line.text);
    efi_ifr_text_op(ifr, p, h, t);
  }

  if (settings_block* nvo = nvo_of(snpdev)) {
    // The setting's name becomes the variable name in the store, the same name the firmware later
    // sends to hii_extract_config and hii_route_config. Only the low 16 bits of the tag are used,
    // so 0x120036 gives 0x0036.
    each_storable(nvo, [&](const setting* s) {
      uint32_t p = efi_ifr_string(ifr, "%s", s->description);
      uint32_t h = efi_ifr_string(ifr, "%s/cfg/%s", ZUVO_DOCS_BASE, s->name);
      uint32_t v = efi_ifr_string(ifr, "%s", s->name);
      efi_ifr_string_op(ifr, p, h, static_cast<uint32_t>(s->tag & 0xffff), store, v, 0, 0, 255,
                        0);
      return 0;
    });
  }
  efi_ifr_end_op(ifr);
  efi_ifr_end_op(ifr);
}

// Packed because device path nodes are read as plain bytes: a 4-byte header and a 16-byte GUID, 20
// in all.
struct vendor_path {
  efi_device_path_protocol header;
  efi_guid guid;
} ZUVO_PACKED;
static_assert(sizeof(vendor_path) == 20);

efi_status uninstall_path(efi_snp_device* snpdev) {
  return bs()->uninstall_multiple_protocol_interfaces(
      snpdev->hii_child, &efi_device_path_protocol_guid, snpdev->hii_child_path, nullptr);
}

efi_status uninstall_access(efi_snp_device* snpdev) {
  return bs()->uninstall_multiple_protocol_interfaces(
      snpdev->hii_child, &efi_hii_config_access_protocol_guid, &snpdev->hii, nullptr);
}

}  // namespace

void* efi_snp_hii_package_list(efi_snp_device* snpdev) {
  efi_ifr_builder ifr{};
  build_form(snpdev, &ifr);
  efi_guid list_guid;
  random_guid(&list_guid);
  // The language name is added while the arguments are evaluated, so it is in the builder before
  // the package is made. The package outlives the builder and is the caller's to free.
  void* package = efi_ifr_package(&ifr, &list_guid, "en-us", efi_ifr_string(&ifr, "English"));
  efi_ifr_free(&ifr);
  return package;
}

int efi_snp_hii_install(efi_snp_device* snpdev) {
  // Nothing has been set up at this point, so a later efi_snp_hii_uninstall finds no package list
  // and does nothing.
  if (!efi_hii_database) return error(ZENOTSUP, MC_OTHER, MOD, 7);
  snpdev->hii.extract_config = reinterpret_cast<void*>(&hii_extract_config);
  snpdev->hii.route_config = reinterpret_cast<void*>(&hii_route_config);
  snpdev->hii.callback = reinterpret_cast<void*>(&hii_callback);

  snpdev->package_list = efi_snp_hii_package_list(snpdev);
  if (!snpdev->package_list) return error(ZENOMEM, MC_OTHER, MOD, 7);

  struct {
    vendor_path vendor;
    efi_device_path_protocol end;
  } ZUVO_PACKED node{};
  node.vendor.header.type = 1;
  node.vendor.header.subtype = 4;
  node.vendor.header.length[0] = sizeof(vendor_path);
  // Writes the GUID at offset 4, just after the header, through a byte pointer because the packed
  // member may not be aligned. Its random value gives the child a path of its own below the
  // device's.
  random_guid(reinterpret_cast<uint8_t*>(&node) + sizeof(efi_device_path_protocol));
  efi_path_terminate(&node.end);
  snpdev->hii_child_path = efi_paths_concat(snpdev->path, &node.vendor.header, nullptr);
  int rc = 0;
  if (!snpdev->hii_child_path) {
    rc = error(ZENOMEM, MC_OTHER, MOD, 8);
    goto err_path;
  }

  // A null handle makes the firmware create a new one; the second install then adds to that same
  // handle.
  snpdev->hii_child = nullptr;
  {
    efi_status status = bs()->install_multiple_protocol_interfaces(
        &snpdev->hii_child, &efi_device_path_protocol_guid, snpdev->hii_child_path, nullptr);
    if (efi_is_error(status)) {
      rc = error_from_efi_status(status, MOD, 9);
      goto err_install_path;
    }
    // The package list is registered for the child handle, so that handle must already exist with
    // its device path.
    status = hii_db()->new_package_list(hii_db(), snpdev->package_list,
                                                snpdev->hii_child, &snpdev->hii_handle);
    if (efi_is_error(status)) {
      rc = error_from_efi_status(status, MOD, 10);
      goto err_new_list;
    }
    status = bs()->install_multiple_protocol_interfaces(
        &snpdev->hii_child, &efi_hii_config_access_protocol_guid, &snpdev->hii, nullptr);
    if (efi_is_error(status)) {
      rc = error_from_efi_status(status, MOD, 11);
      goto err_install_access;
    }
  }
  rc = efi_child_add(snpdev->handle, snpdev->hii_child);
  if (rc != 0) goto err_child;
  return 0;

err_child:
  // The labels undo the steps in reverse, each falling into the next. Once an uninstall is
  // refused, control goes to err_leave, which skips freeing the path the firmware still points to.
  if (efi_is_error(uninstall_access(snpdev))) {
    // The firmware still holds the methods: leave them harmless, and the
    // path with its handle allocated.
    efi_nullify_hii(&snpdev->hii);
    hii_db()->remove_package_list(hii_db(), snpdev->hii_handle);
    goto err_leave;
  }
err_install_access:
  hii_db()->remove_package_list(hii_db(), snpdev->hii_handle);
err_new_list:
  if (efi_is_error(uninstall_path(snpdev))) goto err_leave;
err_install_path:
  heap_free(snpdev->hii_child_path);
err_path:
  heap_free(snpdev->package_list);
  snpdev->package_list = nullptr;
  snpdev->hii_child_path = nullptr;
  snpdev->hii_child = nullptr;
  snpdev->hii_handle = nullptr;
  return rc;
err_leave:
  heap_free(snpdev->package_list);
  // A null package list marks the form as not installed, which efi_snp_hii_uninstall tests first.
  snpdev->package_list = nullptr;
  snpdev->hii_child = nullptr;
  snpdev->hii_handle = nullptr;
  return rc;
}

int efi_snp_hii_uninstall(efi_snp_device* snpdev) {
  if (!snpdev->package_list) return 0;
  // During shutdown no firmware call is made: the methods are made harmless, nothing is freed, and
  // 1 is returned so that efi_snp_remove keeps the record.
  bool gone = efi_shutdown_in_progress;
  int leak = 0;
  if (!gone) efi_child_del(snpdev->handle, snpdev->hii_child);
  if (!gone && efi_is_error(uninstall_access(snpdev))) leak = 1;
  efi_nullify_hii(&snpdev->hii);
  if (!gone) hii_db()->remove_package_list(hii_db(), snpdev->hii_handle);
  // Skipped when Config Access could not be removed, so the handle the firmware still uses keeps
  // its path.
  if (!gone && !leak && efi_is_error(uninstall_path(snpdev))) leak = 1;
  // Freed only when both uninstalls succeeded; otherwise the memory is left allocated although the
  // record forgets it below.
  if (!gone && !leak) {
    heap_free(snpdev->hii_child_path);
    heap_free(snpdev->package_list);
  }
  if (gone) leak = 1;
  snpdev->package_list = nullptr;
  snpdev->hii_child_path = nullptr;
  snpdev->hii_child = nullptr;
  snpdev->hii_handle = nullptr;
  return leak;
}

}  // namespace zuvo
