"""The firmware tick runs at about 1024 per second: a "sleep" of ten seconds
in the shell, timed by zuvo itself and by the host clock. The host figure is
logged as a measurement; only a loose bound is checked."""

import re
import time

from harness import CTRL_B, scenario

PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "
SECONDS = 10


@scenario(timeout=300)
def tick_rate(t):
    vm = t.boot()
    vm.expect(PROMPT, timeout=180)
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)
    vm.send(f"time sleep {SECONDS}\r")
    vm.expect(f"time sleep {SECONDS}", timeout=30)
    start = time.monotonic()
    m = vm.expect(re.compile(r"time: (\d+)\.(\d)s"), timeout=SECONDS * 6)
    host = time.monotonic() - start
    zuvo = int(m.group(1)) + int(m.group(2)) / 10
    t.log(f"sleep {SECONDS}: zuvo measured {zuvo:.1f} s, host measured {host:.2f} s")
    assert SECONDS <= zuvo < SECONDS + 1, m.group(0)
    # Software emulation can run slow; a tick several times too fast or too
    # slow still shows here.
    assert SECONDS / 3 < host < SECONDS * 3, f"host clock saw {host:.2f} s"
