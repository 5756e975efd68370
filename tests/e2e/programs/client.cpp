// A UEFI program for the end-to-end tests that uses, as a network loader
// would, the services zuvo leaves on the handle it was booted from: the
// image file system, PXE Base Code (mode, TFTP, UDP, DHCP), the download
// protocol, Simple Network and Load File. Each check prints one line
// "zuvo-e2e-client: <check>: key=value ..." on the console and on the
// debug port, for the scenario to match.
// Freestanding, with just the firmware definitions it needs.
#include <stddef.h>
#include <stdint.h>

// Exercises, one after another, the firmware protocols found on the device handle this program was
// loaded from, and reports what each call returned. The entry point stores the system table and
// boot services in globals that output and allocation use, then runs the checks in a fixed order.
// Each check builds its text in a line object and sends it with out(). A failing call is mostly
// just printed as a status, so later checks still run. The structures below mirror firmware
// layouts, so the order and size of their fields matter more than their names.
#define EFIAPI __attribute__((ms_abi))

namespace {

using status_t = uint64_t;
// UEFI marks errors with the top bit, so NOT_READY is 0x8000000000000006.
constexpr status_t ERR = 1ull << 63;
constexpr status_t SUCCESS = 0;
constexpr status_t NOT_READY = ERR | 6;
constexpr status_t ABORTED = ERR | 21;

// 4 + 2 + 2 + 8 = 16 bytes with no padding, the layout the firmware compares.
struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};

constexpr guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2,
                                    {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid simple_fs_guid = {0x964e5b22, 0x6459, 0x11d2,
                                 {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2,
                                 {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid pxe_guid = {0x03c4e603, 0xac28, 0x11d3,
                           {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr guid snp_guid = {0xa19832b9, 0xac25, 0x11d3,
                           {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr guid load_file_guid = {0x56ec3091, 0x954c, 0x11d2,
                                 {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr guid download_guid = {0x3eaeaebd, 0xdecf, 0x493b,
                                {0x9b, 0xd1, 0xcd, 0xb2, 0xde, 0xca, 0xe7, 0x19}};

struct text_output {
  void* reset;
  status_t(EFIAPI* output_string)(text_output* self, const char16_t* text);
};

struct system_table {
  uint8_t header[24];
  char16_t* firmware_vendor;
  // Four bytes of padding follow, since the next pointer is aligned to 8: this field is at 32 and
  // the next at 40.
  uint32_t firmware_revision;
  void* console_in_handle;
  void* con_in;
  void* console_out_handle;
  text_output* con_out;
  void* standard_error_handle;
  void* std_err;
  void* runtime_services;
  struct boot_services* boot_services;
};

// Slots that aren't called are plain pointers, but must stay to keep the later ones in place.
// handle_protocol has 16 slots before it, so it is at 24 + 16 * 8 = 152.
struct boot_services {
  uint8_t header[24];
  uint64_t(EFIAPI* raise_tpl)(uint64_t tpl);
  void(EFIAPI* restore_tpl)(uint64_t tpl);
  void* allocate_pages;
  void* free_pages;
  void* get_memory_map;
  status_t(EFIAPI* allocate_pool)(uint32_t type, uint64_t size, void** out);
  status_t(EFIAPI* free_pool)(void* p);
  void* create_event;
  void* set_timer;
  void* wait_for_event;
  void* signal_event;
  void* close_event;
  void* check_event;
  void* install_protocol_interface;
  void* reinstall_protocol_interface;
  void* uninstall_protocol_interface;
  status_t(EFIAPI* handle_protocol)(void* handle, const guid* g, void** iface);
  void* reserved;
  void* register_protocol_notify;
  void* locate_handle;
  void* locate_device_path;
  void* install_configuration_table;
  void* load_image;
  void* start_image;
  void* exit;
  void* unload_image;
  void* exit_boot_services;
  void* get_next_monotonic_count;
  status_t(EFIAPI* stall)(uint64_t microseconds);
};

struct loaded_image {
  uint32_t revision;
  void* parent_handle;
  void* system_table;
  void* device_handle;
  void* file_path;
  void* reserved;
  // Counted in bytes, though the options are 16-bit text.
  uint32_t load_options_size;
  void* load_options;
};

// File system.
struct file_protocol {
  uint64_t revision;
  status_t(EFIAPI* open)(file_protocol* self, file_protocol** out, const char16_t* name,
                         uint64_t mode, uint64_t attributes);
  status_t(EFIAPI* close)(file_protocol* self);
  void* delete_file;
  // The size goes in as the room in the buffer and comes back as the bytes read, so it must be set
  // again before every call.
  status_t(EFIAPI* read)(file_protocol* self, uint64_t* size, void* buffer);
  void* write;
  void* get_position;
  status_t(EFIAPI* set_position)(file_protocol* self, uint64_t position);
  status_t(EFIAPI* get_info)(file_protocol* self, const guid* type, uint64_t* size, void* buffer);
};
struct simple_fs_protocol {
  uint64_t revision;
  status_t(EFIAPI* open_volume)(simple_fs_protocol* self, file_protocol** root);
};
constexpr uint64_t MODE_READ = 1, MODE_WRITE = 2;

// PXE Base Code.
struct ip_address {
  uint8_t addr[16];
};
struct ip_filter {
  uint8_t filters;
  uint8_t count;
  uint16_t reserved;
  ip_address list[8];
};
constexpr uint8_t FILTER_STATION_IP = 0x01, FILTER_BROADCAST = 0x02;
// The bits are or-ed together; each "any" bit lifts the comparison with the matching address or
// port.
constexpr uint16_t UDP_ANY_SRC_IP = 0x01, UDP_ANY_SRC_PORT = 0x02,
                   UDP_ANY_DEST_PORT = 0x08, UDP_USE_FILTER = 0x10;
constexpr uint32_t TFTP_GET_FILE_SIZE = 1, TFTP_READ_FILE = 2;
// Also the distance between the stored packets in the mode record: 52 + 1472 = 1524.
constexpr size_t PACKET_LEN = 1472;

struct pxe_protocol {
  uint64_t revision;
  void* start;
  void* stop;
  status_t(EFIAPI* dhcp)(pxe_protocol* self, uint8_t sort_offers);
  void* discover;
  status_t(EFIAPI* mtftp)(pxe_protocol* self, uint32_t op, void* buffer, uint8_t overwrite,
                          uint64_t* size, uint64_t* block_size, ip_address* server,
                          const char* filename, void* info, uint8_t dont_use_buffer);
  status_t(EFIAPI* udp_write)(pxe_protocol* self, uint16_t flags, ip_address* dest,
                              uint16_t* dest_port, ip_address* gateway, ip_address* src,
                              uint16_t* src_port, uint64_t* header_size, void* header,
                              uint64_t* size, void* buffer);
  status_t(EFIAPI* udp_read)(pxe_protocol* self, uint16_t flags, ip_address* dest,
                             uint16_t* dest_port, ip_address* src, uint16_t* src_port,
                             uint64_t* header_size, void* header, uint64_t* size, void* buffer);
  status_t(EFIAPI* set_ip_filter)(pxe_protocol* self, ip_filter* filter);
  void* arp;
  void* set_parameters;
  void* set_station_ip;
  void* set_packets;
  // Kept as raw bytes and read through the offsets below, which avoids declaring the whole record.
  uint8_t* mode;
};
// Offsets into the PXE mode record.
constexpr size_t MODE_STARTED = 0, MODE_USING_IPV6 = 3, MODE_DISCOVER_VALID = 8,
                 MODE_ACK_RECEIVED = 9, MODE_TFTP_ERROR_RECEIVED = 15, MODE_STATION_IP = 20,
                 MODE_DHCP_DISCOVER = 52, MODE_DHCP_ACK = 1524, MODE_TFTP_ERROR = 10296;

// Simple Network.
struct mac_address {
  uint8_t addr[32];
};
struct snp_mode {
  uint32_t state;
  uint32_t hw_address_size;
  uint32_t media_header_size;
  uint32_t max_packet_size;
  uint32_t nvram_size;
  uint32_t nvram_access_size;
  uint32_t receive_filter_mask;
  uint32_t receive_filter_setting;
  uint32_t max_mcast_filter_count;
  uint32_t mcast_filter_count;
  mac_address mcast_filter[16];
  mac_address current_address;
  mac_address broadcast_address;
  mac_address permanent_address;
  uint8_t if_type;
  uint8_t mac_address_changeable;
  uint8_t multiple_tx_supported;
  uint8_t media_present_supported;
  uint8_t media_present;
};
struct snp_protocol {
  uint64_t revision;
  void* start;
  void* stop;
  void* initialize;
  status_t(EFIAPI* reset)(snp_protocol* self, uint8_t extended);
  void* shutdown;
  void* receive_filters;
  status_t(EFIAPI* station_address)(snp_protocol* self, uint8_t reset, mac_address* address);
  void* statistics;
  status_t(EFIAPI* mcast_ip_to_mac)(snp_protocol* self, uint8_t ipv6, ip_address* ip,
                                    mac_address* mac);
  void* nvdata;
  status_t(EFIAPI* get_status)(snp_protocol* self, uint32_t* interrupts, void** tx_buffer);
  status_t(EFIAPI* transmit)(snp_protocol* self, uint64_t header_size, uint64_t size,
                             void* buffer, mac_address* src, mac_address* dest,
                             uint16_t* protocol);
  status_t(EFIAPI* receive)(snp_protocol* self, uint64_t* header_size, uint64_t* size,
                            void* buffer, mac_address* src, mac_address* dest,
                            uint16_t* protocol);
  void* wait_for_packet;
  // Points at a record the driver keeps up to date, so a value that is needed later has to be
  // copied out.
  snp_mode* mode;
};

struct load_file_protocol {
  status_t(EFIAPI* load_file)(load_file_protocol* self, void* path, uint8_t boot_policy,
                              uint64_t* size, void* buffer);
};

// The system's download protocol.
using data_fn = status_t(EFIAPI*)(void* context, void* data, uint64_t len, uint64_t offset);
using finish_fn = void(EFIAPI*)(void* context, status_t status);
struct download_protocol {
  status_t(EFIAPI* start)(download_protocol* self, const char* uri, data_fn data,
                          finish_fn finish, void* context, void** file);
  status_t(EFIAPI* abort)(download_protocol* self, void* file, status_t status);
  status_t(EFIAPI* poll)(download_protocol* self);
};

// ---- Output ------------------------------------------------------------------

system_table* st;
// Both pointers are set first thing in efi_main; no output or allocation works before that.
boot_services* bs;
// Stays all zero when the device has no PXE protocol.
uint8_t pxe_station_ip[4];  // the station address PXE reported

// Collects text up to 500 characters and drops the rest. The spare room is for what out() adds
// without a check: carriage return, newline and the zero, at indexes up to 502.
struct line {
  char16_t buf[512];
  size_t n = 0;
  line& s(const char* t) {
    while (*t && n < 500) buf[n++] = static_cast<unsigned char>(*t++);
    return *this;
  }
  line& u(uint64_t v) {
    char d[24];
    int i = 0;
    // The digits come out lowest first and are copied back in reverse: 120 is stored as '0', '2',
    // '1'. The do loop makes 0 print one digit.
    do d[i++] = static_cast<char>('0' + v % 10); while ((v /= 10) && i < 23);
    while (i && n < 500) buf[n++] = d[--i];
    return *this;
  }
  line& x(uint64_t v, int digits) {
    // Takes a fixed number of hex digits, highest first: 0x5e with 2 digits gives "5e", and 5
    // gives "05".
    for (int i = digits - 1; i >= 0 && n < 500; i--) buf[n++] = "0123456789abcdef"[(v >> (4 * i)) & 15];
    return *this;
  }
  line& ip(const uint8_t* a) {
    for (int i = 0; i < 4; i++) {
      if (i) s(".");
      u(a[i]);
    }
    return *this;
  }
  line& mac(const uint8_t* a) {
    for (int i = 0; i < 6; i++) {
      if (i) s(":");
      x(a[i], 2);
    }
    return *this;
  }
  // Status names as UEFI's status-code table (Appendix D) numbers them.
  line& stat(status_t v) {
    // Indexed by the code without the error bit; the null entries, 0, 29 and 30, have no name
    // here.
    static const char* const errors[] = {
        nullptr, "LOAD_ERROR", "INVALID_PARAMETER", "UNSUPPORTED", "BAD_BUFFER_SIZE",
        "BUFFER_TOO_SMALL", "NOT_READY", "DEVICE_ERROR", "WRITE_PROTECTED", "OUT_OF_RESOURCES",
        "VOLUME_CORRUPTED", "VOLUME_FULL", "NO_MEDIA", "MEDIA_CHANGED", "NOT_FOUND",
        "ACCESS_DENIED", "NO_RESPONSE", "NO_MAPPING", "TIMEOUT", "NOT_STARTED",
        "ALREADY_STARTED", "ABORTED", "ICMP_ERROR", "TFTP_ERROR", "PROTOCOL_ERROR",
        "INCOMPATIBLE_VERSION", "SECURITY_VIOLATION", "CRC_ERROR", "END_OF_MEDIA", nullptr,
        nullptr, "END_OF_FILE", "INVALID_LANGUAGE", "COMPROMISED_DATA", "IP_ADDRESS_CONFLICT",
        "HTTP_ERROR"};
    if (v == SUCCESS) return s("SUCCESS");
    uint64_t code = v & ~ERR;
    // A status without the error bit, or with a code outside the table, is shown as 16 hex digits
    // instead.
    if ((v & ERR) && code < sizeof(errors) / sizeof(errors[0]) && errors[code])
      return s(errors[code]);
    return s("0x").x(v, 16);
  }
  void out() {
    // Raising the priority level returns the level in force before, which is restored at once.
    // Each line thus shows whether an earlier call left the level raised.
    uint64_t tpl = bs->raise_tpl(31);
    bs->restore_tpl(tpl);
    s(" tpl=").u(tpl);
    buf[n++] = '\r';
    buf[n++] = '\n';
    // output_string has no length argument and stops at this zero.
    buf[n] = 0;
    st->con_out->output_string(st->con_out, buf);
    // The same line on the debug port, which never drops a byte: the
    // scenario reads the lines from there.
    for (size_t i = 0; i < n; i++) {
      if (buf[i] == '\r') continue;
      uint8_t c = static_cast<uint8_t>(buf[i]);
      // Writes one byte to I/O port 0x402; the constraints put the value in AL and the port in DX,
      // or in the instruction when it fits.
      asm volatile("outb %0, %1" : : "a"(c), "Nd"(static_cast<uint16_t>(0x402)));
    }
  }
};

// Returns the line by value so that callers can either chain to out() at once or keep adding to
// it.
line start(const char* check) {
  line l;
  l.s("zuvo-e2e-client: ").s(check).s(": ");
  return l;
}

// FNV-1a, which the scenario computes over the same bytes.
uint32_t fnv(const uint8_t* p, size_t n, uint32_t h = 2166136261u) {
  // The hash so far can be passed in, so hashing a file in pieces gives the same result as hashing
  // it whole. The product wraps at 32 bits.
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

bool same(const void* a, const void* b, size_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}

void copy(void* d, const void* s, size_t n) {
  // Goes byte by byte, so neither side needs alignment; the ranges must not overlap with the
  // target ahead of the source.
  for (size_t i = 0; i < n; i++) static_cast<uint8_t*>(d)[i] = static_cast<const uint8_t*>(s)[i];
}

void zero(void* d, size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<uint8_t*>(d)[i] = 0;
}

void* alloc(size_t n) {
  void* p = nullptr;
  // Any failure becomes null, so callers test one thing.
  return bs->allocate_pool(2 /* loader data */, n, &p) == SUCCESS ? p : nullptr;
}

const char16_t* wide(const char* t, char16_t* buf, size_t room) {
  size_t i = 0;
  // Leaves room for the zero: with room for 64, at most 63 characters are taken. The buffer is
  // returned so the call can stand as an argument.
  for (; t[i] && i + 1 < room; i++) buf[i] = static_cast<unsigned char>(t[i]);
  buf[i] = 0;
  return buf;
}

// ---- Image file system -------------------------------------------------------

void check_file_system(void* device, const char* own_name) {
  simple_fs_protocol* fs = nullptr;
  status_t s = bs->handle_protocol(device, &simple_fs_guid, reinterpret_cast<void**>(&fs));
  file_protocol* root = nullptr;
  // Tried only once the protocol is found, so s keeps the first failure and the line below reports
  // it.
  if (s == SUCCESS) s = fs->open_volume(fs, &root);
  if (s != SUCCESS) {
    start("fs").s("volume=").stat(s).out();
    return;
  }
  char16_t name[64];
  file_protocol* f = nullptr;
  s = root->open(root, &f, wide(own_name, name, 64), MODE_READ, 0);
  line l = start("fs");
  l.s("open=").stat(s);
  if (s == SUCCESS) {
    uint8_t info[256];
    uint64_t size = sizeof(info);
    status_t si = f->get_info(f, &file_info_guid, &size, info);
    uint64_t file_size = 0;
    // In UEFI's file information the file size is at byte 8 and the name starts at byte 80. It is
    // copied because the byte array needn't be aligned for a 64-bit read.
    copy(&file_size, info + 8, 8);
    l.s(" info=").stat(si).s(" size=").u(file_size).s(" name=");
    // Takes the low byte of each 16-bit character and stops at the terminator or at the size
    // returned.
    for (size_t i = 80; i + 1 < size && info[i]; i += 2) {
      char c[2] = {static_cast<char>(info[i]), 0};
      l.s(c);
    }
    // Read the whole file in odd-sized pieces.
    uint8_t piece[1000];
    // The same start value as fnv's default, so the pieces add up to the hash of the whole file.
    uint32_t h = 2166136261u;
    uint64_t total = 0;
    status_t sr;
    for (;;) {
      // Set on every pass, since the read before replaced it with its own count.
      uint64_t n = sizeof(piece);
      sr = f->read(f, &n, piece);
      // Success with no bytes is the end of the file; any other status is kept in sr and printed.
      if (sr != SUCCESS || n == 0) break;
      h = fnv(piece, static_cast<size_t>(n), h);
      total += n;
    }
    l.s(" read=").stat(sr).s(" bytes=").u(total).s(" fnv=").x(h, 8);
    // At the end a read gives nothing; after rewinding it starts again.
    uint64_t n = 2;
    f->read(f, &n, piece);
    // Prints how much the read beyond the end gave.
    l.s(" at_end=").u(n);
    f->set_position(f, 0);
    n = 2;
    f->read(f, &n, piece);
    // "MZ" opens every UEFI program image, so this shows that the position really went back to 0.
    l.s(" rewound=").s(n == 2 && piece[0] == 'M' && piece[1] == 'Z' ? "MZ" : "?");
    f->close(f);
  }
  file_protocol* w = nullptr;
  // `name` still holds the image's own name from the first open; this time write access is asked
  // for too.
  l.s(" open_rw=").stat(root->open(root, &w, name, MODE_READ | MODE_WRITE, 0));
  l.s(" open_missing=").stat(root->open(root, &w, u"no-such-image", MODE_READ, 0));
  // The root directory lists the registered images.
  int entries = 0;
  bool self_listed = false;
  // Bounded, so a directory that never reports its end can't hold up the run; at most 16 entries
  // are counted.
  for (int i = 0; i < 16; i++) {
    uint8_t info[256];
    uint64_t size = sizeof(info);
    // A size of 0 marks the end of the directory.
    if (root->read(root, &size, info) != SUCCESS || size == 0) break;
    entries++;
    bool match = true;
    for (size_t k = 0;; k++) {
      // Puts the character together from two bytes, low one first: 0x61 and 0x00 give 'a'.
      char16_t c = static_cast<char16_t>(info[80 + 2 * k] | info[81 + 2 * k] << 8);
      // The terminator is compared as well, so a name that only begins with ours fails: "ab"
      // against "abc" differs at index 2.
      if (c != static_cast<unsigned char>(own_name[k])) {
        match = false;
        break;
      }
      if (!c) break;
    }
    self_listed |= match;
  }
  l.s(" entries=").u(entries).s(" self_listed=").u(self_listed);
  l.out();
  root->close(root);
}

// ---- PXE Base Code -----------------------------------------------------------

constexpr uint8_t SERVER[4] = {192, 0, 2, 1};
constexpr uint8_t SERVER2[4] = {192, 0, 2, 2};  // a second TFTP server (another daemon)
constexpr uint8_t SERVER3[4] = {192, 0, 2, 3};  // a TFTP server without options

// An option of a stored packet and its length, none when absent.
const uint8_t* dhcp_option(const uint8_t* pkt, uint8_t tag, size_t* len) {
  static constexpr uint8_t COOKIE[4] = {99, 130, 83, 99};
  // The fixed BOOTP part is 236 bytes long. Without the magic cookie behind it there are no
  // options to read.
  if (!same(pkt + 236, COOKIE, 4)) return nullptr;
  // Needs the length byte inside the packet too, which is why p + 1 is tested.
  for (size_t p = 240; p + 1 < PACKET_LEN;) {
    if (pkt[p] == 0xff) break;
    // A pad byte stands alone, with no length after it.
    if (pkt[p] == 0) {
      p++;
      continue;
    }
    // The value has to end inside the packet: at 1468 a length of 2 ends at 1472 and is still
    // taken.
    if (pkt[p] == tag && p + 2 + pkt[p + 1] <= PACKET_LEN) {
      *len = pkt[p + 1];
      return pkt + p + 2;
    }
    // Steps over tag, length and value: a one-byte option at 240 is followed by the next at 243.
    p += 2 + pkt[p + 1];
  }
  return nullptr;
}

// The DHCP message type (option 53) of a stored packet, 0 when none.
int dhcp_type(const uint8_t* pkt) {
  size_t len = 0;
  const uint8_t* type = dhcp_option(pkt, 53, &len);
  // An absent option and one of the wrong length both count as none.
  return type && len == 1 ? type[0] : 0;
}

// A stored packet's BOOTP boot file name, as loaders read it (at most 127
// characters, "-" when empty).
const char* bootp_file(const uint8_t* pkt) {
  // One shared buffer: the result is good only until the next call, so it has to be used up first.
  static char name[128];
  size_t n = 0;
  // Stops at a blank or anything unprintable as well as at the zero, so the name can't break up
  // the "key=value" line. The field starts at byte 108.
  while (n < 127 && pkt[108 + n] > ' ' && pkt[108 + n] < 0x7f) {
    name[n] = static_cast<char>(pkt[108 + n]);
    n++;
  }
  name[n] = 0;
  return n ? name : "-";
}

void print_mode(const char* check, pxe_protocol* pxe) {
  // Points into the live mode record, so a call after DHCP shows the new values.
  const uint8_t* m = pxe->mode;
  // A boot file name too long for the BOOTP field comes as option 67.
  size_t file_len = 0;
  const uint8_t* file = dhcp_option(m + MODE_DHCP_ACK, 67, &file_len);
  while (file && file_len && !file[file_len - 1]) file_len--;  // a terminating zero
  start(check)
      .s("started=").u(m[MODE_STARTED])
      .s(" ipv6=").u(m[MODE_USING_IPV6])
      .s(" station=").ip(m + MODE_STATION_IP)
      .s(" discover_valid=").u(m[MODE_DISCOVER_VALID])
      .s(" discover_type=").u(dhcp_type(m + MODE_DHCP_DISCOVER))
      .s(" ack_received=").u(m[MODE_ACK_RECEIVED])
      .s(" ack_op=").u(m[MODE_DHCP_ACK])
      .s(" ack_type=").u(dhcp_type(m + MODE_DHCP_ACK))
      .s(" ack_yiaddr=").ip(m + MODE_DHCP_ACK + 16)
      .s(" ack_siaddr=").ip(m + MODE_DHCP_ACK + 20)
      .s(" ack_file=").s(bootp_file(m + MODE_DHCP_ACK))
      .s(" ack_option67_len=").u(file ? file_len : 0)
      .s(" ack_option67_fnv=").x(file ? fnv(file, file_len) : 0, 8)
      .out();
}

// The server's TFTP error as the mode holds it (blanks shown as "_").
void tftp_error_of(line& l, pxe_protocol* pxe) {
  const uint8_t* m = pxe->mode;
  l.s(" error_received=").u(m[MODE_TFTP_ERROR_RECEIVED]).s(" error_code=").u(m[MODE_TFTP_ERROR]);
  l.s(" error_text=");
  // The text follows the one-byte code and is read up to its zero or 127 characters.
  for (size_t i = 1; i < 128 && m[MODE_TFTP_ERROR + i]; i++) {
    uint8_t c = m[MODE_TFTP_ERROR + i];
    // Blanks separate the fields of a line, so they can't appear inside one: "not found" becomes
    // "not_found". Other unprintable bytes become '?'.
    char t[2] = {c == ' ' ? '_' : c > ' ' && c < 127 ? static_cast<char>(c) : '?', 0};
    l.s(t);
  }
}

// As loaders use it: a read into a buffer larger than the file gives back
// the file's size; one too small gives BUFFER_TOO_SMALL and the size; the
// size alone can be asked first.
void check_mtftp(pxe_protocol* pxe) {
  ip_address server = {};
  // An IPv4 address takes the first 4 of the 16 bytes; the rest stay zero.
  copy(server.addr, SERVER, 4);
  // Static, so it takes no stack and starts out zeroed, which ends the text loop below after a
  // short file.
  static uint8_t buffer[8192];
  uint64_t size = 4096;
  status_t s = pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server, "small.txt",
                          nullptr, 0);
  line l = start("mtftp");
  l.s("read=").stat(s).s(" read_size=").u(size).s(" text=");
  for (size_t i = 0; i < 40 && buffer[i] >= ' '; i++) {
    char c[2] = {buffer[i] == ' ' ? '_' : static_cast<char>(buffer[i]), 0};
    l.s(c);
  }
  // Every transfer overwrites the size, so it is set again before each one.
  size = 4096;
  // Marks the part of the array past the 4096 bytes offered; if a pattern byte changes, the
  // transfer wrote beyond its buffer.
  for (size_t i = 4096; i < sizeof(buffer); i++) buffer[i] = 0xa5;
  l.s(" too_small=").stat(pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server,
                                   "five000.bin", nullptr, 0));
  bool untouched = true;
  for (size_t i = 4096; i < sizeof(buffer); i++) untouched = untouched && buffer[i] == 0xa5;
  l.s(" too_small_size=").u(size).s(" past_buffer_untouched=").u(untouched);
  size = sizeof(buffer);
  // Cleared so that data left by the earlier transfer can't make the hash come out right.
  zero(buffer, sizeof(buffer));
  s = pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server, "five000.bin", nullptr,
                 0);
  // Always hashes 5000 bytes, whatever size came back, so a short transfer shows up as a different
  // hash.
  l.s(" fits=").stat(s).s(" fits_size=").u(size).s(" fnv=").x(fnv(buffer, 5000), 8);
  // With no buffer and a size of 0, the answer can only come from the server.
  size = 0;
  l.s(" get_size=").stat(pxe->mtftp(pxe, TFTP_GET_FILE_SIZE, nullptr, 0, &size, nullptr, &server,
                                  "five000.bin", nullptr, 0));
  l.s(" size=").u(size);
  ip_address server2 = {};
  copy(server2.addr, SERVER2, 4);
  size = 0;
  l.s(" get_size2=").stat(pxe->mtftp(pxe, TFTP_GET_FILE_SIZE, nullptr, 0, &size, nullptr,
                                   &server2, "big.bin", nullptr, 0));
  l.s(" size2=").u(size);
  // A second buffer that is too small, this time of a size that isn't a power of two.
  size = 4000;
  l.s(" too_small_4000=").stat(pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server,
                                        "five000.bin", nullptr, 0));
  l.s(" too_small_4000_size=").u(size);
  size = sizeof(buffer);
  // Has to come last before the error is printed, because the mode record is read right after it.
  l.s(" missing=").stat(pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server,
                                 "no-such-file", nullptr, 0));
  tftp_error_of(l, pxe);
  l.out();

  // A server without options: no size before the data, 512-byte blocks.
  ip_address server3 = {};
  copy(server3.addr, SERVER3, 4);
  line p = start("mtftp-plain");
  // Not a multiple of the block size: seven blocks of 512 fill 3584 bytes, and the eighth would
  // end at 4096, past the 4000 offered.
  size = 4000;
  for (size_t i = 0; i < sizeof(buffer); i++) buffer[i] = 0xa5;
  p.s("too_small=").stat(pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server3,
                                  "five000.bin", nullptr, 0));
  untouched = true;
  for (size_t i = 4000; i < sizeof(buffer); i++) untouched = untouched && buffer[i] == 0xa5;
  p.s(" too_small_size=").u(size).s(" past_buffer_untouched=").u(untouched);
  // Hashes just the part that was offered, to show what was stored before the transfer was
  // refused.
  p.s(" head_fnv=").x(fnv(buffer, 4000), 8);
  size = 0;
  p.s(" get_size=").stat(pxe->mtftp(pxe, TFTP_GET_FILE_SIZE, nullptr, 0, &size, nullptr, &server3,
                                  "five000.bin", nullptr, 0));
  p.s(" size=").u(size);
  size = sizeof(buffer);
  // Cleared for the same reason as before: the full read must bring all 5000 bytes itself.
  zero(buffer, sizeof(buffer));
  s = pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server3, "five000.bin", nullptr,
                 0);
  p.s(" fits=").stat(s).s(" fits_size=").u(size).s(" fnv=").x(fnv(buffer, 5000), 8);
  size = sizeof(buffer);
  p.s(" missing=").stat(pxe->mtftp(pxe, TFTP_READ_FILE, buffer, 0, &size, nullptr, &server3,
                                 "no-such-file", nullptr, 0));
  tftp_error_of(p, pxe);
  p.out();
}

// Reads datagrams until one passes (SUCCESS) or the reads keep timing out.
// Without a destination address (null_dest) the read means the station's.
status_t udp_read_until(pxe_protocol* pxe, uint16_t flags, ip_address* src, uint16_t* src_port,
                        uint16_t* dest_port, uint8_t* buf, uint64_t* size,
                        bool null_dest = false) {
  // The size is overwritten by each read, so the room is kept for the next try.
  uint64_t room = *size;
  // Code 18 is TIMEOUT; it is what the caller gets when no try succeeds.
  status_t s = ERR | 18;
  for (int i = 0; i < 3000; i++) {
    *size = room;
    ip_address dest = {};
    copy(dest.addr, pxe->mode + MODE_STATION_IP, 4);
    // Each try works on copies, because the read may write to them. The caller's values change
    // only once a read ends with something other than a timeout.
    ip_address from = *src;
    uint16_t sport = *src_port, dport = *dest_port;
    uint64_t hsize = 0;
    s = pxe->udp_read(pxe, flags, null_dest ? nullptr : &dest, &dport, &from, &sport, &hsize,
                      nullptr, size, buf);
    // Errors end the loop as well, so a refusal is reported at once instead of being retried.
    if (s != (ERR | 18)) {
      *src = from;
      *src_port = sport;
      *dest_port = dport;
      return s;
    }
    // 1000 microseconds, so 3000 tries wait at least 3 seconds in all, besides the time spent in
    // the reads.
    bs->stall(1000);
  }
  return s;
}

void text_of(line& l, const uint8_t* buf, uint64_t n) {
  // Shows at most 40 characters, with '?' for anything unprintable.
  for (uint64_t i = 0; i < n && i < 40; i++) {
    char c[2] = {buf[i] >= ' ' && buf[i] < 127 ? static_cast<char>(buf[i]) : '?', 0};
    l.s(c);
  }
}

status_t udp_send(pxe_protocol* pxe, uint16_t flags, uint16_t* src_port, const char* text) {
  ip_address dest = {};
  copy(dest.addr, SERVER, 4);
  // The port the test's peer answers on; the exact reads below expect replies from it.
  uint16_t dport = 7;
  uint64_t n = 0;
  while (text[n]) n++;
  // The first two bytes go as a separate header, the rest as data.
  uint64_t hsize = 2;
  // The text must have at least 2 characters, or the count would wrap. "ping-exact" has 10: "pi"
  // goes as the header and the other 8 as data.
  n -= 2;
  return pxe->udp_write(pxe, flags, &dest, &dport, nullptr, nullptr, src_port, &hsize,
                        const_cast<char*>(text), &n, const_cast<char*>(text + 2));
}

void check_udp(pxe_protocol* pxe) {
  uint8_t buf[256];
  // A chosen source port, and a read that names the peer exactly.
  {
    uint16_t port = 40000;
    status_t w = udp_send(pxe, 0, &port, "ping-exact");
    ip_address src = {};
    // Without any "any" flag, address and ports are conditions on the datagram, so all three are
    // filled in first.
    copy(src.addr, SERVER, 4);
    uint16_t sport = 7, dport = 40000;
    uint64_t n = sizeof(buf);
    status_t r = udp_read_until(pxe, 0, &src, &sport, &dport, buf, &n);
    line l = start("udp-exact");
    l.s("write=").stat(w).s(" read=").stat(r).s(" from=").ip(src.addr).s(":").u(sport);
    l.s(" to_port=").u(dport).s(" data=");
    // After a failure n isn't a length of received text, so nothing is shown.
    text_of(l, buf, r == SUCCESS ? n : 0);
    l.out();
  }
  // Any source port: the chosen one is written back; the reply comes to it.
  {
    // Zero going in; with the any-source-port flag the port in use is written back here and
    // printed.
    uint16_t port = 0;
    status_t w = udp_send(pxe, UDP_ANY_SRC_PORT, &port, "ping-any");
    ip_address src = {};
    uint16_t sport = 0, dport = 0;
    uint64_t n = sizeof(buf);
    // Every field is left open, so dport reports the port the reply really came to and can be
    // compared with the one above.
    status_t r = udp_read_until(pxe, UDP_ANY_SRC_IP | UDP_ANY_SRC_PORT | UDP_ANY_DEST_PORT, &src,
                                &sport, &dport, buf, &n);
    line l = start("udp-any-port");
    l.s("write=").stat(w).s(" port=").u(port).s(" read=").stat(r).s(" to_port=").u(dport);
    l.s(" data=");
    text_of(l, buf, r == SUCCESS ? n : 0);
    l.out();
  }
  // The mode's IP filter: the peer answers each datagram to the station
  // address and then to the broadcast address; the first one let through
  // shows which the filter dropped.
  const uint16_t filtered = UDP_USE_FILTER | UDP_ANY_SRC_IP | UDP_ANY_SRC_PORT | UDP_ANY_DEST_PORT;
  struct {
    const char* name;
    uint8_t filters;
    const char* text;
  } cases[] = {{"udp-filter-broadcast", FILTER_BROADCAST, "ping-twice-b"},
               {"udp-filter-station", FILTER_STATION_IP, "ping-twice-s"}};
  for (auto& c : cases) {
    // Zeroed, so the filter's address list is empty and only the filter bits count.
    ip_filter f = {};
    f.filters = c.filters;
    status_t sf = pxe->set_ip_filter(pxe, &f);
    uint16_t port = 40001;
    status_t w = udp_send(pxe, 0, &port, c.text);
    ip_address src = {};
    uint16_t sport = 0, dport = 0;
    uint64_t n = sizeof(buf);
    // The filter applies only because the flags ask for it; the payload printed tells which of the
    // two replies came first.
    status_t r = udp_read_until(pxe, filtered, &src, &sport, &dport, buf, &n);
    line l = start(c.name);
    l.s("filter=").stat(sf).s(" write=").stat(w).s(" read=").stat(r).s(" data=");
    text_of(l, buf, r == SUCCESS ? n : 0);
    l.out();
  }
  // A reply from another source port than the one asked for is not taken;
  // a buffer too small for the rest of the datagram says so.
  {
    uint16_t port = 40002;
    status_t w = udp_send(pxe, 0, &port, "ping-small");
    ip_address src = {};
    copy(src.addr, SERVER, 4);
    // The peer answers from port 7, so asking for 9 should match nothing and this read should use
    // up all its tries.
    uint16_t sport = 9, dport = 40002;
    uint64_t n = sizeof(buf);
    status_t wrong = udp_read_until(pxe, 0, &src, &sport, &dport, buf, &n);
    // Sends again for the second read; the write status printed is the one from this call.
    w = udp_send(pxe, 0, &port, "ping-small");
    sport = 7;
    // The reply's 10 characters can't fit in 4, which is what the small read is after.
    n = 4;
    status_t small = udp_read_until(pxe, 0, &src, &sport, &dport, buf, &n);
    start("udp-refusals").s("write=").stat(w).s(" wrong_port=").stat(wrong)
        .s(" small=").stat(small).s(" got=").u(n).out();
  }
}

// A UDP exchange whose read names no destination address, and Simple
// Network driven right after it, as a loader that mixes both does.
void check_udp_then_snp(pxe_protocol* pxe, void* device) {
  uint8_t buf[256];
  uint16_t port = 40003;
  status_t w = udp_send(pxe, 0, &port, "ping-null-dest");
  ip_address src = {};
  copy(src.addr, SERVER, 4);
  uint16_t sport = 7, dport = 40003;
  uint64_t n = sizeof(buf);
  // The last argument passes a null destination in place of the station address.
  status_t r = udp_read_until(pxe, 0, &src, &sport, &dport, buf, &n, true);
  line l = start("udp-null-dest");
  l.s("write=").stat(w).s(" read=").stat(r).s(" data=");
  text_of(l, buf, r == SUCCESS ? n : 0);
  l.out();
  snp_protocol* snp = nullptr;
  status_t s = bs->handle_protocol(device, &snp_guid, reinterpret_cast<void**>(&snp));
  if (s == SUCCESS) {
    uint32_t irq = 0;
    void* done = nullptr;
    s = snp->get_status(snp, &irq, &done);
  }
  // snp stays null when the protocol is absent, so the mode is looked at only if it was found.
  start("snp-after-udp").s("get_status=").stat(s).s(" state=").u(snp ? snp->mode->state : 0).out();
}

// ---- Download protocol -------------------------------------------------------

struct download {
  uint8_t* buf;
  uint64_t room;
  uint64_t calls;
  uint64_t empty;
  uint64_t pieces;
  uint64_t bytes;
  uint64_t next;        // where the next piece should start
  bool in_order;
  int fail_after;       // data pieces taken before the callback fails; -1 never
  bool finished;
  status_t status;
};

status_t EFIAPI on_data(void* context, void* data, uint64_t len, uint64_t offset) {
  auto* d = static_cast<download*>(context);
  // Counts every call, the empty ones included, so calls = empty + pieces, plus one for each
  // refused piece.
  d->calls++;
  // Empty pieces announce the size and return to the start; the data
  // pieces follow one another.
  if (len == 0) {
    d->empty++;
    return SUCCESS;
  }
  // With a limit of 1 the first data piece is taken and the second returns ABORTED. The sign is
  // tested before the cast, since -1 as unsigned would be a huge limit.
  if (d->fail_after >= 0 && d->pieces >= static_cast<uint64_t>(d->fail_after)) return ABORTED;
  d->pieces++;
  // Once false it stays false, even though the expected offset is taken up again from this piece.
  if (offset != d->next) d->in_order = false;
  // A piece that would run past the buffer isn't stored but is still counted, so the byte total
  // shows the real length.
  if (offset + len <= d->room) copy(d->buf + offset, data, static_cast<size_t>(len));
  d->next = offset + len;
  d->bytes += len;
  return SUCCESS;
}

void EFIAPI on_finish(void* context, status_t status) {
  auto* d = static_cast<download*>(context);
  // Ends the polling loop in check_download.
  d->finished = true;
  d->status = status;
}

void check_download(void* device) {
  download_protocol* dl = nullptr;
  if (bs->handle_protocol(device, &download_guid, reinterpret_cast<void**>(&dl)) != SUCCESS) {
    start("download").s("protocol=missing").out();
    return;
  }
  struct {
    const char* name;
    const char* uri;
    int fail_after;
  } cases[] = {
      {"download-http", "http://192.0.2.1/big.bin", -1},
      {"download-tftp", "tftp://192.0.2.1/five000.bin", -1},
      {"download-failing-callback", "http://192.0.2.1/big.bin", 1},
      {"download-bad-uri", "nosuch://192.0.2.1/x", -1},
  };
  constexpr uint64_t ROOM = 300000;
  uint8_t* buf = static_cast<uint8_t*>(alloc(ROOM));
  for (auto& c : cases) {
    // A fresh record for each case, in field order: buffer and room, five zero counters, in order
    // so far, the failure limit, not finished, and a status for when none arrives.
    download d = {buf, ROOM, 0, 0, 0, 0, 0, true, c.fail_after, false, SUCCESS};
    // Cleared so that one case's data can't show up in the hash of the next.
    zero(buf, ROOM);
    void* file = nullptr;
    status_t s = dl->start(dl, c.uri, on_data, on_finish, &d, &file);
    uint64_t polls = 0;
    // The transfer moves on only while it is polled. The bound ends the loop if the finish
    // callback never comes, and "finished=0" then shows it.
    while (s == SUCCESS && !d.finished && polls < 2000000) {
      dl->poll(dl);
      polls++;
    }
    line l = start(c.name);
    l.s("start=").stat(s).s(" finished=").u(d.finished).s(" status=").stat(d.status);
    l.s(" calls=").u(d.calls).s(" empty=").u(d.empty).s(" bytes=").u(d.bytes).s(" in_order=").u(d.in_order);
    // Bytes beyond the buffer were never stored, so the hash stops at its end.
    l.s(" fnv=").x(fnv(buf, static_cast<size_t>(d.bytes < ROOM ? d.bytes : ROOM)), 8);
    // A finished download's handle is no longer accepted.
    if (s == SUCCESS && d.finished) l.s(" abort_after=").stat(dl->abort(dl, file, ABORTED));
    l.out();
  }
}

// ---- Simple Network ----------------------------------------------------------

void check_snp(void* device) {
  snp_protocol* snp = nullptr;
  if (bs->handle_protocol(device, &snp_guid, reinterpret_cast<void**>(&snp)) != SUCCESS) {
    start("snp").s("protocol=missing").out();
    return;
  }
  snp_mode* m = snp->mode;
  uint8_t own[6];
  // Taken before the address is changed below; the ARP requests later use it as the sender.
  copy(own, m->current_address.addr, 6);
  start("snp-mode")
      .s("state=").u(m->state).s(" mac=").mac(m->current_address.addr)
      .s(" permanent=").mac(m->permanent_address.addr)
      .s(" header=").u(m->media_header_size).s(" mtu=").u(m->max_packet_size)
      .s(" media=").u(m->media_present)
      .out();

  mac_address mac = {};
  ip_address ip4 = {{224, 1, 2, 3}};
  status_t s4 = snp->mcast_ip_to_mac(snp, 0, &ip4, &mac);
  line l = start("snp-mcast");
  l.s("v4=").stat(s4).s(" v4mac=").mac(mac.addr);
  // IPv6 puts 33:33 before the last four bytes: this address, ff02::1:ff00:1234, becomes
  // 33:33:ff:00:12:34.
  ip_address ip6 = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x00, 0x12, 0x34}};
  // Otherwise a failed call would print the IPv4 result again.
  zero(&mac, sizeof(mac));
  status_t s6 = snp->mcast_ip_to_mac(snp, 1, &ip6, &mac);
  l.s(" v6=").stat(s6).s(" v6mac=").mac(mac.addr);
  l.out();

  // Another station address and back to the permanent one.
  mac_address other = {{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}};
  status_t sa = snp->station_address(snp, 0, &other);
  uint8_t after_set[6];
  // Copied now because the reset that follows changes the same field, and both are printed
  // afterwards.
  copy(after_set, m->current_address.addr, 6);
  // With the reset flag set, no address is passed.
  status_t sr = snp->station_address(snp, 1, nullptr);
  start("snp-station").s("set=").stat(sa).s(" current=").mac(after_set)
      .s(" reset=").stat(sr).s(" current_after_reset=").mac(m->current_address.addr).out();

  status_t reset = snp->reset(snp, 0);
  start("snp-reset").s("reset=").stat(reset).s(" state=").u(m->state).out();

  // ARP requests for the server, framed by Simple Network: the namespace
  // answers each. The first frame received after the first request goes
  // into a buffer too small for it; the second request's answer is read.
  uint8_t frame[60] = {};
  // The first 14 bytes are left for the Ethernet header, which transmit fills in.
  uint8_t* arp = frame + 14;
  // Ethernet, IPv4 (0x0800), address lengths 6 and 4, then operation 1, a request.
  static constexpr uint8_t ARP_HEAD[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  copy(arp, ARP_HEAD, 8);
  copy(arp + 8, own, 6);
  // Sender address at 14 and target address at 24; the target's hardware address between them
  // stays zero, as it is what the request asks for.
  copy(arp + 14, pxe_station_ip, 4);
  copy(arp + 24, SERVER, 4);
  mac_address bcast;
  for (auto& b : bcast.addr) b = 0xff;
  uint8_t reply[1600];
  // These starting values are what gets printed when no frame comes in at all.
  status_t tx[2], small = NOT_READY, rx = NOT_READY;
  bool completed[2] = {false, false};
  uint64_t small_size = 0;
  bool answered = false;
  mac_address from = {};
  for (int round = 0; round < 2; round++) {
    uint16_t proto = 0x0806;
    // The header size of 14 asks the driver to build the header from the destination and protocol
    // given; a null source means the current station address.
    tx[round] = snp->transmit(snp, 14, sizeof(frame), frame, nullptr, &bcast, &proto);
    // The transmitted buffer comes back through GetStatus.
    void* done = nullptr;
    uint32_t irq = 0;
    // The frame buffer is used again in the next round, so its release is awaited first, for up to
    // 1000 waits of a millisecond.
    for (int i = 0; i < 1000 && !done; i++) {
      snp->get_status(snp, &irq, &done);
      if (!done) bs->stall(1000);
    }
    // Compares pointers: it has to be this very buffer, not just any.
    completed[round] = done == frame;
    // Frames that don't match use up tries as well, so unrelated traffic can't keep the loop
    // going.
    for (int i = 0; i < 5000; i++) {
      // The first round offers 8 bytes, less than even an Ethernet header.
      uint64_t hsize = 0, size = round == 0 ? 8 : sizeof(reply);
      mac_address src = {}, dst = {};
      uint16_t p = 0;
      status_t r = snp->receive(snp, &hsize, &size, reply, &src, &dst, &p);
      if (r == NOT_READY) {
        bs->stall(1000);
        continue;
      }
      if (round == 0) {
        small = r;
        // Should now hold the size that was needed; the report only checks that it is more than
        // the 8 offered.
        small_size = size;
        break;
      }
      // Keeps the latest status, so an error is still seen when no answer matches.
      rx = r;
      // Byte 21 is 14 + 7, the low half of the ARP operation, where 2 means a reply; byte 28 is 14
      // + 14, the sender's IP address.
      if (r == SUCCESS && p == 0x0806 && hsize == 14 && reply[21] == 2 &&
          same(reply + 28, SERVER, 4)) {
        answered = true;
        from = src;
        break;
      }
    }
  }
  start("snp-frames")
      .s("transmit=").stat(tx[0]).s(",").stat(tx[1])
      .s(" completed=").u(completed[0]).s(",").u(completed[1])
      .s(" small=").stat(small).s(" small_size_ok=").u(small_size > 8)
      .s(" receive=").stat(rx).s(" answered=").u(answered).s(" from=").mac(from.addr)
      .out();
}

// ---- Load File ---------------------------------------------------------------

void check_load_file(void* device) {
  load_file_protocol* lf = nullptr;
  if (bs->handle_protocol(device, &load_file_guid, reinterpret_cast<void**>(&lf)) != SUCCESS) {
    start("load-file").s("protocol=missing").out();
    return;
  }
  uint64_t size = 0;
  // The first call has neither boot policy nor buffer and only its status is of interest.
  start("load-file").s("no_policy=").stat(lf->load_file(lf, nullptr, 0, &size, nullptr)).out();
  // As a boot manager boots a network boot option: Load File with the boot
  // policy and no buffer yet. zuvo runs its boot sequence for the device
  // (its first registered image) instead of handing back a file.
  uint8_t end_node[4] = {0x7f, 0xff, 4, 0};
  // Printed before the call, so that whatever the boot sequence prints falls between this line and
  // the next.
  start("load-file").s("booting").out();
  // Set again, as the first call was given the same variable.
  size = 0;
  status_t s = lf->load_file(lf, end_node, 1, &size, nullptr);
  start("load-file").s("returned=").stat(s).out();
}

}  // namespace

// The compiler may call these for structure copies and clears.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  copy(d, s, n);
  return d;
}
extern "C" void* memset(void* d, int c, size_t n) {
  // Only the low byte of c is used, as memset requires.
  for (size_t i = 0; i < n; i++) static_cast<uint8_t*>(d)[i] = static_cast<uint8_t>(c);
  return d;
}

extern "C" status_t EFIAPI efi_main(void* image, system_table* systab) {
  // Comes before everything else: even the failure line below is printed through these two.
  st = systab;
  bs = systab->boot_services;
  loaded_image* li = nullptr;
  // The status is tested first, so li is read only after it was filled in.
  if (bs->handle_protocol(image, &loaded_image_guid, reinterpret_cast<void**>(&li)) != SUCCESS ||
      !li->device_handle) {
    start("start").s("no device").out();
    // Code 14 is NOT_FOUND.
    return ERR | 14;
  }
  // The command line starts with the image's own name.
  char own[64] = {};
  const char16_t* opts = static_cast<const char16_t*>(li->load_options);
  // Bytes to 16-bit characters: 20 bytes are 10. Without options the count is 0 and the loop never
  // reads them.
  size_t chars = li->load_options ? li->load_options_size / 2 : 0;
  // Ends at a blank, a zero or 63 characters; the array starts out zeroed, so the name is always
  // terminated.
  for (size_t i = 0; i < chars && i < 63 && opts[i] && opts[i] != ' '; i++)
    own[i] = static_cast<char>(opts[i]);
  start("start").s("name=").s(own).out();
  void* device = li->device_handle;

  check_file_system(device, own);

  pxe_protocol* pxe = nullptr;
  if (bs->handle_protocol(device, &pxe_guid, reinterpret_cast<void**>(&pxe)) == SUCCESS) {
    print_mode("pxe-mode", pxe);
    // Saved here for check_snp, which needs it as the sender address of its ARP requests.
    copy(pxe_station_ip, pxe->mode + MODE_STATION_IP, 4);
    check_mtftp(pxe);
    check_udp(pxe);
    // Run straight after the UDP checks, while PXE is still in use.
    check_udp_then_snp(pxe, device);
    // Comes after the transfers, so they run on the address the device was booted with; the mode
    // is printed again to show what changed.
    status_t s = pxe->dhcp(pxe, 0);
    start("pxe-dhcp").s("dhcp=").stat(s).out();
    print_mode("pxe-mode-after-dhcp", pxe);
  } else {
    start("pxe").s("protocol=missing").out();
  }
  check_download(device);
  check_snp(device);
  // Comes last because it starts a whole boot sequence on the device the other checks rely on.
  check_load_file(device);
  // Shows that every check returned, whatever each one reported.
  start("done").out();
  return SUCCESS;
}
