// The shared body of the image commands.
#pragma once

#include "shell/options.h"

namespace zuvo {

struct image;

struct image_command_options {
  char* name;
  uint64_t timeout;
  int32_t replace;
  int32_t autofree;
};

struct image_command_descriptor {
  command_descriptor cmd;
  int (*acquire)(const char* name_or_uri, uint64_t timeout, image** out);
  void (*pre_action)(image* img);
  int (*action)(image* img, image_command_options* opts);
  const char* verb;
};

int image_command_run(int argc, char** argv, const image_command_descriptor* desc);
int image_exec_action(image* img, image_command_options* opts);
// Applies the operation to each named image, or to every image when none is
// named (the next image is taken before the operation runs).
int image_list_apply(int argc, char** argv, void (*operation)(image* img));

}  // namespace zuvo
