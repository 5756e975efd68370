// Emulator pseudo-NIC driver.
#include "drivers/ethernet/pnic.h"

#include "core/byteorder.h"
#include "core/errors.h"
#include "core/iobuf.h"
#include "core/lib/stdio.h"
#include "core/table_order.h"
#include "drivers/bus/io.h"
#include "net/ethernet.h"

namespace zuvo {

// Drives the card by synchronous commands: each one writes its input block and code to the ports,
// then reads back status, length and output before it returns. Probe checks the interface version,
// reads the station address and registers the device; transmit, poll and interrupt control are
// then thin layers over that same command routine. The length and data ports are shared between
// commands, so one has to run to its end before the next begins. With no rings and no buffers held
// between calls, the only driver state is the I/O base.
static int pnic_err(uint32_t base, uint32_t disc) {
  return error(base, MC_DRIVER, PNIC_MODULE, disc);
}

static pnic_nic* pnic_of(net_device* netdev) { return static_cast<pnic_nic*>(netdev->priv); }
static uint16_t pnic_port(pnic_nic* pnic, uint16_t reg) {
  return static_cast<uint16_t>(pnic->ioaddr + reg);
}

// Returns the card's status word, not an error code. A caller that passes output_len gets the
// length the card reported, before it is cut to output_max, and judges it itself; without
// output_len a length that differs from output_max is only logged.
uint16_t pnic_command(pnic_nic* pnic, uint16_t command, const void* input, uint16_t input_len,
                      void* output, uint16_t output_max, uint16_t* output_len) {
  // Length and data have to be in the card before the command code is written. A command without
  // input leaves the length port alone.
  if (input) {
    outw(input_len, pnic_port(pnic, PNIC_REG_LEN));
    const uint8_t* in = static_cast<const uint8_t*>(input);
    for (uint16_t i = 0; i < input_len; i++) outb(in[i], pnic_port(pnic, PNIC_REG_DATA));
  }
  outw(command, pnic_port(pnic, PNIC_REG_CMD));
  uint16_t status = inw(pnic_port(pnic, PNIC_REG_CMD));
  uint16_t length = inw(pnic_port(pnic, PNIC_REG_LEN));
  if (output_len) {
    *output_len = length;
  } else if (length != output_max) {
    printf("pnic_command %#hx: wrong data length returned (expected %d, got %d)\n", command,
           output_max, length);
  }
  if (output) {
    // An answer of 1600 bytes for a 1514-byte buffer is read up to byte 1514; the other 86 are not
    // fetched.
    if (length > output_max) {
      printf("pnic_command %#hx: output buffer too small (have %d, need %d)\n", command,
             output_max, length);
      length = output_max;
    }
    uint8_t* out = static_cast<uint8_t*>(output);
    for (uint16_t i = 0; i < length; i++) out[i] = inb(pnic_port(pnic, PNIC_REG_DATA));
  }
  if (status != PNIC_STATUS_OK)
    printf("PNIC command %#hx (len %#hx) failed with status %#hx\n", command, input_len, status);
  return status;
}

// No rings or buffers exist to set up or tear down, so open and close have no work.
static int pnic_open(net_device*) { return 0; }
static void pnic_close(net_device*) {}

static int pnic_transmit(net_device* netdev, io_buffer* iobuf) {
  // Padding comes first because the length is taken afterwards: a 42-byte frame is sent as 60
  // bytes.
  io_buffer_pad(iobuf, PNIC_MIN_FRAME);
  // The card has no failure path the stack could act on: the frame is
  // complete once handed over.
  pnic_command(pnic_of(netdev), PNIC_CMD_XMIT, iobuf->data,
               static_cast<uint16_t>(io_buffer_length(iobuf)), nullptr, 0, nullptr);
  net_device_transmit_complete_error(netdev, iobuf, 0);
  return 0;
}

// Asks for the queue length before each receive, so a buffer is allocated only when a frame waits.
// The loop ends on an empty queue, a failed command or a failed allocation.
static void pnic_poll(net_device* netdev) {
  pnic_nic* pnic = pnic_of(netdev);
  for (;;) {
    uint8_t qlen[2] = {};
    if (pnic_command(pnic, PNIC_CMD_RECV_QLEN, nullptr, 0, qlen, sizeof(qlen), nullptr) !=
            PNIC_STATUS_OK ||
        load_le16(qlen) == 0)
      return;
    io_buffer* iobuf = io_buffer_alloc(PNIC_MAX_FRAME);
    if (!iobuf) {
      // The receive command has not been issued yet, so this reports the shortage without having
      // taken a frame from the card.
      net_device_receive_error(netdev, nullptr, pnic_err(ZENOMEM, 2));
      return;
    }
    uint16_t length = 0;
    if (pnic_command(pnic, PNIC_CMD_RECV, nullptr, 0, iobuf->data, PNIC_MAX_FRAME, &length) !=
        PNIC_STATUS_OK) {
      net_device_receive_error(netdev, iobuf, pnic_err(ZEIO, 2));
      return;
    }
    // A frame longer than the buffer was read only in part: not a frame.
    if (length > PNIC_MAX_FRAME) {
      // The command itself succeeded, so the loop goes on with the next frame instead of ending
      // the poll.
      net_device_receive_error(netdev, iobuf, pnic_err(ZEOVERFLOW, 1));
      continue;
    }
    io_buffer_put(iobuf, length);
    net_device_receive(netdev, iobuf);
  }
}

static void pnic_irq(net_device* netdev, int enable) {
  uint8_t mask = enable ? 1 : 0;
  pnic_command(pnic_of(netdev), PNIC_CMD_MASK_IRQ, &mask, sizeof(mask), nullptr, 0, nullptr);
}

static constinit const net_device_operations pnic_operations = {pnic_open, pnic_close,
                                                                pnic_transmit, pnic_poll, pnic_irq};

int pnic_probe(pci_device* pci) {
  net_device* netdev = ethernet_device_alloc(sizeof(pnic_nic));
  if (!netdev) return pnic_err(ZENOMEM, 1);
  netdev->op = &pnic_operations;
  pnic_nic* pnic = pnic_of(netdev);
  // Cut to 16 bits here; the full value is checked below before the first command uses it.
  pnic->ioaddr = static_cast<uint16_t>(pci->ioaddr);
  pci_set_drvdata(pci, netdev);
  netdev->dev = &pci->dev;
  pci_enable_device(pci);

  // These stand ahead of the first goto because C++ forbids a jump past an initialised variable.
  int rc;
  uint8_t version[2] = {};
  uint16_t status;
  // Without an I/O window the commands would land on the ports at 0.
  if (!pci->ioaddr || pci->ioaddr > 0xffff - PNIC_REG_DATA) {
    // The highest base accepted is 0xfffb, which puts the data port at 0xffff.
    rc = pnic_err(ZENODEV, 1);
    goto fail;
  }
  status = pnic_command(pnic, PNIC_CMD_API_VER, nullptr, 0, version, sizeof(version), nullptr);
  if (status != PNIC_STATUS_OK) {
    printf("PNIC failed installation check, code %#hx\n", status);
    rc = pnic_err(ZEIO, 1);
    goto fail;
  }
  // The low byte arrives first, so version[1] is the major and version[0] the minor number. A
  // mismatch only warns; probing goes on.
  if (load_le16(version) != PNIC_API_VERSION) {
    printf("Warning: API version mismatch! (NIC's is %d.%d, ours is %d.%d)\n", version[1],
           version[0], 1, 1);
    if (load_le16(version) <= 0x0100) printf("** You may need to update your copy of Bochs **\n");
  }
  pnic_command(pnic, PNIC_CMD_READ_MAC, nullptr, 0, netdev->hw_addr, ETH_ALEN, nullptr);
  rc = net_device_register(netdev);
  if (rc) goto fail;
  // The link is reported up once here; the poll routine does not look at link state.
  net_device_link_error(netdev, 0);
  return 0;

fail:
  net_device_release(netdev);
  return rc;
}

// Unregistering comes first, while the device still works. The reset reads the I/O base from the
// private data, so the release has to be last.
void pnic_remove(pci_device* pci) {
  net_device* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
  net_device_unregister(netdev);
  pnic_command(pnic_of(netdev), PNIC_CMD_RESET, nullptr, 0, nullptr, 0, nullptr);
  net_device_release(netdev);
}

static const pci_device_id pnic_ids[] = {
    {"pnic", 0xfefe, 0xefef, 0},
};

static constinit pci_driver pnic_driver = {pnic_ids, array_size(pnic_ids), 0, 0, pnic_probe,
                                           pnic_remove};
PCI_DRIVER(pnic_driver, ZT_PCI_PNIC);

}  // namespace zuvo
