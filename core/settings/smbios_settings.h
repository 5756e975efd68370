// The "smbios" settings block over the SMBIOS structures.
#pragma once


namespace zuvo {

struct settings_block;
struct setting;
// Fetch of the "smbios" settings block: tag bits 24-31 instance, 16-23 type,
// 8-15 offset, 0-7 length (0: the byte at the offset is a string index;
// offset 0: the length is the string index).
int smbios_settings_fetch(settings_block* block, setting* request, void* data, size_t len);

}  // namespace zuvo
