// The NetXtreme II processor files, parsed for the device model.
#include "tests/host/fake_bnx2_firmware.h"

#include <gtest/gtest.h>

#include "tests/host/hex.h"

namespace zuvo_test {

namespace {

constexpr uint32_t VIEW_BASE = 0x08000000;  // processor view of its scratch memory
constexpr unsigned int FIXUPS = 8, FIXUP_PAGE_SIZE = 0;

// Does no bounds check: callers first make sure off + 4 lies within the file.
uint32_t be32_at(const std::vector<uint8_t>& f, size_t off) {
  return uint32_t(f[off]) << 24 | uint32_t(f[off + 1]) << 16 | uint32_t(f[off + 2]) << 8 |
         f[off + 3];
}

// Words of the [offset, offset + len) bytes of the file, or an error.
std::string words_at(const std::vector<uint8_t>& f, uint32_t offset, uint32_t len,
                     std::vector<uint32_t>* out) {
  if (len % 4) return "a section length that is not a whole number of words";
  // The sum is taken in 64 bits because offset 0xfffffffc plus length 8 would wrap to 4 in 32 bits
  // and pass.
  if (uint64_t(offset) + len > f.size()) return "a section past the end of the file";
  out->clear();
  for (uint32_t i = 0; i < len; i += 4) out->push_back(be32_at(f, offset + i));
  return "";
}

}  // namespace

// An error return leaves out partly filled, so its contents count only when the result is "".
std::string bnx2_parse_cpu_file(const std::vector<uint8_t>& f, bnx2_file_cpu out[5]) {
  if (f.size() < 5 * 40) return "shorter than its header";
  for (int p = 0; p < 5; p++) {
    size_t e = p * 40u;
    out[p] = {};
    out[p].start = be32_at(f, e);
    for (int s = 0; s < 3; s++) {
      uint32_t addr = be32_at(f, e + 4 + s * 12), len = be32_at(f, e + 8 + s * 12),
               offset = be32_at(f, e + 12 + s * 12);
      // Skipped before the address check, so an empty section may carry address 0.
      if (!len) continue;
      if (addr < VIEW_BASE) return "a section below the processor's view";
      bnx2_file_section sec{addr, {}};
      std::string err = words_at(f, offset, len, &sec.words);
      if (!err.empty()) return err;
      out[p].sections.push_back(std::move(sec));
    }
  }
  return "";
}

std::string bnx2_parse_rv2p_file(const std::vector<uint8_t>& f, uint32_t page_descriptors,
                                 bnx2_file_rv2p out[2]) {
  if (f.size() < 2 * 44) return "shorter than its header";
  for (int p = 0; p < 2; p++) {
    size_t e = p * 44u;
    std::vector<uint32_t> w;
    // The file stores the length before the offset, while words_at takes the offset first.
    std::string err = words_at(f, be32_at(f, e + 8), be32_at(f, e + 4), &w);
    if (!err.empty()) return err;
    if (w.size() % 2) return "not a whole number of instructions";
    out[p] = {};
    for (unsigned int i = 0; i < FIXUPS; i++) {
      uint32_t loc = be32_at(f, e + 12 + i * 4);
      if (!loc) continue;
      if (i != FIXUP_PAGE_SIZE) return "an unknown fix-up";
      // Low halves sit at odd word indices: word 5 belongs to instruction 2. Word 0 is a high
      // half, which leaves 0 free to mean an unused slot.
      if (!(loc & 1) || loc >= w.size()) return "a fix-up outside the instructions' low halves";
      // Recorded before the patch below, since image_low must hold the file's own value.
      out[p].fixups.push_back({i, loc / 2, w[loc]});
      // With 256 descriptors per page the low 16 bits become 0xff; the upper 16 keep the file's
      // bits.
      w[loc] = (w[loc] & ~0xffffu) | ((page_descriptors - 1) & 0xffff);
    }
    for (size_t i = 0; i < w.size(); i += 2)
      out[p].instructions.push_back(uint64_t(w[i]) << 32 | w[i + 1]);
  }
  return "";
}

const bnx2_packaged_firmware& bnx2_packaged() {
  // Parsed on the first call, so a parse failure is reported in whichever test gets here first.
  static const bnx2_packaged_firmware fw = [] {
    bnx2_packaged_firmware r;
    std::string err = bnx2_parse_cpu_file(from_hex(bnx2_mips_file_hex), r.cpu);
    EXPECT_EQ(err, "") << bnx2_mips_file_name;
    err = bnx2_parse_rv2p_file(from_hex(bnx2_rv2p_file_hex), 4096 / 16, r.rv2p);
    EXPECT_EQ(err, "") << bnx2_rv2p_file_name;
    return r;
  }();
  return fw;
}

}  // namespace zuvo_test
