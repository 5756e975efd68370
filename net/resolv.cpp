// Name resolution: a multiplexer that runs the resolvers of the table in
// order until one answers, the resolver of numeric literals, and sockets
// opened by name that redirect their caller once the name resolves.
#include "net/resolv.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/open.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "net/tcpip.h"

namespace zuvo {

ZT_DEFINE(resolvers);

void resolve_done(interface* intf, socket_address* sa) {
  interface* dest;
  op_handler handler = interface_find_destination_operation(intf, op_key::resolution_done, &dest);
  if (handler.resolution_done) handler.resolution_done(interface_object(dest), sa);
  interface_put(dest);
}

// ---- Resolver multiplexer -------------------------------------------------------------------

struct resolver_mux {
  reference_count refcnt;
  interface parent;  // to the requester
  interface child;   // to the current resolver
  const resolver* const* resolver;
  socket_address sa;
  char name[];
};
static_assert(offsetof(resolver_mux, child) - offsetof(resolver_mux, parent) == sizeof(interface));

static void resolver_mux_close(resolver_mux* mux, int rc) {
  interface_shutdown(&mux->child, rc);
  interface_shutdown(&mux->parent, rc);
}

static void resolver_mux_child_close(resolver_mux* mux, int rc) {
  interface_restart(&mux->child, rc);
  if (rc != 0) {
    // This resolver failed: try the next one.
    ++mux->resolver;
    if (mux->resolver != resolvers_table.end())
      rc = (*mux->resolver)->resolve(&mux->child, mux->name, &mux->sa);
    if (rc == 0) return;
  }
  resolver_mux_close(mux, rc);
}

// The most recent answer and its name, for those that must later tell
// where a name led (a booted program's next server, named only by name).
static constinit char resolve_last_name[256] = {};
static constinit socket_address resolve_last_sa = {};

static void resolver_mux_resolved(resolver_mux* mux, socket_address* sa) {
  size_t len = strlen(mux->name);
  if (len < sizeof(resolve_last_name)) {
    memcpy(resolve_last_name, mux->name, len + 1);
    resolve_last_sa = *sa;
  } else {
    resolve_last_name[0] = '\0';
  }
  resolve_done(&mux->parent, sa);
}

int resolve_name_recall(const char* name, socket_address* sa) {
  if (!*name || strcasecmp(name, resolve_last_name) != 0)
    return error(ZENOENT, MC_CORE, RESOLV_MODULE);
  *sa = resolve_last_sa;
  return 0;
}

static const interface_operation resolver_mux_parent_ops[] = {
    INTF_OP(close, resolver_mux_close),
};
static constinit const interface_descriptor resolver_mux_parent_desc =
    INTF_DESC_PASSTHRU(resolver_mux, parent, resolver_mux_parent_ops, child);
static const interface_operation resolver_mux_child_ops[] = {
    INTF_OP(resolution_done, resolver_mux_resolved),
    INTF_OP(close, resolver_mux_child_close),
};
static constinit const interface_descriptor resolver_mux_child_desc =
    INTF_DESC_PASSTHRU(resolver_mux, child, resolver_mux_child_ops, parent);

int resolve_name_start(interface* resolv, const char* name, socket_address* sa) {
  size_t name_len = strlen(name) + 1;
  resolver_mux* mux = static_cast<resolver_mux*>(heap_zalloc(sizeof(resolver_mux) + name_len));
  if (!mux) return error(ZENOMEM, MC_CORE, RESOLV_MODULE);
  reference_init(&mux->refcnt, nullptr);
  interface_init(&mux->parent, &resolver_mux_parent_desc, &mux->refcnt);
  interface_init(&mux->child, &resolver_mux_child_desc, &mux->refcnt);
  mux->resolver = resolvers_table.begin();
  mux->sa = *sa;
  memcpy(mux->name, name, name_len);

  int rc = mux->resolver == resolvers_table.end()
               ? error(ZENXIO, MC_CORE, RESOLV_MODULE)
               : (*mux->resolver)->resolve(&mux->child, mux->name, &mux->sa);
  if (rc == 0) interface_plug_both(&mux->parent, resolv);
  else interface_shutdown(&mux->child, rc);
  reference_put(&mux->refcnt);
  return rc;
}

// ---- Numeric literals -----------------------------------------------------------------------

struct numeric_resolution {
  reference_count refcnt;
  interface resolv;
  process process;
  socket_address sa;
  int rc;
};

static void numeric_step(numeric_resolution* numeric) {
  if (numeric->rc == 0) resolve_done(&numeric->resolv, &numeric->sa);
  interface_shutdown(&numeric->resolv, numeric->rc);
}

static constinit const interface_descriptor numeric_resolv_desc =
    INTF_DESC_PURE(numeric_resolution, resolv);
static constinit const process_descriptor numeric_process_desc =
    PROC_DESC(numeric_resolution, process, numeric_step);

static int numeric_resolve(interface* resolv, const char* name, socket_address* sa) {
  numeric_resolution* numeric =
      static_cast<numeric_resolution*>(heap_zalloc(sizeof(numeric_resolution)));
  if (!numeric) return error(ZENOMEM, MC_CORE, RESOLV_MODULE);
  reference_init(&numeric->refcnt, nullptr);
  interface_init(&numeric->resolv, &numeric_resolv_desc, &numeric->refcnt);
  process_init_stopped(&numeric->process, &numeric_process_desc, &numeric->refcnt);
  process_add(&numeric->process);
  numeric->sa = *sa;
  numeric->rc = socket_address_from_text(name, &numeric->sa);
  interface_plug_both(&numeric->resolv, resolv);
  reference_put(&numeric->refcnt);
  return 0;
}

RESOLVER(numeric_resolver, ZT_RESOLVER_NUMERIC, "NUMERIC", numeric_resolve);

// ---- Sockets opened by name -----------------------------------------------------------------

// Once the name resolves, the caller is redirected to a real socket at the
// address and the named socket goes. A stream to an IPv6 address of a name
// (not a literal) is watched until it connects: the named socket stays
// between the caller and the socket meanwhile. When that connection fails
// (no route, refused) the name's IPv4 address, if it has one, is sought at
// once; when it has merely not connected after a short delay (a path that
// drops the SYNs silently), the IPv4 address is sought and connected beside
// it, and the first of the two to connect is kept, the other closed. The
// IPv4 address is asked for only then, so that a working IPv6 path costs no
// second question. Once connected, the named socket leaves and the caller
// talks to the socket directly.
struct named_socket {
  reference_count refcnt;
  interface xfer;     // to the caller
  interface resolv;   // to the resolution
  int semantics;
  socket_address local;
  bool have_local;
  interface socket;   // to the IPv6 socket being connected
  interface socket4;  // to the IPv4 socket connected beside it
  retry_timer delay;  // until the IPv4 address is tried beside the IPv6 one
  bool may_fall_back;
  bool ipv4_sought;   // the IPv4 address has been asked for
  int connect_rc;     // the IPv6 connection's failure
  int connect4_rc;    // the IPv4 connection's failure (beside the IPv6 one)
  socket_address peer;
  char name[];
};

// How long an IPv6 connection may be pending before the IPv4 address is
// tried beside it: a quarter second.
constexpr uint64_t NAMED_SOCKET_IPV4_DELAY = TICKS_PER_SEC / 4;

static void named_socket_close(named_socket* named, int rc) {
  retry_timer_stop(&named->delay);
  interface_shutdown_list(rc, &named->xfer, &named->resolv, &named->socket, &named->socket4,
                          nullptr);
}

static bool named_socket_pending(interface* intf) { return intf->dest != &null_interface; }

// Both attempts are over: the IPv4 connection's failure, when it was made,
// else the IPv6 connection's (it says more than a missing IPv4 address).
static void named_socket_both_failed(named_socket* named, int rc) {
  if (named->connect4_rc) rc = named->connect4_rc;
  else if (named->connect_rc) rc = named->connect_rc;
  named_socket_close(named, rc);
}

static size_t named_socket_window(named_socket* named) {
  // Nothing may be sent before the connection is made.
  return named_socket_pending(&named->socket) ? data_transfer_window(&named->socket) : 0;
}

// Asks for the IPv4 address; false when that cannot even start.
static bool named_socket_seek_ipv4(named_socket* named) {
  named->ipv4_sought = true;
  socket_address ipv4 = named->peer;
  ipv4.family = AF_IPV4;
  return resolve_name_start(&named->resolv, named->name, &ipv4) == 0;
}

// The IPv6 connection has failed: the IPv4 address is the last hope.
static void named_socket_ipv6_failed(named_socket* named, int connect_rc) {
  retry_timer_stop(&named->delay);
  named->connect_rc = connect_rc;
  if (!named->ipv4_sought) {
    if (!named_socket_seek_ipv4(named)) named_socket_close(named, connect_rc);
    return;
  }
  // The IPv4 address is still sought, or its connection still pending.
  if (named_socket_pending(&named->resolv) || named_socket_pending(&named->socket4)) return;
  named_socket_both_failed(named, connect_rc);
}

static void named_socket_delay_expired(retry_timer* timer, int) {
  named_socket* named = container_of(timer, named_socket, delay);
  if (named->ipv4_sought || !named_socket_pending(&named->socket)) return;
  // When the question cannot even be asked, the IPv6 connection goes on alone.
  named_socket_seek_ipv4(named);
}

// The IPv4 address found while the IPv6 connection is still pending: its
// connection is made beside it.
static void named_socket_race_ipv4(named_socket* named, socket_address* sa) {
  interface_restart(&named->resolv, 0);
  int rc = data_transfer_open_socket(&named->socket4, named->semantics, sa,
                                     named->have_local ? &named->local : nullptr);
  if (rc != 0) named->connect4_rc = rc;
}

static void named_socket_resolved(named_socket* named, socket_address* sa) {
  reference_holder hold(&named->refcnt);
  if (named->ipv4_sought && named_socket_pending(&named->socket)) {
    named_socket_race_ipv4(named, sa);
    return;
  }
  bool watch = named->may_fall_back && sa->family == AF_IPV6;
  if (watch) {
    named->may_fall_back = false;
    // This resolution is over; another may follow on the same interface.
    interface_restart(&named->resolv, 0);
    if (!tcpip_path_mtu(sa)) {
      named_socket_ipv6_failed(named, error(ZENETUNREACH, MC_CORE, RESOLV_MODULE));
      return;
    }
  }
  // Stop answering the caller, then move it to the real socket.
  interface* caller = named->xfer.dest;
  interface_nullify(&named->xfer);
  int rc = data_transfer_redirect(&named->xfer, LOCATION_SOCKET, named->semantics, sa,
                                  named->have_local ? &named->local : nullptr);
  if (watch && rc == 0 && caller->dest != &null_interface && caller->dest->dest == caller) {
    // Back between the caller and its new socket until that connects.
    named->xfer.desc = named->xfer.original;
    interface_insert(caller, &named->xfer, &named->socket);
    retry_timer_start_fixed(&named->delay, NAMED_SOCKET_IPV4_DELAY);
    return;
  }
  // A caller that has let go of us (it was reopened, successfully or not,
  // and told of the outcome) must not hear our close as well.
  if (rc == 0 || caller->dest != &named->xfer) interface_unplug(&named->xfer);
  named_socket_close(named, rc);
}

static void named_socket_resolv_close(named_socket* named, int rc) {
  if (rc != 0 && named->ipv4_sought && named_socket_pending(&named->socket)) {
    // No IPv4 address: the IPv6 connection goes on alone.
    interface_restart(&named->resolv, rc);
    return;
  }
  // The IPv6 connection's failure says more than a missing IPv4 address.
  named_socket_close(named, named->connect_rc && rc ? named->connect_rc : rc);
}

// A socket's window opens once it has connected: the caller and that socket
// are joined, the other attempt is closed and the named socket goes.
static void named_socket_connected(named_socket* named, interface* attempt) {
  if (!data_transfer_window(attempt)) {
    data_transfer_window_changed(&named->xfer);
    return;
  }
  reference_holder hold(&named->refcnt);
  interface* caller = named->xfer.dest;
  interface* socket = attempt->dest;
  interface_plug_both(caller, socket);
  interface_unplug(&named->xfer);
  interface_unplug(attempt);
  named_socket_close(named, 0);
  data_transfer_window_changed(socket);
}

static void named_socket_socket_window_changed(named_socket* named) {
  named_socket_connected(named, &named->socket);
}

static void named_socket_socket4_window_changed(named_socket* named) {
  named_socket_connected(named, &named->socket4);
}

static void named_socket_socket_close(named_socket* named, int rc) {
  interface_restart(&named->socket, rc);
  if (rc == 0) {
    named_socket_close(named, 0);
    return;
  }
  named_socket_ipv6_failed(named, rc);
}

static void named_socket_socket4_close(named_socket* named, int rc) {
  interface_restart(&named->socket4, rc);
  named->connect4_rc = rc;
  // The IPv6 connection may still make it.
  if (rc != 0 && named_socket_pending(&named->socket)) return;
  named_socket_both_failed(named, rc);
}

static const interface_operation named_socket_xfer_ops[] = {
    INTF_OP(window, named_socket_window),
    INTF_OP(close, named_socket_close),
};
static constinit const interface_descriptor named_socket_xfer_desc =
    INTF_DESC_PASSTHRU(named_socket, xfer, named_socket_xfer_ops, socket);
static const interface_operation named_socket_resolv_ops[] = {
    INTF_OP(resolution_done, named_socket_resolved),
    INTF_OP(close, named_socket_resolv_close),
};
static constinit const interface_descriptor named_socket_resolv_desc =
    INTF_DESC(named_socket, resolv, named_socket_resolv_ops);
static const interface_operation named_socket_socket_ops[] = {
    INTF_OP(window_changed, named_socket_socket_window_changed),
    INTF_OP(close, named_socket_socket_close),
};
static constinit const interface_descriptor named_socket_socket_desc =
    INTF_DESC_PASSTHRU(named_socket, socket, named_socket_socket_ops, xfer);
static const interface_operation named_socket_socket4_ops[] = {
    INTF_OP(window_changed, named_socket_socket4_window_changed),
    INTF_OP(close, named_socket_socket4_close),
};
static constinit const interface_descriptor named_socket_socket4_desc =
    INTF_DESC_PASSTHRU(named_socket, socket4, named_socket_socket4_ops, xfer);

int socket_open_by_name(interface* xfer, int semantics, socket_address* peer, const char* name,
                        socket_address* local) {
  size_t name_len = strlen(name) + 1;
  named_socket* named = static_cast<named_socket*>(heap_zalloc(sizeof(named_socket) + name_len));
  if (!named) return error(ZENOMEM, MC_CORE, RESOLV_MODULE);
  reference_init(&named->refcnt, nullptr);
  interface_init(&named->xfer, &named_socket_xfer_desc, &named->refcnt);
  interface_init(&named->resolv, &named_socket_resolv_desc, &named->refcnt);
  interface_init(&named->socket, &named_socket_socket_desc, &named->refcnt);
  interface_init(&named->socket4, &named_socket_socket4_desc, &named->refcnt);
  retry_timer_init(&named->delay, named_socket_delay_expired, &named->refcnt);
  named->semantics = semantics;
  if (local) {
    named->local = *local;
    named->have_local = true;
  }
  named->peer = *peer;
  memcpy(named->name, name, name_len);
  // Only a name can have another address; a literal is what it says.
  socket_address literal = *peer;
  named->may_fall_back = semantics == SOCKET_STREAM && !peer->family &&
                         socket_address_from_text(name, &literal) != 0;
  int rc = resolve_name_start(&named->resolv, name, peer);
  if (rc == 0) interface_plug_both(&named->xfer, xfer);
  reference_put(&named->refcnt);
  return rc;
}

}  // namespace zuvo
