// The NetXtreme II's on-chip processor images as the chip maker's files
// lay them out, read by the device model with its own parser (the files
// themselves are in fake_bnx2_firmware_files.cpp, copied verbatim).
//
// Processor file: five entries of ten big-endian 32-bit words, one per
// processor (com, cp, rxp, tpat, txp): start address, then address in the
// processor's view, byte length and file offset of the text, data and
// read-only data sections.
// Buffer-descriptor processor file: two entries of eleven words: address,
// byte length and file offset of the instructions (64-bit big-endian
// words, high half first), then eight fix-ups; a non-zero fix-up is the
// index of the 32-bit word it patches, the low half of an instruction.
// Fix-up 0 carries the buffer-descriptor page size: bits 0-15 of that half
// := descriptors per ring page - 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zuvo_test {

extern const char bnx2_mips_file_name[], bnx2_mips_file_hex[];
extern const char bnx2_rv2p_file_name[], bnx2_rv2p_file_hex[];

struct bnx2_file_section {
  uint32_t addr;  // in the processor's view
  std::vector<uint32_t> words;
};

struct bnx2_file_cpu {
  uint32_t start = 0;
  std::vector<bnx2_file_section> sections;  // the non-empty ones
};

struct bnx2_file_fixup {
  unsigned int index;    // which fix-up
  uint32_t instruction;  // the one it patched
  uint32_t image_low;    // that instruction's low half as the file holds it
};

// Instructions as high half << 32 | low half, fix-ups applied.
struct bnx2_file_rv2p {
  std::vector<uint64_t> instructions;
  std::vector<bnx2_file_fixup> fixups;
};

enum bnx2_file_processor {
  BNX2_FILE_COM,
  BNX2_FILE_CP,
  BNX2_FILE_RXP,
  BNX2_FILE_TPAT,
  BNX2_FILE_TXP
};

// Each returns "" or what is wrong with the file.
std::string bnx2_parse_cpu_file(const std::vector<uint8_t>& file, bnx2_file_cpu out[5]);
std::string bnx2_parse_rv2p_file(const std::vector<uint8_t>& file, uint32_t page_descriptors,
                                 bnx2_file_rv2p out[2]);

// The packaged files, parsed once for rings of one 4096-byte page of
// 16-byte descriptors.
struct bnx2_packaged_firmware {
  bnx2_file_cpu cpu[5];
  bnx2_file_rv2p rv2p[2];
};
const bnx2_packaged_firmware& bnx2_packaged();

}  // namespace zuvo_test
