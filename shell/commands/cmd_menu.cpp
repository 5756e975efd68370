// Menu commands: "menu", "item", "choose".
#include "core/errors.h"
#include "core/lib/stdio.h"
#include "core/malloc.h"
#include "core/settings/settings.h"
#include "shell/command.h"
#include "shell/menu_options.h"
#include "shell/options.h"
#include "shell/setting_options.h"
#include "ui/menu.h"

namespace zuvo {

// Builds a text menu over several commands and stores the user's choice in a setting. One command
// creates the menu, the next adds an entry each time it runs, and the last shows it and writes the
// chosen label. The menu outlives the single command, so each step finds it again through
// option_parse_menu. Choosing normally destroys the menu, unless it is to be kept.
static constexpr uint32_t MENU_COMMAND_MODULE = 45;

// "menu [--name <name>] [--delete] [<title>]"

struct menu_options {
  char* name;
  int32_t remove;
};

static constinit const option_descriptor menu_opts[] = {
    OPTION_DESC("name", 'n', required_argument, menu_options, name, option_parse_string),
    OPTION_DESC("delete", 'd', no_argument, menu_options, remove, option_parse_flag),
};
static constinit const command_descriptor menu_cmd =
    COMMAND_DESC(menu_options, menu_opts, 0, MAX_ARGUMENTS, "[<title>]");

static int menu_exec(int argc, char** argv) {
  menu_options opts;
  int rc = command_options_parse(argc, argv, &menu_cmd, &opts);
  if (rc) return rc;
  char* title = arguments_concatenate(argv + optind);
  if (!title) return error(ZENOMEM, MC_OTHER, MENU_COMMAND_MODULE);
  text_menu* menu = menu_create(opts.name, title);
  // The title is released before the result is checked, so success and failure both free it.
  heap_free(title);
  if (!menu) return error(ZENOMEM, MC_OTHER, MENU_COMMAND_MODULE);
  // Deletion also goes through menu_create: the menu it returned is destroyed straight away.
  if (opts.remove) menu_destroy(menu);
  return 0;
}

// "item [--menu <menu>] [--key <key>] [--default] [--gap] [<label> [<text>]]"

struct item_options {
  char* menu;
  int32_t key;
  int32_t is_default;
  // Makes an item without a label, so all the arguments become its text.
  int32_t gap;
};

static constinit const option_descriptor item_opts[] = {
    OPTION_DESC("menu", 'm', required_argument, item_options, menu, option_parse_string),
    OPTION_DESC("key", 'k', required_argument, item_options, key, option_parse_key),
    OPTION_DESC("default", 'd', no_argument, item_options, is_default, option_parse_flag),
    OPTION_DESC("gap", 'g', no_argument, item_options, gap, option_parse_flag),
};
static constinit const command_descriptor item_cmd =
    COMMAND_DESC(item_options, item_opts, 0, MAX_ARGUMENTS, "[<label> [<text>]]");

// The first argument is the label and the rest are joined as the text. With --gap the label stays
// null, so "item --gap Tools" adds an unlabelled entry showing Tools.
static int item_exec(int argc, char** argv) {
  item_options opts;
  int rc = command_options_parse(argc, argv, &item_cmd, &opts);
  if (rc) return rc;
  char* label = nullptr;
  if (!opts.gap) label = argv[optind++];  // none at the end of the arguments
  // Taking a missing label steps past the terminating null. For a bare "item", argc is 1 and
  // optind goes from 1 to 2; pulling it back to 1 makes the next read see that null again.
  if (optind > argc) optind = argc;
  char* text = nullptr;
  if (argv[optind] && !(text = arguments_concatenate(argv + optind)))
    return error(ZENOMEM, MC_OTHER, MENU_COMMAND_MODULE);
  text_menu* menu;
  rc = option_parse_menu(opts.menu, &menu);
  // A missing text is passed as an empty string, while a missing label is passed as null. A failed
  // menu lookup skips the add, and both cases go on to free the text.
  if (rc == 0 && !menu_item_add(menu, label, text ? text : "", opts.key, opts.is_default))
    rc = error(ZENOMEM, MC_OTHER, MENU_COMMAND_MODULE);
  heap_free(text);
  return rc;
}

// "choose [--menu <menu>] [--default <label>] [--timeout <ticks>] [--keep] <setting>"

struct choose_options {
  char* menu;
  char* default_label;
  uint64_t timeout;
  int32_t keep;
};

static constinit const option_descriptor choose_opts[] = {
    OPTION_DESC("menu", 'm', required_argument, choose_options, menu, option_parse_string),
    OPTION_DESC("default", 'd', required_argument, choose_options, default_label,
                option_parse_string),
    OPTION_DESC("timeout", 't', required_argument, choose_options, timeout,
                option_parse_timeout),
    OPTION_DESC("keep", 'k', no_argument, choose_options, keep, option_parse_flag),
};
static constinit const command_descriptor choose_cmd =
    COMMAND_DESC(choose_options, choose_opts, 1, 1, "<setting>");

static int choose_exec(int argc, char** argv) {
  choose_options opts;
  int rc = command_options_parse(argc, argv, &choose_cmd, &opts);
  if (rc) return rc;
  named_setting named;
  // The setting is resolved before the menu is shown, so a bad setting name fails before the user
  // is asked anything.
  rc = option_parse_autovivified_setting(argv[optind], &named);
  if (rc) return rc;
  text_menu* menu;
  rc = option_parse_menu(opts.menu, &menu);
  if (rc) return rc;

  text_menu_item* item = nullptr;
  rc = menu_show(menu, opts.timeout, opts.default_label, &item);
  if (rc == 0) {
    // A setting that has no type yet is stored as a string, so the label can be kept as it is.
    if (!named.setting.type) named.setting.type = &setting_type_string;
    // The label is read through the menu's item, so the store has to come before the menu is
    // destroyed below.
    rc = setting_store_parsed(named.block, &named.setting, item->label);
    if (rc) printf("Could not store \"%s\": %s\n", named.setting.name, error_message_text(rc));
  }
  // This also runs when showing the menu or storing the choice failed, so without --keep a failed
  // attempt uses up the menu too. The earlier returns leave it in place.
  if (!opts.keep) menu_destroy(menu);
  return rc;
}

COMMAND(menu_command, ZT_CMD_MENU, "menu", menu_exec);
COMMAND(item_command, ZT_CMD_ITEM, "item", item_exec);
COMMAND(choose_command, ZT_CMD_CHOOSE, "choose", choose_exec);

}  // namespace zuvo
