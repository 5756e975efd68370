// "ibstat": the identity, link and queue-pair fill levels of every
// Infiniband device.
#include "core/byteorder.h"
#include "core/lib/stdio.h"
#include "infiniband/ib_device.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Prints a report on the Infiniband devices, walking them in the order ib_next_device gives. For
// each device it shows the identity, then the link state, then one line per queue pair on the
// device's list. It only reads device state, and a device without a parent or driver name is still
// listed, with blanks in those places.
struct ibstat_options {};
static constinit const command_descriptor ibstat_cmd = COMMAND_DESC_NO_OPTIONS(0, 0, "");

void ibstat_print_device(ib_device* ibdev) {
  // A GID is 16 bytes in network byte order: the first eight are the prefix, shown on the link
  // line, and the last eight identify the port, shown on the first line.
  const uint8_t* g = ibdev->gid.bytes;
  printf("%s: %08x:%08x using %s on %s port %d (%s)\n", ibdev->name, load_be32(g + 8),
         load_be32(g + 12), ibdev->dev && ibdev->dev->driver_name ? ibdev->dev->driver_name : "",
         ibdev->dev ? ibdev->dev->name : "", static_cast<int>(ibdev->port),
         ibdev->open_count ? "open" : "closed");
  // The LID and prefix are printed only for an active port; other states show their number
  // instead.
  if (ibdev->port_state == IB_PORT_STATE_ACTIVE) {
    printf("  [Link:up LID %d prefix %08x:%08x]\n", ibdev->lid, load_be32(g), load_be32(g + 4));
  } else {
    printf("  [Link:down, port state %d]\n", ibdev->port_state);
  }
  list_for_each_entry(qp, &ibdev->qps, ib_queue_pair, list) {
    printf("  QPN %#lx send %d/%d recv %d/%d %s\n", static_cast<unsigned long>(qp->qpn),
           static_cast<int>(qp->send.fill), static_cast<int>(qp->send.num_wqes),
           static_cast<int>(qp->recv.fill), static_cast<int>(qp->recv.num_wqes), qp->name);
  }
}

static int ibstat_exec(int argc, char** argv) {
  ibstat_options opts;
  int rc = command_options_parse(argc, argv, &ibstat_cmd, &opts);
  if (rc != 0) return rc;
  // Passing null asks for the first device, and a null result ends the walk.
  for (ib_device* ibdev = ib_next_device(nullptr); ibdev; ibdev = ib_next_device(ibdev))
    ibstat_print_device(ibdev);
  return 0;
}

COMMAND(ibstat_command, ZT_CMD_IBSTAT, "ibstat", ibstat_exec);

}  // namespace zuvo
