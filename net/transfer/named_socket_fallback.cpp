// Stand-in for the resolver's socket_open_by_name until name resolution is
// linked in: it accepts numeric addresses only. The resolver's definition
// replaces this weak one.
#include "core/errors.h"
#include "core/open.h"
#include "core/socket.h"
#include "core/xfer.h"
#include "net/transfer/named_socket.h"

namespace zuvo {

__attribute__((weak)) int socket_open_by_name(interface* xfer, int semantics, socket_address* peer,
                                              const char* name, socket_address* local) {
  socket_address sa = *peer;
  int rc = socket_address_from_text(name, &sa);
  if (rc) return error(ZENXIO, MC_CORE, 11, 2);
  sa.port = peer->port;
  return data_transfer_open_socket(xfer, semantics, &sa, local);
}

}  // namespace zuvo
