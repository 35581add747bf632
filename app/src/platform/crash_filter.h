#pragma once
// The process's last word on a fatal fault, and the few calls it may make
// while the faulting thread is inside a signal handler: file writes, removing
// a file, and starting a helper process that it waits for. Everything here is
// safe to call from a signal handler.

#include <cstddef>
#include <cstdint>

namespace quenmark::platform {

// Called with the signal number, its siginfo_t and ucontext_t.
using CrashFilter = void (*)(int signal, const void* info, const void* context);

// Makes `filter` the action of the fault signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE). After the filter returns, the action that was there before
// is put back and the signal takes it: a fault runs its instruction again and
// ends the way it would have without the filter. False when the actions
// cannot be set.
bool InstallCrashFilter(CrashFilter filter);

// A file the fault handler writes in place of an earlier one: the bytes go to its name with
// ".tmp" appended, created afresh (a file left there is removed first, a link at either
// name is never followed, a FIFO never waited on), and the temporary is renamed over the
// name when it is closed, so a reader finds the earlier file or the whole new one.
inline constexpr std::size_t kCrashPathBytes = 4096;
struct CrashFile {
  int descriptor = -1;
  char target[kCrashPathBytes] = {};
  char temporary[kCrashPathBytes + 4] = {};
};

// Opens `file` for `path`; false (and nothing created) when it cannot be.
bool OpenCrashFile(CrashFile& file, const char* path);
bool WriteCrashFile(int file, const char* bytes, std::size_t size);
// Closes the file and renames it over its name; false when either fails (the temporary is
// then removed).
bool CloseCrashFile(CrashFile& file);
void RemoveCrashFile(const char* path);
// Writes to the standard error stream.
void WriteCrashStandardError(const char* bytes, std::size_t size);

// The kernel id of the calling thread.
std::uint32_t CrashThreadId();

// Starts `executable` with the argument vector and environment (both ending
// in a null entry), lets it read this process for a dump, and waits up to
// timeout_ms for it. Returns its exit status (0..255), or -1 when it could not
// be started, was ended by a signal or did not end in time (it is then killed).
int RunCrashHelper(const char* executable, char* const arguments[], char* const environment[], int timeout_ms);

// The environment of this process (the null-terminated array execve takes).
char* const* ProcessEnvironment();

}  // namespace quenmark::platform
