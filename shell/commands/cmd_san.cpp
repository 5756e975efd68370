// "sanhook", "sanboot", "sanunhook": attach SAN disks given by root-path
// URIs, describe them to the firmware, boot from them and detach them. All
// three run boot_from_uri with different flags; several root paths make one
// disk reachable over several paths.
#include "shell/commands/cmd_san.h"

#include "core/errors.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "core/uri.h"
#include "net/storage/san.h"
#include "shell/autoboot.h"
#include "shell/command.h"
#include "shell/options.h"

namespace zuvo {

// Turns each of three commands into one boot_from_uri call. The exec functions pass
// san_command_run a descriptor and two flag sets; it parses the options, turns the root paths into
// an array of uri references, merges the flags and makes the call. The references belong to
// san_command_run and are dropped before it returns.
static constexpr int SAN_COMMAND_ENOMEM = error(ZENOMEM, MC_OTHER, SAN_COMMAND_MODULE);

// One record serves all three descriptors. A field whose option a command does not offer keeps its
// zero, as keep and filename do for sanhook.
struct san_command_options {
  uint32_t drive;
  int32_t no_describe;
  int32_t keep;
  char* filename;
};

static constinit const option_descriptor sanhook_opts[] = {
    OPTION_DESC("drive", 'd', required_argument, san_command_options, drive, option_parse_integer),
    OPTION_DESC("no-describe", 'n', no_argument, san_command_options, no_describe,
                option_parse_flag),
};
static constinit const option_descriptor sanboot_opts[] = {
    OPTION_DESC("drive", 'd', required_argument, san_command_options, drive, option_parse_integer),
    OPTION_DESC("no-describe", 'n', no_argument, san_command_options, no_describe,
                option_parse_flag),
    OPTION_DESC("keep", 'k', no_argument, san_command_options, keep, option_parse_flag),
    OPTION_DESC("filename", 'f', required_argument, san_command_options, filename,
                option_parse_string),
};
static constinit const option_descriptor sanunhook_opts[] = {
    OPTION_DESC("drive", 'd', required_argument, san_command_options, drive, option_parse_integer),
};

static constinit const command_descriptor sanhook_cmd =
    COMMAND_DESC(san_command_options, sanhook_opts, 1, MAX_ARGUMENTS, "<root-path>");
static constinit const command_descriptor sanboot_cmd =
    COMMAND_DESC(san_command_options, sanboot_opts, 0, MAX_ARGUMENTS, "[<root-path>]");
static constinit const command_descriptor sanunhook_cmd =
    COMMAND_DESC(san_command_options, sanunhook_opts, 0, 0, nullptr);

int san_command_run(int argc, char** argv, const command_descriptor* cmd, int fixed_flags,
                    int no_root_path_flags) {
  san_command_options opts;
  // The record is filled before reparsing, so options not given stay zero or null and drive stays
  // at the default unless --drive replaces it.
  memset(&opts, 0, sizeof(opts));
  opts.drive = san_default_drive();
  int rc = command_options_reparse(argc, argv, cmd, &opts);
  if (rc) return rc;

  // Parsing leaves optind at the first root path: "sanboot -k a b" has argc 4 and optind 2, so
  // count is 2.
  unsigned int count = static_cast<unsigned int>(argc - optind);
  uri** uris = nullptr;
  if (count) {
    uris = static_cast<uri**>(heap_zalloc(count * sizeof(uris[0])));
    if (!uris) return SAN_COMMAND_ENOMEM;
    for (unsigned int i = 0; i < count; i++) {
      uris[i] = uri_parse(argv[optind + static_cast<int>(i)]);
      if (!uris[i]) {
        // Only the entries before i hold a reference. If the third path fails, entries 0 and 1 are
        // released, then the array.
        for (unsigned int j = 0; j < i; j++) uri_put(uris[j]);
        heap_free(uris);
        return SAN_COMMAND_ENOMEM;
      }
    }
  }

  int flags = fixed_flags;
  if (opts.no_describe) flags |= BOOT_NO_SAN_DESCRIBE;
  if (opts.keep) flags |= BOOT_KEEP_SAN;
  // Only sanboot passes a nonzero set here, which makes a plain "sanboot" act as if --keep had
  // been given.
  if (!count) flags |= no_root_path_flags;

  rc = boot_from_uri(nullptr, uris, count, opts.drive, opts.filename, flags);

  // Runs after success and failure alike. Without root paths the loop does nothing and uris is
  // still null.
  for (unsigned int i = 0; i < count; i++) uri_put(uris[i]);
  heap_free(uris);
  return rc;
}

static int sanhook_exec(int argc, char** argv) {
  return san_command_run(argc, argv, &sanhook_cmd, BOOT_NO_SAN_BOOT | BOOT_KEEP_SAN, 0);
}
static int sanboot_exec(int argc, char** argv) {
  return san_command_run(argc, argv, &sanboot_cmd, 0, BOOT_KEEP_SAN);
}
static int sanunhook_exec(int argc, char** argv) {
  // BOOT_KEEP_SAN is absent on purpose: with describing and booting both suppressed, detaching the
  // disk is what remains.
  return san_command_run(argc, argv, &sanunhook_cmd, BOOT_NO_SAN_DESCRIBE | BOOT_NO_SAN_BOOT, 0);
}

COMMAND(sanhook_command, ZT_CMD_SANHOOK, "sanhook", sanhook_exec);
COMMAND(sanboot_command, ZT_CMD_SANBOOT, "sanboot", sanboot_exec);
COMMAND(sanunhook_command, ZT_CMD_SANUNHOOK, "sanunhook", sanunhook_exec);

}  // namespace zuvo
