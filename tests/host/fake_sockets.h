// Fake stream and datagram sockets behind the socket-opener table: every
// open makes a fake peer that records what is sent and lets the test
// deliver data from a chosen source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/interface.h"
#include "core/open.h"
#include "core/socket.h"

namespace zuvo {

struct fake_socket {
  reference_count refcnt;
  interface xfer;
  int semantics;
  socket_address peer;
  socket_address local;
  bool has_local;
  std::vector<std::string> sent;  // one entry per delivery
  std::vector<socket_address> sent_to;
  bool closed;
  int close_status;
  size_t window;
};

// Installs the fake openers (and undoes it on destruction).
// While one lives, sockets open here; one made while another lives takes
// over until it goes, and then the outer one is in use again.
struct fake_sockets {
  fake_sockets();
  ~fake_sockets();
  std::vector<std::unique_ptr<fake_socket>> sockets;
  fake_socket* last() { return sockets.empty() ? nullptr : sockets.back().get(); }
  size_t open_count(int semantics) const;

 private:
  fake_sockets* outer_;
  table_span<socket_opener> saved_openers_;
};

// Delivers bytes from the fake peer (src: none means the peer address).
int fake_socket_send(fake_socket* s, const std::string& bytes, const socket_address* src = nullptr);

socket_address fake_ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);

}  // namespace zuvo
