// Unwinding a copied stack through the unwinder's own address space: every
// memory read is answered from the copy (for the sampled stack) or by a
// checked read of this process, so a register that holds garbage can never
// fault the unwinder. Module images are read the checked way too: a word the
// unwinder asks for may run past the end of an object in them.
#include <libunwind.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include "platform/host_stack.h"

namespace quenmark::platform {
namespace {

struct CopiedStack {
  const std::uint64_t* registers = nullptr;  // ucontext_t gregs
  std::uint64_t live = 0;                    // the sampled stack pointer
  const std::uint8_t* copy = nullptr;
  std::size_t length = 0;
};

int AccessMemory(unw_addr_space_t, unw_word_t address, unw_word_t* value, int write, void* arg) {
  if (write) return -UNW_EINVAL;
  const auto& stack = *static_cast<const CopiedStack*>(arg);
  if (address >= stack.live && address - stack.live + 8 <= stack.length) {
    std::memcpy(value, stack.copy + (address - stack.live), 8);
    return 0;
  }
  iovec local{value, 8};
  iovec remote{reinterpret_cast<void*>(address), 8};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 8 ? 0 : -UNW_EINVAL;
}

int AccessRegister(unw_addr_space_t, unw_regnum_t regnum, unw_word_t* value, int write, void* arg) {
  if (write) return -UNW_EINVAL;
  static constexpr int kGreg[17] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                                    REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  if (regnum < 0 || regnum > 16) return -UNW_EBADREG;
  *value = static_cast<const CopiedStack*>(arg)->registers[kGreg[regnum]];
  return 0;
}

int AccessFloatRegister(unw_addr_space_t, unw_regnum_t, unw_fpreg_t*, int, void*) { return -UNW_EBADREG; }
int Resume(unw_addr_space_t, unw_cursor_t*, void*) { return -UNW_EINVAL; }
int ProcedureName(unw_addr_space_t, unw_word_t, char*, size_t, unw_word_t*, void*) { return -UNW_ENOINFO; }

unw_addr_space_t CopyAddressSpace() {
  static unw_addr_space_t space = [] {
    unw_accessors_t accessors = *unw_get_accessors(unw_local_addr_space);
    accessors.access_mem = AccessMemory;
    accessors.access_reg = AccessRegister;
    accessors.access_fpreg = AccessFloatRegister;
    accessors.resume = Resume;
    accessors.get_proc_name = ProcedureName;
    unw_addr_space_t created = unw_create_addr_space(&accessors, 0);
    if (created) unw_set_caching_policy(created, UNW_CACHE_GLOBAL);
    return created;
  }();
  return space;
}

}  // namespace

std::size_t UnwindStackCopy(const std::uint64_t* registers, const std::uint8_t* copy, std::size_t length,
                            const std::vector<ModuleRange>& code, std::uint64_t* out, std::size_t max) {
  if (max == 0) return 0;
  CopiedStack stack{registers, registers[REG_RSP], copy, length};
  auto known = [&](std::uint64_t ip) {
    for (const ModuleRange& module : code)
      if (ip >= module.base && ip - module.base < module.size) return true;
    return false;
  };
  out[0] = registers[REG_RIP];
  std::size_t count = 1;
  // Unwinding goes on only from code of a listed module.
  unw_addr_space_t space = CopyAddressSpace();
  if (!space || !known(out[0])) return count;
  unw_cursor_t cursor;
  if (unw_init_remote(&cursor, space, &stack) != 0) return count;
  while (count < max) {
    unw_word_t ip = 0, sp = 0;
    const int step = unw_step(&cursor);
    if (step == 0) break;  // the outermost frame
    if (step > 0) {
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
    } else {
      // No unwind data: the return address is on top of the stack.
      if (unw_get_reg(&cursor, UNW_REG_SP, &sp) != 0 || AccessMemory(space, sp, &ip, 0, &stack) != 0) break;
      unw_set_reg(&cursor, UNW_REG_IP, ip);
      unw_set_reg(&cursor, UNW_REG_SP, sp + 8);
    }
    if (ip == 0) break;
    out[count++] = ip;
    if (unw_get_reg(&cursor, UNW_REG_SP, &sp) != 0 || sp < stack.live || sp - stack.live + 8 > length) break;
    if (!known(ip)) break;
  }
  return count;
}

}  // namespace quenmark::platform
