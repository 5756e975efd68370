// HTTP server connections: a TCP stream to one scheme, host and port, kept
// in a pool of idle connections after a keep-alive response for the next
// transaction to the same server.
#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/pool.h"
#include "core/socket.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/transfer/http.h"
#include "net/resolv.h"

namespace zuvo {

// Gives a caller's interface a connection to the server its URI names, taking a matching idle one
// from the pool or else opening a new socket. A connection sits between two interfaces: data from
// the socket side is delivered to the transfer side, and a close on either side ends up in this
// code. A clean close from the transfer side may park the connection in the pool, where its expiry
// timer or the next http_connect picks it up; other closes shut both interfaces down.
ZT_DEFINE(http_schemes);

static constinit const http_scheme http_scheme_http = {"http", 80, nullptr};
ZT_ENTRY(http_schemes, ZT_HTTP_SCHEME_HTTP, http_scheme_http);

constinit list_links http_connection_pool = LIST_HEAD_INIT(http_connection_pool);

void http_pool_reset_for_test() { list_init(&http_connection_pool); }

namespace {
struct http_connection {
  reference_count refcnt;
  uri* uri;
  const http_scheme* scheme;
  interface socket;
  interface xfer;
  pooled_connection pool;
};
}  // namespace

static void http_conn_free(reference_count* refcnt) {
  http_connection* conn = container_of(refcnt, http_connection, refcnt);
  uri_put(conn->uri);
  heap_free(conn);
}

static void http_conn_close(http_connection* conn, int status) {
  // Leaves the pool before the interfaces shut down, so that http_connect cannot find a connection
  // that is being torn down.
  pool_connection_detach(&conn->pool);
  interface_shutdown_list(status, &conn->socket, &conn->xfer, nullptr);
}

static void http_conn_expired(pooled_connection* pool) {
  http_conn_close(container_of(pool, http_connection, pool), 0);
}

static int http_conn_socket_deliver(http_connection* conn, io_buffer* iob,
                                    data_transfer_metadata* meta) {
  // Marked before the delivery, so that the connection already counts as alive while the receiver
  // handles the data.
  pool_mark_alive(&conn->pool);
  return data_transfer_deliver(&conn->xfer, iob, meta);
}

static void http_conn_socket_close(http_connection* conn, int status) {
  // A reused connection that died before answering: the transaction
  // repeats its request on a fresh one.
  if (pool_is_reopenable(&conn->pool)) pool_reopen(&conn->xfer);
  // Comes after the reopen notice, which travels over the transfer interface that this close shuts
  // down.
  http_conn_close(conn, status);
}

static void http_conn_recycle(http_connection* conn) { pool_recyclable(&conn->pool); }

static void http_conn_user_close(http_connection* conn, int status) {
  if (status == 0 && pool_is_reusable(&conn->pool)) {
    // Frees the transfer side for another user while the socket side stays plugged and open.
    interface_restart(&conn->xfer, 0);
    pool_add(&conn->pool, &http_connection_pool, HTTP_CONN_EXPIRY);
    return;
  }
  http_conn_close(conn, status);
}

static constinit const interface_operation http_conn_socket_ops[] = {
    INTF_OP(deliver, http_conn_socket_deliver),
    INTF_OP(close, http_conn_socket_close),
};
static constinit const interface_operation http_conn_xfer_ops[] = {
    INTF_OP(pool_recycle, http_conn_recycle),
    INTF_OP(close, http_conn_user_close),
};
static constinit const interface_descriptor http_conn_socket_desc =
    INTF_DESC_PASSTHRU(http_connection, socket, http_conn_socket_ops, xfer);
static constinit const interface_descriptor http_conn_xfer_desc =
    INTF_DESC_PASSTHRU(http_connection, xfer, http_conn_xfer_ops, socket);

int http_connect(interface* xfer, uri* u) {
  if (!u->scheme) return error(ZENOTSUP, MC_NET, HTTP_CONN_MODULE);
  const http_scheme* scheme = nullptr;
  for_each_table_entry(row, http_schemes) {
    if (strcasecmp(row->name, u->scheme) == 0) {
      scheme = row;
      break;
    }
  }
  if (!scheme) return error(ZENOTSUP, MC_NET, HTTP_CONN_MODULE);
  if (!u->host) return error(ZEINVAL, MC_NET, HTTP_CONN_MODULE);
  unsigned long port = uri_port(u, scheme->port);

  // The connection parked last is the likeliest to be still open.
  list_for_each_entry_reverse(conn, &http_connection_pool, http_connection, pool.list) {
    if (conn->scheme != scheme || strcmp(conn->uri->host, u->host) != 0 ||
        uri_port(conn->uri, scheme->port) != port)
      continue;
    interface_plug_both(&conn->xfer, xfer);
    pool_connection_detach(&conn->pool);
    return 0;
  }

  // Zeroed memory matters on the error paths: http_conn_free runs uri_put on whatever the field
  // holds.
  auto* conn = static_cast<http_connection*>(heap_zalloc(sizeof(http_connection)));
  if (!conn) return error(ZENOMEM, MC_NET, HTTP_CONN_MODULE);
  reference_init(&conn->refcnt, http_conn_free);
  interface_init(&conn->socket, &http_conn_socket_desc, &conn->refcnt);
  interface_init(&conn->xfer, &http_conn_xfer_desc, &conn->refcnt);
  pool_init(&conn->pool, http_conn_expired, &conn->refcnt);
  conn->uri = uri_get(u);
  conn->scheme = scheme;

  socket_address peer = {};
  // The port is stored high byte first, as network order wants, whatever the byte order of the
  // machine: 8080 (0x1f90) becomes 0x1f, 0x90.
  uint8_t* p = reinterpret_cast<uint8_t*>(&peer.port);
  p[0] = static_cast<uint8_t>(port >> 8);
  p[1] = static_cast<uint8_t>(port);
  int rc = socket_open_by_name(&conn->socket, SOCKET_STREAM, &peer, u->host, nullptr);
  if (rc == 0 && scheme->filter) {
    interface* next = nullptr;
    rc = scheme->filter(&conn->socket, u->host, &next);
  }
  if (rc) {
    // The caller's interface has not been plugged yet, so it learns of the failure from the return
    // value alone.
    http_conn_close(conn, rc);
  } else {
    interface_plug_both(&conn->xfer, xfer);
  }
  // Drops the reference held since reference_init, on success and failure alike. The connection
  // then lives only as long as someone else holds a reference.
  reference_put(&conn->refcnt);
  return rc;
}

}  // namespace zuvo
