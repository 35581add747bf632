#define UNW_LOCAL_ONLY
#include "platform/host_stack.h"

#include <libunwind.h>
#include <link.h>
#include <ucontext.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/process.h"

namespace quenmark::platform {

std::size_t CaptureHostStack(std::uint64_t* out, std::size_t max, std::size_t skip) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
  std::size_t count = 0;
  std::size_t frame = 0;
  while (count < max && unw_step(&cursor) > 0) {  // the first step leaves this function
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    if (frame++ < skip) continue;
    out[count++] = ip;
  }
  return count;
}

std::size_t UnwindInterruptedContext(const void* context, std::uint64_t* out, std::size_t max) {
  if (max == 0 || context == nullptr) return 0;
  unw_cursor_t cursor;
  auto* interrupted = const_cast<unw_context_t*>(static_cast<const unw_context_t*>(context));
  if (unw_init_local2(&cursor, interrupted, UNW_INIT_SIGNAL_FRAME) != 0) {
    out[0] = static_cast<std::uint64_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    return out[0] != 0 ? 1 : 0;
  }
  std::size_t count = 0;
  do {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    out[count++] = ip;
  } while (count < max && unw_step(&cursor) > 0);
  return count;
}

std::size_t UnwindStackCopy(const std::uint64_t* registers, const std::uint8_t* copy, std::size_t length,
                            const std::vector<ModuleRange>& code, std::uint64_t* out, std::size_t max) {
  if (max == 0) return 0;
  const std::uint64_t live = registers[REG_RSP];
  const auto copied = reinterpret_cast<std::uint64_t>(copy);
  // A register that points into the sampled stack points into the copy.
  auto moved = [&](std::uint64_t value) {
    return value >= live && value - live < length ? copied + (value - live) : value;
  };
  // Unwinding goes on only from code of a listed module: generated code
  // without unwind data and a made-up frame pointer could send the unwinder
  // to any address.
  auto known = [&](std::uint64_t ip) {
    for (const ModuleRange& module : code)
      if (ip >= module.base && ip - module.base < module.size) return true;
    return false;
  };
  out[0] = registers[REG_RIP];
  std::size_t count = 1;
  if (!known(out[0])) return count;
  ucontext_t context{};
  for (int i = 0; i < NGREG; ++i) context.uc_mcontext.gregs[i] = static_cast<greg_t>(moved(registers[i]));
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(&context), UNW_INIT_SIGNAL_FRAME) != 0) return count;
  unw_word_t sp = context.uc_mcontext.gregs[REG_RSP];
  while (count < max && sp >= copied && sp + 8 <= copied + length) {
    unw_word_t ip = 0;
    const int step = unw_step(&cursor);
    if (step == 0) break;  // the outermost frame
    if (step > 0) {
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
      unw_get_reg(&cursor, UNW_REG_SP, &sp);
    } else {
      // No unwind data: the return address is on top of the stack.
      std::memcpy(&ip, reinterpret_cast<const void*>(sp), 8);
      sp += 8;
      unw_set_reg(&cursor, UNW_REG_IP, ip);
      unw_set_reg(&cursor, UNW_REG_SP, sp);
    }
    if (ip == 0) break;
    unw_word_t value = 0;
    for (int reg : {UNW_X86_64_RBP, UNW_X86_64_RBX, UNW_X86_64_R12, UNW_X86_64_R13, UNW_X86_64_R14, UNW_X86_64_R15}) {
      if (unw_get_reg(&cursor, reg, &value) == 0 && moved(value) != value) unw_set_reg(&cursor, reg, moved(value));
    }
    if (moved(sp) != sp) {
      sp = moved(sp);
      unw_set_reg(&cursor, UNW_REG_SP, sp);
    }
    out[count++] = ip;
    if (!known(ip)) break;
  }
  return count;
}

std::vector<ModuleRange> LoadedModuleRanges() {
  std::vector<ModuleRange> modules;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& list = *static_cast<std::vector<ModuleRange>*>(data);
        std::uint64_t low = UINT64_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          low = std::min<std::uint64_t>(low, info->dlpi_addr + header.p_vaddr);
          high = std::max<std::uint64_t>(high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
        if (high <= low) return 0;
        ModuleRange module;
        module.path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
        module.base = low;
        module.size = high - low;
        list.push_back(std::move(module));
        return 0;
      },
      &modules);
  // The executable comes first with an empty name: give it its path.
  if (!modules.empty() && modules.front().path.empty()) modules.front().path = ExecutablePath().string();
  return modules;
}

}  // namespace quenmark::platform
