// Block translator: block reads served from a source that only streams bytes.
#pragma once

#include "core/interface.h"

namespace zuvo {

// Serves block requests from a data-transfer source that only streams bytes:
// inserted between `block` (the requester's data interface) and its peer.
// With a buffer, `size` is its length and streamed bytes land in it; without
// one, `size` is the block size used to report the streamed length as a
// capacity when the source closes cleanly.
int block_translator_create(interface* block, void* buffer, size_t size);

}  // namespace zuvo
