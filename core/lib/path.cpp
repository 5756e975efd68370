// Path names.
#include "core/lib/path.h"
#include "core/lib/string.h"

namespace zuvo {

// Splits a path at its last "/". Since dirname overwrites that slash, take basename of the same
// buffer first.
const char* basename(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char* dirname(char* path) {
  char* slash = strrchr(path, '/');
  if (!slash) return const_cast<char*>(".");
  if (slash == path) return const_cast<char*>("/");
  *slash = '\0';
  return path;
}

}  // namespace zuvo
