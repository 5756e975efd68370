// TFTP client with the block-size, transfer-size and multicast options,
// opened through the "tftp", "tftm" and "mtftp" URI schemes.
#pragma once

#include "core/interface.h"
#include "core/lib/bitmap.h"
#include "core/retry.h"
#include "core/socket.h"
#include "core/tables.h"

namespace zuvo {

struct uri;

constexpr uint32_t TFTP_MODULE = 18;
constexpr uint16_t TFTP_PORT = 69;
constexpr uint16_t MTFTP_PORT = 1759;
constexpr uint32_t TFTP_DEFAULT_BLKSIZE = 512;
constexpr uint32_t TFTP_MAX_BLKSIZE = 1432;  // fits an Ethernet frame
constexpr uint32_t MTFTP_MAX_TIMEOUTS = 3;

// Opcodes.
enum : uint16_t {
  TFTP_RRQ = 1,
  TFTP_DATA = 3,
  TFTP_ACK = 4,
  TFTP_ERROR = 5,
  TFTP_OACK = 6,
};

// Request flags.
enum : uint32_t {
  TFTP_FL_SEND_ACK = 0x1,
  TFTP_FL_RRQ_SIZES = 0x2,
  TFTP_FL_RRQ_MULTICAST = 0x4,
  TFTP_FL_MTFTP_RECOVERY = 0x8,
  TFTP_FL_OACK = 0x10,  // the server answered with options
};

struct tftp_request {
  reference_count refcnt;
  interface xfer;
  uri* uri;
  interface socket;
  interface mc_socket;
  uint32_t blksize;
  uint64_t tsize;
  uint16_t port;
  socket_address peer;    // family 0 until the first reply
  socket_address server;  // family 0 when the host is a name, not an address
  uint32_t flags;
  uint32_t mtftp_timeouts;
  bitmap bitmap;
  uint64_t filesize;
  retry_timer timer;
  uint64_t fresh_timeout;  // the timer's timeout when the current wait began
};

struct tftp_option {
  const char* name;
  int (*process)(tftp_request* tftp, const char* value);
};
ZT_DECLARE(const tftp_option, tftp_options);

int tftp_open_core(interface* xfer, uri* u, unsigned int default_port,
                   socket_address* multicast, uint32_t flags);
int tftp_open_uri(interface* xfer, uri* u);
int tftm_open_uri(interface* xfer, uri* u);
int mtftp_open_uri(interface* xfer, uri* u);
void tftp_apply_settings();
// Tells whoever reads the transfer the code and text of the server's ERROR
// packet (not terminated; len bytes at most) just before the transfer ends.
void tftp_error_report(interface* intf, uint32_t code, const char* text, size_t len);
// Index of the block with this 16-bit number that lies nearest to the first
// block not yet received, or -1 for a block 0 at the start of a transfer.
int64_t tftp_block_index(uint32_t first_gap, uint16_t block);

// Test support: forgets the last "next-server" applied.
void tftp_reset_for_test();

}  // namespace zuvo
