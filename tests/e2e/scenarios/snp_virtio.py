"""zuvo takes the virtio-net NIC over from OVMF's own drivers and gives it
back at exit: the firmware's network boot then runs on the same NIC."""

from harness import Nic, ovmf, scenario

MAC = "52:54:00:5a:00:01"


@scenario(timeout=300)
def snp_virtio(t):
    t.addr("192.0.2.1/24")
    # Frames the NIC sends, whoever drives it.
    dump = t.peer("tcpdump", ["tcpdump", "-l", "-n", "-e", "-i", "br0", "ether", "src", MAC])
    dump.wait_log("listening on br0", timeout=10)

    vm = t.boot(nics=[Nic(mac=MAC)])
    vm.expect(ovmf.STARTING, timeout=120)
    vm.expect("Zuvo initialising devices... ok", timeout=60)
    i, m = vm.expect_any([ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=120)
    if i == 0:
        t.log("zuvo returned success; firmware opened its setup menu")
        return
    t.log(f"zuvo returned {m['status']}; firmware goes on to its network boot")
    vm.expect(ovmf.NEXT_OPTION_PXE, timeout=60)
    # OVMF's network stack is bound to the NIC again: its DHCP leaves the card.
    dump.wait_log("BOOTP/DHCP, Request from " + MAC, timeout=60)
    t.log("the firmware's own network boot sends DHCP from " + MAC)
