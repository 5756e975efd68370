// Opening a socket to a host given by name: the name is resolved first and
// the caller's interface then moves to a socket at the resolved address.
#pragma once

#include "core/interface.h"

namespace zuvo {

struct socket_address;

int socket_open_by_name(interface* xfer, int semantics, socket_address* peer, const char* name,
                        socket_address* local);

}  // namespace zuvo
