// Path names.
#pragma once

namespace zuvo {

// The part after the last "/", or the whole path.
const char* basename(const char* path);
inline char* basename(char* path) {
  return const_cast<char*>(basename(static_cast<const char*>(path)));
}

// Cuts the path at its last "/" in place and returns it. A path whose only
// "/" is its first character gives "/", a path without "/" gives "."; both
// are constant texts that must not be written.
char* dirname(char* path);

}  // namespace zuvo
