// Minidumps of another running process of this user, in the Windows MDMP
// format that debuggers read (lldb among them): system information, the thread
// list with every thread's registers, the stacks as memory ranges, the module
// list with build ids, thread information and the process's memory map.
//
// The threads are stopped only while their registers and stacks are read: the
// writer seizes them without a stop signal, so when the writer ends for any
// reason (also when it is killed mid-dump) the system detaches it and the
// target's threads run on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace quenmark::platform {

// The exception a crash dump records (its exception stream): on this platform
// the code is the signal number.
struct MinidumpException {
  std::uint32_t thread_id = 0;
  std::uint32_t code = 0;
  std::uint32_t flags = 0;  // the signal's si_code
  std::uint64_t address = 0;
  std::vector<std::uint64_t> parameters;  // at most 15 are kept
  // The thread's general registers when the signal arrived, in the order of
  // the signal context (ucontext_t gregs); without them the context of the
  // thread list stands in.
  std::optional<std::array<std::uint64_t, 23>> registers;
};

struct MinidumpOptions {
  // Flags recorded in the header (the MINIDUMP_TYPE the dump claims).
  std::uint64_t flags = 0x1020;  // with thread information and unloaded modules
  // Largest number of stack bytes kept per thread.
  std::size_t max_stack_bytes = 256 * 1024;
  // Called once every thread has been stopped, before anything is read.
  std::function<void()> after_threads_stopped;
  // Adds the exception stream when set.
  std::optional<MinidumpException> exception;
  // Adds every readable mapping of the process (a full-memory dump). Memory
  // that several mappings show (one shared object mapped at more than one
  // address, as the guest memory's aliased windows are) is written once, at
  // its first address. The threads stay stopped until the file is written.
  bool full_memory = false;
};

// Writes a minidump of process pid into a new file at path (failing when the
// file exists). Returns 0 on success, otherwise the system error code of the
// failed step: for example EPERM when the system refuses to let this process
// read the target, ESRCH when it does not exist, EEXIST when the file exists.
// The file is created only once the target's threads are held, so a refused
// process leaves none; a partially written file is not removed.
std::uint32_t WriteMinidump(std::uint32_t pid, const std::filesystem::path& path,
                            const MinidumpOptions& options = {});

}  // namespace quenmark::platform
