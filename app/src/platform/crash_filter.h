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

// A file opened for writing (created or truncated); -1 when it cannot be.
int OpenFileForCrashWrite(const char* path);
bool WriteCrashFile(int file, const char* bytes, std::size_t size);
void CloseCrashFile(int file);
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
