// Settings commands: "show", "set", "clear", "read", "inc".
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "shell/command.h"
#include "shell/options.h"
#include "shell/setting_options.h"
#include "ui/readline.h"

namespace zuvo {

// Shows and changes settings by name. set, clear and read share setting_command_run, which
// resolves the name, gets the new text from a value routine and stores it; the three differ only
// in descriptor and routine. inc instead fetches and stores a number, and show only fetches and
// prints. In each of them a named_setting carries the block and the setting from the name parser
// to the fetch or store call.
static constexpr uint32_t SETTINGS_COMMAND_MODULE = 35;

// Shared by set, clear and read, since they run through the same function; only read has an option
// that fills the timeout and a routine that uses it.
struct setting_command_options {
  uint64_t timeout;
};

// Produces the new value of a setting (none deletes it) from the arguments
// that follow the setting name.
using setting_value_routine = int (*)(named_setting* named, setting_command_options* opts,
                                      char** rest, char** value);

static int setting_command_run(int argc, char** argv, const command_descriptor* cmd,
                               setting_value_routine get_value) {
  setting_command_options opts;
  int rc = command_options_parse(argc, argv, cmd, &opts);
  if (rc) return rc;
  named_setting named;
  rc = option_parse_autovivified_setting(argv[optind], &named);
  if (rc) return rc;
  char* value = nullptr;
  // The routine sees the arguments after the name: for "set a b c" rest starts at b. If it fails,
  // nothing is stored and value is not freed, so a routine must not leave an allocation behind on
  // error.
  rc = get_value(&named, &opts, argv + optind + 1, &value);
  if (rc) return rc;
  // The text is parsed according to the setting's type, so a name given without one is treated as
  // a string before the store.
  if (!named.setting.type) named.setting.type = &setting_type_string;
  rc = setting_store_parsed(named.block, &named.setting, value);
  if (rc) printf("Could not store \"%s\": %s\n", named.setting.name, error_message_text(rc));
  // value is owned here whether or not the store worked, so a routine must supply heap memory or
  // null.
  heap_free(value);
  return rc;
}

static int set_value(named_setting*, setting_command_options*, char** rest, char** value) {
  *value = arguments_concatenate(rest);
  return *value ? 0 : error(ZENOMEM, MC_OTHER, SETTINGS_COMMAND_MODULE);
}

static int clear_value(named_setting*, setting_command_options*, char**, char** value) {
  *value = nullptr;
  // Null with status 0 is the request to delete; an error here would make the caller return before
  // the store.
  return 0;
}

static int read_value(named_setting* named, setting_command_options* opts, char**, char** value) {
  char* current = nullptr;
  // A setting that cannot be fetched is no error: the line is then read without a current value.
  // Resetting the pointer also keeps the heap_free below from seeing anything a failed fetch left
  // there.
  if (setting_fetch_formatted_alloc(named->block, &named->setting, nullptr, nullptr, &current) < 0)
    current = nullptr;
  int rc = readline_history_read(nullptr, current, nullptr, opts->timeout, value);
  heap_free(current);
  return rc;
}

// C++ has no zero-length arrays, so one unused element stands in; the descriptors that use it give
// an option count of 0.
static constinit const option_descriptor no_opts[1] = {};
// The record size is that of setting_command_options although there are no options, because
// setting_command_run hands the parser that record.
static constinit const command_descriptor set_cmd =
    {no_opts, 0, sizeof(setting_command_options), 1, MAX_ARGUMENTS, "<setting> <value>"};
static constinit const command_descriptor clear_cmd =
    {no_opts, 0, sizeof(setting_command_options), 1, 1, "<setting>"};
static constinit const option_descriptor read_opts[] = {
    OPTION_DESC("timeout", 't', required_argument, setting_command_options, timeout,
                option_parse_timeout),
};
static constinit const command_descriptor read_cmd =
    COMMAND_DESC(setting_command_options, read_opts, 1, 1, "<setting>");

static int set_exec(int argc, char** argv) { return setting_command_run(argc, argv, &set_cmd, set_value); }
static int clear_exec(int argc, char** argv) { return setting_command_run(argc, argv, &clear_cmd, clear_value); }
static int read_exec(int argc, char** argv) { return setting_command_run(argc, argv, &read_cmd, read_value); }

struct no_setting_options {};
static constinit const command_descriptor inc_cmd =
    COMMAND_DESC_NO_OPTIONS(1, 2, "<setting> [<increment>]");

static int inc_exec(int argc, char** argv) {
  no_setting_options opts;
  int rc = command_options_parse(argc, argv, &inc_cmd, &opts);
  if (rc) return rc;
  named_setting named;
  rc = option_parse_existing_setting(argv[optind], &named);
  if (rc) return rc;
  uint32_t increment = 1;
  if (optind + 1 < argc) {
    rc = option_parse_integer(argv[optind + 1], &increment);
    if (rc) return rc;
  }
  // A name without a type adds in the type of the stored value.
  if (!named.setting.type) {
    setting stored;
    // The null buffer of length 0 asks for no data, only for the stored setting's type. If the
    // fetch fails, the type stays unset for the fallback below.
    if (setting_fetch(named.block, &named.setting, nullptr, &stored, nullptr, 0) >= 0)
      named.setting.type = stored.type;
  }
  uint64_t value;
  // A value that cannot be read as a number counts as 0, so "inc x 5" on such a setting stores 5,
  // as an int32 if no type is known by then.
  if (setting_fetch_number(named.block, &named.setting, &value) < 0) {
    value = 0;
    if (!named.setting.type) named.setting.type = &setting_type_int32;
  }
  rc = setting_store_number(named.block, &named.setting, value + increment);
  if (rc) printf("Could not store \"%s\": %s\n", named.setting.name, error_message_text(rc));
  return rc;
}

static constinit const command_descriptor show_cmd = COMMAND_DESC_NO_OPTIONS(1, 1, "<setting>");

static int show_exec(int argc, char** argv) {
  no_setting_options opts;
  int rc = command_options_parse(argc, argv, &show_cmd, &opts);
  if (rc) return rc;
  named_setting named;
  rc = option_parse_existing_setting(argv[optind], &named);
  if (rc) return rc;
  settings_block* origin;
  setting fetched;
  char* value;
  rc = setting_fetch_formatted_alloc(named.block, &named.setting, &origin, &fetched, &value);
  // On failure value was never initialised here, so this path must neither print nor free it.
  if (rc < 0) {
    printf("Could not find \"%s\": %s\n", named.setting.name, error_message_text(rc));
    return rc;
  }
  char name[32];
  // The name is built from the block and setting that supplied the value, so it can differ from
  // the name typed.
  setting_name_format(origin, &fetched, name, sizeof(name));
  printf("%s = %s\n", name, value);
  heap_free(value);
  return 0;
}

COMMAND(show_command, ZT_CMD_SHOW, "show", show_exec);
COMMAND(set_command, ZT_CMD_SET, "set", set_exec);
COMMAND(clear_command, ZT_CMD_CLEAR, "clear", clear_exec);
COMMAND(read_command, ZT_CMD_READ, "read", read_exec);
COMMAND(inc_command, ZT_CMD_INC, "inc", inc_exec);

}  // namespace zuvo
