/*
 * Emulates a configuration-space gateway through which a driver reaches several address spaces,
 * among them a command mailbox. Hooks on the PCI function catch accesses to a vendor capability;
 * the address register then moves one word between the data register and the selected space.
 * Writing the go bit in space 3 runs the command in the mailbox at once, and register access
 * commands work on the `registers` map. A driver takes the gateway semaphore, selects a space, and
 * takes the command semaphore in space 10 before starting a command.
 */
#include "tests/host/fake_mlx_gateway.h"

#include <gtest/gtest.h>

#include "tests/host/fake_hw.h"

namespace zuvo_test {

namespace {
constexpr uint32_t R_SPACE = 0x04, R_SPACE_OK = 0x07, R_COUNTER = 0x08, R_SEM = 0x0c,
                   R_ADDR = 0x10, R_DATA = 0x14;
constexpr uint32_t FLAG = 1u << 31;
constexpr uint32_t MBOX = 0x100000;
}  // namespace

fake_mlx_gateway::fake_mlx_gateway(fake_pci_function& f) : fn(f) {
  cap = fake_pci_add_capability(fn, 9, std::vector<uint8_t>(0x16, 0));
  for (uint32_t port = 1; port <= 2; port++) {
    std::vector<uint32_t> ptys(16, 0);
    ptys[0] = port << 16 | 0x4;
    ptys[3] = 0x03f0f0f3;  // protocol capability
    ptys[4] = 0x00000015;  // second capability
    // Entries are keyed by register number in the upper bits and port in the low 8, the same key
    // access_register() builds from a request.
    registers[0x5004u << 8 | port] = ptys;
    std::vector<uint32_t> pmtu(4, 0);
    pmtu[0] = port << 16;
    pmtu[1] = 9216u << 16;  // largest MTU
    registers[0x5003u << 8 | port] = pmtu;
  }
  fn.config_read_hook = [this](uint32_t reg, uint32_t width, uint32_t* value, zuvo::efi_status*) {
    return read_config(reg, width, value);
  };
  fn.config_write_hook = [this](uint32_t reg, uint32_t width, uint32_t value, zuvo::efi_status*) {
    return write_config(reg, width, value);
  };
}

bool fake_mlx_gateway::read_config(uint32_t reg, uint32_t width, uint32_t* value) {
  // Returning false marks the access as not handled here; this covers everything outside the
  // capability's registers, including its own first four bytes.
  if (reg < cap + 4u || reg >= cap + 0x18u) return false;
  uint32_t off = reg - cap;
  // Support for the selected space is reported in bit 5 of a byte read, the one register that is
  // not read as 32 bits.
  if (off == R_SPACE_OK && width == 0) {
    *value = spaces.count(selected) ? 0x20 : 0;
    return true;
  }
  if (width != 2) {
    ADD_FAILURE() << "gateway register " << std::hex << off << " read at width " << width;
    *value = 0xffffffff;
    return true;
  }
  switch (off) {
    // Each read yields a new number, which a driver can use as its ticket for the semaphore.
    case R_COUNTER: *value = counter++; break;
    case R_SEM: *value = semaphore_held_by_other ? 0x5eed : semaphore; break;
    case R_ADDR: *value = address_; break;
    case R_DATA: *value = data_; break;
    default: *value = 0; break;
  }
  return true;
}

bool fake_mlx_gateway::write_config(uint32_t reg, uint32_t width, uint32_t value) {
  if (reg < cap + 4u || reg >= cap + 0x18u) return false;
  uint32_t off = reg - cap;
  if (off == R_SPACE) {
    EXPECT_EQ(width, 1u) << "space selector written at the wrong width";
    selected = static_cast<uint16_t>(value);
    space_selects++;
    return true;
  }
  EXPECT_EQ(width, 2u) << "gateway register " << std::hex << off << " written at the wrong width";
  switch (off) {
    case R_SEM:
      // A write sticks only if the semaphore is free or is being released. With 7 stored, writing
      // 9 changes nothing, so a driver must read back to learn whether it won.
      if (!semaphore_held_by_other && (semaphore == 0 || value == 0)) semaphore = value;
      break;
    case R_DATA: data_ = value; break;
    case R_ADDR:
      address_ = value;
      // The flag then stays as the driver wrote it, so waiting for it to flip never succeeds.
      if (flag_stuck) break;
      if (!spaces.count(selected)) {
        ADD_FAILURE() << "gateway access to unsupported space " << selected;
        break;
      }
      // The flag gives the direction and flips on completion: set requests a write and comes back
      // clear, clear requests a read and comes back set. For a write, the data register must
      // therefore be filled before the address.
      if (value & FLAG) {
        write_space(value & ~FLAG, data_);
        address_ &= ~FLAG;
      } else {
        data_ = read_space(value);
        address_ |= FLAG;
      }
      break;
    default: break;
  }
  return true;
}

uint32_t fake_mlx_gateway::read_space(uint32_t a) {
  if (selected == 10) return a == 0 ? (icmd_semaphore_held_by_other ? 0xabcd : icmd_semaphore) : 0;
  if (selected == 3) {
    if (a == 0) return icmd_ctrl | (icmd_busy_before_go ? 1u : 0u);
    if (a == 0x1000) return mbox_size;
    if (a >= MBOX && (a - MBOX) / 4 < mbox.size()) return mbox[(a - MBOX) / 4];
    return 0;
  }
  return space_read ? space_read(selected, a) : 0;
}

void fake_mlx_gateway::write_space(uint32_t a, uint32_t v) {
  if (selected == 10) {
    if (a == 0 && !icmd_semaphore_held_by_other && (icmd_semaphore == 0 || v == 0))
      icmd_semaphore = v;
    return;
  }
  if (selected == 3) {
    if (a == 0) {
      // Only a 0 to 1 change of the go bit starts a command. The control word is stored first
      // because run_icmd() takes the opcode from it.
      bool go = (v & 1) && !(icmd_ctrl & 1);
      icmd_ctrl = v;
      if (go) {
        EXPECT_NE(icmd_semaphore, 0u) << "ICMD command started without its semaphore";
        run_icmd();
      }
    } else if (a >= MBOX && (a - MBOX) / 4 < mbox.size()) {
      mbox[(a - MBOX) / 4] = v;
      mbox_words_written.insert((a - MBOX) / 4);
    } else {
      ADD_FAILURE() << "ICMD write outside the mailbox at " << std::hex << a;
    }
    return;
  }
  if (space_write) space_write(selected, a, v);
}

void fake_mlx_gateway::run_icmd() {
  uint16_t op = static_cast<uint16_t>(icmd_ctrl >> 16);
  icmd_opcodes.push_back(op);
  if (icmd_never_done) return;  // busy stays set
  if (op == 0x9001) access_register();
  if (op == 0x9003)
    for (size_t i = 0; i < 5; i++)
      mbox[i] = static_cast<uint32_t>(virtual_mac[4 * i]) | virtual_mac[4 * i + 1] << 8 |
                virtual_mac[4 * i + 2] << 16 | static_cast<uint32_t>(virtual_mac[4 * i + 3]) << 24;
  // Completion clears the go bit and places the status from bit 8 up, keeping the opcode:
  // 0x90010001 with status 3 becomes 0x90010300.
  icmd_ctrl = (icmd_ctrl & 0xffff0000) | static_cast<uint32_t>(icmd_status) << 8;
}

void fake_mlx_gateway::access_register() {
  uint32_t w0 = mbox[0], w1 = mbox[1], w4 = mbox[4];
  uint8_t status = register_status;
  uint16_t id = static_cast<uint16_t>(w1 >> 16);
  uint32_t method = (w1 >> 8) & 0x7f;
  // This length includes the block's own header word, so a 16-word register is requested with 17
  // and its contents start at mbox[5].
  uint32_t words = ((w4 >> 16) & 0x7ff);
  if (w0 >> 27 != 1 || ((w0 >> 16) & 0x7ff) != 4 || (w1 & 0xff) != 1 || w4 >> 27 != 3 ||
      words < 1 || 5 + words - 1 > mbox.size() || (method != 1 && method != 2))
    status = 0x4;  // bad parameter
  if (!status) {
    std::vector<uint32_t> contents(mbox.begin() + 5, mbox.begin() + 5 + words - 1);
    uint32_t port = (contents[0] >> 16) & 0xff;
    auto it = registers.find(static_cast<uint32_t>(id) << 8 | port);
    register_log.push_back({id, method, contents});
    if (it == registers.end()) {
      status = 0x3;  // no such register
    } else if (method == 1) {
      // The reply is cut to the shorter of the request and the stored register.
      for (size_t i = 0; i < contents.size() && i < it->second.size(); i++) mbox[5 + i] = it->second[i];
    } else {
      // A write replaces the whole register but keeps its size: missing words become zero and
      // extra ones are dropped.
      contents.resize(it->second.size());
      it->second = contents;
    }
  }
  // The register status goes into bits 8-14 of the first mailbox word, apart from the command
  // status, so a failed register access can still finish as a successful command.
  mbox[0] = (w0 & ~0x7f00u) | static_cast<uint32_t>(status) << 8;
}

}  // namespace zuvo_test
