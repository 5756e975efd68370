// DNS (RFC 1035) client: names encoded and decoded with compression
// pointers, queries to the configured name servers with fallbacks from AAAA
// to A to CNAME, a search list for undotted names and CNAME chasing.
#pragma once

#include "core/interface.h"
#include "core/socket.h"

namespace zuvo {

constexpr uint32_t DNS_MODULE = 17;
constexpr uint16_t DNS_PORT = 53;
constexpr size_t DNS_HEADER_LEN = 12;
constexpr size_t DNS_MAX_NAME_LEN = 255;
constexpr unsigned int DNS_MAX_CNAME_RECURSION = 32;

// Resource-record types and class.
enum : uint16_t {
  DNS_TYPE_A = 1,
  DNS_TYPE_CNAME = 5,
  DNS_TYPE_AAAA = 28,
  DNS_CLASS_IN = 1,
};

// Header flags.
enum : uint16_t {
  DNS_FLAG_RD = 0x0100,
  DNS_FLAG_QR = 0x8000,
  DNS_RCODE_MASK = 0x000f,
};

// Response codes of a server that could not answer (rather than one that
// answered that the name does not exist).
enum : uint16_t {
  DNS_RCODE_SERVFAIL = 2,
  DNS_RCODE_REFUSED = 5,
};

// An encoded name at `offset` inside a message of `len` bytes (pointers are
// followed within the message).
struct dns_name {
  const void* data;
  size_t offset;
  size_t len;
};

// Encodes dotted text; writes within `len` bytes, returns the full length.
int dns_encode(const char* text, void* buf, size_t len);
// Decodes to dotted text within `len` bytes (terminated when room), returns
// the full text length.
int dns_decode(const dns_name* name, char* buf, size_t len);
// 0 when both name the same domain (ASCII case ignored), ENOENT when not.
int dns_compare(const dns_name* a, const dns_name* b);
// Copies a name uncompressed into `dest` (within `len` bytes); returns the
// full encoded length.
int dns_copy(const dns_name* src, void* dest, size_t len);
// Offset just past the name as it sits in the message.
int dns_skip(const dns_name* name);

// Name-server configuration, rebuilt whenever the settings change.
struct dns_configuration {
  uint32_t* ipv4;           // addresses as stored (network order)
  unsigned int ipv4_count;
  uint8_t (*ipv6)[16];
  unsigned int ipv6_count;
  unsigned int total;
  uint8_t* search;          // DNS-encoded names
  size_t search_len;
};
extern dns_configuration dns_config;
// Settings applicator: "dns", "dns6" and the search list ("dnssl",
// else "domain").
void dns_settings_apply();

// Test support: forgets the configuration.
void dns_reset_for_test();

}  // namespace zuvo
