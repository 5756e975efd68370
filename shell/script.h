// Script images: the "script" image type and its line reader.
#pragma once

#include "core/types.h"

namespace zuvo {

struct image;

// Byte offset in the executing script where the next line starts.
extern size_t script_offset;

// Handles one logical line: its start offset, its label (or none) and the
// command text after the label.
using script_line_routine = int (*)(image* img, size_t offset, const char* label,
                                    const char* command);

int script_image_probe(image* img);
int script_image_exec(image* img);
// Reads the script line by line from the top, joining continued lines, until
// `stop` says so or the image ends; returns the last status.
int script_lines_process(image* img, script_line_routine process_line, bool (*stop)(int rc));

}  // namespace zuvo
