"""UEFI images: the project's own small test program, the embedded menu,
and chaining the test program from the ESP through zuvo."""

import os
import re
import subprocess

from harness import BUILD, ROOT, Skip, ovmf, scenario

HELLO_EFI = os.path.join(BUILD, "efi", "e2e-hello.efi")
HELLO = re.compile(r"zuvo-e2e-hello: started \[(?P<options>[^\]\n]*)\]")


def hello_bytes():
    if not os.path.isfile(HELLO_EFI):
        raise RuntimeError(f"{HELLO_EFI} not found (make efi)")
    with open(HELLO_EFI, "rb") as f:
        return f.read()


def has_uri_opener(scheme_key):
    """True when some source registers the URI opener with that order key."""
    out = subprocess.run(["grep", "-rlE", rf"URI_OPENER\([^)]*{scheme_key}", "core", "net",
                          "platform", "shell"], cwd=ROOT, capture_output=True, text=True)
    return bool(out.stdout.strip())


@scenario(timeout=180)
def uefi_test_program(t):
    """The test program itself, started by the firmware: it prints its line
    and returns success."""
    vm = t.boot(efi=HELLO_EFI, nics=())
    vm.expect(HELLO, timeout=120)
    vm.expect(ovmf.SETUP_MENU, timeout=60)


@scenario(timeout=240)
def menu_choose_exit(t):
    """The embedded menu script draws its menu with a countdown; the "x"
    shortcut chooses "exit" and zuvo hands back to the firmware."""
    autoboot = open(os.path.join(ROOT, "shell", "autoboot.cpp")).read()
    if "image_execute" not in autoboot:
        raise Skip("the boot sequence does not run the embedded menu script yet")
    vm = t.boot()
    vm.expect("Zuvo initialising devices... ok", timeout=150)
    vm.expect("Press Ctrl-B for the Zuvo command line...", timeout=30)
    vm.expect("Network boot options for", timeout=60)
    vm.expect("Try to boot (a)ll network adapters in turn", timeout=10)
    vm.expect("E(x)it and continue BIOS boot order", timeout=10)
    vm.expect(re.compile(r"\(\d+\)"), timeout=10)  # the countdown
    vm.send("x")
    vm.expect("Continuing BIOS boot order...", timeout=30)
    vm.expect_any([ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)


@scenario(timeout=300)
def chain_test_program_from_esp(t):
    """zuvo chains the test program from its own file system with arguments
    and carries on when it returns. An image starts on the child handle of
    the most recently opened net device, so the NIC is opened first."""
    if not has_uri_opener("ZT_URI_FILE"):
        raise Skip("no \"file\" URI opener in zuvo yet")
    vm = t.boot(esp_files={"hello.efi": hello_bytes()})
    vm.expect("Press Ctrl-B for the Zuvo command line...", timeout=150)
    vm.send("\x02")
    vm.expect("Zuvo> ", timeout=30)
    vm.send("ifopen net0\r", per_char_delay=0.05)
    vm.expect("Zuvo> ", timeout=30)
    vm.send("chain file:/hello.efi one two\r", per_char_delay=0.05)
    m = vm.expect(HELLO, timeout=60)
    assert m["options"] == "hello.efi one two", m.group(0)
    vm.expect("Zuvo> ", timeout=30)


@scenario(timeout=300)
def autoexec_from_esp(t):
    """An "autoexec.zuvo" beside zuvo on the ESP is registered as an image at
    start-up (after the embedded menu script, which runs first) and runs as
    a script; a file missing from the ESP is reported."""
    if not has_uri_opener("ZT_URI_FILE"):
        raise Skip("no \"file\" URI opener in zuvo yet")
    script = "#!zuvo\necho autoexec says ${platform}\n"
    vm = t.boot(esp_files={"autoexec.zuvo": script})
    vm.expect("Press Ctrl-B for the Zuvo command line...", timeout=150)
    vm.send("\x02")
    vm.expect("Zuvo> ", timeout=30)
    vm.send("imgstat\r", per_char_delay=0.05)
    vm.expect(re.compile(r"autoexec\.zuvo : %d bytes" % len(script)), timeout=30)
    vm.expect("Zuvo> ", timeout=30)
    vm.send("imgexec autoexec.zuvo\r", per_char_delay=0.05)
    vm.expect("autoexec says efi", timeout=30)
    vm.expect("Zuvo> ", timeout=30)
    vm.send("imgfetch file:/no-such-file\r", per_char_delay=0.05)
    vm.expect("Could not", timeout=30)
    vm.expect("Zuvo> ", timeout=30)
