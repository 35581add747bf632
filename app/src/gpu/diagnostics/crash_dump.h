#pragma once
// The legacy crash dump: with VANTOR_NATIVE_CRASH_DUMP=1 and no crash
// collector owning fatal faults, a fatal fault of the process leaves a full
// "crash.dmp", the last 1024 guest frees ("crash-frees.json") and the heap
// watch's journal ("crash-heap-watch.json") in the frame folder.
//
// A process cannot dump itself here, so the filter starts a copy of the
// executable as the dump worker ("--incident-dump" pid file), hands it the
// address of a static crash record in its environment and waits for it.

#include <cstdint>
#include <filesystem>

namespace gpu {

// Installs the filter once, when the switch is exactly "1": with the crash
// collector ready it records a "legacy-full-dump" "skipped" event instead.
void InstallCrashDump();
bool CrashDumpInstalled();

// Notes one guest free (the free's r3, r4, r5, r6, its return address and the
// guest thread id) in the ring the crash dump shows; nothing until installed.
void RecordGuestFree(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t return_address,
                     uint32_t thread_id);

// The fatal-fault filter (signal, siginfo_t, ucontext_t).
void TopLevelCrashFilter(int signal, const void* info, const void* context);

// The executable started as the dump worker; the running one unless a test
// names another (a test binary is no dump worker).
void SetCrashDumpWorkerForTesting(const std::filesystem::path& executable);

}  // namespace gpu
