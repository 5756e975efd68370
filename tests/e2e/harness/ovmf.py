"""What OVMF prints on the serial console, as seen with Debian's OVMF 2022.11.

When a boot option's program returns, the boot manager in OVMF (BdsDxe)
takes over again and says so:
  success  -> it opens its setup menu, the "UiApp" boot option:
              BdsDxe: loading Boot0000 "UiApp" from Fv(...)/FvFile(...)
              BdsDxe: starting Boot0000 "UiApp" from Fv(...)/FvFile(...)
  an error -> it reports the status and tries the next option:
              BdsDxe: failed to start Boot0001 "UEFI Misc Device" from PciRoot(0x0)/Pci(0x1,0x0): Not Found
              >>Start PXE over IPv4.
A CPU exception in the application prints a register dump starting with
"!!!! X64 Exception Type - ...". An application that exits with
EFI_COMPROMISED_DATA shows as "...: Compromised Data". The debug port (0x402) stays silent with
this release build.
"""

import re

# BdsDxe starting a boot option; the ESP with zuvo.efi is the first one.
STARTING = re.compile(r'BdsDxe: starting (?P<option>Boot[0-9A-F]{4}) "(?P<desc>[^"\n]*)" from (?P<path>[^\n]*)')

# The program returned success: the boot manager opens the setup menu.
SETUP_MENU = re.compile(r'BdsDxe: starting Boot[0-9A-F]{4} "UiApp"')

# The program returned an error status (group "status", e.g. "Not Found").
START_FAILED = re.compile(r'BdsDxe: failed to start (?P<option>Boot[0-9A-F]{4}) "[^"\n]*" from [^\n]*: (?P<status>[^\n]+)')

# The next option after the ESP: OVMF's own network boot on the first NIC.
NEXT_OPTION_PXE = ">>Start PXE over IPv4."

# Any of these on the console fails a scenario: a CPU exception dump, and
# the application leaving with EFI_COMPROMISED_DATA, which is how zuvo's
# stack guard ends the program when a frame's guard value was overwritten.
FATAL = re.compile(r"!!!! X64 Exception[^\n]*|!!!! Find image[^\n]*"
                   r"|BdsDxe: failed to start [^\n]*: Compromised Data")
