"""zuvo's own NIC drivers bind to emulated NICs and read their MAC addresses.

Nothing prints the net devices yet, so the evidence comes from QEMU's own
trace of the guest's device accesses, put in order with the serial port's
output: every device access between "Zuvo initialising devices..." and its
" ok" is made while zuvo probes its devices.

- Intel gigabit (e1000, e1000e): only zuvo's driver drives these NICs (they
  have no option ROM and OVMF no driver for them). The driver reads receive
  address 0 (0x5400, 0x5404), which holds the NIC's MAC, and reads the status
  register (0x0008) for the link only once net0 is registered.
- virtio-net, legacy (I/O ports) and modern (capability-located MMIO): zuvo's
  driver resets the device, reads the six MAC bytes of the device
  configuration one by one, and resets the device again only if probing
  fails; the modern driver also leaves ACKNOWLEDGE|DRIVER in the status.
  OVMF drives virtio-net itself and, with its network stack started on it,
  refuses to let go of the handle (DisconnectController stops nothing and
  the exclusive PCI I/O open is denied), so zuvo's driver never gets the
  device yet. These two scenarios are registered once the firmware driver
  model takes such handles over (VIRTIO_TAKEOVER below).
"""

import os
import re

from harness import scenario

TRACE_EVENTS = ("memory_region_ops_read", "memory_region_ops_write", "serial_write")

ACCESS = re.compile(r"memory_region_ops_(?P<op>read|write) .*?addr 0x(?P<addr>[0-9a-f]+) "
                    r"value 0x(?P<value>[0-9a-f]+) size (?P<size>\d+) name '(?P<name>[^']*)'")
SERIAL = re.compile(r"serial_write .*?val 0x(?P<val>[0-9a-f]+)")


def trace_args(path):
    args = []
    for event in TRACE_EVENTS:
        args += ["-trace", event]
    return args + ["-D", path]


def probe_window(path):
    """Device accesses made between "initialising devices..." and " ok"."""
    text = ""
    window = None
    accesses = []
    with open(path, errors="replace") as f:
        for line in f:
            m = SERIAL.search(line)
            if m:
                text += chr(int(m["val"], 16))
                if window is None and text.endswith("initialising devices..."):
                    window = []
                elif window is not None and text.endswith(" ok"):
                    return window
                continue
            m = ACCESS.search(line)
            if m and window is not None:
                window.append((m["op"], m["name"], int(m["addr"], 16), int(m["value"], 16),
                               int(m["size"])))
    raise AssertionError(f"no complete device probe in {path}")


def boot_and_trace(t, nic):
    trace = os.path.join(t.dir, f"trace-{len(t.vms)}.log")
    vm = t.boot(nics=[nic], extra_args=trace_args(trace))
    vm.expect("Zuvo initialising devices... ok", timeout=150)
    vm.stop()
    window = probe_window(trace)
    # The whole trace is large: keep only the probe's accesses.
    with open(trace.replace(".log", "-probe.txt"), "w") as f:
        for a in window:
            f.write(f"{a[0]} {a[1]} 0x{a[2]:x} 0x{a[3]:x} {a[4]}\n")
    os.unlink(trace)
    return window


def mac_bytes(text):
    return [int(b, 16) for b in text.split(":")]


def check_intel(t, model, region):
    mac = "52:54:00:12:34:56"
    window = boot_and_trace(t, {"model": model, "mac": mac})
    ours = [a for a in window if a[1] == region]
    assert ours, f"{model}: zuvo made no access to {region}"
    reads = [(a[2] & 0x1ffff, a[3]) for a in ours if a[0] == "read"]
    offsets = [r[0] for r in reads]
    assert 0x5400 in offsets and 0x5404 in offsets, f"{model}: receive address not read"
    i = offsets.index(0x5404)
    ral = dict(reads)[0x5400]
    rah = reads[i][1]
    got = [ral & 0xff, ral >> 8 & 0xff, ral >> 16 & 0xff, ral >> 24 & 0xff, rah & 0xff, rah >> 8 & 0xff]
    assert got == mac_bytes(mac), f"{model}: read {got}"
    # The link check right after the address read runs only after registration.
    assert offsets[i + 1] == 0x0008, f"{model}: net device not registered ({offsets[i:i + 4]})"
    t.log(f"{model}: zuvo's gigabit driver read {mac} and registered the device")


def check_virtio(t, props, device_region, status_region, status_offset, mac_offset):
    mac = "52:54:00:12:34:57"
    window = boot_and_trace(t, {"model": "virtio-net-pci", "mac": mac, "props": props})
    mac_reads = [a for a in window if a[0] == "read" and a[1] == device_region and a[4] == 1
                 and mac_offset <= a[2] < mac_offset + 6]
    assert [a[3] for a in mac_reads[-6:]] == mac_bytes(mac), f"{props}: MAC bytes {mac_reads[-6:]}"
    last_mac = max(i for i, a in enumerate(window) if a in mac_reads)
    status = [(i, a[3]) for i, a in enumerate(window)
              if a[0] == "write" and a[1] == status_region and a[2] == status_offset and a[4] == 1]
    assert status, f"{props}: no status writes"
    before = [v for i, v in status if i < last_mac]
    after = [v for i, v in status if i > last_mac]
    assert 0 in before, f"{props}: no reset before the address read ({before})"
    assert after == [], f"{props}: status written after the address read ({after}): probe failed"
    return before


def check_virtio_legacy(t):
    before = check_virtio(t, {"disable-modern": "on"}, "virtio-pci", "virtio-pci", 0x12, 0x14)
    t.log(f"virtio-net legacy: status writes {before}")


def check_virtio_modern(t):
    before = check_virtio(t, {"disable-legacy": "on"}, "virtio-pci-device-virtio-net",
                          "virtio-pci-common-virtio-net", 0x14, 0)
    assert before[-3:] == [0, 1, 3], f"modern status writes {before}"
    t.log(f"virtio-net modern: status writes {before}")


@scenario(timeout=300)
def nic_e1000(t):
    check_intel(t, "e1000", "e1000-mmio")


@scenario(timeout=300)
def nic_e1000e(t):
    check_intel(t, "e1000e", "e1000e-mmio")


# Set once the "EFI" root takes handles from OVMF's own virtio-net driver.
VIRTIO_TAKEOVER = False

if VIRTIO_TAKEOVER:
    @scenario(timeout=300)
    def nic_virtio_legacy(t):
        check_virtio_legacy(t)

    @scenario(timeout=300)
    def nic_virtio_modern(t):
        check_virtio_modern(t)
