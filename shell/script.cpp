// Script images: the "script" image type, the line reader, "goto" and
// "prompt".
#include "shell/script.h"
#include "core/errors.h"
#include "core/image/image.h"
#include "core/lib/stdio.h"
#include "core/lib/string.h"
#include "core/malloc.h"
#include "shell/command.h"
#include "shell/options.h"
#include "core/console.h"

namespace zuvo {

// Runs an image as a script by reading it line by line and handing each command to the
// command-line runner. The reader's position is the global script_offset, and that is how "goto"
// works: it runs the same reader with a label matcher, leaves the offset at the line it found and
// asks the current command line to stop, after which the outer reader carries on from there.
// Whoever starts a nested read must therefore save the offset and put it back. The "prompt"
// command, also here, joins its words and waits for a key.
static constexpr uint32_t SCRIPT_MODULE = 2;

constinit size_t script_offset = 0;
// Label that "goto" is looking for.
static constinit const char* goto_label = nullptr;

static bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

int script_image_probe(image* img) {
  static const char magic[] = "#!zuvo";
  static const char old_magic[] = "#!vesk";
  constexpr size_t magic_len = sizeof(magic) - 1;
  const auto* data = static_cast<const char*>(img->data);
  // Needs the six magic characters and one more, which is looked at below.
  if (img->len < magic_len + 1 || !data) return error(ZENOEXEC, MC_IMAGE, SCRIPT_MODULE);
  if (memcmp(data, magic, magic_len) != 0 && memcmp(data, old_magic, magic_len) != 0)
    return error(ZENOEXEC, MC_IMAGE, SCRIPT_MODULE);
  // "#!zuvo" and a newline passes; "#!zuvox" doesn't.
  if (!is_space(data[magic_len])) return error(ZENOEXEC, MC_IMAGE, SCRIPT_MODULE);
  return 0;
}

// The script offset is moved past a line before that line is processed, so a routine may change it
// to choose the line read next.
int script_lines_process(image* img, script_line_routine process_line, bool (*stop)(int rc)) {
  const auto* data = static_cast<const char*>(img->data);
  char* line = nullptr;
  size_t len = 0;
  size_t line_offset = 0;
  int rc = 0;

  script_offset = 0;
  do {
    // Append the physical line that starts at the script offset.
    size_t start = script_offset < img->len ? script_offset : img->len;
    size_t end = start;
    while (end < img->len && data[end] != '\n') end++;
    size_t fragment = end - start;
    // Grows by the fragment plus a terminating zero; the old buffer stays in `line` if this fails,
    // and is freed at the end.
    char* grown = static_cast<char*>(heap_realloc(line, len + fragment + 1));
    if (!grown) {
      rc = error(ZENOMEM, MC_IMAGE, SCRIPT_MODULE);
      break;
    }
    line = grown;
    if (fragment) memcpy(line + len, data + start, fragment);
    len += fragment;
    script_offset = end < img->len ? end + 1 : end;

    // Dropped before the backslash test, so lines ending in CR LF can be continued too.
    if (len && line[len - 1] == '\r') len--;
    if (len && line[len - 1] == '\\') {
      // Continued on the next physical line; an image that ends here is
      // malformed.
      len--;
      rc = error(ZEINVAL, MC_IMAGE, SCRIPT_MODULE);
      // Goes to the loop's condition: with more text the next line is appended, and at the end of
      // the image the error set above is returned. "ab\" followed by "cd" becomes "abcd".
      continue;
    }
    line[len] = '\0';

    char* text = line;
    while (is_space(*text)) text++;
    const char* label = nullptr;
    char* command = text;
    if (*text == ':') {
      label = ++text;
      while (*text && !is_space(*text)) text++;
      command = text;
      // Ends the label and steps over one blank; a label at the end of the line leaves an empty
      // command.
      if (*text) *command++ = '\0';
    }

    rc = process_line(img, line_offset, label, command);
    if (stop(rc)) break;
    heap_free(line);
    line = nullptr;
    len = 0;
    // Only moved here, after a whole logical line, so a continued line keeps the offset of its
    // first part.
    line_offset = script_offset;
  } while (script_offset < img->len);

  heap_free(line);
  return rc;
}

static int script_line_run(image*, size_t, const char*, const char* command) {
  return command_line_run(command);
}

static bool script_should_stop(int rc) {
  // The stop check comes first because it also clears the request, which must happen even when rc
  // alone would end the script.
  return shell_stop_check(SHELL_STOP_COMMAND_SEQUENCE) || rc != 0;
}

static int script_label_match(image*, size_t offset, const char* label, const char*) {
  if (!label || strcmp(label, goto_label) != 0) return error(ZENOENT, MC_IMAGE, SCRIPT_MODULE);
  // Points back at the label's own line, so a command behind the label runs as well.
  script_offset = offset;
  return 0;
}

static bool script_label_found(int rc) { return rc == 0; }

int script_image_exec(image* img) {
  // The running script leaves the image list; the execution holds its own
  // reference.
  image_unregister(img);
  // A script started from another script would otherwise leave its own position behind.
  size_t saved = script_offset;
  int rc = script_lines_process(img, script_line_run, script_should_stop);
  script_offset = saved;
  // Returns to the list unless another image is to take its place.
  if (!img->replacement) image_register(img);
  return rc;
}

constinit image_type script_image_type = {"script", script_image_probe, script_image_exec, nullptr};
IMAGE_TYPE(script_image_type, ZT_IMAGE_SCRIPT);

struct goto_options {};
static constinit const command_descriptor goto_cmd = COMMAND_DESC_NO_OPTIONS(1, 1, "<label>");

static int goto_exec(int argc, char** argv) {
  goto_options opts;
  int rc = command_options_parse(argc, argv, &goto_cmd, &opts);
  if (rc) return rc;
  if (!current_image) {
    rc = error(ZENOTTY, MC_IMAGE, SCRIPT_MODULE);
    printf("Not in a script: %s\n", error_message_text(rc));
    return rc;
  }
  goto_label = argv[optind];
  // The search moves the offset from the top of the image, so a missing label needs the old place
  // back to let the script go on.
  size_t saved = script_offset;
  rc = script_lines_process(current_image, script_label_match, script_label_found);
  // The label points into the command's words, which are freed once the command returns.
  goto_label = nullptr;
  if (rc) {
    script_offset = saved;
    return rc;
  }
  // Abandon the rest of this command line; the script goes on at the label.
  shell_stop_request(SHELL_STOP_COMMAND);
  return 0;
}

struct prompt_options {
  int32_t key;
  uint64_t timeout;
};
static constinit const option_descriptor prompt_opts[] = {
    OPTION_DESC("key", 'k', required_argument, prompt_options, key, option_parse_key),
    OPTION_DESC("timeout", 't', required_argument, prompt_options, timeout, option_parse_timeout),
};
static constinit const command_descriptor prompt_cmd =
    COMMAND_DESC(prompt_options, prompt_opts, 0, MAX_ARGUMENTS, "[<text>]");

static int prompt_exec(int argc, char** argv) {
  prompt_options opts;
  int rc = command_options_parse(argc, argv, &prompt_cmd, &opts);
  if (rc) return rc;
  char* text = arguments_concatenate(argv + optind);
  if (!text) return error(ZENOMEM, MC_IMAGE, SCRIPT_MODULE);
  // Without options the record is all zeros, so timeout and key are both passed as 0.
  rc = prompt_for_key(text, opts.timeout, opts.key);
  heap_free(text);
  return rc;
}

COMMAND(goto_command, ZT_CMD_GOTO, "goto", goto_exec);
COMMAND(prompt_command, ZT_CMD_PROMPT, "prompt", prompt_exec);

}  // namespace zuvo
