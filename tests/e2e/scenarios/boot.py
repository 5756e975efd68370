"""zuvo.efi starts under OVMF and hands control back to the firmware."""

from harness import ovmf, scenario


@scenario(timeout=180)
def boot_exit(t):
    vm = t.boot()
    start = vm.expect(ovmf.STARTING, timeout=120)
    t.log(f"firmware starts {start['option']} from {start['path']}")
    vm.expect("Zuvo initialising devices... ok", timeout=60)
    # Back in the boot manager: the setup menu after success, or the status
    # of the same boot option and the next attempt after an error.
    i, m = vm.expect_any([ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)
    if i == 0:
        t.log("zuvo returned success; firmware opened its setup menu")
        vm.expect("Boot Manager", timeout=60)
    else:
        assert m["option"] == start["option"], m.group(0)
        t.log(f"zuvo returned {m['status']}; firmware goes on to its next option")
        vm.expect(ovmf.NEXT_OPTION_PXE, timeout=60)
