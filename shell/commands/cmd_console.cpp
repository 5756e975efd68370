// Console appearance: "console", "colour" and "cpair".
#include "core/errors.h"
#include "core/image/download.h"
#include "core/image/image.h"
#include "core/image/pixbuf.h"
#include "core/lib/stdio.h"
#include "shell/command.h"
#include "shell/options.h"
#include "core/console.h"
#include "ui/text_window.h"

namespace zuvo {

// The configuration comes first so the whole record can be applied as is.
struct console_options {
  // Filled from two sides: the parser writes the geometry and depth, and console_exec later adds
  // the picture's pixel buffer.
  console_configuration config;
  char* picture;
  // Leaves the picture registered after the command; without it console_exec unregisters the
  // image.
  int32_t keep;
};

// Each row ties an option to a member of console_options, including members nested in config, so
// parsed values need no copying before the configuration is applied.
static constinit const option_descriptor console_opts[] = {
    OPTION_DESC("x", 'x', required_argument, console_options, config.width, option_parse_integer),
    OPTION_DESC("y", 'y', required_argument, console_options, config.height, option_parse_integer),
    OPTION_DESC("left", 'l', required_argument, console_options, config.left, option_parse_integer),
    OPTION_DESC("right", 'r', required_argument, console_options, config.right,
                option_parse_integer),
    OPTION_DESC("top", 't', required_argument, console_options, config.top, option_parse_integer),
    OPTION_DESC("bottom", 'b', required_argument, console_options, config.bottom,
                option_parse_integer),
    OPTION_DESC("depth", 'd', required_argument, console_options, config.depth,
                option_parse_integer),
    OPTION_DESC("picture", 'p', required_argument, console_options, picture, option_parse_string),
    OPTION_DESC("keep", 'k', no_argument, console_options, keep, option_parse_flag),
};
static constinit const command_descriptor console_cmd =
    COMMAND_DESC(console_options, console_opts, 0, 0, nullptr);

// Loads the optional picture, turns it into a pixel buffer, completes the size from it and applies
// the configuration. The image and the pixel buffer are separate references, released separately
// at the end.
static int console_exec(int argc, char** argv) {
  console_options opts;
  // Nothing sets opts before this call, yet options that were not given are tested below, so the
  // code relies on the parser to give them a zero or null value.
  int rc = command_options_parse(argc, argv, &console_cmd, &opts);
  if (rc) return rc;

  image* img = nullptr;
  if (opts.picture) {
    rc = image_acquire(opts.picture, 0, &img);
    if (rc) return rc;
    // Held while we work: unregistering may drop the registry's reference.
    image_get(img);
    rc = image_to_pixel_buffer(img, &opts.config.pixbuf);
    if (rc) {
      printf("Could not use picture: %s\n", error_message_text(rc));
      // No pixel buffer was obtained, so this jumps past its release but still drops the image
      // reference.
      goto done;
    }
    // Zero counts as not given, and each dimension is completed on its own: a 1024 by 768 picture
    // with --x 800 gives a width of 800 and a height of 768.
    if (!opts.config.width) opts.config.width = opts.config.pixbuf->width;
    if (!opts.config.height) opts.config.height = opts.config.pixbuf->height;
  }

  rc = console_apply_configuration(&opts.config);
  if (rc) {
    printf("Could not configure console: %s\n", error_message_text(rc));
  } else {
    // Pair 0 is selected before the screen is cleared, so the clear happens under that pair. The
    // first sequence erases the display and the second moves the cursor to the top left.
    ansi_colour_pair_emit(0);
    printf("\x1b[2J\x1b[H");
  }
  // Reached whether or not the configuration was applied, so this function's buffer reference is
  // dropped in both cases.
  pixel_buffer_put(opts.config.pixbuf);

done:
  if (img) {
    // This also runs after a failure: unless --keep was given, a picture that could not be used
    // does not stay registered. The reference taken above keeps img valid until the put that
    // follows.
    if (!opts.keep) image_unregister(img);
    image_put(img);
  }
  return rc;
}

struct colour_options {
  uint32_t basic;
  uint32_t rgb;
};
static constinit const option_descriptor colour_opts[] = {
    OPTION_DESC("basic", 'b', required_argument, colour_options, basic, option_parse_integer),
    OPTION_DESC("rgb", 'r', required_argument, colour_options, rgb, option_parse_integer),
};
static constinit const command_descriptor colour_cmd =
    COMMAND_DESC(colour_options, colour_opts, 1, 1, "<colour>");

// Redefines one colour number. For example, "colour --basic 4 1" defines colour 1 with basic value
// 4 and leaves rgb at ANSI_COLOUR_BASIC_ONLY.
static int colour_exec(int argc, char** argv) {
  // Unset options keep these: a basic-only colour of the terminal's default.
  colour_options opts = {ANSI_COLOUR_DEFAULT, ANSI_COLOUR_BASIC_ONLY};
  // The reparse variant is needed because opts already holds defaults that must survive for
  // options not given.
  int rc = command_options_reparse(argc, argv, &colour_cmd, &opts);
  if (rc) return rc;
  uint32_t colour;
  // The descriptor demands exactly one argument, so argv[optind] exists here.
  rc = option_parse_integer(argv[optind], &colour);
  if (rc) return rc;
  rc = ansi_colour_define(colour, opts.basic, opts.rgb);
  if (rc) {
    printf("Could not define colour: %s\n", error_message_text(rc));
    return rc;
  }
  // Show the terminal's default colours again in case they changed.
  ansi_colour_pair_emit(0);
  return 0;
}

struct cpair_options {
  uint32_t foreground;
  uint32_t background;
};
static constinit const option_descriptor cpair_opts[] = {
    OPTION_DESC("foreground", 'f', required_argument, cpair_options, foreground,
                option_parse_integer),
    OPTION_DESC("background", 'b', required_argument, cpair_options, background,
                option_parse_integer),
};
static constinit const command_descriptor cpair_cmd =
    COMMAND_DESC(cpair_options, cpair_opts, 1, 1, "<cpair>");

static int cpair_exec(int argc, char** argv) {
  // An option left out means the terminal's default for that side: "cpair --foreground 7 2"
  // defines pair 2 as colour 7 on the default background.
  cpair_options opts = {ANSI_COLOUR_DEFAULT, ANSI_COLOUR_DEFAULT};
  int rc = command_options_reparse(argc, argv, &cpair_cmd, &opts);
  if (rc) return rc;
  uint32_t pair;
  rc = option_parse_integer(argv[optind], &pair);
  if (rc) return rc;
  rc = ansi_colour_pair_define(pair, opts.foreground, opts.background);
  if (rc) {
    printf("Could not define colour pair: %s\n", error_message_text(rc));
    return rc;
  }
  // Selecting pair 0 again makes a change visible at once when pair 0 is the one just redefined.
  ansi_colour_pair_emit(0);
  return 0;
}

COMMAND(console_command, ZT_CMD_CONSOLE, "console", console_exec);
COMMAND(colour_command, ZT_CMD_COLOUR, "colour", colour_exec);
COMMAND(cpair_command, ZT_CMD_CPAIR, "cpair", cpair_exec);

}  // namespace zuvo
