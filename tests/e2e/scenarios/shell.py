"""At the embedded menu script's first prompt, Ctrl-B on the serial console
opens the shell; "help" lists the commands, settings expand on the command
line and "exit" leaves the shell again."""

import re

from harness import CTRL_B, ovmf, scenario

PROMPT = "Press Ctrl-B for the Zuvo command line..."
SHELL_PROMPT = "Zuvo> "


@scenario(timeout=300)
def shell_ctrl_b(t):
    vm = t.boot()
    vm.expect("Zuvo initialising devices... ok", timeout=180)
    i, _ = vm.expect_any([PROMPT, ovmf.SETUP_MENU, ovmf.START_FAILED], timeout=60)
    assert i == 0, "zuvo returned without offering the embedded script's Ctrl-B prompt"
    vm.send(CTRL_B)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("help\r")
    vm.expect("Available commands:", timeout=30)
    listing = vm.expect(re.compile(r"(?s)(.*?)Type \"<command> --help\" for further information"),
                        timeout=30).group(1)
    for name in ("set", "show", "echo", "shell", "help", "exit", "prompt", "goto", "sleep"):
        assert re.search(rf"(?<!\S){name}(?!\S)", listing), f"help does not list {name}"
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("set x 1 ; echo ${x}\r")
    vm.expect(re.compile(r"echo \$\{x\}\s*\n1\s*\n"), timeout=30)
    vm.expect(SHELL_PROMPT, timeout=30)

    vm.send("exit\r")
    # The shell ends (no further prompt) and the script goes on to its menu.
    m = vm.expect(re.compile(r"exit\s*\n"), timeout=30)
    menu = vm.expect("Network boot options for", timeout=60)
    assert SHELL_PROMPT not in vm.text[m.end():menu.start()], "the shell prompted again after exit"
