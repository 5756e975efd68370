// Our own definitions of the UEFI interfaces the system uses, written from
// the published UEFI standard: tables, services and protocol records in the
// firmware's layout and calling convention.
#pragma once

#include "core/types.h"

namespace zuvo {

// Describes the firmware's tables and protocol records as plain structs laid over memory the
// firmware fills, so member order, width and padding are the interface itself. Access starts at
// efi_system_table, which leads to the boot services, the runtime services, the consoles and the
// configuration tables. Boot services turn a handle and a GUID into a protocol record, whose
// functions mostly take that record as first argument. Slots typed void* keep later members at
// their offsets. EFIAPI selects the Microsoft x64 convention; a call or callback without it would
// pass arguments in the wrong registers.
#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;
using efi_handle = void*;
using efi_event = void*;
using efi_tpl = uint64_t;
using efi_physical_address = uint64_t;

// The top bit of a 64-bit status separates errors from success and warnings, so efi_error(6) is
// 0x8000000000000006.
constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ULL;
constexpr efi_status efi_error(uint64_t n) { return EFI_ERROR_BIT | n; }
// Warnings are nonzero but lack the top bit, so they pass as no error. Comparing with EFI_SUCCESS
// instead would treat them as failures.
constexpr bool efi_is_error(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr efi_status EFI_NOT_READY = efi_error(6);
constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr efi_status EFI_NOT_FOUND = efi_error(14);
constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
constexpr efi_status EFI_TIMEOUT = efi_error(18);
constexpr efi_status EFI_NOT_STARTED = efi_error(19);
constexpr efi_status EFI_ALREADY_STARTED = efi_error(20);
constexpr efi_status EFI_ABORTED = efi_error(21);
constexpr efi_status EFI_ICMP_ERROR = efi_error(22);
constexpr efi_status EFI_TFTP_ERROR = efi_error(23);
constexpr efi_status EFI_PROTOCOL_ERROR = efi_error(24);
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);
constexpr efi_status EFI_COMPROMISED_DATA = efi_error(33);
// The status the entry returns when the system table lacks a part it needs.
constexpr efi_status EFI_NOT_AVAILABLE_YET = 0xA000000000000002ULL;

// A higher level holds back event notifications at or below it. raise_tpl returns the previous
// level, which must go back through restore_tpl in reverse order of raising.
constexpr efi_tpl TPL_APPLICATION = 4;
constexpr efi_tpl TPL_CALLBACK = 8;
constexpr efi_tpl TPL_NOTIFY = 16;
constexpr efi_tpl TPL_HIGH_LEVEL = 31;

// The first three fields are stored little-endian and data4 in written order, so a data1 of
// 0x5b1b31a1 begins in memory as a1 31 1b 5b.
struct efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Compares all 16 bytes, which is the whole struct: 4 + 2 + 2 + 8 leaves no padding. Going
// bytewise puts no alignment demand on either pointer, but both must be non-null.
inline bool efi_guid_equal(const efi_guid* a, const efi_guid* b) {
  const auto* x = reinterpret_cast<const uint8_t*>(a);
  const auto* y = reinterpret_cast<const uint8_t*>(b);
  for (int i = 0; i < 16; i++)
    if (x[i] != y[i]) return false;
  return true;
}

struct efi_table_header {
  uint64_t signature;
  uint32_t revision;
  // Size in bytes of the whole table, not of this header; the checksum covers that many bytes,
  // with crc32 itself taken as zero.
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};

struct efi_device_path_protocol {
  uint8_t type;
  uint8_t subtype;
  // Two bytes rather than a uint16_t, which keeps the struct at 4 bytes with alignment 1, as nodes
  // follow one another at any address. The length counts this header too.
  uint8_t length[2];
};

struct efi_simple_text_output_mode {
  int32_t max_mode;
  int32_t mode;
  int32_t attribute;
  int32_t cursor_column;
  int32_t cursor_row;
  uint8_t cursor_visible;
};

struct efi_simple_text_output_protocol {
  efi_status(EFIAPI* reset)(efi_simple_text_output_protocol* self, uint8_t extended);
  // Text is UTF-16 and ends at a zero character; there is no length argument.
  efi_status(EFIAPI* output_string)(efi_simple_text_output_protocol* self, const char16_t* text);
  efi_status(EFIAPI* test_string)(efi_simple_text_output_protocol* self, const char16_t* text);
  efi_status(EFIAPI* query_mode)(efi_simple_text_output_protocol* self, uint64_t mode,
                                 uint64_t* columns, uint64_t* rows);
  efi_status(EFIAPI* set_mode)(efi_simple_text_output_protocol* self, uint64_t mode);
  efi_status(EFIAPI* set_attribute)(efi_simple_text_output_protocol* self, uint64_t attribute);
  efi_status(EFIAPI* clear_screen)(efi_simple_text_output_protocol* self);
  efi_status(EFIAPI* set_cursor_position)(efi_simple_text_output_protocol* self, uint64_t column,
                                          uint64_t row);
  efi_status(EFIAPI* enable_cursor)(efi_simple_text_output_protocol* self, uint8_t visible);
  efi_simple_text_output_mode* mode;
};

// Keys without a character, such as arrows, arrive with unicode_char 0 and are told apart by
// scan_code.
struct efi_input_key {
  uint16_t scan_code;
  char16_t unicode_char;
};

struct efi_simple_text_input_protocol {
  efi_status(EFIAPI* reset)(efi_simple_text_input_protocol* self, uint8_t extended);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass wait_for_key to
  // wait_for_event.
  efi_status(EFIAPI* read_key_stroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
  efi_event wait_for_key;
};

struct efi_time {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  // Fills byte 7 so that nanosecond starts at offset 8; with pad2 the record is 16 bytes.
  uint8_t pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight;
  uint8_t pad2;
};

struct efi_time_capabilities {
  uint32_t resolution;
  uint32_t accuracy;
  uint8_t sets_to_zero;
};

enum efi_reset_type : uint32_t { EFI_RESET_COLD = 0, EFI_RESET_WARM = 1, EFI_RESET_SHUTDOWN = 2 };

// Only get_time and reset_system are typed. The nine untyped slots between them put reset_system
// at offset 104: 24 for the header plus ten pointers.
struct efi_runtime_services {
  efi_table_header hdr;
  efi_status(EFIAPI* get_time)(efi_time* time, efi_time_capabilities* caps);
  void* set_time;
  void* get_wakeup_time;
  void* set_wakeup_time;
  void* set_virtual_address_map;
  void* convert_pointer;
  void* get_variable;
  void* get_next_variable_name;
  void* set_variable;
  void* get_next_high_monotonic_count;
  void(EFIAPI* reset_system)(efi_reset_type type, efi_status status, uint64_t data_size,
                             void* data);
  void* update_capsule;
  void* query_capsule_capabilities;
  void* query_variable_info;
};

// Decides how allocate_pages reads the address passed in: ignored, taken as the highest acceptable
// address, or required exactly. The address obtained comes back through the same pointer.
enum efi_allocate_type : uint32_t {
  EFI_ALLOCATE_ANY_PAGES = 0,
  EFI_ALLOCATE_MAX_ADDRESS = 1,
  EFI_ALLOCATE_ADDRESS = 2,
};

// Lists only some types. The memory map can contain other numbers, so code switching on a
// descriptor's type needs a default case.
enum efi_memory_type : uint32_t {
  EFI_LOADER_CODE = 1,
  EFI_LOADER_DATA = 2,
  EFI_BOOT_SERVICES_CODE = 3,
  EFI_BOOT_SERVICES_DATA = 4,
  EFI_CONVENTIONAL_MEMORY = 7,
};

// One entry of the firmware's memory map; entries lie descriptor-size bytes
// apart, which may be more than this record.
struct efi_memory_descriptor {
  // Four bytes of padding follow, putting physical_start at offset 8 and making the record 40
  // bytes. Step through the map by the returned descriptor size, never by sizeof.
  uint32_t type;
  efi_physical_address physical_start;
  uint64_t virtual_start;
  // Counted in 4 KiB pages, so 256 of them cover 1 MiB.
  uint64_t number_of_pages;
  uint64_t attribute;
};

// Chooses how set_timer reads trigger_time, which counts units of 100 ns: 10000 is one
// millisecond.
enum efi_timer_delay : uint32_t { EFI_TIMER_CANCEL = 0, EFI_TIMER_PERIODIC = 1, EFI_TIMER_RELATIVE = 2 };

enum efi_locate_search_type : uint32_t {
  EFI_ALL_HANDLES = 0,
  EFI_BY_REGISTER_NOTIFY = 1,
  EFI_BY_PROTOCOL = 2,
};

constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete event type, not a flag to combine: it already contains the EVT_NOTIFY_SIGNAL bit.
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;

constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
// Only asks whether the handle carries the protocol, so the interface pointer may be null and no
// close is needed.
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
// Combined with BY_DRIVER, as 0x30, it makes the firmware disconnect a driver already holding the
// protocol before granting the open.
constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct efi_open_protocol_information_entry {
  efi_handle agent_handle;
  efi_handle controller_handle;
  uint32_t attributes;
  uint32_t open_count;
};

using efi_event_notify = void(EFIAPI*)(efi_event event, void* context);

// Member order fixes each service's offset. None of these functions may be called after
// exit_boot_services succeeds.
struct efi_boot_services {
  efi_table_header hdr;
  efi_tpl(EFIAPI* raise_tpl)(efi_tpl new_tpl);
  void(EFIAPI* restore_tpl)(efi_tpl old_tpl);
  efi_status(EFIAPI* allocate_pages)(efi_allocate_type type, efi_memory_type memory_type,
                                     uint64_t pages, efi_physical_address* memory);
  efi_status(EFIAPI* free_pages)(efi_physical_address memory, uint64_t pages);
  // map_size is in and out: a buffer too small gives EFI_BUFFER_TOO_SMALL and the size needed.
  // Allocating that buffer can itself enlarge the map, so ask for some spare room.
  efi_status(EFIAPI* get_memory_map)(uint64_t* map_size, efi_memory_descriptor* map, uint64_t* map_key,
                                     uint64_t* descriptor_size, uint32_t* descriptor_version);
  efi_status(EFIAPI* allocate_pool)(efi_memory_type pool_type, uint64_t size, void** buffer);
  efi_status(EFIAPI* free_pool)(void* buffer);
  efi_status(EFIAPI* create_event)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify,
                                   void* context, efi_event* event);
  efi_status(EFIAPI* set_timer)(efi_event event, efi_timer_delay type, uint64_t trigger_time);
  efi_status(EFIAPI* wait_for_event)(uint64_t count, efi_event* events, uint64_t* index);
  efi_status(EFIAPI* signal_event)(efi_event event);
  efi_status(EFIAPI* close_event)(efi_event event);
  efi_status(EFIAPI* check_event)(efi_event event);
  efi_status(EFIAPI* install_protocol_interface)(efi_handle* handle, const efi_guid* protocol,
                                                 uint32_t interface_type, void* iface);
  efi_status(EFIAPI* reinstall_protocol_interface)(efi_handle handle, const efi_guid* protocol,
                                                   void* old_iface, void* new_iface);
  efi_status(EFIAPI* uninstall_protocol_interface)(efi_handle handle, const efi_guid* protocol,
                                                   void* iface);
  efi_status(EFIAPI* handle_protocol)(efi_handle handle, const efi_guid* protocol, void** iface);
  // Must stay, though unused: without it register_protocol_notify and everything after would be
  // read 8 bytes too early.
  void* reserved;
  efi_status(EFIAPI* register_protocol_notify)(const efi_guid* protocol, efi_event event,
                                               void** registration);
  // Size is in bytes here, while locate_handle_buffer below returns a number of handles and
  // allocates the array itself.
  efi_status(EFIAPI* locate_handle)(efi_locate_search_type type, const efi_guid* protocol,
                                    void* key, uint64_t* size, efi_handle* buffer);
  efi_status(EFIAPI* locate_device_path)(const efi_guid* protocol,
                                         efi_device_path_protocol** path, efi_handle* device);
  efi_status(EFIAPI* install_configuration_table)(const efi_guid* guid, void* table);
  efi_status(EFIAPI* load_image)(uint8_t boot_policy, efi_handle parent,
                                 efi_device_path_protocol* path, void* source, uint64_t size,
                                 efi_handle* image);
  efi_status(EFIAPI* start_image)(efi_handle image, uint64_t* exit_data_size,
                                  char16_t** exit_data);
  efi_status(EFIAPI* exit)(efi_handle image, efi_status status, uint64_t exit_data_size,
                           char16_t* exit_data);
  efi_status(EFIAPI* unload_image)(efi_handle image);
  // map_key must come from the latest get_memory_map. If the map has changed since, the call
  // fails, and the map must be fetched again before retrying.
  efi_status(EFIAPI* exit_boot_services)(efi_handle image, uint64_t map_key);
  efi_status(EFIAPI* get_next_monotonic_count)(uint64_t* count);
  efi_status(EFIAPI* stall)(uint64_t microseconds);
  // The timeout is in seconds, and 0 turns the watchdog off.
  efi_status(EFIAPI* set_watchdog_timer)(uint64_t timeout, uint64_t code, uint64_t data_size,
                                         char16_t* data);
  efi_status(EFIAPI* connect_controller)(efi_handle controller, efi_handle* drivers,
                                         efi_device_path_protocol* remaining, uint8_t recursive);
  efi_status(EFIAPI* disconnect_controller)(efi_handle controller, efi_handle driver,
                                            efi_handle child);
  efi_status(EFIAPI* open_protocol)(efi_handle handle, const efi_guid* protocol, void** iface,
                                    efi_handle agent, efi_handle controller, uint32_t attributes);
  // Agent and controller must repeat the values given to open_protocol, since they identify which
  // open to end.
  efi_status(EFIAPI* close_protocol)(efi_handle handle, const efi_guid* protocol,
                                     efi_handle agent, efi_handle controller);
  efi_status(EFIAPI* open_protocol_information)(efi_handle handle, const efi_guid* protocol,
                                                efi_open_protocol_information_entry** entries,
                                                uint64_t* count);
  efi_status(EFIAPI* protocols_per_handle)(efi_handle handle, efi_guid*** protocols,
                                           uint64_t* count);
  // The firmware allocates the array; the caller releases it with free_pool.
  efi_status(EFIAPI* locate_handle_buffer)(efi_locate_search_type type, const efi_guid* protocol,
                                           void* key, uint64_t* count, efi_handle** buffer);
  efi_status(EFIAPI* locate_protocol)(const efi_guid* protocol, void* registration, void** iface);
  // Takes pairs of GUID pointer and interface, ended by a null pointer. The terminator must be
  // pointer-sized, since a plain 0 is passed as an int.
  efi_status(EFIAPI* install_multiple_protocol_interfaces)(efi_handle* handle, ...);
  efi_status(EFIAPI* uninstall_multiple_protocol_interfaces)(efi_handle handle, ...);
  efi_status(EFIAPI* calculate_crc32)(void* data, uint64_t size, uint32_t* crc);
  void(EFIAPI* copy_mem)(void* dest, const void* src, uint64_t len);
  void(EFIAPI* set_mem)(void* dest, uint64_t len, uint8_t value);
  efi_status(EFIAPI* create_event_ex)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify,
                                      const void* context, const efi_guid* group,
                                      efi_event* event);
};

// One entry of an array with number_of_table_entries elements. Look a table up by comparing
// vendor_guid; what vendor_table points to depends on that GUID.
struct efi_configuration_table {
  efi_guid vendor_guid;
  void* vendor_table;
};

struct efi_system_table {
  efi_table_header hdr;
  char16_t* firmware_vendor;
  // Four bytes of padding follow, so console_in_handle lies at offset 40.
  uint32_t firmware_revision;
  efi_handle console_in_handle;
  efi_simple_text_input_protocol* con_in;
  efi_handle console_out_handle;
  efi_simple_text_output_protocol* con_out;
  efi_handle standard_error_handle;
  efi_simple_text_output_protocol* std_err;
  efi_runtime_services* runtime_services;
  efi_boot_services* boot_services;
  uint64_t number_of_table_entries;
  efi_configuration_table* configuration_table;
};

using efi_image_unload = efi_status(EFIAPI*)(efi_handle image);

struct efi_loaded_image_protocol {
  uint32_t revision;
  efi_handle parent_handle;
  efi_system_table* system_table;
  efi_handle device_handle;
  efi_device_path_protocol* file_path;
  void* reserved;
  // In bytes, not characters; the options are raw data, so do not rely on a terminator.
  uint32_t load_options_size;
  void* load_options;
  void* image_base;
  uint64_t image_size;
  // The enum's fixed uint32_t base matters here: the two types together fill 8 bytes, which puts
  // unload at the right offset.
  efi_memory_type image_code_type;
  efi_memory_type image_data_type;
  efi_image_unload unload;
};

// Protocol and table GUIDs.
inline constexpr efi_guid efi_loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Random Number Generator protocol.
struct efi_rng_protocol {
  // The list size is in bytes, in and out, so the number of algorithms is that size divided by 16.
  efi_status(EFIAPI* get_info)(efi_rng_protocol* self, uint64_t* algorithm_list_size,
                               efi_guid* algorithm_list);
  // A null algorithm selects the firmware's default generator.
  efi_status(EFIAPI* get_rng)(efi_rng_protocol* self, const efi_guid* algorithm,
                              uint64_t value_length, uint8_t* value);
};
inline constexpr efi_guid efi_rng_protocol_guid = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

// Device path node types used to find the end of a path.
constexpr uint8_t EFI_DEVICE_PATH_END_TYPE = 0x7f;
// A subtype, valid only together with the end type. An end node with a different subtype closes
// one instance of a multi-instance path, so a walk must test both bytes.
constexpr uint8_t EFI_DEVICE_PATH_END_ENTIRE = 0xff;

// Joins the two bytes low first: 0x04, 0x01 gives 0x0104, or 260. The value is returned as found,
// so a caller stepping by it must stop on anything below the 4-byte header; 0 would keep it on the
// same node.
inline size_t efi_device_path_node_length(const efi_device_path_protocol* node) {
  return static_cast<size_t>(node->length[0]) | static_cast<size_t>(node->length[1]) << 8;
}

}  // namespace zuvo
