#pragma once
// Host call stacks and the code modules they run in, for the developer
// diagnostics that tell where the host was (heap watch, stack sampler). One
// unwinder serves all of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenmark::platform {

// Code addresses of the calling thread's stack, innermost first, after
// leaving out its `skip` innermost frames (this function's own is never
// listed); at most `max`. Returns the count.
std::size_t CaptureHostStack(std::uint64_t* out, std::size_t max, std::size_t skip);

// Code addresses unwound from an interrupted context (the ucontext_t a signal
// handler received on this thread), starting with its instruction; at most
// `max`, stopping at a zero address. Safe inside that signal handler.
std::size_t UnwindInterruptedContext(const void* context, std::uint64_t* out, std::size_t max);

struct ModuleRange {
  std::string path;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
};

// Unwinds a copy of a stack: `registers` are the general registers of a
// ucontext_t (23 values) taken when the thread was stopped, `copy` holds
// `length` bytes that lay at the stack pointer. Registers that point into the
// copied range are moved into the copy; frames with unwind data are unwound
// by it, others pop their return address. The unwinding stops after an
// address outside the `code` modules. Innermost first, at most `max`.
std::size_t UnwindStackCopy(const std::uint64_t* registers, const std::uint8_t* copy, std::size_t length,
                            const std::vector<ModuleRange>& code, std::uint64_t* out, std::size_t max);
// Every loaded code module with its load address and extent, the executable
// first.
std::vector<ModuleRange> LoadedModuleRanges();

}  // namespace quenmark::platform
