// Fake sockets for transfer-protocol tests.
#include "tests/host/fake_sockets.h"

#include "core/iobuf.h"
#include "core/lib/string.h"
#include "core/open.h"
#include "core/xfer.h"

namespace zuvo {

// Replaces the socket opener table so that opening a socket creates a fake_socket, owned by the
// fake_sockets that this pointer names. Data sent by the code under test is copied into the
// socket's records, and fake_socket_send() pushes bytes back over the same interface. Instances
// nest like a stack: each saves the previous table and pointer and restores them when destroyed,
// so they must go in reverse order of creation.
static fake_sockets* active = nullptr;

// Takes over the buffer: the bytes are copied out, then it is freed. Without a destination in the
// metadata, the peer address is recorded.
static int fake_socket_deliver(fake_socket* s, io_buffer* iob, data_transfer_metadata* meta) {
  s->sent.emplace_back(reinterpret_cast<const char*>(iob->data), io_buffer_length(iob));
  s->sent_to.push_back(meta && meta->dest ? *meta->dest : s->peer);
  io_buffer_free(iob);
  return 0;
}
static size_t fake_socket_window(fake_socket* s) { return s->window; }
static void fake_socket_close(fake_socket* s, int status) {
  s->closed = true;
  s->close_status = status;
  interface_restart(&s->xfer, status);
}

static const interface_operation fake_socket_ops[] = {
    INTF_OP(deliver, fake_socket_deliver),
    INTF_OP(window, fake_socket_window),
    INTF_OP(close, fake_socket_close),
};
static const interface_descriptor fake_socket_desc = INTF_DESC(fake_socket, xfer, fake_socket_ops);

static int fake_open(int semantics, interface* intf, socket_address* peer, socket_address* local) {
  // Value-initialization zeroes the plain fields, so closed starts false and local stays zero when
  // no local address is given.
  auto s = std::make_unique<fake_socket>();
  reference_init(&s->refcnt, reference_free_static);
  interface_init(&s->xfer, &fake_socket_desc, &s->refcnt);
  s->semantics = semantics;
  s->peer = *peer;
  s->has_local = local != nullptr;
  if (local) s->local = *local;
  s->window = 65536;
  interface_plug_both(&s->xfer, intf);
  active->sockets.push_back(std::move(s));
  return 0;
}
static int fake_open_stream(interface* intf, socket_address* peer, socket_address* local) {
  return fake_open(SOCKET_STREAM, intf, peer, local);
}
static int fake_open_datagram(interface* intf, socket_address* peer, socket_address* local) {
  return fake_open(SOCKET_DATAGRAM, intf, peer, local);
}

static socket_opener fake_stream_opener = {SOCKET_STREAM, fake_open_stream};
static socket_opener fake_datagram_opener = {SOCKET_DATAGRAM, fake_open_datagram};
static socket_opener* const fake_openers[] = {&fake_stream_opener, &fake_datagram_opener};
fake_sockets::fake_sockets() : outer_(active), saved_openers_(socket_openers_table) {
  active = this;
  socket_openers_table = {fake_openers, fake_openers + 2};
}

fake_sockets::~fake_sockets() {
  // Has to run here, while the sockets still exist; the vector is destroyed after this body.
  for (auto& s : sockets) interface_shutdown(&s->xfer, 0);
  socket_openers_table = saved_openers_;
  active = outer_;
}

size_t fake_sockets::open_count(int semantics) const {
  size_t n = 0;
  for (auto& s : sockets) n += s->semantics == semantics;
  return n;
}

int fake_socket_send(fake_socket* s, const std::string& bytes, const socket_address* src) {
  socket_address from = src ? *src : s->peer;
  data_transfer_metadata meta = data_transfer_empty_metadata;
  meta.src = &from;
  meta.dest = &s->local;
  return data_transfer_deliver_raw_meta(&s->xfer, bytes.data(), bytes.size(), &meta);
}

socket_address fake_ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  socket_address sa = {};
  sa.family = AF_IPV4;
  sa.address[0] = a;
  sa.address[1] = b;
  sa.address[2] = c;
  sa.address[3] = d;
  // The port is stored high byte first whatever the host's byte order: 69 becomes 00 45.
  auto* p = reinterpret_cast<uint8_t*>(&sa.port);
  p[0] = static_cast<uint8_t>(port >> 8);
  p[1] = static_cast<uint8_t>(port);
  return sa;
}

}  // namespace zuvo
