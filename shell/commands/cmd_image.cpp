// Image commands: fetch, select, execute, set arguments, list and free.
#include "shell/commands/cmd_image.h"

#include "core/errors.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "shell/command.h"

namespace zuvo {

// Implements the image commands as table entries over one shared body. A descriptor supplies the
// way to obtain the image, an optional step before its properties are set and an optional action
// afterwards; image_command_run supplies parsing, references, naming, arguments and error
// messages. The listing and freeing commands take another path, which applies one operation to the
// named images or to all of them. Several command names share a handler and so behave identically.
static constexpr uint32_t IMAGE_COMMAND_MODULE = 10;

// Options of the shared body.

static constinit const option_descriptor fetch_opts[] = {
    OPTION_DESC("name", 'n', required_argument, image_command_options, name,
                option_parse_string),
    OPTION_DESC("timeout", 't', required_argument, image_command_options, timeout,
                option_parse_timeout),
    OPTION_DESC("autofree", 'a', no_argument, image_command_options, autofree,
                option_parse_flag),
};
// The same options as fetch_opts plus --replace, which only image_exec_action reads.
static constinit const option_descriptor exec_opts[] = {
    OPTION_DESC("name", 'n', required_argument, image_command_options, name,
                option_parse_string),
    OPTION_DESC("timeout", 't', required_argument, image_command_options, timeout,
                option_parse_timeout),
    OPTION_DESC("autofree", 'a', no_argument, image_command_options, autofree,
                option_parse_flag),
    OPTION_DESC("replace", 'r', no_argument, image_command_options, replace, option_parse_flag),
};

static int image_select_action(image* img, image_command_options*) {
  return image_mark_selected(img);
}

// Used as the step before new arguments are set, so naming an image with no arguments leaves it
// with none.
static void image_clear_command_line(image* img) { image_set_command_line(img, nullptr); }

// Either executes the image now or registers it as the replacement. In the second case nothing is
// executed here, and the stop request is made only if registering succeeded, so a failure lets the
// script carry on.
int image_exec_action(image* img, image_command_options* opts) {
  if (opts->replace) {
    int rc = image_set_replacement(img);
    // The running script or shell ends, and the replacement runs in its place.
    if (rc == 0) shell_stop_request(SHELL_STOP_COMMAND_SEQUENCE);
    return rc;
  }
  return image_execute(img);
}

// Uses image_download_string where the other descriptors use image_acquire. It has no action, so a
// fetched image is only named, given arguments and flagged.
static constinit const image_command_descriptor fetch_desc = {
    COMMAND_DESC(image_command_options, fetch_opts, 1, MAX_ARGUMENTS,
                 "<uri> [<arguments>...]"),
    image_download_string, nullptr, nullptr, nullptr};
static constinit const image_command_descriptor select_desc = {
    COMMAND_DESC(image_command_options, fetch_opts, 1, MAX_ARGUMENTS,
                 "<uri|image> [<arguments>...]"),
    image_acquire, nullptr, image_select_action, "select"};
// The minimum of zero arguments is what lets these commands fall back to the selected image.
static constinit const image_command_descriptor exec_desc = {
    COMMAND_DESC(image_command_options, exec_opts, 0, MAX_ARGUMENTS,
                 "[<uri|image> [<arguments>...]]"),
    image_acquire, nullptr, image_exec_action, "boot"};
static constinit const image_command_descriptor args_desc = {
    COMMAND_DESC(image_command_options, fetch_opts, 1, MAX_ARGUMENTS,
                 "<uri|image> [<arguments>...]"),
    image_acquire, image_clear_command_line, nullptr, nullptr};

// Works in a fixed order: obtain the image, run the early step, set the name, set the arguments,
// set the flag, run the action. The first failure among the later steps skips the rest but still
// reaches the common release at the end.
int image_command_run(int argc, char** argv, const image_command_descriptor* desc) {
  image_command_options opts;
  int rc = command_options_parse(argc, argv, &desc->cmd, &opts);
  if (rc) return rc;

  char* cmdline = nullptr;
  image* img;
  if (optind < argc) {
    // The first argument names the image and the rest form its command line: for "kernel foo a b",
    // foo is acquired and a and b are joined. With foo alone cmdline stays null, and the image's
    // existing command line is not replaced.
    if (optind + 1 < argc && !(cmdline = arguments_concatenate(argv + optind + 1)))
      return error(ZENOMEM, MC_OTHER, IMAGE_COMMAND_MODULE);
    rc = desc->acquire(argv[optind], opts.timeout, &img);
    if (rc) {
      // No image reference is held yet, so the joined arguments are all there is to release.
      heap_free(cmdline);
      return rc;
    }
  } else {
    // Only a descriptor that accepts zero arguments gets here.
    img = image_selected();
    if (!img) {
      printf("No image selected\n");
      return 0;
    }
  }
  // Our own reference: the action may unregister the image.
  image_get(img);

  // This must come before the arguments are set below; afterwards it would erase them.
  if (desc->pre_action) desc->pre_action(img);
  // When no name is given the assignment is skipped and rc is still zero from the acquire step, so
  // the chain moves on to the arguments.
  if (opts.name && (rc = image_set_name(img, opts.name)) != 0) {
    printf("Could not name image: %s\n", error_message_text(rc));
  } else if (cmdline && (rc = image_set_command_line(img, cmdline)) != 0) {
    printf("Could not set arguments: %s\n", error_message_text(rc));
  } else {
    // The flag is set before the action, so it is already in place when the image is executed.
    if (opts.autofree) img->flags |= IMAGE_AUTO_UNREGISTER;
    // The verb appears only in this message, which is why descriptors without an action can leave
    // it null.
    if (desc->action && (rc = desc->action(img, &opts)) != 0)
      printf("Could not %s: %s\n", desc->verb, error_message_text(rc));
  }

  image_put(img);
  heap_free(cmdline);
  return rc;
}

// Names are handled one by one, and the first unknown name ends the run. With "imgfree a b" and no
// image b, a has already been freed when the error is returned.
int image_list_apply(int argc, char** argv, void (*operation)(image* img)) {
  if (argc == 0) {
    list_for_each_entry_safe(img, next, &images, image, list) operation(img);
    return 0;
  }
  for (int i = 0; i < argc; i++) {
    image* img = image_find_by_name(argv[i]);
    if (!img) {
      printf("\"%s\": no such image\n", argv[i]);
      return error(ZENOENT, MC_OTHER, IMAGE_COMMAND_MODULE);
    }
    operation(img);
  }
  return 0;
}

static constinit const command_descriptor list_cmd =
    COMMAND_DESC_NO_OPTIONS(0, MAX_ARGUMENTS, "[<image>...]");

static int image_list_command(int argc, char** argv, void (*operation)(image* img)) {
  image_command_options opts;
  int rc = command_options_parse(argc, argv, &list_cmd, &opts);
  if (rc) return rc;
  // Only what follows the options is passed on, so a count of zero here means every image.
  return image_list_apply(argc - optind, argv + optind, operation);
}

static int imgfetch_exec(int argc, char** argv) { return image_command_run(argc, argv, &fetch_desc); }
static int kernel_exec(int argc, char** argv) { return image_command_run(argc, argv, &select_desc); }
static int chain_exec(int argc, char** argv) { return image_command_run(argc, argv, &exec_desc); }
static int imgargs_exec(int argc, char** argv) { return image_command_run(argc, argv, &args_desc); }
static int imgstat_exec(int argc, char** argv) {
  return image_list_command(argc, argv, image_print_status);
}
static int imgfree_exec(int argc, char** argv) {
  return image_list_command(argc, argv, image_unregister);
}

// The handler is what decides behaviour: module and initrd act as imgfetch, kernel and imgload as
// imgselect, and boot and chain as imgexec.
COMMAND(imgfetch_command, ZT_CMD_IMGFETCH, "imgfetch", imgfetch_exec);
COMMAND(module_command, ZT_CMD_MODULE, "module", imgfetch_exec);
COMMAND(initrd_command, ZT_CMD_INITRD, "initrd", imgfetch_exec);
COMMAND(kernel_command, ZT_CMD_KERNEL, "kernel", kernel_exec);
COMMAND(chain_command, ZT_CMD_CHAIN, "chain", chain_exec);
COMMAND(imgselect_command, ZT_CMD_IMGSELECT, "imgselect", kernel_exec);
COMMAND(imgload_command, ZT_CMD_IMGLOAD, "imgload", kernel_exec);
COMMAND(imgargs_command, ZT_CMD_IMGARGS, "imgargs", imgargs_exec);
COMMAND(imgexec_command, ZT_CMD_IMGEXEC, "imgexec", chain_exec);
COMMAND(boot_command, ZT_CMD_BOOT, "boot", chain_exec);
COMMAND(imgstat_command, ZT_CMD_IMGSTAT, "imgstat", imgstat_exec);
COMMAND(imgfree_command, ZT_CMD_IMGFREE, "imgfree", imgfree_exec);

}  // namespace zuvo
