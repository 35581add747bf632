/*
 * Collects code addresses from live stacks with libunwind and lists the address ranges of loaded
 * modules, to which such addresses can be matched. CaptureHostStack walks up from its own frame,
 * while UnwindInterruptedContext starts from the registers a signal handler received.
 * UNW_LOCAL_ONLY has to be defined before libunwind.h is included, because it selects the unwinder
 * for the own process.
 */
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
    // Skipped frames do not count against `max`: with skip 2 the third caller lands in out[0].
    if (frame++ < skip) continue;
    out[count++] = ip;
  }
  return count;
}

std::size_t UnwindInterruptedContext(const void* context, std::uint64_t* out, std::size_t max) {
  if (max == 0 || context == nullptr) return 0;
  unw_cursor_t cursor;
  auto* interrupted = const_cast<unw_context_t*>(static_cast<const unw_context_t*>(context));
  // The flag marks the first address as an interrupted instruction, not a return address, so its
  // unwind data is looked up at exactly that address.
  if (unw_init_local2(&cursor, interrupted, UNW_INIT_SIGNAL_FRAME) != 0) {
    // Without a cursor the saved instruction pointer still gives one address.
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

std::vector<ModuleRange> LoadedModuleRanges() {
  std::vector<ModuleRange> modules;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& list = *static_cast<std::vector<ModuleRange>*>(data);
        // Spans all PT_LOAD segments, gaps included: with load address 0, segments 0x1000 to
        // 0x1500 and 0x3000 to 0x3200 give base 0x1000 and size 0x2200.
        std::uint64_t low = UINT64_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          low = std::min<std::uint64_t>(low, info->dlpi_addr + header.p_vaddr);
          high = std::max<std::uint64_t>(high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
        // Without a PT_LOAD segment `low` stays above `high`. Returning 0 lets the iteration go
        // on.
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
