// Images built into the program: the network-adapter menu script.
#include "shell/embedded.h"
#include "core/image/image.h"
#include "core/init.h"

namespace zuvo {

// Offers the shell, then a menu of the detected network adapters with a
// timeout; ends with status 0 so the firmware tries its next boot option.
constinit const char nic_menu_script[] =
    "#!zuvo\n"
    "\n"
    "prompt --key 0x02 --timeout 10000 Press Ctrl-B for the Zuvo command line... && shell ||\n"
    "\n"
    ":nic-menu\n"
    "set keymap de\n"
    "set timeout 10000\n"
    "\n"
    ":menu\n"
    "menu Network boot options for ${uuid}\n"
    "item --key a default Try to boot (a)ll network adapters in turn\n"
    "item\n"
    "item --gap -- --- Detected network adapters ---\n"
    "set i:int8 0\n"
    ":loop\n"
    "ifopen net${i} && item --key ${i} net${i} net(${i}): ${netX/mac} - ${netX/bustype} ${netX/busloc:busdevfn} ${pci/${netX/busloc}.0.2}:${pci/${netX/busloc}.2.2} ${netX/chip} ; ifclose\n"
    "inc i\n"
    "iseq ${i} 10 || goto loop\n"
    "item\n"
    "item --gap -- --- Alternatives ---\n"
    "item --key c config Open (c)onfiguration\n"
    "item --key r reboot (R)eboot computer\n"
    "item --key s shell Drop to Zuvo (s)hell\n"
    "item --key x exit  E(x)it and continue BIOS boot order\n"
    "choose --timeout ${timeout} selected && goto select || goto default\n"
    "goto menu\n"
    "\n"
    ":select\n"
    "isset ${${selected}/mac} && goto nic || goto label\n"
    "\n"
    ":nic\n"
    "autoboot ${selected} && goto exit ||\n"
    "echo Booting '${selected}' failed, exiting Zuvo...\n"
    "goto exit\n"
    "\n"
    ":label\n"
    "goto ${selected} || \n"
    "echo The label '${selected}' could not be found, returning to menu...\n"
    "sleep 2\n"
    "goto restart\n"
    "\n"
    ":default\n"
    "autoboot && goto exit ||\n"
    "echo Booting failed, exiting Zuvo...\n"
    "goto exit\n"
    "\n"
    ":config\n"
    "config\n"
    "goto restart\n"
    "\n"
    ":shell\n"
    "shell\n"
    "goto restart\n"
    "\n"
    ":restart\n"
    "set timeout 0\n"
    "goto menu\n"
    "\n"
    ":reboot\n"
    "reboot\n"
    "\n"
    ":exit\n"
    "echo Continuing BIOS boot order...\n"
    "sleep 1\n"
    "exit\n";

// The record is filled in place, so registering it allocates nothing for the script itself. The
// list head points at itself, which is how an empty list looks, and the length leaves out the
// terminating zero: a text "abc" has a sizeof of 4 and would get length 3. The casts only satisfy
// the non-const fields; the script is a constant array, so nothing may write through this record's
// data or name.
constinit image nic_menu_image = {
    {0, reference_free_static},
    LIST_HEAD_INIT(nic_menu_image.list),
    nullptr,
    const_cast<char*>("nic-menu.zuvo"),
    0,
    nullptr,
    const_cast<char*>(nic_menu_script),
    sizeof(nic_menu_script) - 1,
    nullptr,
    nullptr,
};

// The table holds addresses, not copies, so the static record itself goes on the image list.
static image* const embedded_images[] = {&nic_menu_image};

// Registers each embedded image, selects it and marks it trusted; failures
// leave it out silently.
static void embedded_init() {
  for (image* img : embedded_images) {
    // A failure skips just this image; the loop goes on with the next one.
    if (image_register(img) != 0) continue;
    // Selecting comes after registering. An image that registers but can't be selected stays
    // registered, without the flag set below.
    if (image_mark_selected(img) != 0) continue;
    // Or-ed in, so that flags already set on the record are kept.
    img->flags |= IMAGE_TRUSTED;
  }
}

// Runs from the init table in program_main, before the devices are started.
INIT_FUNCTION(embedded_init_fn, ZT_INIT_EMBEDDED, embedded_init);

}  // namespace zuvo
