"""`make run`'s own command line (scripts/run), run without a terminal:
QEMU's user network gives zuvo its address and the boot script by DHCP,
zuvo fetches the script and the demo program over TFTP, the demo runs and
returns, and zuvo's shell opens. Nothing of the test network is used."""

import os
import signal
import subprocess

from harness import ROOT, ovmf, scenario
from harness.console import Console, ProcessPipes

DEMO_SAYS = "zuvo demo: zuvo configured its NIC by DHCP on QEMU's user network,"


@scenario(timeout=400)
def make_run_demo(t):
    # In the scenario's namespace, which has no route anywhere: the user
    # network's DHCP and TFTP are QEMU's own.
    p = subprocess.Popen(t.net.argv(os.path.join(ROOT, "scripts", "run")), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    con = Console(ProcessPipes(p), os.path.join(t.dir, "serial.log"),
                  os.path.join(t.dir, "serial.txt"), fatal=ovmf.FATAL,
                  alive=lambda: p.poll() is None)
    try:
        con.expect("Network boot options for", timeout=240)
        con.expect("Filename: demo.zuvo", timeout=120)  # after the countdown
        con.expect("tftp://10.0.2.2/demo.zuvo", timeout=60)
        con.expect("zuvo: fetching and starting demo.efi from the same server", timeout=60)
        con.expect(DEMO_SAYS, timeout=120)
        con.expect("[demo.efi from-the-demo-script]", timeout=30)
        con.expect("zuvo demo: returning to zuvo.", timeout=30)
        con.expect("zuvo: the demo returned; this is zuvo's shell", timeout=60)
        con.expect("Zuvo> ", timeout=30)
        con.send("\x01x")  # QEMU's monitor escape: quit
        assert p.wait(timeout=60) == 0, f"scripts/run exited {p.returncode}"
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        con.close()
